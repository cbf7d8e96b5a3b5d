// OpenCV DNN behind an ONNX-session interface: file reading, declared-shape checks, serialised
// forward passes.
#include "morvane/foreground/inference_session.h"

#include <opencv2/core/utils/logger.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace morvane::foreground {

namespace {

constexpr const char *kCpuProvider = "CPUExecutionProvider";

std::vector<std::uint8_t> read_model_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw SessionError(SessionError::Kind::NoSuchFile,
                           "Load model from " + path + " failed: " + std::strerror(errno));
    std::vector<std::uint8_t> bytes(std::size_t(in.tellg()));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(bytes.size())))
        throw SessionError(SessionError::Kind::Fail, "Load model from " + path + " failed: read error");
    return bytes;
}

std::string shape_text(const std::vector<int> &shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + ")";
}

}  // namespace

std::vector<std::string> available_providers() {
    for (auto &bt : cv::dnn::getAvailableBackends())
        if (bt.first == cv::dnn::DNN_BACKEND_OPENCV && bt.second == cv::dnn::DNN_TARGET_CPU)
            return {kCpuProvider};
    return {};
}

InferenceSession::InferenceSession(const std::string &path,
                                   const std::vector<std::string> &providers,
                                   const SessionOptions &options)
    : path_(path), options_(options) {
    for (auto &p : providers) {
        if (p != kCpuProvider)
            throw SessionError(SessionError::Kind::InvalidArgument,
                               "unknown execution provider " + p + "; available: " + kCpuProvider);
    }
    providers_ = providers.empty() ? available_providers() : providers;
    std::vector<std::uint8_t> bytes = read_model_bytes(path);
    try {
        graph_ = read_graph_declaration(bytes.data(), bytes.size());
    } catch (const InvalidModelFile &e) {
        throw SessionError(SessionError::Kind::InvalidProtobuf,
                           "Load model from " + path + " failed: " + e.what());
    }
    try {
        net_ = cv::dnn::readNetFromONNX(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    } catch (const cv::Exception &e) {
        throw SessionError(SessionError::Kind::Fail,
                           "Load model from " + path + " failed: " + e.what());
    }
    if (net_.empty())
        throw SessionError(SessionError::Kind::Fail, "Load model from " + path + " failed");
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
}

std::vector<Tensor> InferenceSession::run(const std::vector<std::string> &output_names,
                                          const std::vector<Feed> &feed) {
    std::set<std::string> fed;
    for (auto &f : feed) {
        auto decl = std::find_if(graph_.inputs.begin(), graph_.inputs.end(),
                                 [&](const TensorDeclaration &t) { return t.name == f.name; });
        if (decl == graph_.inputs.end())
            throw SessionError(SessionError::Kind::InvalidArgument,
                               "Invalid Feed Input Name:" + f.name);
        if (decl->elem_type != 1)
            throw SessionError(SessionError::Kind::InvalidArgument,
                               "input " + f.name + " is declared " +
                                   onnx_type_name(decl->elem_type) + "; only float is supported");
        if (decl->has_shape) {
            bool ok = decl->dims.size() == f.shape.size();
            for (std::size_t i = 0; ok && i < f.shape.size(); ++i)
                ok = decl->dims[i] < 0 || decl->dims[i] == f.shape[i];
            if (!ok) {
                std::string want = "(";
                for (std::size_t i = 0; i < decl->dims.size(); ++i)
                    want += (i ? ", " : "") + (decl->dims[i] < 0 ? std::string("?")
                                                                 : std::to_string(decl->dims[i]));
                throw SessionError(SessionError::Kind::InvalidArgument,
                                   "input " + f.name + " has shape " + shape_text(f.shape) +
                                       ", the model expects " + want + ")");
            }
        }
        fed.insert(f.name);
    }
    for (auto &decl : graph_.inputs)
        if (!fed.count(decl.name))
            throw SessionError(SessionError::Kind::InvalidArgument,
                               "Missing Input: " + decl.name);

    std::vector<std::string> names;
    if (output_names.empty()) {
        for (auto &o : graph_.outputs) names.push_back(o.name);
    } else {
        for (auto &n : output_names) {
            bool known = std::any_of(graph_.outputs.begin(), graph_.outputs.end(),
                                     [&](const TensorDeclaration &t) { return t.name == n; });
            if (!known)
                throw SessionError(SessionError::Kind::InvalidArgument,
                                   "Invalid Output Name:" + n);
        }
        names = output_names;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<cv::Mat> outs;
    try {
        for (auto &f : feed) {
            // The caller's buffer is borrowed only for this call; the network keeps its own copy.
            cv::Mat blob(int(f.shape.size()), f.shape.data(), CV_32F, const_cast<float *>(f.data));
            net_.setInput(blob.clone(), f.name);
        }
        net_.forward(outs, names);
    } catch (const cv::Exception &e) {
        throw SessionError(SessionError::Kind::Fail, std::string("forward pass failed: ") + e.what());
    }
    std::vector<Tensor> result;
    for (auto &m : outs) {
        Tensor t;
        for (int i = 0; i < m.dims; ++i) t.shape.push_back(m.size[i]);
        cv::Mat c = m.isContinuous() ? m : m.clone();
        const float *p = c.ptr<float>();
        t.values.assign(p, p + c.total());
        result.push_back(std::move(t));
    }
    return result;
}

}  // namespace morvane::foreground
