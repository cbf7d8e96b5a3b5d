// The C++ inspection over interface models, drawing with the imaging core.
#include "morvane/abnormality/detector.h"

#include "morvane/imaging/overlay.h"

namespace morvane::abnormality {

Detector::Detector(std::unique_ptr<AnomalyModel> anomaly_model,
                   std::unique_ptr<KeypointStage> keypoints)
    : anomaly_model_(std::move(anomaly_model)), keypoints_(std::move(keypoints)) {}

InspectionResult<cv::Mat> Detector::operator()(const cv::Mat &photograph, bool show) {
    // The stages borrow both models by reference for this call only, so neither pointer given to
    // the constructor may be null.
    MatStages stages{*keypoints_, *anomaly_model_};
    return inspect(stages, photograph, show);
}

cv::Mat draw_back(const cv::Mat &crop, const cv::Mat &score_map, const imaging::Quad &quad,
                  const cv::Mat &picture) {
    const cv::Mat overlay = imaging::overlay_heatmap_on_image(crop, score_map);
    const imaging::Quad square = imaging::square_quad(static_cast<float>(overlay.rows));
    // Both 4 x 2 matrices are headers over the quads' own floats, one x, y row per corner; nothing
    // is copied, so the arrays must outlive the call. The const_cast is there because cv::Mat
    // takes a non-const pointer.
    return imaging::align_img(overlay, cv::Mat(4, 2, CV_32F, const_cast<cv::Point2f *>(square.data())),
                              kFrameSide, picture,
                              cv::Mat(4, 2, CV_32F, const_cast<cv::Point2f *>(quad.data())));
}

void MatStages::draw(const TagCrops &t, const std::vector<cv::Mat> &s, std::size_t i,
                     cv::Mat &picture) const {
    // The result replaces the picture, so each overlay lands on top of those drawn for earlier
    // crops.
    picture = draw_back(t.crops[i], s[i], t.quads[i], picture);
}

}  // namespace morvane::abnormality
