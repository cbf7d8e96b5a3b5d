// Plain cut-outs, mask clean-up and the trimap of the matting cut-out.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace morvane::foreground {

// Every channel of an interleaved RGBA picture weighted by the mask, rounded as Pillow's
// composite onto transparent black does: round(v * m / 255).
void composite_onto_transparent(const std::uint8_t *rgba, const std::uint8_t *mask,
                                std::size_t pixels, std::uint8_t *out);

// The 3 x 3 elliptic structuring element (a cross).
cv::Mat ellipse_kernel_3x3();

// Opening with the 3 x 3 ellipse, 5 x 5 Gaussian blur (sigma 2, reflect-101 border), then
// values below 127 to 0 and the rest to 255. Any image OpenCV's filters take.
cv::Mat post_process_mask(const cv::Mat &mask);

// Binary erosion of a 0/1 uint8 image by an s x s square (s > 0) or, for s <= 0, the 3 x 3
// cross; pixels beyond the edge count as `border_value`. Window offsets for an even s run
// from -s/2 to s/2 - 1. Repeated `iterations` times, or until nothing changes when it is below
// 1 (which never ends when the repetitions cycle; check_interruption() is asked between them).
cv::Mat binary_erosion(const cv::Mat &binary, int structure_size, bool border_value,
                       long long iterations = 1);
// The same with any non-empty structuring element (nonzero = part of it), centred at
// (rows/2, cols/2). One without a nonzero element sets every pixel: nothing is tested.
cv::Mat binary_erosion(const cv::Mat &binary, const cv::Mat &structure, bool border_value,
                       long long iterations = 1);

// 255 where the eroded (mask > fg_threshold) holds, then 0 where the eroded
// (mask < bg_threshold) holds, 128 elsewhere.
cv::Mat make_trimap(const cv::Mat &mask, double fg_threshold, double bg_threshold,
                    int structure_size);

}  // namespace morvane::foreground
