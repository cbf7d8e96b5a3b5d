// EfficientNet built from the published architecture tables; forward passes call the same ATen
// operations in the same order as the PyTorch model, so float32 results agree bit for bit.
#include "morvane/features/efficientnet.h"

#include "morvane/common/interruption.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

namespace morvane::features {

namespace {

// Base values before scaling: `repeats` still goes through round_repeats, `in` and `out` through
// round_filters. `expand` multiplies a block's input channels to give the width of its depthwise
// convolution.
struct StageArgs {
    int repeats, kernel, stride, expand, in, out;
};

// The seven stages of the base network; every block has a squeeze-excitation ratio of 0.25.
constexpr StageArgs kStages[] = {{1, 3, 1, 1, 32, 16},   {2, 3, 2, 6, 16, 24},  {2, 5, 2, 6, 24, 40},
                                 {3, 3, 2, 6, 40, 80},   {3, 5, 1, 6, 80, 112}, {4, 5, 2, 6, 112, 192},
                                 {1, 3, 1, 6, 192, 320}};
// Taken of the block's input channels, not of the expanded ones: a block with 16 inputs and 96
// expanded channels squeezes to 4.
constexpr double kSeRatio = 0.25;

// `resolution` is the input side length from which every convolution's padding is worked out when
// the network is built.
struct VariantCoefficients {
    const char *name;
    double width, depth;
    int resolution;
    double dropout;
};

constexpr VariantCoefficients kVariants[] = {
    {"efficientnet-b0", 1.0, 1.0, 224, 0.2}, {"efficientnet-b1", 1.0, 1.1, 240, 0.2},
    {"efficientnet-b2", 1.1, 1.2, 260, 0.3}, {"efficientnet-b3", 1.2, 1.4, 300, 0.3},
    {"efficientnet-b4", 1.4, 1.8, 380, 0.4}, {"efficientnet-b5", 1.6, 2.2, 456, 0.4},
    {"efficientnet-b6", 1.8, 2.6, 528, 0.5}, {"efficientnet-b7", 2.0, 3.1, 600, 0.5},
    {"efficientnet-b8", 2.2, 3.6, 672, 0.5}, {"efficientnet-l2", 4.3, 5.3, 800, 0.5}};

// Scales a channel count and rounds it to the nearest multiple of the divisor, which is also the
// minimum. If that loses more than a tenth of the scaled count, one divisor is added: with divisor
// 8, 16 at width 1.2 is 19.2, which rounds to 16, below 17.28, and so becomes 24.
int round_filters(int filters, const GlobalParams &p) {
    const double scaled = filters * p.width_coefficient;
    const int divisor = p.depth_divisor;
    int rounded = std::max(divisor, int(scaled + divisor / 2.0) / divisor * divisor);
    if (rounded < 0.9 * scaled) rounded += divisor;
    return rounded;
}

// Rounds up, so a depth above 1 deepens even a single-block stage: 1 repeat at depth 1.1 gives 2.
int round_repeats(int repeats, const GlobalParams &p) {
    return int(std::ceil(p.depth_coefficient * repeats));
}

int ceil_div(int a, int b) { return int(std::ceil(double(a) / b)); }

// Builds a convolution whose output side is ceil(image_size / stride). The padding is fixed here
// from `image_size` and is not recomputed for the input that forward later receives.
SamePadConv make_conv(int in, int out, int kernel, int stride, int groups, bool bias,
                      int image_size) {
    SamePadConv c;
    c.stride = stride;
    c.groups = groups;
    const int o = ceil_div(image_size, stride);
    // An odd total puts the extra pixel on the right and bottom: size 224, kernel 3 and stride 2
    // give o = 112 and pad = 111 * 2 + 3 - 224 = 1, so 0 on the left and 1 on the right. The max
    // covers strides larger than the kernel needs.
    const int pad = std::max((o - 1) * stride + kernel - image_size, 0);
    c.pad_left = c.pad_top = pad / 2;
    c.pad_right = c.pad_bottom = pad - pad / 2;
    // PyTorch's default initialisation: kaiming_uniform(a=sqrt(5)), i.e. U(-1/sqrt(fan_in), ..).
    const int fan_in = (in / groups) * kernel * kernel;
    const double bound = 1.0 / std::sqrt(double(fan_in));
    // at::empty leaves the memory unset until uniform_ fills it. Weight is drawn before bias, and
    // the order of the draws decides which values a given random seed produces.
    c.weight = at::empty({out, in / groups, kernel, kernel}).uniform_(-bound, bound);
    if (bias) c.bias = at::empty({out}).uniform_(-bound, bound);
    return c;
}

BatchNorm make_bn(int channels, const GlobalParams &p) {
    BatchNorm bn;
    bn.weight = at::ones({channels});
    bn.bias = at::zeros({channels});
    bn.running_mean = at::zeros({channels});
    bn.running_var = at::ones({channels});
    bn.num_batches_tracked = at::zeros({}, at::kLong);
    // ATen's momentum is the share of the new batch in the running statistics, while the parameter
    // is the share of the old value: 0.99 there becomes 0.01 here.
    bn.momentum = 1 - p.batch_norm_momentum;
    bn.eps = p.batch_norm_epsilon;
    return bn;
}

void set_requires_grad(at::Tensor &t) {
    if (t.defined()) t.set_requires_grad(true);
}

}  // namespace

const std::vector<std::string> &model_names() {
    // Built once, on the first call, in the order of kVariants; later calls return the same
    // vector.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto &v : kVariants) n.emplace_back(v.name);
        return n;
    }();
    return names;
}

