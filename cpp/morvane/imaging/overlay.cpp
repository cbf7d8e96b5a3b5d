// Heat-map overlay over OpenCV's Gaussian blur, JET colour map and weighted blend.
#include "morvane/imaging/overlay.h"

#include "morvane/imaging/registration.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>

namespace morvane::imaging {

namespace {

// The float-to-uint8 conversion of an x86 array cast: through int32, keeping the low byte.
inline std::uint8_t truncate_to_uint8(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return 0;  // NaN, or beyond int32
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
}

}  // namespace

cv::Mat stretch_to_uint8(const cv::Mat &values) {
    CV_Assert(!values.empty() && values.dims <= 2);
    // Exact for every depth; the module's callers already hand over doubles, read in place.
    cv::Mat as_double = values;
    if (values.depth() != CV_64F) values.convertTo(as_double, CV_64F);
    const cv::Mat flat = as_double.reshape(1);

    double largest = -INFINITY;
    for (int r = 0; r < flat.rows; ++r) {
        const double *row = flat.ptr<double>(r);
        for (int c = 0; c < flat.cols; ++c) {
            if (std::isnan(row[c])) {
                largest = row[c];
                r = flat.rows;
                break;
            }
            if (row[c] > largest) largest = row[c];
        }
    }

    const double divisor = 0.001 + largest;
    cv::Mat stretched(values.rows, values.cols, CV_8UC(values.channels()));
    cv::Mat out_flat = stretched.reshape(1);
    for (int r = 0; r < flat.rows; ++r) {
        const double *in = flat.ptr<double>(r);
        std::uint8_t *out = out_flat.ptr<std::uint8_t>(r);
        for (int c = 0; c < flat.cols; ++c) out[c] = truncate_to_uint8(in[c] / divisor * 255.0);
    }
    return stretched;
}

cv::Mat overlay_heatmap_on_image(const cv::Mat &image, const cv::Mat &heatmap, bool image_is_grey) {
    cv::Mat image8 = stretch_to_uint8(image);
    const cv::Mat heat8 = stretch_to_uint8(heatmap);
    if (image_is_grey) image8 = replicate_grey(image8);

    cv::Mat blur;
    cv::GaussianBlur(heat8, blur, cv::Size(13, 13), 11);
    cv::Mat inverted;
    cv::subtract(cv::Scalar::all(255), blur, inverted);
    cv::Mat coloured;
    cv::applyColorMap(inverted, coloured, cv::COLORMAP_JET);

    cv::Mat blended;
    cv::addWeighted(coloured, 0.5, image8, 0.5, 0.0, blended);
    return blended;
}

cv::Mat overlay_heatmap_on_image(const cv::Mat &image, const cv::Mat &heatmap) {
    return overlay_heatmap_on_image(image, heatmap, image.channels() == 1);
}

}  // namespace morvane::imaging
