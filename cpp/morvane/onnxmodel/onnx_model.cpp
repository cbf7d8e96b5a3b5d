// Reading ModelProto with the ONNX library and rewriting a copy into the form OpenCV DNN 4.6 reads.
#include "morvane/onnxmodel/onnx_model.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <onnx/checker.h>
#include <onnx/defs/schema.h>
#include <onnx/defs/tensor_proto_util.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <cctype>
#include <climits>
#include <optional>
#include <set>
#include <unordered_map>

namespace morvane::onnxmodel {

namespace {

bool default_domain(const std::string &domain) { return domain.empty() || domain == "ai.onnx"; }

TensorDeclaration declaration(const onnx::ValueInfoProto &v) {
    TensorDeclaration t;
    t.name = v.name();
    if (!v.type().has_tensor_type()) return t;
    const auto &tensor = v.type().tensor_type();
    t.elem_type = tensor.elem_type();
    t.has_shape = tensor.has_shape();
    for (const auto &d : tensor.shape().dim()) {
        const bool fixed = d.has_dim_value() && d.dim_value() >= 0;
        t.dims.push_back(fixed ? d.dim_value() : -1);
        t.dim_names.push_back(fixed ? std::string() : d.dim_param());
    }
    return t;
}

std::set<std::string> initializer_names(const onnx::GraphProto &g) {
    std::set<std::string> names;
    for (const auto &t : g.initializer()) names.insert(t.name());
    for (const auto &s : g.sparse_initializer()) names.insert(s.values().name());
    return names;
}

[[noreturn]] void unsupported(const std::string &what) {
    throw ModelError(ModelError::Kind::Unsupported, what);
}

// ---- lowering to the newest opset OpenCV reads ----

// Clip took its bounds as attributes before this opset and as inputs from it on; OpenCV 4.6
// reads only the attribute form.
constexpr std::int64_t kClipBoundsAsInputsSince = 11;

bool takes_clip_bounds_as_inputs(const onnx::NodeProto &node) {
    return default_domain(node.domain()) && node.op_type() == "Clip" && node.input_size() > 1;
}

// How a node whose op changed its form at some opset is written in the opset before.
enum class Lowering {
    Relabel,          // only the accepted element types grew: the node stays as it is
    AxesToAttribute,  // a constant `axes` input goes back to the attribute it was
    SplitToAttribute, // a constant `split` input goes back to the attribute it was
    ResizeInputs,     // omitted roi / scales become the empty tensors the older form requires
    DefaultAttribute, // attributes the newer form added must hold their defaults, and are dropped
    // Softmax-13 and LogSoftmax-13 work along the one axis where the older forms flatten the
    // axes from it on. OpenCV's layer computes the newer meaning whatever the opset, so the node
    // stays, with its axis written out: OpenCV's default axis is 1, the newer form's is -1.
    AxisWrittenOut,
    // HardSwish-14 is by definition x * HardSigmoid(x, alpha = 1/6, beta = 1/2), both older ops.
    HardSigmoidTimesInput,
};

// An attribute a newer form added: the older form means the same while it holds its default.
struct AddedAttribute {
    const char *name;
    enum Default { IntZero, TextNone, Absent } default_value;
};

struct Rule {
    Lowering how;
    std::vector<AddedAttribute> added;  // DefaultAttribute only
};

// Keyed by op type and the opset at which its form changed. Ops absent here (Hardmax-13's new
// axis meaning, LayerNormalization-17, ...) have no exact older form and are refused.
const std::map<std::pair<std::string, int>, Rule> &lowering_rules() {
    static const auto *rules = [] {
        auto *r = new std::map<std::pair<std::string, int>, Rule>();
        const std::pair<int, std::vector<const char *>> relabels[] = {
            {13, {"Abs", "Add", "ArgMax", "ArgMin", "Cast", "Ceil", "Clip", "Concat", "Constant",
                  "DepthToSpace", "Div", "Dropout", "Equal", "Erf", "Exp", "Expand", "Flatten",
                  "Floor", "Gather", "GatherElements", "GatherND", "Gemm", "Greater", "Identity",
                  "IsNaN", "LRN", "Less", "Log", "MatMul", "Max", "Mean",
                  "MeanVarianceNormalization", "Min", "Mod", "Mul", "Neg", "NonZero", "Pad", "Pow",
                  "Reciprocal", "ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp",
                  "ReduceMax", "ReduceMean", "ReduceMin", "ReduceProd", "ReduceSumSquare", "Relu",
                  "Reshape", "ScatterElements", "ScatterND", "Shape", "Sigmoid", "Sign", "Size",
                  "Slice", "SpaceToDepth", "Sqrt", "Sub", "Sum", "Tanh", "Tile", "Transpose"}},
            {14, {"Add", "CumSum", "Div", "Identity", "Mul", "Relu", "Sub"}},
            {15, {"BatchNormalization", "Pow"}},
            {16, {"GreaterOrEqual", "Identity", "LeakyRelu", "LessOrEqual", "PRelu", "Where"}},
        };
        for (const auto &[since, ops] : relabels)
            for (const char *op : ops) (*r)[{op, since}] = {Lowering::Relabel};
        for (const char *op : {"Squeeze", "Unsqueeze", "ReduceSum"})
            (*r)[{op, 13}] = {Lowering::AxesToAttribute};
        (*r)[{"Split", 13}] = {Lowering::SplitToAttribute};
        (*r)[{"Resize", 13}] = {Lowering::ResizeInputs};
        for (const char *op : {"Softmax", "LogSoftmax"}) (*r)[{op, 13}] = {Lowering::AxisWrittenOut};
        (*r)[{"HardSwish", 14}] = {Lowering::HardSigmoidTimesInput};
        (*r)[{"Reshape", 14}] = {Lowering::DefaultAttribute, {{"allowzero", AddedAttribute::IntZero}}};
        (*r)[{"BatchNormalization", 14}] = {Lowering::DefaultAttribute,
                                            {{"training_mode", AddedAttribute::IntZero}}};
        (*r)[{"Shape", 15}] = {Lowering::DefaultAttribute,
                               {{"start", AddedAttribute::IntZero}, {"end", AddedAttribute::Absent}}};
        for (const char *op : {"ScatterElements", "ScatterND"})
            (*r)[{op, 16}] = {Lowering::DefaultAttribute, {{"reduction", AddedAttribute::TextNone}}};
        return r;
    }();
    return *rules;
}

// Rewrites a graph in place, node by node, into forms OpenCV reads.
class Rewriter {
public:
    Rewriter(onnx::ModelProto &model, std::int64_t opset) : model_(model), opset_(opset) {
        auto &g = *model.mutable_graph();
        for (const auto &t : g.initializer()) constants_[t.name()] = &t;
        for (const auto &n : g.node())
            if (n.op_type() == "Constant" && default_domain(n.domain()))
                for (const auto &a : n.attribute())
                    if (a.name() == "value" && a.has_t()) constants_[n.output(0)] = &a.t();
    }

