// Model preparation for OpenCV DNN on graphs built with the ONNX library itself.
#include "morvane/onnxmodel/dnn_network.h"
#include "morvane/onnxmodel/onnx_model.h"

#include <onnx/onnx_pb.h>

#include <gtest/gtest.h>

#include <cstring>

namespace om = morvane::onnxmodel;

namespace {

void declare(onnx::ValueInfoProto *v, const std::string &name, const std::vector<std::string> &dims) {
    v->set_name(name);
    auto *t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    if (dims.empty()) return;  // shape left to inference
    auto *shape = t->mutable_shape();
    for (const auto &d : dims) {
        auto *dim = shape->add_dim();
        if (d.empty()) continue;  // unknown
        if (std::isdigit(static_cast<unsigned char>(d[0]))) dim->set_dim_value(std::stoll(d));
        else dim->set_dim_param(d);
    }
}

onnx::NodeProto *node(onnx::GraphProto *g, const std::string &op, const std::vector<std::string> &in,
                      const std::vector<std::string> &out) {
    auto *n = g->add_node();
    n->set_op_type(op);
    n->set_name("/" + op + "_" + std::to_string(g->node_size()));
    for (const auto &i : in) n->add_input(i);
    for (const auto &o : out) n->add_output(o);
    return n;
}

// int64 values stored as raw bytes, as exporters write them.
void int64_initializer(onnx::GraphProto *g, const std::string &name, const std::vector<std::int64_t> &values) {
    auto *t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    t->add_dims(std::int64_t(values.size()));
    t->set_raw_data(std::string(reinterpret_cast<const char *>(values.data()), values.size() * 8));
}

onnx::ModelProto model_of(int opset) {
    onnx::ModelProto m;
    m.set_ir_version(8);
    m.mutable_graph()->set_name("g");
    auto *imp = m.add_opset_import();
    imp->set_domain("");
    imp->set_version(opset);
    return m;
}

std::string bytes_of(const onnx::ModelProto &m) {
    std::string s;
    m.SerializeToString(&s);
    return s;
}

onnx::ModelProto reparse(const om::PreparedGraph &g) {
    onnx::ModelProto m;
    EXPECT_TRUE(m.ParseFromString(g.bytes));
    return m;
}

om::OnnxModel parsed(const onnx::ModelProto &m) {
    const std::string b = bytes_of(m);
    return om::OnnxModel::parse(b.data(), b.size());
}

cv::Mat ramp(const std::vector<int> &shape) {
    cv::Mat m(int(shape.size()), shape.data(), CV_32F);
    for (std::size_t i = 0; i < m.total(); ++i) m.ptr<float>()[i] = float(i) * 0.25f - 3.0f;
    return m;
}

}  // namespace

TEST(OnnxModel, DeclaresInputsWithoutInitializersMetadataAndOpset) {
    onnx::ModelProto m = model_of(11);
    auto *g = m.mutable_graph();
    declare(g->add_input(), "x", {"1", "N", ""});
    declare(g->add_input(), "w", {"1"});
    int64_initializer(g, "w", {1});
    declare(g->add_output(), "y", {});
    node(g, "Identity", {"x"}, {"y"});
    auto *meta = m.add_metadata_props();
    meta->set_key("names");
    meta->set_value("{0: 'KP'}");
    om::OnnxModel model = parsed(m);
    ASSERT_EQ(model.inputs().size(), 1u);
    EXPECT_EQ(model.inputs()[0].dims, (std::vector<std::int64_t>{1, -1, -1}));
    EXPECT_EQ(model.inputs()[0].dim_names[1], "N");
    EXPECT_EQ(model.outputs()[0].name, "y");
    EXPECT_EQ(model.metadata().at("names"), "{0: 'KP'}");
    EXPECT_EQ(model.opset(), 11);
    EXPECT_EQ(om::onnx_type_name(1), "tensor(float)");
    EXPECT_EQ(om::onnx_type_name(7), "tensor(int64)");
}

TEST(OnnxModel, MalformedBytesAreUnreadable) {
    onnx::ModelProto no_graph = model_of(11);
    no_graph.clear_graph();
    const std::string cases[] = {"<html>quota</html>", bytes_of(no_graph), bytes_of(model_of(11)),
                                 std::string("\x3a\xff\xff", 3)};
    for (const auto &b : cases) {
        try {
            om::OnnxModel::parse(b.data(), b.size());
            ADD_FAILURE() << "accepted " << b;
        } catch (const om::ModelError &e) {
            EXPECT_EQ(e.kind, om::ModelError::Kind::Unreadable);
            EXPECT_STRNE(e.what(), "");
        }
    }
}