namespace {

// The zero padding layer's own op (the padding function checks the pad length against the
// input's dimensions first, with its own message).
at::Tensor zero_pad(const at::Tensor &x, at::IntArrayRef pad) { return at::pad(x, pad, "constant", 0.0); }

// What a 2-d batch-norm layer checks before normalising: a convolution also takes an unbatched
// (C, H, W) input, which would otherwise reach the batch norm with H taken for the channels.
void check_batch_norm_input(const at::Tensor &x) {
    // Raises a ValueError-type exception, which callers can tell apart from ATen's general errors.
    TORCH_CHECK_VALUE(x.dim() == 4, "expected 4D input (got ", x.dim(), "D input)");
}

}  // namespace

// Without padding, `padded` is merely another handle on `x`, so nothing is copied. at::pad takes
// the last dimension first, hence left and right before top and bottom.
at::Tensor SamePadConv::forward(const at::Tensor &x) const {
    at::Tensor padded = x;
    if (pad_left || pad_right || pad_top || pad_bottom)
        padded = zero_pad(x, {pad_left, pad_right, pad_top, pad_bottom});
    return at::conv2d(padded, weight, bias, at::IntArrayRef{stride, stride}, at::IntArrayRef{0, 0}, at::IntArrayRef{1, 1}, groups);
}

// Although const, a call with `training` set updates running_mean and running_var in place through
// the shared tensors; otherwise those stored statistics do the normalising.
at::Tensor BatchNorm::forward(const at::Tensor &x, bool training) const {
    check_batch_norm_input(x);
    return at::batch_norm(x, weight, bias, running_mean, running_var, training, momentum, eps,
                          /*cudnn_enabled=*/true);
}

namespace {

// Kept as two operations to match the model's results bit for bit; a single silu call computes the
// same function but may round differently.
at::Tensor swish_op(const at::Tensor &x) { return x * at::sigmoid(x); }

// Drops whole items of the batch at random during training and scales the survivors by 1 / keep,
// so the expected value stays the same.
at::Tensor drop_connect(const at::Tensor &x, double p, bool training) {
    // Written as a negated range test so that NaN is refused too, and placed before the training
    // test so that a bad rate also fails in evaluation.
    if (!(0 <= p && p <= 1)) throw DropConnectRateError("p must be in range of [0,1]");
    if (!training) return x;
    const double keep = 1 - p;
    // One draw per item, broadcast over its channels and pixels. For p = 0.2 the sum lies in [0.8,
    // 1.8), so floor gives 1 in 80% of cases and 0 otherwise; kept items are multiplied by 1.25.
    at::Tensor random = at::rand({x.size(0), 1, 1, 1}, x.options()) + keep;
    return x / keep * at::floor(random);
}

}  // namespace