    // Into the newest opset OpenCV reads.
    void lower() {
        // Every node is checked before any is changed, so a refusal names the first node in
        // graph order that has no older form.
        std::vector<std::pair<onnx::NodeProto *, std::vector<const Rule *>>> plan;
        for (auto &node : *model_.mutable_graph()->mutable_node()) {
            if (!default_domain(node.domain())) continue;
            plan.emplace_back(&node, rules_for(node));
        }
        for (auto &[node, rules] : plan)
            for (const Rule *rule : rules) apply(*node, *rule);
        insert_followers();
        for (auto &imp : *model_.mutable_opset_import())
            if (default_domain(imp.domain())) imp.set_version(kNewestOpenCvOpset);
    }

    // Constant Clip bounds into the attributes OpenCV reads. That form is Clip-6's, so the graph
    // is no longer valid ONNX at its opset: this is the last step, after the graph was checked.
    void move_clip_bounds() {
        for (auto &node : *model_.mutable_graph()->mutable_node()) {
            if (!takes_clip_bounds_as_inputs(node)) continue;
            for (int i = 1; i <= 2 && i < node.input_size(); ++i) {
                if (node.input(i).empty()) continue;  // that side is open
                const char *bound = i == 1 ? "min" : "max";
                auto found = constants_.find(node.input(i));
                if (found == constants_.end())
                    unsupported(where(node) + " takes its " + bound +
                                " from a computed tensor; OpenCV DNN 4.6 reads Clip only with constant bounds");
                const onnx::TensorProto &value = *found->second;
                const std::vector<float> values = value.data_type() == onnx::TensorProto::FLOAT
                                                      ? onnx::ParseData<float>(&value) : std::vector<float>();
                if (values.size() != 1)
                    unsupported(where(node) + " takes its " + bound +
                                " from a tensor that is not one float; OpenCV DNN 4.6 reads float bounds only");
                add_attribute(node, bound, values[0]);
            }
            node.mutable_input()->DeleteSubrange(1, node.input_size() - 1);
        }
    }

private:
    std::string where(const onnx::NodeProto &node) const {
        return "node \"" + node.name() + "\" (" + node.op_type() + ") of this opset-" +
               std::to_string(opset_) + " model";
    }

    [[noreturn]] void refuse(const onnx::NodeProto &node, const std::string &why) const {
        unsupported(where(node) + " " + why + "; OpenCV DNN 4.6 reads models of opset " +
                    std::to_string(kNewestOpenCvOpset) +
                    " and older, and newer ones whose every node has an exact opset-" +
                    std::to_string(kNewestOpenCvOpset) + " form");
    }

    // The rules that take the node from the model's opset down, one per change of its op's form.
    std::vector<const Rule *> rules_for(const onnx::NodeProto &node) const {
        std::vector<const Rule *> out;
        auto *registry = onnx::OpSchemaRegistry::Instance();
        const onnx::OpSchema *schema = registry->GetSchema(node.op_type(), int(opset_), "");
        if (schema == nullptr) refuse(node, "is not an operator of its opset");
        while (schema != nullptr && schema->since_version() > kNewestOpenCvOpset) {
            const int since = schema->since_version();
            auto rule = lowering_rules().find({node.op_type(), since});
            if (rule == lowering_rules().end())
                refuse(node, "has no exact form in opset " + std::to_string(since - 1));
            check(node, rule->second);
            out.push_back(&rule->second);
            if (rule->second.how == Lowering::HardSigmoidTimesInput) return out;  // older ops only now
            schema = registry->GetSchema(node.op_type(), since - 1, "");
        }
        if (schema == nullptr)
            refuse(node, "has no form in opset " + std::to_string(kNewestOpenCvOpset));
        return out;
    }

