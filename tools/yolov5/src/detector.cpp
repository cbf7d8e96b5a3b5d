// Loading and running exported detectors: TorchScript through LibTorch, ONNX through OpenCV DNN.
#include "detector.h"

#include "morvane/onnxmodel/dnn_network.h"

#include <opencv2/imgproc.hpp>
#include <torch/script.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace morvane::yolo {

namespace {

// The size test comes first because the subtraction is unsigned and would wrap for a string
// shorter than the suffix. The match is case-sensitive, so "a.ONNX" does not count as ".onnx".
bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The first tensor of a network output: the tensor itself, or element 0 of a tuple or list.
at::Tensor first_tensor(const c10::IValue &out) {
    // Containers are opened recursively, so a nested result such as ((rows, x), y) still ends at
    // rows.
    if (out.isTensor()) return out.toTensor();
    if (out.isTuple()) return first_tensor(out.toTupleRef().elements().at(0));
    if (out.isList()) return first_tensor(out.toListRef().at(0));
    if (out.isTensorList()) return out.toTensorList().get(0);
    throw std::invalid_argument("the network returned neither a tensor nor a tuple or list of them");
}

}  // namespace

// Holds either loader's state: `onnx` decides whether `net` or `module` is the live one, and the
// other stays as constructed. `info` is filled on both paths.
struct Detector::Backend {
    ModelInfo info;
    bool onnx = false;
    torch::jit::Module module;
    // One network per model, shared by every thread that calls it; it runs one pass at a time,
    // in a worker process of its own.
    std::unique_ptr<onnxmodel::DnnNetwork> net;
    std::string input_name;
    std::size_t output_index = 0;

    void open_onnx(const std::string &path);

    // One forward pass for either backend. The image must be continuous CV_8UC3, which to_chw_unit
    // asserts. The result is a float32 matrix with one candidate per row that owns its memory.
    cv::Mat run(const cv::Mat &letterboxed) {
        // Both backends wrap this buffer without copying it, so it has to stay alive and unmoved
        // until the pass is over.
        std::vector<float> input = to_chw_unit(letterboxed);
        const int h = letterboxed.rows, w = letterboxed.cols;
        if (onnx) {
            const int dims[4] = {1, 3, h, w};
            cv::Mat blob(4, dims, CV_32F, input.data());
            try {
                // Only one output is requested, so it sits at position 0 of the result whatever
                // `output_index` is.
                return rows_of(net->run({{input_name, blob}}, {output_index}).at(0));
            } catch (const onnxmodel::PassError &e) {
                // Failures of the ONNX side leave as std::runtime_error, so callers need not know
                // the onnxmodel exception types.
                throw std::runtime_error(e.what());
            } catch (const onnxmodel::ModelError &e) {
                throw std::runtime_error(e.what());
            }
        }
        // Turns off autograd recording for the rest of this function; the guard has to live as
        // long as the forward call and the tensor work after it.
        c10::InferenceMode guard;
        at::Tensor x = torch::from_blob(input.data(), {1, 3, h, w}, torch::kFloat32);
        // The memcpy below needs one row-major block of CPU floats, so device, type and layout are
        // all settled here; a half-precision output is widened too.
        at::Tensor out = first_tensor(module.forward({x})).to(torch::kCPU, torch::kFloat32).contiguous();
        // Drops the batch dimension: (1, 25200, 85) becomes (25200, 85). The first slice of a
        // contiguous tensor is itself contiguous, so the block copy still holds.
        if (out.dim() == 3) out = out[0];
        if (out.dim() != 2)
            throw std::invalid_argument("the network output must be (1, N, 5 + classes)");
        cv::Mat rows(static_cast<int>(out.size(0)), static_cast<int>(out.size(1)), CV_32F);
        std::memcpy(rows.data, out.data_ptr<float>(), sizeof(float) * out.numel());
        return rows;
    }

    // Brings a (1, N, C) or (N, C) blob to a two-dimensional N x C matrix.
    static cv::Mat rows_of(const cv::Mat &out) {
        cv::Mat flat = out;
        if (out.dims == 3 && out.size[0] == 1) {
            // Only a new header over the same floats: sizes {1, 25200, 85} are seen as 25200 x 85.
            // The const_cast serves the constructor; nothing writes through it.
            flat = cv::Mat(out.size[1], out.size[2], CV_32F, const_cast<uchar *>(out.ptr()));
        } else if (out.dims != 2) {
            throw std::invalid_argument("the network output must be (1, N, 5 + classes)");
        }
        // The header may point into `out`, which the caller holds only as a temporary, so the rows
        // must be copied before returning.
        return flat.clone();
    }
};