// Widens the channels, filters each one spatially, weights them by squeeze-excitation and projects
// back down. No activation follows the projection.
at::Tensor MBConvBlock::forward(const at::Tensor &inputs, double rate, bool training) const {
    at::Tensor x = inputs;
    // With a ratio of 1 the builder leaves expand_conv and bn0 without tensors, so this step must
    // be skipped.
    if (shape.expand_ratio != 1) x = swish_op(bn0.forward(expand_conv.forward(inputs), training));
    x = swish_op(bn1.forward(depthwise_conv.forward(x), training));
    // Averages each channel to one number; the two 1x1 convolutions turn these into one gate per
    // channel, which the sigmoid brings between 0 and 1 before it is broadcast over the pixels.
    at::Tensor squeezed = at::adaptive_avg_pool2d(x, {1, 1});
    squeezed = se_expand.forward(swish_op(se_reduce.forward(squeezed)));
    x = at::sigmoid(squeezed) * x;
    x = bn2.forward(project_conv.forward(x), training);
    if (shape.residual) {
        // The drop comes before the addition, so a dropped item leaves the block as its unchanged
        // input rather than as zeros.
        if (rate != 0) x = drop_connect(x, rate, training);
        x = x + inputs;
    }
    return x;
}

// Builds a randomly initialised network: looks up the variant, scales the base stages and creates
// the layers from stem to classifier. Trained values come in later through load_state_dict.
std::shared_ptr<EfficientNet> EfficientNet::from_name(const std::string &model_name,
                                                      std::int64_t num_classes) {
    const VariantCoefficients *v = nullptr;
    for (const auto &c : kVariants)
        if (model_name == c.name) v = &c;
    if (!v) {
        std::string msg = "model_name should be one of: ";
        for (std::size_t i = 0; i < model_names().size(); ++i)
            msg += (i ? ", " : "") + model_names()[i];
        throw UnknownModelName(msg);
    }
    std::shared_ptr<EfficientNet> net(new EfficientNet());
    GlobalParams &p = net->params_;
    p.width_coefficient = v->width;
    p.depth_coefficient = v->depth;
    p.image_size = v->resolution;
    p.dropout_rate = v->dropout;
    p.num_classes = num_classes;
    net->model_name_ = model_name;

    // Side length seen by the next convolution, followed through the network because the padding
    // depends on it. For b5 it runs 456, 228, 114, 57, 29, 15, rounding up at each stride of 2.
    int size = p.image_size;
    const int stem_out = round_filters(32, p);
    net->conv_stem_ = make_conv(3, stem_out, 3, 2, 1, false, size);
    net->bn0_ = make_bn(stem_out, p);
    size = ceil_div(size, 2);
    int last_out = stem_out;
    for (const StageArgs &stage : kStages) {
        const int in = round_filters(stage.in, p), out = round_filters(stage.out, p);
        const int repeats = round_repeats(stage.repeats, p);
        for (int r = 0; r < repeats; ++r) {
            MBConvBlock b;
            BlockShape &s = b.shape;
            // The first block of a stage changes the channel count and carries the stride; the
            // repeats keep both channels and size.
            s.in_channels = r == 0 ? in : out;
            s.out_channels = out;
            s.kernel = stage.kernel;
            s.stride = r == 0 ? stage.stride : 1;
            s.expand_ratio = stage.expand;
            s.input_size = size;
            s.squeezed_channels = std::max(1, int(s.in_channels * kSeRatio));
            // The first block of a stage carries its stride as a list in the library, which
            // never compares equal to 1: only the repeated blocks add their input.
            s.residual = r > 0 && s.in_channels == s.out_channels;
            const int mid = s.in_channels * s.expand_ratio;
            if (s.expand_ratio != 1) {
                b.expand_conv = make_conv(s.in_channels, mid, 1, 1, 1, false, size);
                b.bn0 = make_bn(mid, p);
            }
            // One group per channel makes this depthwise, with weights of shape (mid, 1, kernel,
            // kernel).
            b.depthwise_conv = make_conv(mid, mid, s.kernel, s.stride, mid, false, size);
            b.bn1 = make_bn(mid, p);
            // These two work on the 1x1 pooled map, hence image size 1, and carry their own bias
            // because no batch norm follows them.
            b.se_reduce = make_conv(mid, s.squeezed_channels, 1, 1, 1, true, 1);
            b.se_expand = make_conv(s.squeezed_channels, mid, 1, 1, 1, true, 1);
            const int after = ceil_div(size, s.stride);
            b.project_conv = make_conv(mid, out, 1, 1, 1, false, after);
            b.bn2 = make_bn(out, p);
            net->blocks_.push_back(std::move(b));
            size = after;
        }
        last_out = out;
    }
    const int head_out = round_filters(1280, p);
    net->conv_head_ = make_conv(last_out, head_out, 1, 1, 1, false, size);
    net->bn1_ = make_bn(head_out, p);
    const double bound = 1.0 / std::sqrt(double(head_out));
    net->fc_weight_ = at::empty({num_classes, head_out}).uniform_(-bound, bound);
    net->fc_bias_ = at::empty({num_classes}).uniform_(-bound, bound);
    // Running statistics are updated by the batch norm rather than by gradients, and the integer
    // batch counter cannot require a gradient at all.
    for (auto &[name, t] : net->named_tensors())
        if (t->is_floating_point() && name.find("running_") == std::string::npos) set_requires_grad(*t);
    return net;
}

