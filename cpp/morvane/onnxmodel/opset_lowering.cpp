// Rewriting a graph node by node into the forms OpenCV DNN 4.6 reads: the newest opset it reads,
// and Clip with its constant bounds as attributes.
#include "morvane/onnxmodel/opset_lowering.h"

#include "morvane/onnxmodel/graph_shapes.h"
#include "morvane/onnxmodel/steps.h"

#include <onnx/defs/schema.h>
#include <onnx/defs/tensor_proto_util.h>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace morvane::onnxmodel {

namespace {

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
    Rewriter(onnx::ModelProto &model, std::int64_t opset)
        : model_(model), opset_(opset), constants_(constant_tensors(model.graph())) {}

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
        return node_text(node) + " of this opset-" + std::to_string(opset_) + " model";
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

}  // namespace

bool takes_clip_bounds_as_inputs(const onnx::NodeProto &node) {
    return default_domain(node.domain()) && node.op_type() == "Clip" && node.input_size() > 1;
}

void lower_to_opencv_opset(onnx::ModelProto &model, std::int64_t opset) { Rewriter(model, opset).lower(); }

void move_clip_bounds(onnx::ModelProto &model, std::int64_t opset) { Rewriter(model, opset).move_clip_bounds(); }

}  // namespace morvane::onnxmodel
