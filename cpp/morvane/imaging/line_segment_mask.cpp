// Line segments drawn as dark strokes into a light mask, the picture of a detector's result.
#include "morvane/imaging/line_segment_mask.h"

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>

namespace morvane::imaging {

int stroke_thickness(double width) {
    const double t = std::ceil(width / 4.0);
    if (!(t > INT_MIN)) return INT_MIN;  // NaN is refused by the caller before this point
    if (t >= INT_MAX) return INT_MAX;
    return static_cast<int>(t);
}

void draw_segment_strokes(cv::Mat &mask, const std::vector<SegmentStroke> &strokes) {
    for (const SegmentStroke &s : strokes) cv::line(mask, s.from, s.to, cv::Scalar(0), s.thickness, cv::LINE_8, 0);
}

}  // namespace morvane::imaging