// Lists the network's tensors under their checkpoint names, in network order; state_dict,
// load_state_dict and `to` all work from this list. The pointers lead into this object, so they
// hold while it lives and its blocks are not resized.
std::vector<std::pair<std::string, at::Tensor *>> EfficientNet::named_tensors() {
    std::vector<std::pair<std::string, at::Tensor *>> out;
    auto conv = [&](const std::string &prefix, SamePadConv &c) {
        out.emplace_back(prefix + ".weight", &c.weight);
        // Convolutions built without a bias have no such key, so a checkpoint that supplies one is
        // reported as unexpected.
        if (c.bias.defined()) out.emplace_back(prefix + ".bias", &c.bias);
    };
    auto bn = [&](const std::string &prefix, BatchNorm &b) {
        out.emplace_back(prefix + ".weight", &b.weight);
        out.emplace_back(prefix + ".bias", &b.bias);
        out.emplace_back(prefix + ".running_mean", &b.running_mean);
        out.emplace_back(prefix + ".running_var", &b.running_var);
        out.emplace_back(prefix + ".num_batches_tracked", &b.num_batches_tracked);
    };
    conv("_conv_stem", conv_stem_);
    bn("_bn0", bn0_);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        MBConvBlock &b = blocks_[i];
        const std::string p = "_blocks." + std::to_string(i);
        if (b.shape.expand_ratio != 1) {
            conv(p + "._expand_conv", b.expand_conv);
            bn(p + "._bn0", b.bn0);
        }
        conv(p + "._depthwise_conv", b.depthwise_conv);
        bn(p + "._bn1", b.bn1);
        conv(p + "._se_reduce", b.se_reduce);
        conv(p + "._se_expand", b.se_expand);
        conv(p + "._project_conv", b.project_conv);
        bn(p + "._bn2", b.bn2);
    }
    conv("_conv_head", conv_head_);
    bn("_bn1", bn1_);
    out.emplace_back("_fc.weight", &fc_weight_);
    out.emplace_back("_fc.bias", &fc_bias_);
    return out;
}

// The returned tensors share storage with the network: writing into one changes the model, and a
// snapshot needs clones. The const_cast is there because named_tensors hands out mutable pointers;
// nothing is modified here.
std::vector<std::pair<std::string, at::Tensor>> EfficientNet::state_dict() const {
    std::vector<std::pair<std::string, at::Tensor>> out;
    for (auto &[name, t] : const_cast<EfficientNet *>(this)->named_tensors()) out.emplace_back(name, *t);
    return out;
}

