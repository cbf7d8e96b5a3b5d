// OpenCV DNN behind an ONNX-session interface: model reading, declared-shape checks, serialised
// forward passes.
#include "morvane/foreground/inference_session.h"

#include <opencv2/dnn.hpp>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace morvane::foreground {

namespace {

namespace om = morvane::onnxmodel;

// Runs ONNX models through OpenCV DNN behind a session interface. The constructor settles the
// provider list, parses the model, keeps its declared inputs and outputs and prepares the network
// for a default feed. Each run checks the feeds against those declarations, turns output names
// into positions, wraps the fed floats as matrices and hands both to the network. Errors raised by
// the model layer while loading or running are rethrown as SessionError, whose kind tells callers
// what went wrong.
constexpr const char *kCpuProvider = "CPUExecutionProvider";

// Segmentation sessions feed one 320 x 320 picture; other sizes re-prepare the network.
const std::vector<std::int64_t> kDefaultImageFeed = {1, 3, 320, 320};

// Only std::system_error is translated here; a ModelError from parsing passes through to the
// constructor's handler. A directory gives Fail and any other errno NoSuchFile, so the strerror
// text is what tells a permission failure from an absent path.
om::OnnxModel read_model_file(const std::string &path) {
    try {
        return om::OnnxModel::read_file(path);
    } catch (const std::system_error &e) {
        const int err = e.code().value();
        throw SessionError(err == EISDIR ? SessionError::Kind::Fail : SessionError::Kind::NoSuchFile,
                           "Load model from " + path + " failed: " + std::strerror(err));
    }
}

std::string shape_text(const std::vector<int> &shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + ")";
}

}  // namespace

std::vector<std::string> available_providers() {
    // The CPU provider is offered only if OpenCV lists its own DNN backend with the CPU target;
    // otherwise the list is empty.
    for (auto &bt : cv::dnn::getAvailableBackends())
        if (bt.first == cv::dnn::DNN_BACKEND_OPENCV && bt.second == cv::dnn::DNN_TARGET_CPU)
            return {kCpuProvider};
    return {};
}

InferenceSession::InferenceSession(const ModelSource &source,
                                   const std::vector<std::string> &providers,
                                   const SessionOptions &options)
    : path_(source.path), options_(options) {
    const std::vector<std::string> offered = available_providers();
    // Requested names keep their order, while names not offered and repeats are dropped without an
    // error. If nothing is left, the offered list is taken whole.
    for (auto &p : providers)
        if (std::count(offered.begin(), offered.end(), p) && !std::count(providers_.begin(), providers_.end(), p))
            providers_.push_back(p);
    if (providers_.empty()) providers_ = offered;

    const std::string what = source.in_memory ? std::string("Load model from memory failed: ")
                                              : "Load model from " + source.path + " failed: ";
    try {
        // The model here holds its graph without the weights; the worker reads them.
        const om::OnnxModel model = source.in_memory ? om::OnnxModel::parse(source.data.data(), source.data.size())
                                                     : read_model_file(source.path);
        // The declarations are kept in members because the parsed model lives only inside this
        // block, and run checks against them later. inputs_ must be set before default_feed reads
        // it below.
        inputs_ = model.inputs();
        outputs_ = model.outputs();
        net_ = std::make_unique<om::DnnNetwork>(model, om::default_feed(inputs_, kDefaultImageFeed));
    } catch (const om::ModelError &e) {
        // Bytes that cannot be read as a model are told apart from a model that was read but could
        // not be prepared.
        throw SessionError(e.kind == om::ModelError::Kind::Unreadable ? SessionError::Kind::InvalidProtobuf
                                                                      : SessionError::Kind::Fail,
                           what + e.what());
    }
    // The file's bytes and the parsed and prepared copies of its weights (hundreds of MB for the
    // large models) are freed by now; give those pages back instead of keeping them in the heap.
    malloc_trim(0);
}

