// Strict box overlap, ground-truth marking of tags and the label-box debug drawing.
#include "morvane/keypoints/ground_truth.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace morvane::keypoints {

// Decides which tags a labelled region covers, in pixel coordinates. A label given as fractions of
// the image becomes a box, a tag's corners become a slightly smaller box, and a strict interval
// test on both axes compares them. The drawing function builds its rectangle from the same kind of
// label box; the file name helper stands apart.
bool overlapping_1d(double min1, double max1, double min2, double max2) {
    return max1 - min2 > 0 && max2 - min1 > 0;
}

bool check_bbox_overlapping(const LabelBox &box1, const LabelBox &box2) {
    if (!overlapping_1d(box1.x.min, box1.x.max, box2.x.min, box2.x.max)) return false;
    return overlapping_1d(box1.y.min, box1.y.max, box2.y.min, box2.y.max);
}

LabelBox label_box(double cx, double cy, double w, double h, int img_w, int img_h) {
    // With cx 0.5, w 0.2 and an image 640 wide, the centre is 320, the width 128 and the x
    // interval 256 to 384.
    const double centre_x = cx * img_w, centre_y = cy * img_h;
    const double width = w * img_w, height = h * img_h;
    return {{centre_x - width / 2, centre_x + width / 2}, {centre_y - height / 2, centre_y + height / 2}};
}

LabelBox shrunken_keypoint_box(const CornerQuad &quad, double margin) {
    double xmin = quad[0].x, xmax = quad[0].x, ymin = quad[0].y, ymax = quad[0].y;
    for (const cv::Point2d &p : quad) {
        xmin = std::min(xmin, p.x);
        xmax = std::max(xmax, p.x);
        ymin = std::min(ymin, p.y);
        ymax = std::max(ymax, p.y);
    }
    // A tag narrower than twice the margin gives a reversed interval: 100 to 115 becomes 110 to
    // 105, which a label overlaps only if it starts below 105 and ends above 110.
    return {{xmin + margin, xmax - margin}, {ymin + margin, ymax - margin}};
}

void mark_tags(std::vector<TagEntry> &entries, const LabelBox &label) {
    for (TagEntry &entry : entries) {
        if (!entry.has_quads()) continue;
        // The mark is set but not cleared here, so calls for several labels add up.
        if (check_bbox_overlapping(label, shrunken_keypoint_box(*entry.kps_orig))) entry.is_anomaly = 1;
    }
}

bool is_unmarked_type(const std::string &anomaly_type) {
    return anomaly_type == "OK" || anomaly_type == "KT" || anomaly_type == "KTMD";
}

std::array<cv::Point, 2> draw_label_box(cv::Mat &image, double cx, double cy, double w, double h) {
    const LabelBox box = label_box(cx, cy, w, h, image.cols, image.rows);
    const double coords[2][2] = {{box.x.min, box.y.min}, {box.x.max, box.y.max}};
    for (int p = 0; p < 2; ++p)
        for (int a = 0; a < 2; ++a)
            if (!std::isfinite(coords[p][a])) throw CornerOutOfRange(p, a, coords[p][a]);
    for (int p = 0; p < 2; ++p)
        for (int a = 0; a < 2; ++a) {
            // Truncating first accepts a value such as 2147483647.5, which still converts to a
            // valid int.
            const double t = std::trunc(coords[p][a]);
            if (t < double(std::numeric_limits<int>::min()) || t > double(std::numeric_limits<int>::max()))
                throw CornerOutOfRange(p, a, coords[p][a]);
        }
    const cv::Point start(static_cast<int>(box.x.min), static_cast<int>(box.y.min));
    const cv::Point end(static_cast<int>(box.x.max), static_cast<int>(box.y.max));
    cv::rectangle(image, start, end, cv::Scalar(255, 0, 0), 2);
    return {start, end};
}

std::string time_file_name(double seconds_since_epoch) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, seconds_since_epoch);
    std::string out(text, result.ptr);
    // A whole number printed as 1234567890 gets ".0"; finding e or n leaves exponents, inf and nan
    // as they are.
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out + ".png";
}

}  // namespace morvane::keypoints