// Checks names first, then value types and shapes, and copies last, so a mismatch in any of these
// throws before a single tensor has been changed. `not_tensors` maps the name of each non-tensor
// entry to the type reported for it.
void EfficientNet::load_state_dict(const std::map<std::string, at::Tensor> &tensors, bool with_fc,
                                   const std::map<std::string, std::string> &not_tensors) {
    auto named = named_tensors();
    std::set<std::string> given;
    for (auto &[name, t] : tensors) given.insert(name);
    for (auto &[name, what] : not_tensors) given.insert(name);
    std::vector<std::string> missing, unexpected;
    std::set<std::string> known;
    for (auto &[name, t] : named) {
        // rfind with position 0 is a prefix test. Without `with_fc`, classifier entries are
        // neither required nor reported as unexpected, and they are not loaded.
        const bool is_fc = name.rfind("_fc.", 0) == 0;
        if (is_fc && !with_fc) continue;
        known.insert(name);
        // Older checkpoints carry no batch counters; they keep their zero.
        if (!given.count(name) && name.find("num_batches_tracked") == std::string::npos)
            missing.push_back(name);
    }
    for (auto &name : given)
        if (!known.count(name) && !(name.rfind("_fc.", 0) == 0 && !with_fc)) unexpected.push_back(name);
    auto list = [](const std::vector<std::string> &keys) {
        std::string s = "[";
        for (std::size_t i = 0; i < keys.size(); ++i) s += (i ? ", '" : "'") + keys[i] + "'";
        return s + "]";
    };
    if (!missing.empty())
        throw StateDictMismatch("Missing keys when loading pretrained weights: " + list(missing), missing, unexpected);
    if (!unexpected.empty())
        throw StateDictMismatch("Missing keys when loading pretrained weights: " + list(unexpected), missing, unexpected);
    // In the network's order, as torch's load_state_dict words them.
    std::vector<std::string> faults;
    for (auto &[name, t] : named) {
        if (!known.count(name)) continue;
        if (auto other = not_tensors.find(name); other != not_tensors.end()) {
            faults.push_back("While copying the parameter named \"" + name +
                             "\", expected torch.Tensor or Tensor-like object from checkpoint but received " +
                             other->second);
            continue;
        }
        auto it = tensors.find(name);
        // Reached for a batch counter that the checkpoint does not have.
        if (it == tensors.end()) continue;
        // copy_ broadcasts, so without this test a one-element tensor would silently fill a whole
        // weight.
        if (it->second.sizes() != t->sizes()) {
            std::ostringstream s;
            s << "size mismatch for " << name << ": copying a param with shape " << it->second.sizes()
              << " from checkpoint, the shape in current model is " << t->sizes() << ".";
            faults.push_back(s.str());
        }
    }
    if (!faults.empty()) {
        std::string msg = "Error(s) in loading state_dict for EfficientNetModified:";
        for (auto &s : faults) msg += "\n\t" + s;
        throw std::runtime_error(msg);
    }
    // Autograd refuses in-place writes to leaf tensors that require gradients.
    at::NoGradGuard no_grad;
    for (auto &[name, t] : named) {
        auto it = tensors.find(name);
        // copy_ converts to the element type and device of the existing tensor and keeps its
        // identity, so pointers and handles to it remain valid.
        if (it != tensors.end() && known.count(name)) t->copy_(it->second);
    }
}

void EfficientNet::to(c10::Device device) {
    at::NoGradGuard no_grad;
    for (auto &[name, t] : named_tensors()) {
        // A copy made while gradients are off does not require them, so the flag is saved and
        // restored. When the tensor is already on the device, `to` returns it unchanged and the
        // flag is still set.
        const bool grad = t->requires_grad();
        *t = t->to(device);
        if (grad && !t->requires_grad()) t->set_requires_grad(true);
    }
    // The next folded pass would fold again anyway; dropping the copy now frees the tensors it
    // still holds from the old device.
    std::lock_guard<std::mutex> lock(folded_mutex_);
    // Releases just this reference; a folded pass already running keeps its own.
    folded_.reset();
}

