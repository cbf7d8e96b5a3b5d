// Ground-truth label boxes: the strict overlap test and the marking of tags they cover.
#pragma once

#include "morvane/keypoints/corner_order.h"
#include "morvane/keypoints/tag_pairing.h"

#include <opencv2/core.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::keypoints {

// An axis pair (minimum, maximum) taken as it comes: a minimum above the maximum is not swapped.
struct Interval {
    double min = 0, max = 0;
};

struct LabelBox {
    Interval x, y;
};

// True when the two intervals overlap with a positive length (strict on both sides).
bool overlapping_1d(double min1, double max1, double min2, double max2);

// Overlap along x first; y is only looked at when x overlaps.
bool check_bbox_overlapping(const LabelBox &box1, const LabelBox &box2);

// A label box from its centre and size given as fractions of the image size; nothing rounded.
LabelBox label_box(double cx, double cy, double w, double h, int img_w, int img_h);

// The extent of a tag's corners shrunk by `margin` on every side.
LabelBox shrunken_keypoint_box(const CornerQuad &quad, double margin = 10.0);

// Marks (sets is_anomaly to 1) every entry with corners whose shrunken box the label box overlaps.
void mark_tags(std::vector<TagEntry> &entries, const LabelBox &label);

// The label types that never mark a tag.
bool is_unmarked_type(const std::string &anomaly_type);

// A corner coordinate of a label box that no int holds: NaN, infinite, or beyond int's range once
// truncated. `point` is 0 for the start corner, 1 for the end; `axis` 0 for x, 1 for y.
struct CornerOutOfRange : std::range_error {
    int point, axis;
    double value;
    CornerOutOfRange(int point, int axis, double value)
        : std::range_error("label box corner out of range"), point(point), axis(axis), value(value) {}
};

// Draws a label box (fractions of the image size) into `image` in place, colour (255, 0, 0) in the
// image's channel order, thickness 2; returns the rectangle's two corners (truncated toward zero).
// Throws CornerOutOfRange before drawing: first for a non-finite coordinate (in the order start x,
// start y, end x, end y), then for one out of range.
std::array<cv::Point, 2> draw_label_box(cv::Mat &image, double cx, double cy, double w, double h);

// "<seconds>.png" with the seconds in the shortest form that reads back as the same double,
// always with a decimal point.
std::string time_file_name(double seconds_since_epoch);

}  // namespace morvane::keypoints