    const onnx::TensorProto *constant_input(const onnx::NodeProto &node, int index) const {
        if (node.input_size() <= index || node.input(index).empty()) return nullptr;
        auto found = constants_.find(node.input(index));
        if (found == constants_.end())
            refuse(node, "takes input " + std::to_string(index) +
                             " from a computed tensor, which its older form needs as a constant");
        return found->second;
    }

    void check(const onnx::NodeProto &node, const Rule &rule) const {
        switch (rule.how) {
            case Lowering::AxesToAttribute:
                constant_input(node, 1);
                for (const auto &a : node.attribute())
                    if (a.name() == "noop_with_empty_axes" && a.i() != 0 &&
                        (node.input_size() < 2 || node.input(1).empty()))
                        refuse(node, "with noop_with_empty_axes has no older form");
                break;
            case Lowering::SplitToAttribute: constant_input(node, 1); break;
            case Lowering::DefaultAttribute:
                for (const auto &a : node.attribute())
                    for (const auto &added : rule.added) {
                        if (a.name() != added.name) continue;
                        const bool is_default =
                            (added.default_value == AddedAttribute::IntZero && a.i() == 0) ||
                            (added.default_value == AddedAttribute::TextNone && a.s() == "none");
                        if (!is_default) refuse(node, "sets " + a.name() + ", which its older form lacks");
                    }
                break;
            case Lowering::Relabel:
            case Lowering::ResizeInputs:
            case Lowering::AxisWrittenOut:
            case Lowering::HardSigmoidTimesInput: break;
        }
    }

    void apply(onnx::NodeProto &node, const Rule &rule) {
        switch (rule.how) {
            case Lowering::Relabel: break;
            case Lowering::AxesToAttribute:
            case Lowering::SplitToAttribute: {
                const onnx::TensorProto *values = constant_input(node, 1);
                if (values != nullptr) {
                    auto *attr = node.add_attribute();
                    attr->set_name(rule.how == Lowering::SplitToAttribute ? "split" : "axes");
                    attr->set_type(onnx::AttributeProto::INTS);
                    for (std::int64_t v : onnx::ParseData<std::int64_t>(values)) attr->add_ints(v);
                }
                if (node.input_size() > 1) node.mutable_input()->DeleteSubrange(1, node.input_size() - 1);
                remove_attribute(node, "noop_with_empty_axes");
                break;
            }
            case Lowering::ResizeInputs:
                // Resize-11 requires roi and scales; an empty tensor means "not given".
                for (int i = 1; i <= 2 && i < node.input_size(); ++i)
                    if (node.input(i).empty()) node.set_input(i, empty_float_tensor());
                break;
            case Lowering::DefaultAttribute:
                for (const auto &added : rule.added) remove_attribute(node, added.name);
                break;
            case Lowering::AxisWrittenOut:
                if (!has_attribute(node, "axis")) {
                    auto *axis = node.add_attribute();
                    axis->set_name("axis");
                    axis->set_type(onnx::AttributeProto::INT);
                    axis->set_i(-1);
                }
                break;
            case Lowering::HardSigmoidTimesInput: {
                // The node becomes the HardSigmoid (keeping its name for OpenCV's messages); the
                // product follows it under the node's output name.
                const std::string gate = node.output(0) + "_morvane_lowering_hardsigmoid";
                onnx::NodeProto product;
                product.set_name(node.name() + "/Mul");
                product.set_op_type("Mul");
                product.add_input(node.input(0));
                product.add_input(gate);
                product.add_output(node.output(0));
                node.set_op_type("HardSigmoid");
                node.set_output(0, gate);
                add_attribute(node, "alpha", 1.0f / 6.0f);
                add_attribute(node, "beta", 0.5f);
                followers_.emplace(&node, std::move(product));
                break;
            }
        }
    }

    // Nodes a rewrite split in two: the second goes right after the first, where graph order
    // (which OpenCV follows) has its input ready and its consumers still to come.
    void insert_followers() {
        if (followers_.empty()) return;
        auto *nodes = model_.mutable_graph()->mutable_node();
        google::protobuf::RepeatedPtrField<onnx::NodeProto> ordered;
        for (auto &node : *nodes) {
            auto follower = followers_.find(&node);
            ordered.Add(std::move(node));
            if (follower != followers_.end()) ordered.Add(std::move(follower->second));
        }
        nodes->Swap(&ordered);
        followers_.clear();
    }

    static void add_attribute(onnx::NodeProto &node, const char *name, float value) {
        auto *attr = node.add_attribute();
        attr->set_name(name);
        attr->set_type(onnx::AttributeProto::FLOAT);
        attr->set_f(value);
    }

