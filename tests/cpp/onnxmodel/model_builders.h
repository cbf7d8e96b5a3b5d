// Small ONNX graphs built with the ONNX library itself, for the model tests.
#pragma once

#include <onnx/onnx_pb.h>
#include <opencv2/core.hpp>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace model_builders {

// A float tensor declaration; each of `dims` a size, a symbolic name, or "" for unknown; no
// dims leaves the shape to inference.
inline void declare(onnx::ValueInfoProto *v, const std::string &name, const std::vector<std::string> &dims) {
    v->set_name(name);
    auto *t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    if (dims.empty()) return;
    auto *shape = t->mutable_shape();
    for (const auto &d : dims) {
        auto *dim = shape->add_dim();
        if (d.empty()) continue;
        if (std::isdigit(static_cast<unsigned char>(d[0]))) dim->set_dim_value(std::stoll(d));
        else dim->set_dim_param(d);
    }
}

// A node named "/<op>_<its number in the graph>".
inline onnx::NodeProto *node(onnx::GraphProto *g, const std::string &op, const std::vector<std::string> &in,
                             const std::vector<std::string> &out) {
    auto *n = g->add_node();
    n->set_op_type(op);
    n->set_name("/" + op + "_" + std::to_string(g->node_size()));
    for (const auto &i : in) n->add_input(i);
    for (const auto &o : out) n->add_output(o);
    return n;
}

inline onnx::ModelProto model_of(int opset) {
    onnx::ModelProto m;
    m.set_ir_version(8);
    m.mutable_graph()->set_name("g");
    auto *imp = m.add_opset_import();
    imp->set_domain("");
    imp->set_version(opset);
    return m;
}

inline std::string bytes_of(const onnx::ModelProto &m) {
    std::string s;
    m.SerializeToString(&s);
    return s;
}

// int64 values stored as raw bytes, as exporters write them.
inline void int64_initializer(onnx::GraphProto *g, const std::string &name, const std::vector<std::int64_t> &values) {
    auto *t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    t->add_dims(std::int64_t(values.size()));
    t->set_raw_data(std::string(reinterpret_cast<const char *>(values.data()), values.size() * 8));
}

// A float initializer of `dims`, every value `value`.
inline void float_initializer(onnx::GraphProto *g, const std::string &name, const std::vector<std::int64_t> &dims,
                              float value) {
    auto *t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    std::int64_t count = 1;
    for (std::int64_t d : dims) {
        t->add_dims(d);
        count *= d;
    }
    for (std::int64_t i = 0; i < count; ++i) t->add_float_data(value);
}

inline void ints_attribute(onnx::NodeProto *n, const std::string &name, const std::vector<std::int64_t> &values) {
    auto *a = n->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (std::int64_t v : values) a->add_ints(v);
}

inline void int_attribute(onnx::NodeProto *n, const std::string &name, std::int64_t value) {
    auto *a = n->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(value);
}

// 0.25 i - 3 at element i.
inline cv::Mat ramp(const std::vector<int> &shape) {
    cv::Mat m(int(shape.size()), shape.data(), CV_32F);
    for (std::size_t i = 0; i < m.total(); ++i) m.ptr<float>()[i] = float(i) * 0.25f - 3.0f;
    return m;
}

}  // namespace model_builders