TEST(OnnxModel, OpenInputAxesArePinnedToTheFeed) {
    onnx::ModelProto m = model_of(12);
    auto *g = m.mutable_graph();
    declare(g->add_input(), "x", {"batch", "2", "h", ""});
    declare(g->add_output(), "y", {"batch", "2", "h", "w"});
    node(g, "Sigmoid", {"x"}, {"y"});
    om::OnnxModel model = parsed(m);
    const om::FeedShapes feed = om::default_feed(model.inputs(), {1, 3, 5, 7});
    EXPECT_EQ(feed.at("x"), (std::vector<std::int64_t>{1, 2, 5, 7}));  // the declared 2 is kept
    onnx::ModelProto ready = reparse(model.prepare_for_opencv(feed));
    const auto &dims = ready.graph().input(0).type().tensor_type().shape().dim();
    ASSERT_EQ(dims.size(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dims[i].dim_value(), feed.at("x")[std::size_t(i)]);
    EXPECT_EQ(ready.graph().output(0).type().tensor_type().shape().dim(3).dim_value(), 7);
    EXPECT_THROW(model.prepare_for_opencv({}), om::ModelError);
}

TEST(OnnxModel, NewerOpsetsAreRewrittenIntoTheNewestOpenCvReads) {
    for (int opset : {13, 17}) {
        onnx::ModelProto m = model_of(opset);
        auto *g = m.mutable_graph();
        declare(g->add_input(), "x", {"1", "3", "2", "2"});
        declare(g->add_output(), "a", {});
        declare(g->add_output(), "b", {});
        int64_initializer(g, "sizes", {1, 2});
        int64_initializer(g, "axes", {0});
        node(g, "Sigmoid", {"x"}, {"s"});
        auto *split = node(g, "Split", {"s", "sizes"}, {"p", "q"});
        auto *axis = split->add_attribute();
        axis->set_name("axis");
        axis->set_type(onnx::AttributeProto::INT);
        axis->set_i(1);
        node(g, "Squeeze", {"p", "axes"}, {"a"});
        auto *two = g->add_initializer();
        two->set_name("two");
        two->set_data_type(onnx::TensorProto::FLOAT);
        two->add_float_data(2.0f);
        node(g, "Pow", {"q", "two"}, {"b"});
        om::OnnxModel model = parsed(m);
        om::PreparedGraph ready = model.prepare_for_opencv(om::default_feed(model.inputs(), {}));
        onnx::ModelProto lowered = reparse(ready);
        EXPECT_EQ(lowered.opset_import(0).version(), om::kNewestOpenCvOpset);
        const auto &split_node = lowered.graph().node(1);
        ASSERT_EQ(split_node.input_size(), 1);
        ASSERT_EQ(split_node.attribute_size(), 2);
        EXPECT_EQ(split_node.attribute(1).name(), "split");
        EXPECT_EQ(split_node.attribute(1).ints(1), 2);

        om::DnnNetwork net(ready);
        cv::Mat x = ramp({1, 3, 2, 2});
        std::vector<cv::Mat> out = net.run({{"x", x}}, {0, 1});
        ASSERT_EQ(out.size(), 2u);
        ASSERT_EQ(out[0].total(), 4u);
        ASSERT_EQ(out[1].total(), 8u);
        for (int i = 0; i < 12; ++i) {
            const float s = 1.0f / (1.0f + std::exp(-x.ptr<float>()[i]));
            const float got = i < 4 ? out[0].ptr<float>()[i] : out[1].ptr<float>()[i - 4];
            EXPECT_NEAR(got, i < 4 ? s : s * s, 1e-6) << "opset " << opset << " element " << i;
        }
    }
}

TEST(OnnxModel, NodesWithoutAnExactOlderFormAreRefusedByName) {
    struct Case {
        int opset;
        std::string op;
        std::vector<std::string> inputs;
        std::string reason;
    } cases[] = {
        {17, "LayerNormalization", {"x", "scale"}, "no exact form in opset 16"},
        {13, "Softmax", {"x"}, "no exact form in opset 12"},
        {13, "Split", {"x", "computed"}, "computed tensor"},
    };
    for (const auto &c : cases) {
        onnx::ModelProto m = model_of(c.opset);
        auto *g = m.mutable_graph();
        declare(g->add_input(), "x", {"1", "4"});
        declare(g->add_output(), "y", {});
        auto *scale = g->add_initializer();
        scale->set_name("scale");
        scale->set_data_type(onnx::TensorProto::FLOAT);
        scale->add_dims(4);
        for (int i = 0; i < 4; ++i) scale->add_float_data(1.0f);
        node(g, "Shape", {"x"}, {"computed"});
        node(g, c.op, c.inputs, {"y"});
        try {
            parsed(m).prepare_for_opencv({{"x", {1, 4}}});
            ADD_FAILURE() << c.op << " was accepted";
        } catch (const om::ModelError &e) {
            const std::string what = e.what();
            EXPECT_EQ(e.kind, om::ModelError::Kind::Unsupported);
            EXPECT_NE(what.find("node \"/" + c.op + "_2\" (" + c.op + ")"), std::string::npos) << what;
            EXPECT_NE(what.find("opset-" + std::to_string(c.opset) + " model"), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
            EXPECT_NE(what.find("reads models of opset 12 and older"), std::string::npos) << what;
        }
    }
}

TEST(OnnxModel, OutputsNamingOneTensorAreServedFromOneLayer) {
    onnx::ModelProto m = model_of(12);
    auto *g = m.mutable_graph();
    declare(g->add_input(), "x", {"1", "2", "2", "2"});
    declare(g->add_output(), "y", {});
    declare(g->add_output(), "y", {});
    node(g, "Sigmoid", {"x"}, {"y"});
    om::OnnxModel model = parsed(m);
    ASSERT_EQ(model.outputs().size(), 2u);
    om::PreparedGraph ready = model.prepare_for_opencv(om::default_feed(model.inputs(), {}));
    EXPECT_EQ(ready.output_names, (std::vector<std::string>{"y"}));
    EXPECT_EQ(ready.output_source, (std::vector<std::size_t>{0, 0}));
    om::DnnNetwork net(ready);
    std::vector<cv::Mat> out = net.run({{"x", ramp({1, 2, 2, 2})}}, {0, 1});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(cv::norm(out[0], out[1], cv::NORM_INF), 0.0);
    EXPECT_NE(out[0].data, out[1].data);
}