at::Tensor EfficientNet::swish(const at::Tensor &x) const { return swish_op(x); }

at::Tensor EfficientNet::stem(const at::Tensor &inputs) const {
    return swish_op(bn0_.forward(conv_stem_.forward(inputs), training_));
}

at::Tensor EfficientNet::head(const at::Tensor &x) const {
    return swish_op(bn1_.forward(conv_head_.forward(x), training_));
}

at::Tensor EfficientNet::run_block(int idx, const at::Tensor &x, double rate) const {
    // A block of a big batch takes a good part of a second: the caller may stop between blocks.
    check_interruption();
    // `at` throws std::out_of_range for an index outside the network.
    return blocks_.at(idx).forward(x, rate, training_);
}

// Rises linearly with depth from 0 at the first block: with a base rate of 0.2 and 16 blocks,
// block index 8 gets 0.1.
double EfficientNet::block_rate(int idx) const {
    const double r = params_.drop_connect_rate;
    return r != 0 ? r * (double(idx) / double(blocks_.size())) : r;
}

// Returns the outputs of the requested 1-based blocks in network order, each once: {11, 3, 5, 3}
// gives the outputs of 3, 5 and 11. Numbers outside the network add nothing, so the result can be
// shorter than the request.
std::vector<at::Tensor> EfficientNet::extract_features(const at::Tensor &inputs,
                                                       const std::vector<std::int64_t> &block_num) const {
    std::set<std::int64_t> wanted(block_num.begin(), block_num.end());
    // Blocks after the highest requested one are not run. An empty request still runs the stem and
    // returns no features.
    const std::int64_t last = wanted.empty() ? 0 : *wanted.rbegin();
    std::vector<at::Tensor> feats;
    at::Tensor x = stem(inputs);
    for (int idx = 0; idx < num_blocks() && idx < last; ++idx) {
        x = run_block(idx, x, block_rate(idx));
        if (wanted.count(idx + 1)) feats.push_back(x);
    }
    return feats;
}

// Returns the stem output, each block's output and the head output, which is 18 tensors for the 16
// blocks of b0. They are all held at once, so memory grows with depth.
std::vector<at::Tensor> EfficientNet::extract_entire_features(const at::Tensor &inputs) const {
    std::vector<at::Tensor> feats;
    at::Tensor x = stem(inputs);
    feats.push_back(x);
    for (int idx = 0; idx < num_blocks(); ++idx) {
        x = run_block(idx, x, block_rate(idx));
        feats.push_back(x);
    }
    feats.push_back(head(x));
    return feats;
}

// Convolutions with their batch norm folded in: w' = w * g / sqrt(v + eps), b' = b - m * g / sqrt(v + eps).
struct EfficientNet::Folded {
    struct Conv {
        at::Tensor weight, bias;
        int stride = 1, groups = 1;
        // Left, right, top, bottom; empty when the convolution needs no padding.
        std::vector<std::int64_t> pad;
        // Symmetric padding goes to the convolution itself, which saves a padded copy.
        at::Tensor forward(const at::Tensor &x) const {
            // The convolution takes its padding as height then width, hence top before left.
            if (!pad.empty() && pad[0] == pad[1] && pad[2] == pad[3])
                return at::conv2d(x, weight, bias, at::IntArrayRef{stride, stride}, at::IntArrayRef{pad[2], pad[0]},
                                  at::IntArrayRef{1, 1}, groups);
            const at::Tensor in = pad.empty() ? x : zero_pad(x, pad);
            return at::conv2d(in, weight, bias, at::IntArrayRef{stride, stride}, at::IntArrayRef{0, 0}, at::IntArrayRef{1, 1}, groups);
        }
    };
    struct Block {
        bool expand = false, residual = false;
        Conv expand_conv, depthwise_conv, se_reduce, se_expand, project_conv;
    };
    Conv stem;
    std::vector<Block> blocks;

