// The EfficientNet network (b0 to b8 and l2) as plain ATen operations over named parameter
// tensors, so that a forward pass runs the very op sequence of the published PyTorch model and
// the state-dict keys are those of its weight files.
//
// Use from C++:
//   auto net = morvane::features::EfficientNet::from_name("efficientnet-b0");
//   net->load_state_dict(tensors);            // keys as in the published files; throws on a mismatch
//   net->to(c10::Device("cpu")); net->eval();
//   at::NoGradGuard no_grad;
//   auto feats = net->extract_features(batch, {3, 5, 11});   // block outputs, in block order
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace morvane::features {

// The model-wide settings of one variant (the published library's GlobalParams).
struct GlobalParams {
    double width_coefficient = 1.0;
    double depth_coefficient = 1.0;
    int image_size = 224;
    double dropout_rate = 0.2;
    std::int64_t num_classes = 1000;  // a tensor size, as torch takes it
    double batch_norm_momentum = 0.99;
    double batch_norm_epsilon = 1e-3;
    double drop_connect_rate = 0.2;
    int depth_divisor = 8;
    bool include_top = true;
};

// The names from_name accepts, in the published order (efficientnet-b0 ... efficientnet-l2).
const std::vector<std::string> &model_names();

// Thrown for a model name outside model_names(), with the published library's message.
struct UnknownModelName : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Thrown by load_state_dict; `missing` and `unexpected` list the offending keys.
struct StateDictMismatch : std::runtime_error {
    std::vector<std::string> missing, unexpected;
    StateDictMismatch(std::string what, std::vector<std::string> m, std::vector<std::string> u)
        : std::runtime_error(std::move(what)), missing(std::move(m)), unexpected(std::move(u)) {}
};

// A drop-connect rate outside [0, 1] reaching a residual block (the library asserts on it).
struct DropConnectRateError : std::domain_error {
    using std::domain_error::domain_error;
};

// Convolution with TensorFlow's static "SAME" padding, fixed from the nominal input size.
struct SamePadConv {
    at::Tensor weight, bias;  // bias undefined for bias-free convolutions
    int stride = 1, groups = 1;
    int pad_left = 0, pad_right = 0, pad_top = 0, pad_bottom = 0;
    at::Tensor forward(const at::Tensor &x) const;
};

struct BatchNorm {
    at::Tensor weight, bias, running_mean, running_var, num_batches_tracked;
    double momentum = 0.01, eps = 1e-3;
    at::Tensor forward(const at::Tensor &x, bool training) const;
};

// Static description of one mobile inverted bottleneck block.
struct BlockShape {
    int in_channels = 0, out_channels = 0, kernel = 3, stride = 1, expand_ratio = 1;
    int squeezed_channels = 0;
    int input_size = 0;  // nominal side of the block's input (fixes its padding)
    bool residual = false;
};

struct MBConvBlock {
    BlockShape shape;
    SamePadConv expand_conv, depthwise_conv, se_reduce, se_expand, project_conv;
    BatchNorm bn0, bn1, bn2;
    // `drop_connect_rate` 0 stands for "none"; a rate outside [0, 1] throws DropConnectRateError
    // on a residual block, as the library does.
    at::Tensor forward(const at::Tensor &x, double drop_connect_rate, bool training) const;
};

class EfficientNet {
  public:
    // Builds the variant with freshly initialised weights (PyTorch's default initialisation,
    // drawn from torch's global generator). Throws UnknownModelName.
    static std::shared_ptr<EfficientNet> from_name(const std::string &model_name,
                                                   std::int64_t num_classes = 1000);

    const std::string &model_name() const { return model_name_; }
    const GlobalParams &global_params() const { return params_; }
    int num_blocks() const { return int(blocks_.size()); }
    const MBConvBlock &block(int idx) const { return blocks_.at(idx); }
    bool training() const { return training_; }

    // Parameters and buffers under the published state-dict keys, in the library's order.
    std::vector<std::pair<std::string, at::Tensor>> state_dict() const;
    // Copies every tensor by key. All keys must be present (the `_fc.*` pair only when
    // `with_fc`) and no other key may be given; shapes must agree. `not_tensors` names the
    // entries of a state dict that hold something else, each with what it holds as torch names
    // it ("<class 'int'>"): they count as given keys, and one under a key of the network fails as
    // a wrong shape does. Throws StateDictMismatch for missing or unexpected keys and
    // std::runtime_error for a shape mismatch or an entry that is no tensor, before anything is
    // copied.
    void load_state_dict(const std::map<std::string, at::Tensor> &tensors, bool with_fc = true,
                         const std::map<std::string, std::string> &not_tensors = {});

    void to(c10::Device device);
    void eval() { training_ = false; }
    void train(bool mode = true) { training_ = mode; }

    at::Tensor swish(const at::Tensor &x) const;  // x * sigmoid(x)
    at::Tensor conv_stem(const at::Tensor &x) const { return conv_stem_.forward(x); }
    at::Tensor bn0(const at::Tensor &x) const { return bn0_.forward(x, training_); }
    at::Tensor conv_head(const at::Tensor &x) const { return conv_head_.forward(x); }
    at::Tensor bn1(const at::Tensor &x) const { return bn1_.forward(x, training_); }
    at::Tensor stem(const at::Tensor &inputs) const;  // swish(bn0(conv_stem(x)))
    at::Tensor head(const at::Tensor &x) const;       // swish(bn1(conv_head(x)))
    at::Tensor run_block(int idx, const at::Tensor &x, double drop_connect_rate) const;

    // The per-block rate rule: R * (idx / n), the quotient in double first; R itself when R is 0.
    double block_rate(int idx) const;

    // Stem and blocks; the output of every block whose 1-based number is listed is kept, in
    // block order (listing order and repeats do not matter). Blocks after the last listed one
    // are not run: their outputs could not be kept.
    std::vector<at::Tensor> extract_features(const at::Tensor &inputs,
                                             const std::vector<std::int64_t> &block_num) const;
    // Stem output, every block output and the head output (num_blocks() + 2 tensors).
    std::vector<at::Tensor> extract_entire_features(const at::Tensor &inputs) const;

    // Same kept outputs as extract_features, through convolutions with the batch norms folded
    // in (inference only: equal to the reference pass within float rounding, about 1e-6
    // relative, and faster). The folded weights are made on first use and made again whenever
    // a tensor they come from was replaced or written in place since (its version counter moved:
    // load_state_dict, copy_ or fill_ into a state_dict() entry, to()). Writes that bypass the
    // version counter (through .data or a NumPy view) are not seen, as autograd does not see them.
    std::vector<at::Tensor> extract_features_folded(const at::Tensor &inputs,
                                                    const std::vector<std::int64_t> &block_num) const;

  private:
    EfficientNet() = default;
    std::vector<std::pair<std::string, at::Tensor *>> named_tensors();

    std::string model_name_;
    GlobalParams params_;
    SamePadConv conv_stem_, conv_head_;
    BatchNorm bn0_, bn1_;
    std::vector<MBConvBlock> blocks_;
    at::Tensor fc_weight_, fc_bias_;
    bool training_ = true;  // nn.Module starts in training mode

    struct Folded;
    // The tensors the folded weights are made from, in a fixed order.
    std::vector<const at::Tensor *> fold_sources() const;
    // Built on first use by any thread; callers of one network may run concurrently.
    mutable std::mutex folded_mutex_;
    mutable std::shared_ptr<const Folded> folded_;
    std::shared_ptr<const Folded> folded() const;
};

}  // namespace morvane::features
