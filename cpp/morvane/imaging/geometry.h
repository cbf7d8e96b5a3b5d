// Rotation of an image about a point inside its unchanged frame.
#pragma once

#include <opencv2/core.hpp>

namespace morvane::imaging {

// `image` turned by `theta` degrees (positive: counter-clockwise on screen) about `center`
// (x = column, y = row), bilinear, in the same frame: what turns out of it is lost, and where no
// source pixel exists the result is 0.
cv::Mat rotate_image_around_center_with_theta(const cv::Mat &image, cv::Point2f center, double theta);

}  // namespace morvane::imaging
