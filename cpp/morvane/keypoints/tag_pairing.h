// Detector intake and the pairing of keypoint marks with tag boxes into ordered corner quads.
#pragma once

#include "morvane/keypoints/corner_order.h"
#include "morvane/keypoints/kmeans.h"

#include <opencv2/core.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace morvane::keypoints {

// One detection as the detector reports it: label text ("<class name> <confidence>"), class
// number and box x1, y1, x2, y2 in pixels of the image it ran on.
struct DetectionRecord {
    std::string label;
    double cls = 0;
    std::array<double, 4> box{};
};

// A keypoint mark: the centre of its box, taken from the truncated box coordinates.
struct KeypointItem {
    double cls = 0;
    double x = 0, y = 0;
};

// A tag box [xmin, xmax, ymin, ymax]: both x bounds first, then both y bounds.
struct TagBox {
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
};

struct Intake {
    std::vector<KeypointItem> keypoints;  // class "KP", in record order
    std::vector<TagBox> boxes;            // class "RFID", in record order
};

// The class name of a label: the text before its first blank ("" when it begins with one).
std::string class_name(const std::string &label);

// Detector coordinates are truncated toward zero; other classes are passed over.
Intake read_detections(const std::vector<DetectionRecord> &records);

// What is kept per tag box that received marks.
struct TagEntry {
    int crop_id = 0;  // position of the box in the intake's box list
    TagBox box;
    // The marks, or the four k-means centres when there were five or more, in arrival order:
    // relative to the box's top-left corner and in the photograph's frame.
    std::vector<cv::Point2d> marks, marks_orig;
    // The same points ordered into corners; absent when a quadrant stays empty.
    std::optional<CornerQuad> kps, kps_orig;
    int is_anomaly = 0;

    bool has_quads() const { return kps.has_value() && kps_orig.has_value(); }
};

// A mark belongs to every box that holds it strictly inside (a mark on an edge is outside).
bool box_holds(const TagBox &box, double x, double y);

// Entries in the order in which the boxes first received a mark; boxes with three marks or
// fewer dropped, five or more reduced to four by k-means, each entry's points ordered.
std::vector<TagEntry> pair_tags(const std::vector<KeypointItem> &keypoints, const std::vector<TagBox> &boxes,
                                const KMeansOptions &kmeans = {});

}  // namespace morvane::keypoints
