// Perspective registration over OpenCV's four-point transform and perspective warp.
#include "morvane/imaging/registration.h"

#include <opencv2/imgproc.hpp>

#include <cstdint>

namespace morvane::imaging {

Quad square_quad(float side) {
    return {cv::Point2f(0.f, 0.f), cv::Point2f(side, 0.f), cv::Point2f(side, side),
            cv::Point2f(0.f, side)};
}

cv::Mat replicate_grey(const cv::Mat &image) {
    if (image.channels() != 1) return image;
    cv::Mat three;
    cv::merge(std::vector<cv::Mat>{image, image, image}, three);
    return three;
}

void fill_zeros_from(cv::Mat &warped, const cv::Mat &canvas) {
    CV_Assert(canvas.size() == warped.size() && canvas.depth() == warped.depth() &&
              (canvas.channels() == warped.channels() || canvas.channels() == 1));
    const int channels = warped.channels();
    if (warped.depth() == CV_8U && canvas.channels() == 1 && channels > 1) {
        // The road of an overlay drawn back into a grey photograph: no three-channel copy of it.
        cv::parallel_for_(cv::Range(0, warped.rows), [&](const cv::Range &rows) {
            for (int r = rows.start; r < rows.end; ++r) {
                std::uint8_t *out = warped.ptr<std::uint8_t>(r);
                const std::uint8_t *grey = canvas.ptr<std::uint8_t>(r);
                for (int c = 0; c < warped.cols; ++c)
                    for (int k = 0; k < channels; ++k) {
                        std::uint8_t &v = out[c * channels + k];
                        v = v == 0 ? grey[c] : v;
                    }
            }
        });
        return;
    }
    const cv::Mat full = canvas.channels() == channels
                             ? canvas
                             : [&] {
                                   cv::Mat merged;
                                   cv::merge(std::vector<cv::Mat>(channels, canvas), merged);
                                   return merged;
                               }();
    // One channel per column, so the zero test and the copy go element by element.
    cv::Mat flat = warped.reshape(1);
    cv::Mat zeros;
    cv::compare(flat, 0, zeros, cv::CMP_EQ);
    full.reshape(1).copyTo(flat, zeros);
}

cv::Mat warp_quad(const cv::Mat &im1, cv::InputArray kp1, cv::InputArray kp2, cv::Size size,
                  const cv::Mat &canvas) {
    const cv::Mat transform = cv::getPerspectiveTransform(kp1, kp2);
    cv::Mat warped;
    cv::warpPerspective(im1, warped, transform, size);
    if (!canvas.empty()) fill_zeros_from(warped, canvas);
    return warped;
}

cv::Mat warp_grey_to_three(const cv::Mat &grey, cv::InputArray kp1, cv::InputArray kp2, cv::Size size) {
    // Each channel is warped on its own, so warping the one grey channel and replicating the
    // result equals warping three equal channels, at a third of the cost.
    return replicate_grey(warp_quad(grey, kp1, kp2, size));
}

cv::Mat align_img(const cv::Mat &im1, cv::InputArray kp1, int im2_w, const cv::Mat &im2,
                  cv::InputArray kp2) {
    const cv::Size size = im2.empty() ? cv::Size(im2_w, im2_w) : im2.size();
    const Quad square = square_quad(static_cast<float>(im2_w));
    cv::InputArray target = kp2.empty() ? cv::_InputArray(square) : kp2;
    cv::Mat warped = im1.channels() == 1 ? warp_grey_to_three(im1, kp1, target, size)
                                         : warp_quad(im1, kp1, target, size);
    if (!im2.empty()) fill_zeros_from(warped, im2);
    return warped;
}

}  // namespace morvane::imaging