// Reads the file with the ONNX library, pins open input sizes to the export's image size, and
// picks the detections output ("output0" as exporters name it, else the first).
void Detector::Backend::open_onnx(const std::string &path) {
    try {
        // The inner lambda lets `model` be const while a failure to open the file gets its own
        // message; a ModelError passes through it to the outer catch.
        const onnxmodel::OnnxModel model = [&path] {
            try {
                return onnxmodel::OnnxModel::read_file(path);
            } catch (const std::system_error &) {
                throw std::invalid_argument(path + ": cannot open the file");
            }
        }();
        // The model meets all its checks, in its worker, before what the detector reads of it.
        const auto &input = model.inputs().front();
        input_name = input.name;
        // onnx_model_info calls default_feed with the same fallback shape. Keep the two alike, or
        // info() would report another input size than the network was built with.
        net = std::make_unique<onnxmodel::DnnNetwork>(model, onnxmodel::default_feed({input}, {1, 3, 640, 640}));
        info = onnx_model_info(model, path);
        const auto &outputs = model.outputs();
        // The loop runs to the end, so if several outputs match, the last one wins; with no match
        // the index stays 0.
        for (std::size_t i = 0; i < outputs.size(); ++i)
            if (outputs[i].name == "output0" || outputs[i].name == "output") output_index = i;
    } catch (const onnxmodel::ModelError &e) {
        if (e.kind == onnxmodel::ModelError::Kind::Unreadable)
            throw std::invalid_argument(path + ": not a readable ONNX model (" + e.what() + ")");
        throw std::invalid_argument(path + ": " + e.what());
    }
}

// Picks the loader by extension alone. Either path must leave `info` filled, since detect takes
// its input size and class names from there.
Detector::Detector(const std::string &path) : backend_(std::make_unique<Backend>()) {
    Backend &b = *backend_;
    if (ends_with(path, ".onnx")) {
        b.onnx = true;
        b.open_onnx(path);
    } else {
        // load fills in only the extra files whose names are already keys of this map, so
        // config.txt has to be entered beforehand.
        torch::jit::ExtraFilesMap extra{{"config.txt", ""}};
        b.module = torch::jit::load(path, torch::kCPU, extra);
        // Switches layers such as dropout and batch normalisation to their inference behaviour.
        b.module.eval();
        b.info = parse_torchscript_config(extra["config.txt"], path);
    }
    // Parsing accepts an empty "{}" or "[]", so this is where a file with no names is turned away,
    // for both formats.
    if (b.info.names.empty()) throw std::invalid_argument(path + ": the class names are empty");
}

// Defaulted here rather than in the header because unique_ptr needs the complete Backend to
// destroy it. A moved-from Detector has a null backend, so it may only be assigned to or
// destroyed.
Detector::~Detector() = default;
Detector::Detector(Detector &&) noexcept = default;
Detector &Detector::operator=(Detector &&) noexcept = default;

const ModelInfo &Detector::info() const { return backend_->info; }

// An ONNX detector accepts "cpu" as a no-op and throws for other devices; a TorchScript module is
// really moved.
void Detector::to(const std::string &device) {
    const torch::Device target(device);
    if (backend_->onnx) {
        if (!target.is_cpu()) throw std::runtime_error("ONNX detectors run on the CPU only, not on " + device);
        return;
    }
    if (!target.is_cpu() && !at::hasCUDA())
        throw std::runtime_error("cannot move the detector to " + device + ": this torch build has no CUDA");
    backend_->module.to(target);
}

// An empty image goes on like any other, for OpenCV's own steps to refuse it in their words.
cv::Mat three_channels(const cv::Mat &image) {
    if (image.depth() != CV_8U) throw std::invalid_argument("the image must hold 8-bit samples");
    cv::Mat out;
    switch (image.channels()) {
        case 1: cv::cvtColor(image, out, cv::COLOR_GRAY2BGR); break;
        // Shares the caller's pixels instead of copying them, so the result must not be written
        // to.
        case 3: out = image; break;
        case 4: cv::cvtColor(image, out, cv::COLOR_BGRA2BGR); break;
        default: throw std::invalid_argument("the image must have 1, 3 or 4 channels");
    }
    // A region cut from a larger image has gaps between its rows; cloning packs them.
    return out.isContinuous() ? out : out.clone();
}

// Runs the network alone: no letterboxing, no suppression, and `last_times` is left as it was.
cv::Mat Detector::raw_rows(const cv::Mat &letterboxed) { return backend_->run(letterboxed); }

// Works in network pixels until scale_back, the last step. It reads `settings` and writes
// `last_times` without a lock, so calls on one Detector must not overlap.
std::vector<Detection> Detector::detect(const cv::Mat &image) {
    auto start = std::chrono::steady_clock::now();
    Letterbox placement;
    // cv::Size takes width first, the reverse of the (1, 3, H, W) order of the input shape.
    cv::Mat input = letterbox(three_channels(image), cv::Size(info().width(), info().height()), placement);
    if (!input.isContinuous()) input = input.clone();
    last_times.preprocess = ms_since(start);

    start = std::chrono::steady_clock::now();
    cv::Mat rows = backend_->run(input);
    last_times.network = ms_since(start);

    start = std::chrono::steady_clock::now();
    const int classes = rows.cols - 5;
    // Makes sure that each class id suppress can return has a name: 85 columns need names 0 to 79.
    // Extra names in the file do no harm. With no class column, id 0 is still looked up and
    // suppress then refuses the rows.
    for (int c = 0; c < std::max(classes, 1); ++c)
        if (!info().names.count(c))
            throw std::invalid_argument("the network gives " + std::to_string(classes) +
                                        " classes but the file has no name for class " + std::to_string(c));
    std::vector<Detection> kept = suppress(rows.ptr<float>(), rows.rows, rows.cols, settings);
    scale_back(kept, placement);
    last_times.postprocess = ms_since(start);
    return kept;
}

}  // namespace morvane::yolo