    static bool has_attribute(const onnx::NodeProto &node, const std::string &name) {
        return std::any_of(node.attribute().begin(), node.attribute().end(),
                           [&](const onnx::AttributeProto &a) { return a.name() == name; });
    }

    static void remove_attribute(onnx::NodeProto &node, const std::string &name) {
        auto *attrs = node.mutable_attribute();
        for (int i = attrs->size() - 1; i >= 0; --i)
            if (attrs->Get(i).name() == name) attrs->DeleteSubrange(i, 1);
    }

    const std::string &empty_float_tensor() {
        if (empty_tensor_.empty()) {
            empty_tensor_ = "morvane_lowering_empty_float";
            auto *t = model_.mutable_graph()->add_initializer();
            t->set_name(empty_tensor_);
            t->set_data_type(onnx::TensorProto::FLOAT);
            t->add_dims(0);
        }
        return empty_tensor_;
    }

    onnx::ModelProto &model_;
    std::int64_t opset_;
    std::unordered_map<std::string, const onnx::TensorProto *> constants_;
    std::unordered_map<const onnx::NodeProto *, onnx::NodeProto> followers_;
    std::string empty_tensor_;
};

// ---- shape pinning ----

bool has_open_axis(const onnx::ValueInfoProto &v) {
    if (!v.type().has_tensor_type() || !v.type().tensor_type().has_shape()) return false;
    for (const auto &d : v.type().tensor_type().shape().dim())
        if (!d.has_dim_value() || d.dim_value() < 0) return true;
    return false;
}

void pin_inputs(onnx::GraphProto &g, const FeedShapes &feed) {
    const std::set<std::string> initializers = initializer_names(g);
    for (auto &input : *g.mutable_input()) {
        if (initializers.count(input.name()) || !input.type().has_tensor_type()) continue;
        auto *shape = input.mutable_type()->mutable_tensor_type()->mutable_shape();
        auto given = feed.find(input.name());
        for (int i = 0; i < shape->dim_size(); ++i) {
            auto *d = shape->mutable_dim(i);
            if (d->has_dim_value() && d->dim_value() >= 0) continue;
            if (given == feed.end() || int(given->second.size()) != shape->dim_size())
                unsupported("input \"" + input.name() + "\" has an open axis " + std::to_string(i) +
                            " and no shape to feed was given for it");
            d->set_dim_value(given->second[std::size_t(i)]);
        }
    }
    // Shapes the exporter wrote with open sizes are inferred again from the pinned ones.
    auto *infos = g.mutable_value_info();
    for (int i = infos->size() - 1; i >= 0; --i)
        if (has_open_axis(infos->Get(i))) infos->DeleteSubrange(i, 1);
    for (auto &output : *g.mutable_output())
        if (has_open_axis(output)) output.mutable_type()->mutable_tensor_type()->clear_shape();
}

// OpenCV registers one layer per graph output name and refuses a name listed twice; shape
// inference, too, fills in only one of the repeats.
void merge_repeated_outputs(onnx::GraphProto &g) {
    std::set<std::string> seen;
    auto *outputs = g.mutable_output();
    for (int i = 0; i < outputs->size();) {
        if (seen.insert(outputs->Get(i).name()).second) ++i;
        else outputs->DeleteSubrange(i, 1);
    }
}

// ---- checking what each tensor holds ----

using Tensor = onnx::TensorProto;

[[noreturn]] void unreadable(const std::string &what) { throw ModelError(ModelError::Kind::Unreadable, what); }

// How much a tensor's value fields hold, as protobuf's parser reads them: the bytes of its
// raw_data, and the values in each typed field, by field number.
struct TensorHoldings {
    std::uint64_t raw_bytes = 0;
    std::array<std::uint64_t, Tensor::kUint64DataFieldNumber + 1> values{};
};

TensorHoldings holdings_of(const Tensor &t) {
    TensorHoldings held;
    held.raw_bytes = t.raw_data().size();
    held.values[Tensor::kFloatDataFieldNumber] = std::uint64_t(t.float_data_size());
    held.values[Tensor::kInt32DataFieldNumber] = std::uint64_t(t.int32_data_size());
    held.values[Tensor::kStringDataFieldNumber] = std::uint64_t(t.string_data_size());
    held.values[Tensor::kInt64DataFieldNumber] = std::uint64_t(t.int64_data_size());
    held.values[Tensor::kDoubleDataFieldNumber] = std::uint64_t(t.double_data_size());
    held.values[Tensor::kUint64DataFieldNumber] = std::uint64_t(t.uint64_data_size());
    return held;
}

// Where ONNX keeps the values of an element type: the bytes one element takes in raw_data (0 for
// strings, which raw_data cannot hold), the typed field that holds them instead, and how many of
// that field's values make one element (two for complex numbers).
struct ValueStore {
    std::uint64_t raw_size;
    int field;
    std::uint64_t per_element;
};

std::optional<ValueStore> value_store(int data_type) {
    switch (data_type) {
        case Tensor::FLOAT: return ValueStore{4, Tensor::kFloatDataFieldNumber, 1};
        case Tensor::UINT8:
        case Tensor::INT8:
        case Tensor::BOOL: return ValueStore{1, Tensor::kInt32DataFieldNumber, 1};
        case Tensor::UINT16:
        case Tensor::INT16:
        case Tensor::FLOAT16:
        case Tensor::BFLOAT16: return ValueStore{2, Tensor::kInt32DataFieldNumber, 1};
        case Tensor::INT32: return ValueStore{4, Tensor::kInt32DataFieldNumber, 1};
        case Tensor::INT64: return ValueStore{8, Tensor::kInt64DataFieldNumber, 1};
        case Tensor::STRING: return ValueStore{0, Tensor::kStringDataFieldNumber, 1};
        case Tensor::DOUBLE: return ValueStore{8, Tensor::kDoubleDataFieldNumber, 1};
        case Tensor::UINT32: return ValueStore{4, Tensor::kUint64DataFieldNumber, 1};
        case Tensor::UINT64: return ValueStore{8, Tensor::kUint64DataFieldNumber, 1};
        case Tensor::COMPLEX64: return ValueStore{8, Tensor::kFloatDataFieldNumber, 2};
        case Tensor::COMPLEX128: return ValueStore{16, Tensor::kDoubleDataFieldNumber, 2};
        default: return std::nullopt;  // undefined, or newer than this ONNX: OpenCV refuses it itself
    }
}

std::string amount(std::uint64_t n, const std::string &unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

std::string dims_text(const Tensor &t) {
    std::string s = "[";
    for (int i = 0; i < t.dims_size(); ++i) s += (i ? ", " : "") + std::to_string(t.dims(i));
    return s + "]";
}

// OpenCV DNN's importer copies as many elements as a tensor's dims give, from the typed field of
// its element type when that holds any values, else from raw_data, however little either holds;
// and the ONNX checker looks for a tensor's external file relative to the working folder. So a
// tensor must hold exactly what its dims need, in its own file.
void check_tensor(const Tensor &t, const TensorHoldings &held, const std::string &what) {
    if (t.data_location() == Tensor::EXTERNAL)
        unsupported(what + " is kept in an external data file; OpenCV DNN 4.6 cannot read tensors "
                           "stored in external files");
    const std::optional<ValueStore> store = value_store(t.data_type());
    if (!store) return;
    std::uint64_t elements = 1, values = 0, bytes = 0;
    bool countable = true;
    for (const std::int64_t d : t.dims())
        countable = countable && d >= 0 && !__builtin_mul_overflow(elements, std::uint64_t(d), &elements);
    countable = countable && !__builtin_mul_overflow(elements, store->per_element, &values) &&
                !__builtin_mul_overflow(elements, store->raw_size, &bytes);
    if (!countable)
        unreadable(what + " has dims " + dims_text(t) + ", which no data fills: one is negative, or they "
                          "multiply past 64 bits");
    const std::string need =
        ", where its dims " + dims_text(t) + " of " + onnx_type_name(t.data_type()) + " need ";
    const std::string &field = Tensor::descriptor()->FindFieldByNumber(store->field)->name();
    const std::uint64_t typed = held.values[std::size_t(store->field)];
    if (typed != 0 || store->raw_size == 0) {
        if (typed != values)
            unreadable(what + " holds " + amount(typed, "value") + " in " + field + need +
                       std::to_string(values));
    } else if (held.raw_bytes != bytes) {
        unreadable(what + " holds " + amount(held.raw_bytes, "byte") + " of raw_data and no " + field + need +
                   amount(bytes, "byte"));
    }
}

void check_whole(const Tensor &t, const std::string &what) { check_tensor(t, holdings_of(t), what); }

void check_sparse(const onnx::SparseTensorProto &s, const std::string &what) {
    check_whole(s.values(), "the values of " + what);
    check_whole(s.indices(), "the indices of " + what);
}

void check_graph(const onnx::GraphProto &g, bool with_initializers);

void check_nodes(const google::protobuf::RepeatedPtrField<onnx::NodeProto> &nodes) {
    for (const auto &n : nodes)
        for (const auto &a : n.attribute()) {
            const std::string what =
                "attribute \"" + a.name() + "\" of node \"" + n.name() + "\" (" + n.op_type() + ")";
            if (a.has_t()) check_whole(a.t(), what);
            for (const auto &t : a.tensors()) check_whole(t, what);
            if (a.has_sparse_tensor()) check_sparse(a.sparse_tensor(), what);
            for (const auto &s : a.sparse_tensors()) check_sparse(s, what);
            if (a.has_g()) check_graph(a.g(), true);
            for (const auto &sub : a.graphs()) check_graph(sub, true);
        }
}

void check_graph(const onnx::GraphProto &g, bool with_initializers) {
    if (with_initializers)
        for (const auto &t : g.initializer()) check_whole(t, "initializer \"" + t.name() + "\"");
    for (const auto &s : g.sparse_initializer())
        check_sparse(s, "sparse initializer \"" + s.values().name() + "\"");
    check_nodes(g.node());
}

// Every tensor of the model, wherever it is (subgraphs and local functions included), the graph's
// initializers by what the walk found them to hold (`initializers`, in their order).
void check_tensors(const onnx::ModelProto &model, const std::vector<TensorHoldings> &initializers) {
    const auto &g = model.graph();
    for (int i = 0; i < g.initializer_size(); ++i) {
        const Tensor &t = g.initializer(i);
        check_tensor(t, initializers[std::size_t(i)], "initializer \"" + t.name() + "\"");
    }
    check_graph(g, false);
    for (const auto &f : model.functions()) check_nodes(f.node());
}

// ---- reading a model without its weights ----

namespace pbio = google::protobuf::io;
using Wire = google::protobuf::internal::WireFormatLite;

// Protobuf's parser refuses a length of more than five bytes, or one this close to 2 GiB.
constexpr int kLongestLengthBytes = 5;
constexpr int kParserSlopBytes = 16;

// A length read as protobuf's parser reads it, all of it (read 32 bits wide, 2^32 would be 0), and
// within what is left of the input.
bool read_length(pbio::CodedInputStream &in, int &size) {
    const int start = in.CurrentPosition();
    std::uint64_t value = 0;
    if (!in.ReadVarint64(&value) || in.CurrentPosition() - start > kLongestLengthBytes ||
        value > std::uint64_t(INT_MAX - kParserSlopBytes) || value > std::uint64_t(in.BytesUntilLimit()))
        return false;
    size = int(value);
    return true;
}

// Copies the field whose tag was just read; a group, to the end-group tag of its own number.
// False when the input is malformed.
bool copy_field(pbio::CodedInputStream &in, std::uint32_t tag, pbio::CodedOutputStream &out) {
    out.WriteTag(tag);
    switch (Wire::GetTagWireType(tag)) {
        case Wire::WIRETYPE_VARINT: {
            std::uint64_t v = 0;
            if (!in.ReadVarint64(&v)) return false;
            out.WriteVarint64(v);
            return true;
        }
        case Wire::WIRETYPE_FIXED64:
        case Wire::WIRETYPE_FIXED32: {
            char raw[8];
            const int size = Wire::GetTagWireType(tag) == Wire::WIRETYPE_FIXED64 ? 8 : 4;
            if (!in.ReadRaw(raw, size)) return false;
            out.WriteRaw(raw, size);
            return true;
        }
        case Wire::WIRETYPE_LENGTH_DELIMITED: {
            int size = 0;
            std::string value;
            if (!read_length(in, size) || !in.ReadString(&value, size)) return false;
            out.WriteVarint32(std::uint32_t(size));
            out.WriteString(value);
            return true;
        }
        case Wire::WIRETYPE_START_GROUP: {
            // Nested as deep as protobuf's parser lets messages and groups nest, and no deeper.
            if (!in.IncrementRecursionDepth()) return false;
            const std::uint32_t end = Wire::MakeTag(Wire::GetTagFieldNumber(tag), Wire::WIRETYPE_END_GROUP);
            for (std::uint32_t inner = in.ReadTag(); inner != end; inner = in.ReadTag())
                if (inner == 0 || !copy_field(in, inner, out)) return false;
            in.DecrementRecursionDepth();
            out.WriteTag(end);
            return true;
        }
        default: return false;  // an end-group tag outside its group, or no wire type at all
    }
}

enum class Counted { Values, OtherField, Malformed };

// Passes over a field that holds a tensor's values, adding what it holds to `held` as protobuf's
// parser reads it: of raw_data seen twice the last counts, typed fields (packed or not) add up.
// OtherField for any other field, and for a values field in a wire type protobuf keeps as unknown.
Counted count_values(pbio::CodedInputStream &in, std::uint32_t tag, TensorHoldings &held) {
    const int field = Wire::GetTagFieldNumber(tag);
    const auto wire = Wire::GetTagWireType(tag);
    const bool packed = wire == Wire::WIRETYPE_LENGTH_DELIMITED;
    int size = 0;
    const auto fixed = [&](Wire::WireType one, int width) {
        if (wire == one) {
            held.values[std::size_t(field)] += 1;
            return in.Skip(width) ? Counted::Values : Counted::Malformed;
        }
        if (!packed) return Counted::OtherField;
        if (!read_length(in, size) || size % width != 0 || !in.Skip(size)) return Counted::Malformed;
        held.values[std::size_t(field)] += std::uint64_t(size / width);
        return Counted::Values;
    };
    switch (field) {
        case Tensor::kRawDataFieldNumber:
        case Tensor::kStringDataFieldNumber:
            if (!packed) return Counted::OtherField;
            if (!read_length(in, size) || !in.Skip(size)) return Counted::Malformed;
            if (field == Tensor::kRawDataFieldNumber) held.raw_bytes = std::uint64_t(size);
            else held.values[std::size_t(field)] += 1;
            return Counted::Values;
        case Tensor::kFloatDataFieldNumber: return fixed(Wire::WIRETYPE_FIXED32, 4);
        case Tensor::kDoubleDataFieldNumber: return fixed(Wire::WIRETYPE_FIXED64, 8);
        case Tensor::kInt32DataFieldNumber:
        case Tensor::kInt64DataFieldNumber:
        case Tensor::kUint64DataFieldNumber: {
            std::uint64_t v = 0;
            if (wire == Wire::WIRETYPE_VARINT) {
                held.values[std::size_t(field)] += 1;
                return in.ReadVarint64(&v) ? Counted::Values : Counted::Malformed;
            }
            if (!packed) return Counted::OtherField;
            if (!read_length(in, size)) return Counted::Malformed;
            const auto limit = in.PushLimit(size);
            for (; in.BytesUntilLimit() > 0; held.values[std::size_t(field)] += 1)
                if (!in.ReadVarint64(&v)) return Counted::Malformed;
            in.PopLimit(limit);
            return Counted::Values;
        }
        default: return Counted::OtherField;
    }
}

// Copies the message `in` holds, up to its end, leaving out the values of the graph's
// initializers and noting what each of them holds in `initializers`. `depth` is 0 for the
// ModelProto, 1 for its graph, 2 for an initializer.
bool copy_without_tensor_contents(pbio::CodedInputStream &in, pbio::CodedOutputStream &out, int depth,
                                  std::vector<TensorHoldings> &initializers) {
    constexpr std::uint32_t kPathToInitializers[] = {7, 5};  // ModelProto.graph, GraphProto.initializer
    while (const std::uint32_t tag = in.ReadTag()) {
        const std::uint32_t field = tag >> 3;
        if (depth < 2 && field == kPathToInitializers[depth] &&
            Wire::GetTagWireType(tag) == Wire::WIRETYPE_LENGTH_DELIMITED) {
            int size = 0;
            if (!read_length(in, size) || !in.IncrementRecursionDepth()) return false;
            if (depth == 1) initializers.emplace_back();
            const auto limit = in.PushLimit(size);
            std::string inner;
            {
                pbio::StringOutputStream sink(&inner);
                pbio::CodedOutputStream inner_out(&sink);
                if (!copy_without_tensor_contents(in, inner_out, depth + 1, initializers)) return false;
            }
            if (in.BytesUntilLimit() != 0) return false;  // the input ended inside this message
            in.PopLimit(limit);
            in.DecrementRecursionDepth();
            out.WriteTag(tag);
            out.WriteVarint32(std::uint32_t(inner.size()));
            out.WriteString(inner);
            continue;
        }
        const Counted counted = depth == 2 ? count_values(in, tag, initializers.back()) : Counted::OtherField;
        if (counted == Counted::Malformed || (counted == Counted::OtherField && !copy_field(in, tag, out)))
            return false;
    }
    return in.ConsumedEntireMessage();
}

// The model in the `size` bytes of `input`, without the values of its graph's initializers (on a
// file, passing over them seeks), after a check of every tensor's data; null when the input is
// not a whole ModelProto.
std::shared_ptr<onnx::ModelProto> read_checked_skeleton(pbio::ZeroCopyInputStream &input, int size) {
    std::string skeleton;
    std::vector<TensorHoldings> initializers;
    {
        pbio::CodedInputStream in(&input);
        // A pass beyond the input's end fails instead of seeking there, and no read reserves more
        // than the input holds.
        in.PushLimit(size);
        pbio::StringOutputStream sink(&skeleton);
        pbio::CodedOutputStream out(&sink);
        if (!copy_without_tensor_contents(in, out, 0, initializers) || in.CurrentPosition() != size)
            return nullptr;
    }
    auto proto = std::make_shared<onnx::ModelProto>();
    if (!proto->ParseFromString(skeleton) ||
        std::size_t(proto->graph().initializer_size()) != initializers.size())
        return nullptr;
    check_tensors(*proto, initializers);
    return proto;
}

[[noreturn]] void unreadable_bytes() { unreadable("the bytes are not an ONNX model (protobuf parse failed)"); }

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

}  // namespace

// Bytes and files are walked alike, so that one model reads the same either way; only a model
// that needs preparation is then parsed whole.
OnnxModel OnnxModel::parse(const void *data, std::size_t size) {
    if (size > std::size_t(INT_MAX)) unreadable_bytes();
    pbio::ArrayInputStream input(data, int(size));
    std::shared_ptr<onnx::ModelProto> skeleton = read_checked_skeleton(input, int(size));
    if (!skeleton) unreadable_bytes();
    OnnxModel m = of_proto(std::move(skeleton));
    if (m.reads_as_it_stands_) {
        m.bytes_ = std::make_shared<const std::string>(static_cast<const char *>(data), size);
        return m;
    }
    auto proto = std::make_shared<onnx::ModelProto>();
    if (!proto->ParseFromArray(data, int(size))) unreadable_bytes();
    return of_proto(std::move(proto));
}

OnnxModel OnnxModel::read_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    const FileCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), path);
    if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path);
    const auto read_failed = [&path](const pbio::FileInputStream &file) {
        if (file.GetErrno() != 0) throw std::system_error(file.GetErrno(), std::generic_category(), path);
        unreadable_bytes();
    };
    // A pipe or the like can be read only once: it is read whole, and taken as bytes.
    if (!S_ISREG(st.st_mode)) {
        std::string bytes;
        pbio::FileInputStream file(fd);
        const void *chunk = nullptr;
        int n = 0;
        while (file.Next(&chunk, &n)) bytes.append(static_cast<const char *>(chunk), std::size_t(n));
        if (file.GetErrno() != 0) read_failed(file);
        return parse(bytes.data(), bytes.size());
    }
    if (st.st_size > INT_MAX) unreadable_bytes();
    std::shared_ptr<onnx::ModelProto> skeleton;
    {
        pbio::FileInputStream file(fd);
        skeleton = read_checked_skeleton(file, int(st.st_size));
        if (!skeleton) read_failed(file);
    }
    OnnxModel m = of_proto(std::move(skeleton));
    if (m.reads_as_it_stands_) {
        m.path_ = path;
        return m;
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), path);
    // The preparation writes the graph out again with its weights: it needs them all.
    pbio::FileInputStream file(fd);
    auto proto = std::make_shared<onnx::ModelProto>();
    if (!proto->ParseFromZeroCopyStream(&file)) read_failed(file);
    return of_proto(std::move(proto));
}