std::vector<Tensor> InferenceSession::run(const std::vector<std::string> &output_names,
                                          const std::vector<Feed> &feed) {
    const auto &declared = inputs_;
    // Filled with each accepted feed; the check for missing inputs below looks only at its keys.
    om::FeedShapes shapes;
    for (auto &f : feed) {
        auto decl = std::find_if(declared.begin(), declared.end(),
                                 [&](const TensorDeclaration &t) { return t.name == f.name; });
        if (decl == declared.end())
            throw SessionError(SessionError::Kind::InvalidArgument,
                               "Invalid Feed Input Name:" + f.name);
        // 1 is FLOAT in ONNX's element type numbering, and the feeds are wrapped as CV_32F further
        // down.
        if (decl->elem_type != 1)
            throw SessionError(SessionError::Kind::InvalidArgument,
                               "input " + f.name + " is declared " +
                                   om::onnx_type_name(decl->elem_type) + "; only float is supported");
        if (decl->has_shape) {
            // The rank is compared first, which keeps the indexing of dims in range. A negative
            // declared size accepts any value: dims (-1, 3, 320, 320) take a feed of (2, 3, 320,
            // 320) but refuse (2, 3, 320) by rank and (2, 1, 320, 320) by its second size.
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
        shapes[f.name] = std::vector<std::int64_t>(f.shape.begin(), f.shape.end());
    }
    // Every declared input must be fed; none is filled in with a default.
    for (auto &decl : declared)
        if (!shapes.count(decl.name))
            throw SessionError(SessionError::Kind::InvalidArgument, "Missing Input: " + decl.name);

    const auto &outs = outputs_;
    // Positions in outputs_ rather than names. An empty request selects every output in declared
    // order; otherwise the request's order and repeats are kept, so asking for the third output
    // and then the first gives 2, 0.
    std::vector<std::size_t> wanted;
    if (output_names.empty()) {
        for (std::size_t i = 0; i < outs.size(); ++i) wanted.push_back(i);
    } else {
        for (auto &n : output_names) {
            auto at = std::find_if(outs.begin(), outs.end(),
                                   [&](const TensorDeclaration &t) { return t.name == n; });
            if (at == outs.end())
                throw SessionError(SessionError::Kind::InvalidArgument, "Invalid Output Name:" + n);
            wanted.push_back(std::size_t(at - outs.begin()));
        }
    }

    std::vector<std::pair<std::string, cv::Mat>> inputs;
    // The matrix header points straight at the caller's floats, which must therefore stay alive
    // until net_->run returns. The const_cast is there because cv::Mat's constructor takes a
    // non-const pointer.
    for (auto &f : feed)  // borrowed for this call only: copied once, into the pass's input memory
        inputs.emplace_back(f.name, cv::Mat(int(f.shape.size()), f.shape.data(), CV_32F,
                                            const_cast<float *>(f.data)));
    std::vector<cv::Mat> results;
    try {
        results = net_->run(inputs, wanted);
    } catch (const om::ModelError &e) {
        // A ModelError here means the network could not be prepared for these shapes, and gets a
        // prefix saying so; a PassError from the forward pass keeps its own text. Both become
        // Fail.
        throw SessionError(SessionError::Kind::Fail,
                           "preparing the model for input shapes fed failed: " + std::string(e.what()));
    } catch (const om::PassError &e) {
        throw SessionError(SessionError::Kind::Fail, e.what());
    }
    std::vector<Tensor> result;
    for (auto &m : results) {
        // type() covers the channel count as well as the depth, so a float matrix with several
        // channels is refused too.
        if (m.type() != CV_32F)
            throw SessionError(SessionError::Kind::Fail, "forward pass failed: an output is not float");
        Tensor t;
        // The shape is read back from the matrix the pass returned, not from the declared output,
        // whose sizes may be open.
        for (int i = 0; i < m.dims; ++i) t.shape.push_back(m.size[i]);
        t.values = m;
        result.push_back(std::move(t));
    }
    return result;
}

}  // namespace morvane::foreground
