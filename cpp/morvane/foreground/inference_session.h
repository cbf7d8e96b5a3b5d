// An ONNX model run by OpenCV DNN behind the interface callers of an ONNX session expect: the
// graph's declared inputs and outputs, shape checks on what it is fed, one pass at a time.
#pragma once

#include "morvane/onnxmodel/dnn_network.h"
#include "morvane/onnxmodel/onnx_model.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::foreground {

using onnxmodel::TensorDeclaration;

// Mirrors the error kinds callers of an ONNX session expect.
class SessionError : public std::runtime_error {
public:
    enum class Kind { NoSuchFile, InvalidProtobuf, Fail, InvalidArgument };
    SessionError(Kind kind, const std::string &what) : std::runtime_error(what), kind(kind) {}
    Kind kind;
};

struct SessionOptions {
    // Recorded only: OpenCV runs layers one after another, and its intra-layer pool is process
    // wide, so neither count changes how this session runs.
    int inter_op_num_threads = 0;
    int intra_op_num_threads = 0;
};

// The execution backends this build offers, in preference order.
std::vector<std::string> available_providers();

// A float32 tensor: shape and row-major values, held in the memory the pass handed back.
struct Tensor {
    std::vector<int> shape;
    cv::Mat values;  // continuous, CV_32F, total() elements
};

// Where a session's model comes from: a file, or bytes already in memory.
struct ModelSource {
    static ModelSource file(std::string path) { return {std::move(path), {}, false}; }
    static ModelSource bytes(std::string data) { return {{}, std::move(data), true}; }
    std::string path;
    std::string data;
    bool in_memory = false;
};

class InferenceSession {
public:
    // `providers` may name backends this build lacks; they are left out, and the CPU backend
    // serves when none of the named ones is available.
    InferenceSession(const ModelSource &source, const std::vector<std::string> &providers,
                     const SessionOptions &options);

    const std::vector<TensorDeclaration> &inputs() const { return inputs_; }
    const std::vector<TensorDeclaration> &outputs() const { return outputs_; }
    const std::vector<std::string> &providers() const { return providers_; }
    const SessionOptions &options() const { return options_; }
    const std::string &path() const { return path_; }  // empty for a model given as bytes

    // Checks the feed against the declared inputs, then runs the graph and returns the requested
    // outputs (all, in graph order, when `output_names` is empty). `feed` values are borrowed
    // float32 buffers. Axes the file leaves open take any size. Safe to call from several threads.
    // A pass that fails, or whose worker process ends, is a SessionError (Fail); the next call
    // starts a new worker.
    struct Feed {
        std::string name;
        std::vector<int> shape;
        const float *data;
    };
    std::vector<Tensor> run(const std::vector<std::string> &output_names,
                            const std::vector<Feed> &feed);

private:
    std::string path_;
    std::vector<std::string> providers_;
    SessionOptions options_;
    std::vector<TensorDeclaration> inputs_, outputs_;
    // OpenCV fixes every size at import: the network is prepared again when a feed brings other
    // sizes for axes the file leaves open.
    std::unique_ptr<onnxmodel::DnnNetwork> net_;
};

}  // namespace morvane::foreground
