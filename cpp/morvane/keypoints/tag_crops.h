// Cutting and rectifying tags from the photograph, and the whole keypoint stage for C++ callers.
#pragma once

#include "morvane/keypoints/ground_truth.h"
#include "morvane/keypoints/tag_pairing.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <vector>

namespace morvane::keypoints {

// Rows [start, stop) of a length-`size` axis with the rules of a Python slice of integers:
// negative values count from the end, values past either end are clamped, stop < start is empty.
cv::Range python_slice(long start, long stop, int size);

// The tag's slice of the photograph (rows ymin..ymax, columns xmin..xmax, half-open) rectified
// through its quad (relative to the slice) onto a 128 x 128 x 3 crop.
cv::Mat align_crop(const cv::Mat &photo, long xmin, long xmax, long ymin, long ymax, const CornerQuad &kps);

// Contrast equalisation for the detector: CLAHE with clip limit 2 over 8 x 8 tiles.
cv::Ptr<cv::CLAHE> make_equaliser();

// The three parallel lists of one call.
struct TagCuts {
    std::vector<cv::Mat> crops;           // 128 x 128 x 3 uint8
    std::vector<CornerQuad> quads;        // in the photograph's frame
    std::vector<int> is_anomaly;          // 0 or 1
};

// Crops of the entries that have quads, in entry order, cut from `photo` (not the equalised copy).
TagCuts cut_tags(const cv::Mat &photo, const std::vector<TagEntry> &entries);

// The whole stage without Python: equalise, detect, pair, mark, cut.
class KeypointStage {
public:
    using Detect = std::function<std::vector<DetectionRecord>(const cv::Mat &equalised)>;

    explicit KeypointStage(Detect detect);

    // `photo` must be 640 x 640 with one uint8 channel; label boxes are in its pixels.
    TagCuts operator()(const cv::Mat &photo, const std::vector<LabelBox> &labels = {});

    const std::vector<TagEntry> &entries() const { return entries_; }

private:
    Detect detect_;
    cv::Ptr<cv::CLAHE> clahe_;
    std::vector<TagEntry> entries_;
};

}  // namespace morvane::keypoints
