// The inspection for C++ callers: a keypoint stage and an anomaly model behind interfaces, and the
// heat maps drawn back with the imaging core.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

#include "morvane/imaging/registration.h"
#include "morvane/abnormality/verdict.h"

namespace morvane::abnormality {

// What the keypoint stage gives for one 640 x 640 grey frame: rectified crops (128 x 128 x 3)
// and their corner quads in the frame, in the same order.
struct TagCrops {
    std::vector<cv::Mat> crops;
    std::vector<imaging::Quad> quads;
};

class KeypointStage {
public:
    virtual ~KeypointStage() = default;
    virtual TagCrops operator()(const cv::Mat &frame) = 0;
};

// One 0/255 score map per crop, in crop order, all crops in one call.
class AnomalyModel {
public:
    virtual ~AnomalyModel() = default;
    virtual std::vector<cv::Mat> operator()(const std::vector<cv::Mat> &crops) = 0;
};

class Detector {
public:
    Detector(std::unique_ptr<AnomalyModel> anomaly_model, std::unique_ptr<KeypointStage> keypoints);

    // Verdict and the 640 x 640 picture (grey; three channels once an overlay was drawn).
    InspectionResult<cv::Mat> operator()(const cv::Mat &photograph, bool show = false);

private:
    std::unique_ptr<AnomalyModel> anomaly_model_;
    std::unique_ptr<KeypointStage> keypoints_;
};

// The stages of `inspect` over C++ models; also usable on their own (benchmarks time them).
struct MatStages {
    KeypointStage &keypoints;
    AnomalyModel &anomaly_model;

    TagCrops find_tags(const cv::Mat &frame) { return keypoints(frame); }
    std::size_t crop_count(const TagCrops &t) const { return t.crops.size(); }
    std::size_t quad_count(const TagCrops &t) const { return t.quads.size(); }
    std::vector<cv::Mat> score(const TagCrops &t) { return anomaly_model(t.crops); }
    std::size_t score_count(const std::vector<cv::Mat> &s) const { return s.size(); }
    double share(const std::vector<cv::Mat> &s, std::size_t i) const {
        return anomalous_share(s[i]);
    }
    cv::Mat picture(const cv::Mat &frame) const { return frame.clone(); }
    void draw(const TagCrops &t, const std::vector<cv::Mat> &s, std::size_t i,
              cv::Mat &picture) const;
};

// The crop's heat-map overlay warped back onto the picture at the tag's quad: the inverse of the
// crop's rectification (the overlay's square goes to the quad).
cv::Mat draw_back(const cv::Mat &crop, const cv::Mat &score_map, const imaging::Quad &quad,
                  const cv::Mat &picture);

}  // namespace morvane::abnormality
