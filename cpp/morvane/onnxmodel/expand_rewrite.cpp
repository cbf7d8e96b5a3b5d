// Expand rewritten into Reshape and doubling Concat chains, which compute the same copies.
#include "morvane/onnxmodel/expand_rewrite.h"

#include "morvane/onnxmodel/graph_shapes.h"
#include "morvane/onnxmodel/steps.h"

#include <onnx/defs/tensor_proto_util.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace morvane::onnxmodel {

namespace {

bool is_expand(const onnx::NodeProto &n) { return n.op_type() == "Expand" && default_domain(n.domain()); }

// The nodes that replace one Expand, in graph order.
class Chain {
public:
    // Keeps references to both the Expand and the graph, so the node must stay unmoved until
    // `finish` has read its name and output.
    Chain(const onnx::NodeProto &expand, onnx::GraphProto &g) : expand_(expand), g_(g) {}

    // The shape goes straight into the graph as an initializer, while the Reshape waits with the
    // other nodes. Dims of {1, 1, 3} become a one-dimensional INT64 tensor of length 3 holding 24
    // raw bytes.
    std::string reshaped(const std::string &x, const Dims &dims) {
        const std::string shape = fresh("shape");
        auto *t = g_.add_initializer();
        t->set_name(shape);
        t->set_data_type(onnx::TensorProto::INT64);
        t->add_dims(std::int64_t(dims.size()));
        t->set_raw_data(std::string(reinterpret_cast<const char *>(dims.data()), dims.size() * 8));
        return add("Reshape", {x, shape}, {});
    }

    // `x` repeated `count` times along `axis`: doubled, and the doublings that the binary digits of
    // `count` name joined.
    std::string repeated(const std::string &x, std::int64_t axis, std::int64_t count) {
        // For a count of 6 (binary 110), the lowest bit is clear, so `x` alone is not kept; the
        // doublings x2 and x4 are, and one last Concat makes 6 copies. The count must be at least
        // 1: zero would leave no parts, and a negative value shifted right never reaches zero. The
        // caller passes only counts above 1.
        std::vector<std::string> parts;
        std::string power = x;
        for (std::int64_t bits = count;;) {
            if (bits & 1) parts.push_back(power);
            bits >>= 1;
            // Leaving before the next doubling avoids a Concat that nothing would read.
            if (!bits) break;
            power = add("Concat", {power, power}, axis);
        }
        // A power of two has one bit set, so its last doubling is already the result and needs no
        // join.
        return parts.size() == 1 ? parts.front() : add("Concat", parts, axis);
    }

    // The nodes, the last of them writing the Expand's output.
    std::vector<onnx::NodeProto> finish(const std::string &x) {
        // An Expand that changes nothing adds no node, yet its output name still needs a producer.
        if (nodes_.empty()) add("Identity", {x}, {});
        // Renaming is enough because the last node added is the one that made `x`, and no node of
        // the chain reads it.
        nodes_.back().set_output(0, expand_.output(0));
        nodes_.front().set_name(expand_.name());  // OpenCV's messages name the node the file has
        return std::move(nodes_);
    }

private:
    // Names stay distinct because they start from the Expand's own output name and `made_` rises
    // with every call, for shapes and parts alike.
    std::string fresh(const std::string &what) {
        return expand_.output(0) + "_morvane_expand_" + what + "_" + std::to_string(made_++);
    }

    std::string add(const char *op, const std::vector<std::string> &inputs, std::optional<std::int64_t> axis) {
        onnx::NodeProto &n = nodes_.emplace_back();
        n.set_op_type(op);
        n.set_name(expand_.name() + "/" + op + "_" + std::to_string(nodes_.size()));
        for (const auto &i : inputs) n.add_input(i);
        n.add_output(fresh("part"));
        if (axis) {
            auto *a = n.add_attribute();
            a->set_name("axis");
            a->set_type(onnx::AttributeProto::INT);
            a->set_i(*axis);
        }
        return n.output(0);
    }

    const onnx::NodeProto &expand_;
    onnx::GraphProto &g_;
    std::vector<onnx::NodeProto> nodes_;
    int made_ = 0;
};

}  // namespace

bool has_expand(const onnx::ModelProto &model) {
    return std::any_of(model.graph().node().begin(), model.graph().node().end(), is_expand);
}

void expand_by_concatenation(onnx::ModelProto &inferred) {
    auto &g = *inferred.mutable_graph();
    if (!has_expand(inferred)) return;
    const std::unordered_map<std::string, Dims> shapes = known_shapes(g);
    // Found before any node moves: a Constant node ahead of its Expand has moved on by then.
    const auto constants = constant_tensors(g);
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    for (auto &n : *g.mutable_node()) {
        // An Expand whose shape is computed at run time is kept as it stands, like every other
        // node.
        auto target = is_expand(n) && n.input_size() == 2 ? constants.find(n.input(1)) : constants.end();
        if (target == constants.end()) {
            nodes.Add(std::move(n));
            continue;
        }
        auto input = shapes.find(n.input(0));
        if (input == shapes.end() || !fully_known(input->second))
            unsupported(node_text(n) + ": the shape of its input is not known after ONNX's shape inference; OpenCV DNN "
                        "4.6 expands only inputs of known shape");
        Dims dims = input->second;
        const std::vector<std::int64_t> to = onnx::ParseData<std::int64_t>(target->second);
        const std::size_t rank = std::max(dims.size(), to.size());
        Chain chain(n, g);
        std::string x = n.input(0);
        // Missing axes are added in front, as ONNX broadcasting aligns shapes from the right: an
        // input of {3, 8} expanded to {2, 4, 3, 8} is first reshaped to {1, 1, 3, 8}.
        if (dims.size() < rank) {
            dims.insert(dims.begin(), rank - dims.size(), 1);
            x = chain.reshaped(x, dims);
        }
        for (std::size_t axis = 0; axis < rank; ++axis) {
            // The target may also be shorter than the input. With rank 4 and a target of {3, 8},
            // axes 0 and 1 want 1 and axis 2 reads `to[0]`; the test comes first so that the
            // unsigned index cannot wrap.
            const std::int64_t want = axis + to.size() >= rank ? to[axis + to.size() - rank] : 1;
            if (dims[axis] != 1 || want == 1) continue;  // ONNX's inference held the rest to the broadcast rules
            if (want < 1)
                unsupported(node_text(n) + ": it expands axis " + std::to_string(axis) + " to size " +
                            std::to_string(want) + "; OpenCV DNN 4.6 is handed no empty tensor");
            x = chain.repeated(x, std::int64_t(axis), want);
            dims[axis] = want;
        }
        // Putting the chain where the Expand stood keeps producers ahead of their consumers.
        for (auto &made : chain.finish(x)) nodes.Add(std::move(made));
    }
    g.mutable_node()->Swap(&nodes);
}

}  // namespace morvane::onnxmodel
