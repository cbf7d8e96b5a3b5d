// An ONNX model opened with OpenCV DNN, with the graph's declared inputs and outputs, shape
// checks on what it is fed, and one forward pass at a time.
#pragma once

#include "morvane/foreground/onnx_graph.h"

#include <opencv2/dnn.hpp>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::foreground {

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

// A float32 tensor: shape and row-major values.
struct Tensor {
    std::vector<int> shape;
    std::vector<float> values;
};

class InferenceSession {
public:
    InferenceSession(const std::string &path, const std::vector<std::string> &providers,
                     const SessionOptions &options);

    const std::vector<TensorDeclaration> &inputs() const { return graph_.inputs; }
    const std::vector<TensorDeclaration> &outputs() const { return graph_.outputs; }
    const std::vector<std::string> &providers() const { return providers_; }
    const SessionOptions &options() const { return options_; }
    const std::string &path() const { return path_; }

    // Checks the feed against the declared inputs, then runs the graph and returns the requested
    // outputs (all, in graph order, when `output_names` is empty). `feed` values are borrowed
    // float32 buffers. Safe to call from several threads; calls are serialised.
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
    GraphDeclaration graph_;
    cv::dnn::Net net_;
    std::mutex mutex_;
};

}  // namespace morvane::foreground
