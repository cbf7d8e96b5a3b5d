// Line segments drawn as dark strokes into a light mask, the picture of a detector's result.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace morvane::imaging {

struct SegmentStroke {
    cv::Point from, to;  // (x = column, y = row)
    int thickness;
};

// Draws every stroke with the value 0 (8-connected, no sub-pixel shift) into `mask`; parts
// outside the mask are clipped.
void draw_segment_strokes(cv::Mat &mask, const std::vector<SegmentStroke> &strokes);

}  // namespace morvane::imaging
