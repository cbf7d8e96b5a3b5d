// Shapes of a graph's tensors as its initializers, Constant nodes and value infos give them, and
// its constants.
#include "morvane/onnxmodel/graph_shapes.h"

#include "morvane/onnxmodel/steps.h"

#include <algorithm>

namespace morvane::onnxmodel {

// Later sources overwrite earlier ones under the same name: initializers, then declared inputs,
// value infos and outputs, then Constant nodes. An initializer also listed as a graph input thus
// ends with the input's declared shape.
std::unordered_map<std::string, Dims> known_shapes(const onnx::GraphProto &g) {
    std::unordered_map<std::string, Dims> shapes;
    for (const auto &t : g.initializer()) shapes[t.name()] = Dims(t.dims().begin(), t.dims().end());
    for (const auto *infos : {&g.input(), &g.value_info(), &g.output()})
        for (const auto &v : *infos) {
            // Without a shape the name gets no entry, which differs from a scalar's empty Dims.
            if (!v.type().has_tensor_type() || !v.type().tensor_type().has_shape()) continue;
            Dims dims;
            // A symbolic or unset axis is recorded as -1, so {N, 3} becomes {-1, 3}.
            for (const auto &d : v.type().tensor_type().shape().dim())
                dims.push_back(d.has_dim_value() && d.dim_value() >= 0 ? d.dim_value() : -1);
            shapes[v.name()] = std::move(dims);
        }
    for (const auto &n : g.node())
        if (n.op_type() == "Constant" && default_domain(n.domain()) && n.output_size() > 0)
            for (const auto &a : n.attribute())
                if (a.name() == "value" && a.has_t()) shapes[n.output(0)] = Dims(a.t().dims().begin(), a.t().dims().end());
    return shapes;
}

// Zero counts as known, and so do the empty Dims of a scalar.
bool fully_known(const Dims &dims) {
    return std::all_of(dims.begin(), dims.end(), [](std::int64_t d) { return d >= 0; });
}

// The pointers lead into `g` and own nothing, so they last only as long as its tensors. Constants
// given by attributes other than `value` are left out.
std::unordered_map<std::string, const onnx::TensorProto *> constant_tensors(const onnx::GraphProto &g) {
    std::unordered_map<std::string, const onnx::TensorProto *> constants;
    for (const auto &t : g.initializer()) constants[t.name()] = &t;
    for (const auto &n : g.node())
        if (n.op_type() == "Constant" && default_domain(n.domain()) && n.output_size() > 0)
            for (const auto &a : n.attribute())
                if (a.name() == "value" && a.has_t()) constants[n.output(0)] = &a.t();
    return constants;
}

}  // namespace morvane::onnxmodel
