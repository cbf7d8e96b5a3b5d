// Outer contours of a binary image, filled contour masks and the foreground mask of a cut-out.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace morvane::imaging {

using Contours = std::vector<std::vector<cv::Point>>;

// The outermost outlines (end points of straight runs only) of `img` after a morphological
// closing with an 11 x 11 ellipse, which bridges gaps of up to about 10 pixels. `img` is 8-bit,
// one channel; every non-zero pixel is object.
Contours find_contours(const cv::Mat &img);

// A 0/1 8-bit mask of `size`, 1 on and inside every contour: the contours are filled in (1, 1, 1)
// into a zero image of `channels` channels, which is then converted from BGR to grey, so a
// one-channel reference is OpenCV's error. `contours` is any list of integer point arrays.
cv::Mat mask_from_contours(cv::Size size, int channels, cv::InputArrayOfArrays contours);

// 1 where the BGR grey value of a cut-out's first three channels is above 0, else 0 (8-bit,
// one channel). The fourth channel, when there is one, is not read: black object pixels count as
// background.
cv::Mat foreground_from_cutout(const cv::Mat &cutout);

// A mask (or the centre part cut from one) stretched back to `size` with bilinear interpolation;
// 0/1 values stay 0/1.
cv::Mat stretch_mask(const cv::Mat &mask, cv::Size size);

}  // namespace morvane::imaging
