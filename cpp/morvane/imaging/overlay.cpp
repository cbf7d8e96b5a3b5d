// Heat-map overlay over OpenCV's Gaussian blur, JET colour map and weighted blend.
#include "morvane/imaging/overlay.h"

#include "morvane/imaging/registration.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstddef>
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
    CV_Assert(!values.empty());
    // Element by element over the whole array, so an n-dimensional one (as OpenCV's Python binding
    // makes of more than 512 channels) keeps its shape, as a NumPy cast keeps it. Exact for every
    // depth; the module's callers already hand over contiguous doubles, read in place.
    cv::Mat as_double = values;
    if (values.depth() != CV_64F) values.convertTo(as_double, CV_64F);
    if (!as_double.isContinuous()) as_double = as_double.clone();
    const std::size_t count = as_double.total() * as_double.channels();
    const double *in = as_double.ptr<double>();

    double largest = -INFINITY;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isnan(in[i])) {
            largest = in[i];
            break;
        }
        if (in[i] > largest) largest = in[i];
    }

    const double divisor = 0.001 + largest;
    cv::Mat stretched(values.dims, values.size.p, CV_8UC(values.channels()));
    std::uint8_t *out = stretched.ptr<std::uint8_t>();
    for (std::size_t i = 0; i < count; ++i) out[i] = truncate_to_uint8(in[i] / divisor * 255.0);
    return stretched;
}

cv::Mat overlay_heatmap_on_image(const cv::Mat &image, const cv::Mat &heatmap, bool image_is_grey) {
    cv::Mat image8 = stretch_to_uint8(image);
    const cv::Mat heat8 = stretch_to_uint8(heatmap);
    if (image_is_grey) image8 = replicate_grey(image8);

    cv::Mat blur;
    cv::GaussianBlur(heat8, blur, cv::Size(13, 13), 11);
    // 255 - x of uint8 is its bitwise complement, and unlike a scalar subtraction it takes any
    // channel count, so a many-channel map reaches the colour map's own refusal as it would in NumPy.
    cv::Mat inverted;
    cv::bitwise_not(blur, inverted);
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