    // What each source tensor was when folded: the tensor itself (held, so that its address
    // cannot be reused by a replacement) and its version counter. Inference tensors keep no
    // version counter; a fold made from one is never reused.
    struct Source {
        at::Tensor tensor;
        std::int64_t version = 0;
    };
    std::vector<Source> sources;
    bool reusable = true;

    // Expects an empty `sources`. Undefined tensors are skipped here and in `current`, which keeps
    // the two sequences aligned.
    void record(const std::vector<const at::Tensor *> &tensors) {
        sources.reserve(tensors.size());
        for (const at::Tensor *t : tensors) {
            if (!t->defined()) continue;
            // Tested first because asking an inference tensor for its version throws.
            if (t->is_inference()) {
                reusable = false;
                sources.push_back({*t, 0});
            } else {
                sources.push_back({*t, t->_version()});
            }
        }
    }

    // True while every source is the same tensor as when folded and unwritten since.
    bool current(const std::vector<const at::Tensor *> &tensors) const {
        // Returning here also keeps the loop from asking a recorded inference tensor for its
        // version.
        if (!reusable) return false;
        std::size_t i = 0;
        for (const at::Tensor *t : tensors) {
            if (!t->defined()) continue;
            if (i == sources.size()) return false;
            const Source &s = sources[i++];
            // `s.tensor` is a handle on the live tensor, so its counter is today's value, compared
            // with the one stored at folding time. The identity test catches a replaced tensor,
            // the counter an in-place write.
            if (s.tensor.unsafeGetTensorImpl() != t->unsafeGetTensorImpl() || s.tensor._version() != s.version)
                return false;
        }
        // Fewer tensors than were recorded also means the fold is out of date.
        return i == sources.size();
    }

    // Merges a convolution with the batch norm after it, or copies it when `bn` is null. Running
    // statistics are built in, so the result corresponds to evaluation mode.
    static Conv fold(const SamePadConv &c, const BatchNorm *bn) {
        Conv f;
        f.stride = c.stride;
        f.groups = c.groups;
        if (c.pad_left || c.pad_right || c.pad_top || c.pad_bottom)
            f.pad = {c.pad_left, c.pad_right, c.pad_top, c.pad_bottom};
        if (!bn) {
            // contiguous returns the same tensor when the layout already fits, so the clone is
            // what keeps the fold from sharing memory with the layer.
            f.weight = c.weight.detach().contiguous(at::MemoryFormat::ChannelsLast).clone(at::MemoryFormat::ChannelsLast);
            f.bias = c.bias.defined() ? c.bias.detach().clone() : c.bias;
            return f;
        }
        const at::Tensor w64 = c.weight.detach().to(at::kDouble);
        // One factor per output channel, in double to limit rounding. Leaving eps aside, g = 3, v
        // = 4, m = 2 and b = 1 give a scale of 1.5: a weight of 0.4 becomes 0.6 and the bias 1 - 2
        // * 1.5 = -2.
        const at::Tensor scale = bn->weight.detach().to(at::kDouble) /
                                 at::sqrt(bn->running_var.detach().to(at::kDouble) + bn->eps);
        // The first weight dimension is the output channel, so the view applies each factor to one
        // whole filter.
        f.weight = (w64 * scale.view({-1, 1, 1, 1})).to(at::kFloat).contiguous(at::MemoryFormat::ChannelsLast);
        f.bias = (bn->bias.detach().to(at::kDouble) - bn->running_mean.detach().to(at::kDouble) * scale)
                     .to(at::kFloat);
        return f;
    }
};

// Must name every tensor that folded() reads, in a stable order; a tensor left out could change
// without causing a new fold. Batch counters are absent because folding does not use them, and the
// head and classifier because the folded pass stops at the blocks.
std::vector<const at::Tensor *> EfficientNet::fold_sources() const {
    std::vector<const at::Tensor *> out;
    auto conv = [&](const SamePadConv &c) {
        out.push_back(&c.weight);
        out.push_back(&c.bias);
    };
    auto bn = [&](const BatchNorm &b) {
        for (const at::Tensor *t : {&b.weight, &b.bias, &b.running_mean, &b.running_var}) out.push_back(t);
    };
    conv(conv_stem_);
    bn(bn0_);
    for (const MBConvBlock &b : blocks_) {
        if (b.shape.expand_ratio != 1) {
            conv(b.expand_conv);
            bn(b.bn0);
        }
        conv(b.depthwise_conv);
        bn(b.bn1);
        conv(b.se_reduce);
        conv(b.se_expand);
        conv(b.project_conv);
        bn(b.bn2);
    }
    return out;
}

