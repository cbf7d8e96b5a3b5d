// Tag crops through the image module's perspective registration, and the C++ keypoint stage.
#include "morvane/keypoints/tag_crops.h"

#include "morvane/imaging/registration.h"

#include <algorithm>

namespace morvane::keypoints {

// Feeds the detector a contrast-equalised copy of the photograph, pairs the marks and boxes it
// returns, lets the labels mark the entries, then rectifies one crop per entry that has both
// quads. Crops are cut from the photograph as given, and the entries stay readable until the next
// call replaces them.
cv::Range python_slice(long start, long stop, int size) {
    // With size 640, -3 becomes 637, -700 becomes 0 and 700 becomes 640.
    auto adjust = [size](long v) {
        if (v < 0) v = std::max(0L, v + size);
        return std::min(v, static_cast<long>(size));
    };
    const long s = adjust(start), e = adjust(stop);
    // Start 5 with stop 2 gives the empty range [5, 5); cv::Mat rejects a range whose end precedes
    // its start.
    return cv::Range(static_cast<int>(s), static_cast<int>(std::max(s, e)));
}

cv::Mat align_crop(const cv::Mat &photo, long xmin, long xmax, long ymin, long ymax, const CornerQuad &kps) {
    const cv::Mat slice = photo(python_slice(ymin, ymax, photo.rows), python_slice(xmin, xmax, photo.cols));
    std::array<cv::Point2f, 4> source;
    for (size_t k = 0; k < 4; ++k)
        source[k] = cv::Point2f(static_cast<float>(kps[k].x), static_cast<float>(kps[k].y));
    return imaging::align_img(slice, source);
}

cv::Ptr<cv::CLAHE> make_equaliser() { return cv::createCLAHE(2.0, cv::Size(8, 8)); }

TagCuts cut_tags(const cv::Mat &photo, const std::vector<TagEntry> &entries) {
    TagCuts cuts;
    for (const TagEntry &entry : entries) {
        // Skipping before the first push keeps the three lists equally long, so one index means
        // one tag throughout.
        if (!entry.has_quads()) continue;
        cuts.crops.push_back(align_crop(photo, static_cast<long>(entry.box.xmin), static_cast<long>(entry.box.xmax),
                                        static_cast<long>(entry.box.ymin), static_cast<long>(entry.box.ymax),
                                        *entry.kps));
        cuts.quads.push_back(*entry.kps_orig);
        cuts.is_anomaly.push_back(entry.is_anomaly);
    }
    return cuts;
}

KeypointStage::KeypointStage(Detect detect) : detect_(std::move(detect)), clahe_(make_equaliser()) {}

TagCuts KeypointStage::operator()(const cv::Mat &photo, const std::vector<LabelBox> &labels) {
    CV_Assert(photo.rows == 640 && photo.cols == 640);
    cv::Mat equalised;
    clahe_->apply(photo, equalised);
    const Intake intake = read_detections(detect_(equalised));
    entries_ = pair_tags(intake.keypoints, intake.boxes);
    for (const LabelBox &label : labels) mark_tags(entries_, label);
    return cut_tags(photo, entries_);
}

}  // namespace morvane::keypoints
