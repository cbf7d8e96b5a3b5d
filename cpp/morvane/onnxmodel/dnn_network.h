// One OpenCV DNN network made from an ONNX model, run in a worker process the network owns:
// ONNX's checker pass, the preparation and OpenCV's import and passes all run there, so that a
// model which makes them crash or abort ends the worker, not the caller. cv::dnn::Net keeps the
// state of a pass in itself, so passes run one at a time.
#pragma once

#include "morvane/onnxmodel/onnx_model.h"

#include <opencv2/core.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace morvane::onnxmodel {

// A forward pass that failed: OpenCV's error, or the worker's end ("OpenCV DNN ended with
// SIGSEGV during the forward pass"). The next pass starts a new worker where the old one ended.
class PassError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DnnNetwork {
public:
    // The model through ONNX's checker pass, prepared for `feed` and read by OpenCV, in a new
    // worker. Throws ModelError: Unsupported with the checker's, the preparation's or OpenCV's
    // reason, or with how the worker ended and while doing what ("OpenCV DNN ended with SIGSEGV
    // while reading the model"), or when the worker cannot be started.
    DnnNetwork(const OnnxModel &model, const FeedShapes &feed);
    // A graph prepared already, read by OpenCV as it is.
    explicit DnnNetwork(const PreparedGraph &graph);
    ~DnnNetwork();
    DnnNetwork(DnnNetwork &&) noexcept;
    DnnNetwork &operator=(DnnNetwork &&) noexcept;

    // Sets `inputs` (read before the pass starts), runs the network and returns the declared
    // outputs listed in `wanted` (indices into the model's outputs), each its own Mat. A network
    // made from a model whose inputs have open axes is prepared again, first, for input shapes
    // other than the last ones (ModelError as at construction). Safe to call from several
    // threads; a call waits for the pass before it. Both the wait and the pass answer
    // check_interruption(): an interrupted pass ends its worker at once, and the next call starts
    // another. Throws PassError when the pass fails.
    std::vector<cv::Mat> run(const std::vector<std::pair<std::string, cv::Mat>> &inputs,
                             const std::vector<std::size_t> &wanted);


private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace morvane::onnxmodel
