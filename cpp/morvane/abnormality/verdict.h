// The rules of one RFID inspection: the 640 x 640 frame, the anomalous share of a score map, the
// verdict, and the walk from photograph to verdict and picture over any pair of model stages.
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>

namespace morvane::abnormality {

// Every photograph is stretched (not padded or cropped) to this square before detection.
constexpr int kFrameSide = 640;
// A photograph is abnormal when the largest anomalous share of its crops exceeds this (strictly).
constexpr double kAbnormalShare = 0.05;

// Bilinear resize to kFrameSide x kFrameSide, keeping element type and channel count; the input
// is left untouched.
cv::Mat resize_to_frame(const cv::Mat &photograph);

// Elements greater than 0 over all elements (any depth, any channel count).
double anomalous_share(const cv::Mat &score_map);

struct Verdict {
    bool abnormal = true;
    // True when the verdict came from comparing a share with the threshold (two or more crops);
    // one crop, or none, is abnormal by rule.
    bool from_threshold = false;
};

// Two or more crops: the largest share against kAbnormalShare. One crop: abnormal whatever its
// map holds (a tag is missing). No crop: nothing could be inspected, abnormal as well.
Verdict decide(double max_share, std::size_t crop_count);

template <class Picture>
struct InspectionResult {
    Verdict verdict;
    Picture picture;  // the 640 x 640 frame, with overlays drawn in when asked
};

// The inspection of one photograph, over stages that hold the models:
//   Tags    find_tags(const cv::Mat &frame)        crops and their corner quads in the frame
//   size_t  crop_count(const Tags &), quad_count(const Tags &)
//   Scores  score(const Tags &)                    all crops in one call, one map per crop
//   size_t  score_count(const Scores &)
//   double  share(const Scores &, size_t i)
//   Picture picture(const cv::Mat &frame)           an own copy of the frame
//   void    draw(const Tags &, const Scores &, size_t i, Picture &)   overlay i warped back
// The anomaly model is not called when no tag gave a crop.
template <class Stages>
auto inspect(Stages &stages, const cv::Mat &photograph, bool show)
    -> InspectionResult<decltype(stages.picture(photograph))> {
    const cv::Mat frame = resize_to_frame(photograph);
    const auto tags = stages.find_tags(frame);
    const std::size_t crops = stages.crop_count(tags);
    if (crops == 0) return {decide(-1.0, 0), stages.picture(frame)};

    const auto scores = stages.score(tags);
    auto picture = stages.picture(frame);
    double max_share = -1.0;
    const std::size_t walk =
        std::min({crops, stages.quad_count(tags), stages.score_count(scores)});
    for (std::size_t i = 0; i < walk; ++i) {
        max_share = std::max(max_share, stages.share(scores, i));
        if (show) stages.draw(tags, scores, i, picture);
    }
    return {decide(max_share, crops), std::move(picture)};
}

}  // namespace morvane::abnormality