// Returns the cached fold while its sources are unchanged and otherwise builds a new one. The lock
// is held throughout, so concurrent callers wait for one fold instead of each making their own.
std::shared_ptr<const EfficientNet::Folded> EfficientNet::folded() const {
    std::lock_guard<std::mutex> lock(folded_mutex_);
    const std::vector<const at::Tensor *> sources = fold_sources();
    if (folded_ && folded_->current(sources)) return folded_;
    // A new object rather than an update in place, since other passes may still be reading the old
    // one.
    auto f = std::make_shared<Folded>();
    // Versions are taken before the values are read: a write while folding makes the next call fold again.
    f->record(sources);
    f->stem = Folded::fold(conv_stem_, &bn0_);
    for (const MBConvBlock &b : blocks_) {
        Folded::Block fb;
        fb.expand = b.shape.expand_ratio != 1;
        fb.residual = b.shape.residual;
        if (fb.expand) fb.expand_conv = Folded::fold(b.expand_conv, &b.bn0);
        fb.depthwise_conv = Folded::fold(b.depthwise_conv, &b.bn1);
        fb.se_reduce = Folded::fold(b.se_reduce, nullptr);
        fb.se_expand = Folded::fold(b.se_expand, nullptr);
        fb.project_conv = Folded::fold(b.project_conv, &b.bn2);
        f->blocks.push_back(std::move(fb));
    }
    folded_ = f;
    return f;
}

// Selects blocks like extract_features but always uses the stored statistics and no drop-connect,
// whatever the training mode, and records no gradients. Rounding can differ slightly from the
// unfolded pass.
std::vector<at::Tensor> EfficientNet::extract_features_folded(
    const at::Tensor &inputs, const std::vector<std::int64_t> &block_num) const {
    // Holding this pointer keeps the fold alive if another thread replaces or resets the cache
    // during the pass.
    const std::shared_ptr<const Folded> f = folded();
    std::set<std::int64_t> wanted(block_num.begin(), block_num.end());
    const std::int64_t last = wanted.empty() ? 0 : *wanted.rbegin();
    std::vector<at::Tensor> feats;
    at::NoGradGuard no_grad;
    // In-place activations: the fresh convolution outputs are not shared with anything.
    auto act = [](at::Tensor t) { return at::silu_(t); };
    // Channels-last activations suit oneDNN's depthwise and pointwise kernels.
    // Other ranks fail in the stem as in the unfolded pass, which the layout change would preempt.
    at::Tensor x = f->stem.forward(inputs.dim() == 4 ? inputs.contiguous(at::MemoryFormat::ChannelsLast) : inputs);
    check_batch_norm_input(x);  // where the unfolded pass reaches its first batch norm
    x = act(x);
    for (int idx = 0; idx < num_blocks() && idx < last; ++idx) {
        check_interruption();
        const Folded::Block &b = f->blocks[idx];
        // Keeps the block's input for the residual. The in-place steps below write to fresh
        // convolution outputs, so neither this tensor nor a feature already collected is
        // overwritten.
        const at::Tensor in = x;
        if (b.expand) x = act(b.expand_conv.forward(x));
        x = act(b.depthwise_conv.forward(x));
        at::Tensor s = b.se_expand.forward(act(b.se_reduce.forward(at::adaptive_avg_pool2d(x, {1, 1}))));
        // Gates the channels in place before projecting; the depthwise output is not needed
        // afterwards.
        x = b.project_conv.forward(x.mul_(s.sigmoid_()));
        if (b.residual) x.add_(in);
        if (wanted.count(idx + 1)) feats.push_back(x);
    }
    return feats;
}

}  // namespace morvane::features
