// Ordering a tag's corner marks into top-left, top-right, bottom-right, bottom-left.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <optional>
#include <vector>

namespace morvane::keypoints {

// Four (x, y) points, rows top-left, top-right, bottom-right, bottom-left, y pointing down.
using CornerQuad = std::array<cv::Point2d, 4>;

// For each quadrant around the points' mean (0 top-left, 1 top-right, 2 bottom-right,
// 3 bottom-left) the position of the last point that falls in it; nothing when a quadrant stays
// empty. A point on the mean's row counts as lower, on its column as right.
std::optional<std::array<size_t, 4>> corner_slots(const std::vector<cv::Point2d> &points);

// The points of corner_slots gathered into a quad.
std::optional<CornerQuad> order_corners(const std::vector<cv::Point2d> &points);

}  // namespace morvane::keypoints