OnnxModel OnnxModel::of_proto(std::shared_ptr<onnx::ModelProto> proto) {
    if (!proto->has_graph()) throw ModelError(ModelError::Kind::Unreadable, "the model holds no graph");
    OnnxModel m;
    const auto &g = proto->graph();
    const std::set<std::string> initializers = initializer_names(g);
    for (const auto &v : g.input())
        if (!initializers.count(v.name())) m.inputs_.push_back(declaration(v));
    for (const auto &v : g.output()) m.outputs_.push_back(declaration(v));
    if (m.inputs_.empty() || m.outputs_.empty())
        throw ModelError(ModelError::Kind::Unreadable, "the model graph declares no inputs or no outputs");
    for (const auto &p : proto->metadata_props()) m.metadata_[p.key()] = p.value();
    for (const auto &imp : proto->opset_import())
        if (default_domain(imp.domain())) m.opset_ = imp.version();

    const bool open_inputs = std::any_of(m.inputs_.begin(), m.inputs_.end(), [](const TensorDeclaration &t) {
        return std::count(t.dims.begin(), t.dims.end(), -1) > 0;
    });
    std::set<std::string> output_names;
    for (const auto &o : m.outputs_) output_names.insert(o.name);
    const bool clip_bounds_as_inputs =
        m.opset_ >= kClipBoundsAsInputsSince &&
        std::any_of(g.node().begin(), g.node().end(), takes_clip_bounds_as_inputs);
    m.reads_as_it_stands_ = !open_inputs && m.opset_ <= kNewestOpenCvOpset &&
                            output_names.size() == m.outputs_.size() && !clip_bounds_as_inputs;
    m.proto_ = std::move(proto);
    return m;
}

