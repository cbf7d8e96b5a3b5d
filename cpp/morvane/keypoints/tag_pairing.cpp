// Reading detector records, pairing marks with tag boxes and reducing each tag to four corners.
#include "morvane/keypoints/tag_pairing.h"

#include <cmath>

namespace morvane::keypoints {

// Sorts detector records by the first word of their label (the whole label if it has no blank),
// turning KP boxes into centre points and RFID boxes into tag boxes. Each mark then joins every
// box that strictly holds it, and boxes with at least four marks yield four points, ordered into
// corners in both the box's frame and the photograph's.
std::string class_name(const std::string &label) { return label.substr(0, label.find(' ')); }

Intake read_detections(const std::vector<DetectionRecord> &records) {
    Intake intake;
    for (const DetectionRecord &record : records) {
        const std::string name = class_name(record.label);
        // Truncation comes before halving: x bounds 10.9 and 21.7 give a centre of 15.5, not 16.3.
        const double x1 = std::trunc(record.box[0]), y1 = std::trunc(record.box[1]);
        const double x2 = std::trunc(record.box[2]), y2 = std::trunc(record.box[3]);
        if (name == "KP") intake.keypoints.push_back({record.cls, (x1 + x2) / 2, (y1 + y2) / 2});
        else if (name == "RFID") intake.boxes.push_back({x1, x2, y1, y2});
    }
    return intake;
}

bool box_holds(const TagBox &box, double x, double y) {
    return x > box.xmin && x < box.xmax && y > box.ymin && y < box.ymax;
}

std::vector<TagEntry> pair_tags(const std::vector<KeypointItem> &keypoints, const std::vector<TagBox> &boxes,
                                const KMeansOptions &kmeans) {
    std::vector<TagEntry> entries;
    // Maps a box index to its position in entries, -1 until a mark arrives; positions stay valid
    // when entries reallocates.
    std::vector<int> entry_of_box(boxes.size(), -1);
    for (const KeypointItem &mark : keypoints) {
        // No break after a match, so overlapping boxes each receive the mark.
        for (size_t b = 0; b < boxes.size(); ++b) {
            if (!box_holds(boxes[b], mark.x, mark.y)) continue;
            if (entry_of_box[b] < 0) {
                entry_of_box[b] = static_cast<int>(entries.size());
                TagEntry entry;
                entry.crop_id = static_cast<int>(b);
                entry.box = boxes[b];
                entries.push_back(entry);
            }
            TagEntry &entry = entries[entry_of_box[b]];
            entry.marks.emplace_back(mark.x - entry.box.xmin, mark.y - entry.box.ymin);
            entry.marks_orig.emplace_back(mark.x, mark.y);
        }
    }

    std::vector<TagEntry> kept;
    for (TagEntry &entry : entries) {
        const size_t n = entry.marks_orig.size();
        if (n <= 3) continue;
        // Exactly four marks skip the clustering and keep their own positions.
        if (n >= 5) {
            // Clustering runs once, in the photograph's frame; subtracting the box corner then
            // keeps both sets describing the same points.
            entry.marks_orig = kmeans_centres(entry.marks_orig, kmeans);
            entry.marks.clear();
            for (const cv::Point2d &c : entry.marks_orig)
                entry.marks.emplace_back(c.x - entry.box.xmin, c.y - entry.box.ymin);
        }
        // Each set is ordered around its own mean, as the two frames are kept side by side.
        entry.kps = order_corners(entry.marks);
        entry.kps_orig = order_corners(entry.marks_orig);
        entry.is_anomaly = 0;
        kept.push_back(std::move(entry));
    }
    return kept;
}

}  // namespace morvane::keypoints
