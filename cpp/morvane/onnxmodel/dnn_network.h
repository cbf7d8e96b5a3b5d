// One OpenCV DNN network made from a prepared ONNX graph. cv::dnn::Net keeps the state of a pass
// in itself and is not reentrant, so passes run one at a time.
#pragma once

#include "morvane/onnxmodel/onnx_model.h"

#include <opencv2/dnn.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace morvane::onnxmodel {

class DnnNetwork {
public:
    // Throws ModelError(Unsupported) with OpenCV's reason when its importer refuses the graph.
    explicit DnnNetwork(const PreparedGraph &graph);

    // Sets `inputs` (copied; the caller's buffers are only read during the call), runs the
    // network and returns copies of the declared outputs listed in `wanted` (indices into the
    // model's outputs). Safe to call from several threads. OpenCV's errors propagate.
    std::vector<cv::Mat> run(const std::vector<std::pair<std::string, cv::Mat>> &inputs,
                             const std::vector<std::size_t> &wanted);

private:
    cv::dnn::Net net_;
    std::vector<std::string> output_names_;
    std::vector<std::size_t> output_source_;
    std::mutex mutex_;
};

}  // namespace morvane::onnxmodel
