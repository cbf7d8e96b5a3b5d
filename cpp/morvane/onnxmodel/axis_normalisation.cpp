// Axes counted from the end rewritten as counted from the start, where OpenCV DNN 4.6 reads them
// wrongly.
#include "morvane/onnxmodel/axis_normalisation.h"

#include "morvane/onnxmodel/graph_shapes.h"
#include "morvane/onnxmodel/steps.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <map>

namespace morvane::onnxmodel {

namespace {

// The attribute each operator names its axes in, and whether they count over its output's rank
// (the input's and the axes added) rather than its input's.
struct AxesAttribute {
    const char *name;
    bool of_output;
};

const std::map<std::string, AxesAttribute> &misread() {
    static const std::map<std::string, AxesAttribute> ops = {
        {"Gather", {"axis", false}},
        {"Squeeze", {"axes", false}},
        {"Unsqueeze", {"axes", true}},
    };
    return ops;
}

// Which of the node's attributes holds such negative axes, -1 for none.
int negative_axes(const onnx::NodeProto &node) {
    if (!default_domain(node.domain())) return -1;
    auto op = misread().find(node.op_type());
    if (op == misread().end()) return -1;
    for (int i = 0; i < node.attribute_size(); ++i) {
        const auto &a = node.attribute(i);
        if (a.name() != op->second.name || !a.ref_attr_name().empty()) continue;
        const bool negative = a.type() == onnx::AttributeProto::INT
                                  ? a.i() < 0
                                  : std::any_of(a.ints().begin(), a.ints().end(), [](std::int64_t x) { return x < 0; });
        return negative ? i : -1;
    }
    return -1;
}

}  // namespace

bool has_misread_negative_axes(const onnx::ModelProto &model) {
    return std::any_of(model.graph().node().begin(), model.graph().node().end(),
                       [](const onnx::NodeProto &n) { return negative_axes(n) >= 0; });
}

void write_axes_from_zero(onnx::ModelProto &inferred) {
    auto &g = *inferred.mutable_graph();
    const std::unordered_map<std::string, Dims> shapes = known_shapes(g);
    for (auto &n : *g.mutable_node()) {
        const int at = negative_axes(n);
        if (at < 0) continue;
        onnx::AttributeProto *axes = n.mutable_attribute(at);
        auto input = n.input_size() > 0 ? shapes.find(n.input(0)) : shapes.end();
        if (input == shapes.end())
            unsupported(node_text(n) + ": it counts an axis from the end, and the rank of its input is not known; OpenCV "
                        "DNN 4.6 reads negative axes of " + n.op_type() + " wrongly");
        const bool of_output = misread().at(n.op_type()).of_output;
        const std::int64_t rank =
            std::int64_t(input->second.size()) + (of_output ? std::int64_t(axes->ints_size()) : 0);
        if (axes->type() == onnx::AttributeProto::INT) {
            if (axes->i() < 0) axes->set_i(axes->i() + rank);
        } else {
            for (int i = 0; i < axes->ints_size(); ++i)
                if (axes->ints(i) < 0) axes->set_ints(i, axes->ints(i) + rank);
        }
    }
}

}  // namespace morvane::onnxmodel
