// Composite, opening-blur-threshold clean-up, erosion and trimap on OpenCV matrices.
#include "morvane/foreground/cutouts.h"

#include "morvane/common/interruption.h"

#include <opencv2/imgproc.hpp>

namespace morvane::foreground {

// Works on 8-bit masks: one function weights RGBA pixels by a mask, the others clean a mask or
// grade it into a trimap. make_trimap thresholds the mask into two 0/1 images and shrinks both
// through the size-based binary_erosion, which only builds an element and passes on to the
// overload that does the eroding. No state is kept between calls.
void composite_onto_transparent(const std::uint8_t *rgba, const std::uint8_t *mask,
                                std::size_t pixels, std::uint8_t *out) {
    for (std::size_t i = 0; i < pixels; ++i) {
        unsigned m = mask[i];
        for (int c = 0; c < 4; ++c) {
            // Divides by 255 with rounding and no division: 255 * 255 + 128 = 65153, plus its own
            // high byte 254 is 65407, and the shift gives 255, where a bare 65025 >> 8 would give
            // 254.
            unsigned x = unsigned(rgba[i * 4 + c]) * m + 128;
            out[i * 4 + c] = std::uint8_t((x + (x >> 8)) >> 8);
        }
    }
}

cv::Mat ellipse_kernel_3x3() { return cv::getStructuringElement(cv::MORPH_ELLIPSE, {3, 3}); }

cv::Mat post_process_mask(const cv::Mat &mask) {
    cv::Mat opened, blurred;
    cv::morphologyEx(mask, opened, cv::MORPH_OPEN, ellipse_kernel_3x3());
    cv::GaussianBlur(opened, blurred, {5, 5}, 2, 2, cv::BORDER_DEFAULT);
    cv::Mat low;
    cv::compare(blurred, 127, low, cv::CMP_LT);  // 255 where below 127, per channel
    cv::Mat out;
    // The comparison marks the low pixels, so it is inverted: 126 ends as 0 and 127 as 255.
    cv::bitwise_not(low, out);
    return out;
}

cv::Mat binary_erosion(const cv::Mat &binary, int structure_size, bool border_value,
                       long long iterations) {
    cv::Mat element;
    if (structure_size > 0)
        element = cv::Mat::ones(structure_size, structure_size, CV_8U);
    else
        element = cv::getStructuringElement(cv::MORPH_CROSS, {3, 3});
    return binary_erosion(binary, element, border_value, iterations);
}

cv::Mat binary_erosion(const cv::Mat &binary, const cv::Mat &structure, bool border_value,
                       long long iterations) {
    // OpenCV would take an element without points for its default square, and refuses to erode
    // an empty image (whose clone would lose its shape).
    if (cv::countNonZero(structure) == 0) return cv::Mat::ones(binary.size(), CV_8U);
    if (binary.empty()) return cv::Mat(binary.size(), CV_8U);
    const cv::Mat element = structure != 0;
    // OpenCV's default border value is the largest double, so outside pixels never lower the
    // minimum; 0 instead erodes pixels whose window crosses the edge.
    const cv::Scalar border = border_value ? cv::morphologyDefaultBorderValue() : cv::Scalar(0);
    const auto erode = [&](const cv::Mat &from) {
        cv::Mat to;
        cv::erode(from, to, element, {-1, -1}, 1, cv::BORDER_CONSTANT, border);
        return to;
    };
    // The first pass is unconditional and the loop counts from 1, so iterations = 3 erodes three
    // times at most and 1 skips the loop.
    cv::Mat out = erode(binary);
    // A repetition that changes nothing has reached a fixed point, so the count is left at once.
    for (long long done = 1; iterations < 1 || done < iterations; ++done) {
        check_interruption();
        cv::Mat next = erode(out);
        if (cv::countNonZero(next != out) == 0) break;
        out = next;
    }
    return out;
}

cv::Mat make_trimap(const cv::Mat &mask, double fg_threshold, double bg_threshold,
                    int structure_size) {
    CV_Assert(mask.type() == CV_8UC1);
    cv::Mat fg(mask.size(), CV_8U), bg(mask.size(), CV_8U);
    for (int y = 0; y < mask.rows; ++y) {
        const std::uint8_t *m = mask.ptr<std::uint8_t>(y);
        std::uint8_t *f = fg.ptr<std::uint8_t>(y);
        std::uint8_t *b = bg.ptr<std::uint8_t>(y);
        for (int x = 0; x < mask.cols; ++x) {
            // Both tests are strict: with thresholds 240 and 10, the values 10 and 240 themselves
            // enter neither image and stay 128.
            f[x] = double(m[x]) > fg_threshold;
            b[x] = double(m[x]) < bg_threshold;
        }
    }
    fg = binary_erosion(fg, structure_size, false);
    // The true border keeps background that touches the picture's edge, while foreground there is
    // eroded.
    bg = binary_erosion(bg, structure_size, true);
    cv::Mat trimap(mask.size(), CV_8U, cv::Scalar(128));
    trimap.setTo(255, fg);
    // Written last, so background wins wherever both eroded images hold, which overlapping
    // thresholds allow.
    trimap.setTo(0, bg);
    return trimap;
}

}  // namespace morvane::foreground
