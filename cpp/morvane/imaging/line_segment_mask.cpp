// Line segments drawn as dark strokes into a light mask, the picture of a detector's result.
#include "morvane/imaging/line_segment_mask.h"

#include <opencv2/imgproc.hpp>

namespace morvane::imaging {

void draw_segment_strokes(cv::Mat &mask, const std::vector<SegmentStroke> &strokes) {
    for (const SegmentStroke &s : strokes) cv::line(mask, s.from, s.to, cv::Scalar(0), s.thickness, cv::LINE_8, 0);
}

}  // namespace morvane::imaging
