// Reading a prepared graph into OpenCV DNN and running it under a per-network lock.
#include "morvane/onnxmodel/dnn_network.h"

#include <algorithm>

namespace morvane::onnxmodel {

DnnNetwork::DnnNetwork(const PreparedGraph &graph)
    : output_names_(graph.output_names), output_source_(graph.output_source) {
    try {
        net_ = cv::dnn::readNetFromONNX(graph.bytes.data(), graph.bytes.size());
    } catch (const cv::Exception &e) {
        throw ModelError(ModelError::Kind::Unsupported,
                         std::string("OpenCV DNN cannot read the model: ") + e.what());
    }
    if (net_.empty())
        throw ModelError(ModelError::Kind::Unsupported, "OpenCV DNN read no layers from the model");
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
}

std::vector<cv::Mat> DnnNetwork::run(const std::vector<std::pair<std::string, cv::Mat>> &inputs,
                                     const std::vector<std::size_t> &wanted) {
    // Each distinct tensor is fetched once, even when several declared outputs name it.
    std::vector<std::string> fetch;
    std::vector<std::size_t> slot(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const std::string &name = output_names_.at(output_source_.at(wanted[i]));
        auto at = std::find(fetch.begin(), fetch.end(), name);
        slot[i] = std::size_t(at - fetch.begin());
        if (at == fetch.end()) fetch.push_back(name);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &[name, blob] : inputs) net_.setInput(blob.clone(), name);
    std::vector<cv::Mat> outs;
    net_.forward(outs, fetch);
    std::vector<cv::Mat> result;
    for (std::size_t s : slot) result.push_back(outs.at(s).clone());
    return result;
}

}  // namespace morvane::onnxmodel
