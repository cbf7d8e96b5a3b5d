// Four-point perspective registration: a quadrilateral of one image onto a square or onto another image.
#pragma once

#include <opencv2/core.hpp>

#include <array>

namespace morvane::imaging {

// Four (x, y) points in the order top-left, top-right, bottom-right, bottom-left, y pointing down.
using Quad = std::array<cv::Point2f, 4>;

// (0, 0), (s, 0), (s, s), (0, s): the far corners lie at s, one pixel beyond the centres of the
// last row and column of an s x s image.
Quad square_quad(float side);

// A one-channel image as three equal channels; any other image is returned as it is (shared).
cv::Mat replicate_grey(const cv::Mat &image);

// Every element of `warped` that equals 0 takes the canvas's element at the same place, channel
// by channel, interior zeros included: this is how an overlay is drawn into a picture (its zeros,
// and everything outside the quad, show the picture beneath). The canvas has the warp's size and
// depth, and either its channel count or one channel (a grey canvas, read as equal channels).
void fill_zeros_from(cv::Mat &warped, const cv::Mat &canvas);

// `im1` warped (bilinear, constant 0 border) by the perspective transform that carries `kp1`
// onto `kp2`, into an image of `size`, then, when a canvas is given, filled from it as above.
// kp1 and kp2 are anything that holds four float32 (x, y) points.
cv::Mat warp_quad(const cv::Mat &im1, cv::InputArray kp1, cv::InputArray kp2, cv::Size size,
                  const cv::Mat &canvas = cv::Mat());

// warp_quad of a one-channel image, given three equal channels.
cv::Mat warp_grey_to_three(const cv::Mat &grey, cv::InputArray kp1, cv::InputArray kp2, cv::Size size);

// The whole registration for C++ callers; a one-channel `im1` counts as grey and gets three
// channels, and so does a one-channel `im2`. Without `im2` the target is a zero im2_w x im2_w
// canvas; without `kp2` the target points are the square quad of side im2_w. A given `im2` must
// have the warp's element type.
//   forward:  align_img(tag_slice, corner_quad)                     -> 128 x 128 x 3 crop
//   backward: align_img(overlay, square_quad(128), 0, picture, quad) -> picture with the overlay
cv::Mat align_img(const cv::Mat &im1, cv::InputArray kp1, int im2_w = 128,
                  const cv::Mat &im2 = cv::Mat(), cv::InputArray kp2 = cv::noArray());

}  // namespace morvane::imaging
