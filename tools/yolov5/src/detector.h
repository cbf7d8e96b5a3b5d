// An exported single-stage detector (TorchScript or ONNX) with its pre- and post-processing.
#pragma once

#include "model_info.h"
#include "postprocess.h"

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace morvane::yolo {

// Milliseconds spent in each stage of the last run.
struct StageTimes {
    double preprocess = 0, network = 0, postprocess = 0;
};

class Detector {
public:
    // Loads `path`: "*.onnx" through OpenCV DNN, anything else as TorchScript with its
    // "config.txt". Throws std::invalid_argument for a file without class names.
    explicit Detector(const std::string &path);
    ~Detector();
    Detector(Detector &&) noexcept;
    Detector &operator=(Detector &&) noexcept;

    // "cpu" only: the TorchScript module is moved (which fails for a device this build lacks).
    void to(const std::string &device);

    // Grey, three-channel or four-channel uint8 image -> detections in the image's pixels,
    // highest score first.
    std::vector<Detection> detect(const cv::Mat &image);

    // The network output rows for an already letterboxed three-channel image (N x (5 + nc)).
    cv::Mat raw_rows(const cv::Mat &letterboxed);

    const ModelInfo &info() const;
    SuppressionSettings settings;
    StageTimes last_times;

private:
    struct Backend;
    std::unique_ptr<Backend> backend_;
};

// The image as three uint8 channels: grey replicated, a fourth channel dropped.
cv::Mat three_channels(const cv::Mat &image);

}  // namespace morvane::yolo
