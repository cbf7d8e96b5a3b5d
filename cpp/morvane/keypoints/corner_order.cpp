// Quadrant ordering of corner marks around their mean.
#include "morvane/keypoints/corner_order.h"

namespace morvane::keypoints {

// Splits marks into quadrants around their mean and gathers one per quadrant into a fixed order.
// The indices are worked out first, and the quad is then read from the points through them.
std::optional<std::array<size_t, 4>> corner_slots(const std::vector<cv::Point2d> &points) {
    if (points.empty()) return std::nullopt;
    double sum_x = 0, sum_y = 0;
    for (const cv::Point2d &p : points) {
        sum_x += p.x;
        sum_y += p.y;
    }
    const double cx = sum_x / static_cast<double>(points.size());
    const double cy = sum_y / static_cast<double>(points.size());
    constexpr size_t kEmpty = static_cast<size_t>(-1);
    std::array<size_t, 4> slots{kEmpty, kEmpty, kEmpty, kEmpty};
    for (size_t i = 0; i < points.size(); ++i) {
        const cv::Point2d &p = points[i];
        if (p.y < cy) slots[p.x < cx ? 0 : 1] = i;
        else slots[p.x < cx ? 3 : 2] = i;
    }
    // A square standing on its tip fails here: (5, 0), (10, 5), (5, 10), (0, 5) have mean (5, 5)
    // and land in slots 1, 2, 2, 3, leaving 0 empty.
    for (size_t s : slots)
        if (s == kEmpty) return std::nullopt;
    return slots;
}

std::optional<CornerQuad> order_corners(const std::vector<cv::Point2d> &points) {
    const auto slots = corner_slots(points);
    if (!slots) return std::nullopt;
    CornerQuad quad;
    for (size_t k = 0; k < 4; ++k) quad[k] = points[(*slots)[k]];
    return quad;
}

}  // namespace morvane::keypoints