PreparedGraph OnnxModel::prepare_for_opencv(const FeedShapes &feed) const {
    PreparedGraph out;
    for (const auto &o : outputs_) {
        auto at = std::find(out.output_names.begin(), out.output_names.end(), o.name);
        out.output_source.push_back(std::size_t(at - out.output_names.begin()));
        if (at == out.output_names.end()) out.output_names.push_back(o.name);
    }
    // A graph OpenCV reads as it stands goes to it as read: no copy of its weights, no inference.
    if (reads_as_it_stands_) {
        if (!path_.empty()) out.path = path_;
        else out.bytes = *bytes_;
        return out;
    }

    const bool lower = opset_ > kNewestOpenCvOpset;
    onnx::ModelProto model = *proto_;
    pin_inputs(*model.mutable_graph(), feed);
    merge_repeated_outputs(*model.mutable_graph());
    if (lower) Rewriter(model, opset_).lower();
    try {
        onnx::shape_inference::InferShapes(model);
        if (lower) onnx::checker::check_model(model);
    } catch (const std::exception &e) {
        unsupported(std::string("the model's graph does not check out after preparation: ") + e.what());
    }
    if (opset_ >= kClipBoundsAsInputsSince) Rewriter(model, opset_).move_clip_bounds();
    model.SerializeToString(&out.bytes);
    return out;
}

FeedShapes default_feed(const std::vector<TensorDeclaration> &inputs,
                        const std::vector<std::int64_t> &image) {
    FeedShapes feed;
    for (const auto &t : inputs) {
        std::vector<std::int64_t> shape = t.dims;
        for (std::size_t i = 0; i < shape.size(); ++i)
            if (shape[i] < 0) shape[i] = shape.size() == image.size() ? image[i] : 1;
        feed[t.name] = shape;
    }
    return feed;
}

std::string onnx_type_name(int elem_type) {
    if (elem_type == 0 || !onnx::TensorProto_DataType_IsValid(elem_type)) return "tensor(undefined)";
    std::string name = onnx::TensorProto_DataType_Name(onnx::TensorProto_DataType(elem_type));
    for (auto &c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return "tensor(" + name + ")";
}

}  // namespace morvane::onnxmodel
