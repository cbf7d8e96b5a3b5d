// One OpenCV DNN network made from a prepared ONNX graph. cv::dnn::Net keeps the state of a pass
// in itself and is not reentrant, so passes run one at a time.
#pragma once

#include "morvane/onnxmodel/onnx_model.h"

#include <opencv2/dnn.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morvane::onnxmodel {

class DnnNetwork {
public:
    // Throws ModelError(Unsupported) with OpenCV's reason when its importer refuses the graph.
    explicit DnnNetwork(const PreparedGraph &graph);

    // Sets `inputs` (copied; the caller's buffers are only read before the pass starts), runs the
    // network and returns copies of the declared outputs listed in `wanted` (indices into the
    // model's outputs). Safe to call from several threads; a call waits for the pass before it.
    // OpenCV's errors propagate. Both the wait and the pass answer check_interruption(); a pass
    // whose caller was interrupted ends by itself, holding the network until then.
    std::vector<cv::Mat> run(const std::vector<std::pair<std::string, cv::Mat>> &inputs,
                             const std::vector<std::size_t> &wanted);

private:
    // The network with its turn to run: shared with a pass that outlives an interrupted call.
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace morvane::onnxmodel
