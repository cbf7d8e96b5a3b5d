// Model preparation for OpenCV DNN on graphs built with the ONNX library itself.
#include "model_builders.h"

#include "morvane/onnxmodel/dnn_network.h"
#include "morvane/onnxmodel/onnx_checker_pass.h"
#include "morvane/onnxmodel/onnx_model.h"

#include <onnx/onnx_pb.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

namespace om = morvane::onnxmodel;
using namespace model_builders;

namespace {

// Turns the bytes a preparation produced back into a message the tests can inspect. A failed parse
// is recorded but does not stop the test, since a function that returns a value cannot use ASSERT.
// An empty string parses too, as an empty message, so use this on graphs handed over as bytes, not
// on one whose bytes are left empty because its file is handed over as it stands.
onnx::ModelProto reparse(const om::PreparedGraph &g) {
    onnx::ModelProto m;
    EXPECT_TRUE(m.ParseFromString(g.bytes));
    return m;
}

// Goes through serialized bytes, so a model built in a test takes the same reading path as one
// from a caller. The string ends with this function while callers go on to prepare and run the
// result, so the model returned must not depend on it.
om::OnnxModel parsed(const onnx::ModelProto &m) {
    const std::string b = bytes_of(m);
    return om::OnnxModel::parse(b.data(), b.size());
}

// Fills a float tensor through float_data, with its dims derived from the number of values: two
// values give dims [2], and an empty list gives dims [0] with no data.
void float_tensor(onnx::TensorProto *t, const std::string &name, const std::vector<float> &values) {
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    // A single value gets no dims, which makes it a scalar of rank 0, the form ONNX wants for the
    // bounds of Clip. With dims [1] it would be a vector instead.
    if (values.size() != 1) t->add_dims(std::int64_t(values.size()));
    for (float v : values) t->add_float_data(v);
}

// One node over input "x" of `shape`, prepared for OpenCV and run on a ramp; `add_node` adds the
// node and any constants it takes.
std::pair<cv::Mat, cv::Mat> run_one_node(int opset, const std::vector<int> &shape,
                                         const std::function<void(onnx::GraphProto *)> &add_node) {
    onnx::ModelProto m = model_of(opset);
    auto *g = m.mutable_graph();
    std::vector<std::string> dims;
    for (int d : shape) dims.push_back(std::to_string(d));
    declare(g->add_input(), "x", dims);
    // The output is declared with the dims of the input, so this helper fits operators that keep
    // the shape of x.
    declare(g->add_output(), "y", dims);
    add_node(g);
    om::OnnxModel model = parsed(m);
    // The feed can be empty because each axis of x was declared as a number; an open axis without
    // a fed size makes the preparation throw.
    om::DnnNetwork net(model.prepare_for_opencv({}));
    cv::Mat x = ramp(shape);
    // The input goes back with the output so that the caller computes its expected values from
    // exactly the numbers the network was given.
    return {x, net.run({{"x", x}}, {0}).at(0)};
}

// Softmax of `x` (N-D, row-major) along `axis`, the opset-13 meaning; `log` for LogSoftmax.
std::vector<double> softmax_along(const cv::Mat &x, int axis, bool log) {
    // Views the array as outer blocks of n slices of inner elements, so slice k of position i in
    // block o is at (o * n + k) * inner + i. For shape {1, 3, 2, 4} and axis 1, inner is 8, n is 3
    // and outer is 24 / (3 * 8) = 1; k = 2 with i = 5 is element 21. Each sum then runs over the n
    // elements that differ in k alone.
    const int rank = x.dims;
    // Counts a negative axis from the end: -1 of rank 4 becomes 3. This must come before the sizes
    // below, which index the shape with it.
    if (axis < 0) axis += rank;
    std::size_t inner = 1;
    for (int i = axis + 1; i < rank; ++i) inner *= std::size_t(x.size[i]);
    const std::size_t n = std::size_t(x.size[axis]), outer = x.total() / (n * inner);
    std::vector<double> y(x.total());
    const float *v = x.ptr<float>();
    for (std::size_t o = 0; o < outer; ++o)
        for (std::size_t i = 0; i < inner; ++i) {
            double sum = 0;
            for (std::size_t k = 0; k < n; ++k) sum += std::exp(double(v[(o * n + k) * inner + i]));
            for (std::size_t k = 0; k < n; ++k) {
                const double e = double(v[(o * n + k) * inner + i]);
                // The logarithm of exp(e) / sum is e - log(sum), so the log form needs no
                // division. The work is done in double, which keeps the rounding of this reference
                // well under the 1e-6 the comparison allows.
                y[(o * n + k) * inner + i] = log ? e - std::log(sum) : std::exp(e) / sum;
            }
        }
    return y;
}

}  // namespace

// Checks what a parsed model reports about itself before any preparation: its fed inputs, outputs,
// metadata and opset. The dims "1", "N" and "" become a value, a name and nothing in the message,
// and are reported as 1, -1 and -1, with the name "N" kept beside its -1.
TEST(OnnxModel, DeclaresInputsWithoutInitializersMetadataAndOpset) {
    onnx::ModelProto m = model_of(11);
    auto *g = m.mutable_graph();
    declare(g->add_input(), "x", {"1", "N", ""});
    // "w" is listed as an input and also has an initializer, which in ONNX makes the initializer
    // its default value. It is not something a caller has to feed, so the reported inputs must
    // come down to "x" alone.
    declare(g->add_input(), "w", {"2"});
    float_tensor(g->add_initializer(), "w", {1.0f, 2.0f});
    declare(g->add_output(), "y", {"1", "N", ""});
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

// Each case must be refused as Unreadable with a message that is not empty. Besides bytes that are
// no model, the cases cover a message that parses but has its graph cleared, and one whose graph
// has a name and nothing else, so a successful protobuf parse is not enough to be accepted.
TEST(OnnxModel, MalformedBytesAreUnreadable) {
    onnx::ModelProto no_graph = model_of(11);
    no_graph.clear_graph();
    const std::string cases[] = {"<html>quota</html>", bytes_of(no_graph), bytes_of(model_of(11)),
                                 std::string("\x3a\xff\xff", 3)};
    for (const auto &b : cases) {
        // The failure line is reached when parse returns without throwing. An exception of another
        // type is not caught here and fails the test through GoogleTest.
        try {
            om::OnnxModel::parse(b.data(), b.size());
            ADD_FAILURE() << "accepted " << b;
        } catch (const om::ModelError &e) {
            EXPECT_EQ(e.kind, om::ModelError::Kind::Unreadable);
            EXPECT_STRNE(e.what(), "");
        }
    }
}

// Follows an open shape from the declaration through the feed into the prepared graph.
// default_feed takes a size for each axis position and uses it where the model leaves that axis
// open: {"batch", "2", "h", ""} with {1, 3, 5, 7} gives {1, 2, 5, 7}.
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
    // The output was declared with the symbolic axis "w", which the input does not name. It can
    // become 7 only by inference carrying the pinned input shape through the Sigmoid.
    EXPECT_EQ(ready.graph().output(0).type().tensor_type().shape().dim(3).dim_value(), 7);
    // With nothing fed, the open axes of x have no size to be pinned to, so the preparation must
    // throw rather than hand over a graph with open axes.
    EXPECT_THROW(model.prepare_for_opencv({}), om::ModelError);
}

TEST(OnnxModel, AnOutputWhoseShapeInferenceCannotRestoreKeepsTheDeclaredOne) {
    // The two opsets take different ways through the preparation: 12 is one OpenCV reads, while 13
    // has to be rewritten to an older opset first. The declared shape has to survive both.
    for (const int opset : {12, 13}) {
        onnx::ModelProto m = model_of(opset);
        auto *g = m.mutable_graph();
        declare(g->add_input(), "x", {"batch", "2", "4"});
        declare(g->add_input(), "s", {"2"});
        // declare always writes FLOAT, and the second input of Reshape must be int64, so its
        // element type is replaced afterwards.
        g->mutable_input(1)->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::INT64);
        declare(g->add_output(), "y", {"batch", "8"});
        declare(g->add_output(), "z", {"batch", "2", "4"});
        node(g, "Reshape", {"x", "s"}, {"y"});  // of a fed shape: ONNX infers nothing
        node(g, "Sigmoid", {"x"}, {"z"});
        // A feed maps input names to shapes, not to values. {"s", {2}} says that s holds two
        // numbers without saying which, so the shape of "y" cannot be worked out from it.
        onnx::ModelProto ready = reparse(parsed(m).prepare_for_opencv({{"x", {1, 2, 4}}, {"s", {2}}}));
        const auto &kept = ready.graph().output(0).type().tensor_type();
        ASSERT_TRUE(kept.has_shape()) << "opset " << opset;
        ASSERT_EQ(kept.shape().dim_size(), 2);
        // The axis is still called "batch" although the batch of x was pinned to 1: a kept
        // declaration is left as the model wrote it, not patched with the fed sizes.
        EXPECT_EQ(kept.shape().dim(0).dim_param(), "batch");
        EXPECT_EQ(kept.shape().dim(1).dim_value(), 8);
        // One that inference restores takes the pinned sizes.
        EXPECT_EQ(ready.graph().output(1).type().tensor_type().shape().dim(0).dim_value(), 1);
    }
}

TEST(OnnxModel, OnlyTheNodesOfAFunctionReferToItsAttributes) {
    // A function Leaky(a) = LeakyRelu(a, alpha = its attribute slope), called from the graph.
    onnx::ModelProto m = model_of(12);
    // The graph calls a function of the domain "local", so the model must import that domain. The
    // function carries its own import of the default domain, copied from the model, because its
    // body uses LeakyRelu from there.
    auto *local = m.add_opset_import();
    local->set_domain("local");
    local->set_version(1);
    auto *f = m.add_functions();
    f->set_name("Leaky");
    f->set_domain("local");
    f->add_input("a");
    f->add_output("b");
    f->add_attribute("slope");
    *f->add_opset_import() = m.opset_import(0);
    auto *leaky = f->add_node();
    leaky->set_op_type("LeakyRelu");
    leaky->add_input("a");
    leaky->add_output("b");
    auto *alpha = leaky->add_attribute();
    alpha->set_name("alpha");
    alpha->set_type(onnx::AttributeProto::FLOAT);
    // alpha has a type but no value of its own; the value is looked up in the attribute "slope" of
    // the node that calls the function, which is 0.5 here.
    alpha->set_ref_attr_name("slope");
    auto *g = m.mutable_graph();
    declare(g->add_input(), "x", {"1", "4"});
    declare(g->add_output(), "y", {"1", "4"});
    // node leaves the domain empty, which would mean a standard operator called Leaky. Setting the
    // domain below is what makes this node a call of the function, found by its domain and name
    // together.
    auto *call = node(g, "Leaky", {"x"}, {"y"});
    call->set_domain("local");
    auto *slope = call->add_attribute();
    slope->set_name("slope");
    slope->set_type(onnx::AttributeProto::FLOAT);
    slope->set_f(0.5f);
    EXPECT_NO_THROW(parsed(m));

    // The same reference in the graph itself.
    onnx::ModelProto in_graph = model_of(12);
    // This graph holds the LeakyRelu node directly, with a copy of the alpha attribute taken from
    // the function body. That pointer goes into m, so m has to outlive the copy.
    declare(in_graph.mutable_graph()->add_input(), "x", {"1", "4"});
    declare(in_graph.mutable_graph()->add_output(), "y", {"1", "4"});
    *node(in_graph.mutable_graph(), "LeakyRelu", {"x"}, {"y"})->add_attribute() = *alpha;
    try {
        parsed(in_graph);
        ADD_FAILURE() << "a reference in the graph was accepted";
    } catch (const om::ModelError &e) {
        // The number in "/LeakyRelu_1" comes from node, which counts the nodes after adding its
        // own, so the first node of a graph is 1. Adding a node before it would change the
        // expected text.
        EXPECT_EQ(std::string(e.what()), "node \"/LeakyRelu_1\" (LeakyRelu): attribute alpha refers to attribute \"slope\" "
                                         "of a function (ref_attr_name), but the node is in the main graph, not in a "
                                         "function body; only the nodes of a function may refer to its attributes");
    }
}

// Builds a graph whose Split and Squeeze take their sizes and axes as inputs, the form opset 13
// introduced, then checks the rewritten nodes and the numbers they give. x of shape {1, 3, 2, 2}
// is split along its channels into 1 and 2; the first part loses axis 0 and becomes {1, 2, 2}, the
// second is squared and stays {1, 2, 2, 2}.
TEST(OnnxModel, NewerOpsetsAreRewrittenIntoTheNewestOpenCvReads) {
    for (int opset : {13, 17}) {
        onnx::ModelProto m = model_of(opset);
        auto *g = m.mutable_graph();
        declare(g->add_input(), "x", {"1", "3", "2", "2"});
        declare(g->add_output(), "a", {"1", "2", "2"});
        declare(g->add_output(), "b", {"1", "2", "2", "2"});
        int64_initializer(g, "sizes", {1, 2});
        int64_initializer(g, "axes", {0});
        node(g, "Sigmoid", {"x"}, {"s"});
        auto *split = node(g, "Split", {"s", "sizes"}, {"p", "q"});
        auto *axis = split->add_attribute();
        axis->set_name("axis");
        axis->set_type(onnx::AttributeProto::INT);
        axis->set_i(1);
        node(g, "Squeeze", {"p", "axes"}, {"a"});
        // The exponent has no dims, so it is a scalar that broadcasts over the 8 elements of q.
        auto *two = g->add_initializer();
        two->set_name("two");
        two->set_data_type(onnx::TensorProto::FLOAT);
        two->add_float_data(2.0f);
        node(g, "Pow", {"q", "two"}, {"b"});
        om::OnnxModel model = parsed(m);
        om::PreparedGraph ready = model.prepare_for_opencv(om::default_feed(model.inputs(), {}));
        onnx::ModelProto lowered = reparse(ready);
        EXPECT_EQ(lowered.opset_import(0).version(), om::kNewestOpenCvOpset);
        // Index 1 relies on the rewriting keeping the node order, with the Split after the
        // Sigmoid. Its sizes input must be gone, and the sizes must stand as an attribute "split"
        // appended after the "axis" it already had; the second size is 2.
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
        // The 12 input elements are in row-major order, so the first 4 are channel 0 and belong to
        // output "a", and the other 8 belong to "b". Element 5, for example, is checked against
        // out[1][1] and must be the square of its sigmoid.
        for (int i = 0; i < 12; ++i) {
            const float s = 1.0f / (1.0f + std::exp(-x.ptr<float>()[i]));
            const float got = i < 4 ? out[0].ptr<float>()[i] : out[1].ptr<float>()[i - 4];
            EXPECT_NEAR(got, i < 4 ? s : s * s, 1e-6) << "opset " << opset << " element " << i;
        }
    }
}

// Checks that a node which cannot be expressed in an older opset is refused with its name, its
// operator, the opset of the model and the reason. The three cases differ in the reason: no older
// form one opset down for two of them, and split sizes that are not known before the network runs
// for the third.
TEST(OnnxModel, NodesWithoutAnExactOlderFormAreRefusedByName) {
    struct Case {
        int opset;
        std::string op;
        std::vector<std::string> inputs;
        std::string reason;
    } cases[] = {
        {17, "LayerNormalization", {"x", "scale"}, "no exact form in opset 16"},
        {13, "Hardmax", {"x"}, "no exact form in opset 12"},
        {13, "Split", {"x", "computed"}, "computed tensor"},
    };
    for (const auto &c : cases) {
        onnx::ModelProto m = model_of(c.opset);
        auto *g = m.mutable_graph();
        declare(g->add_input(), "x", {"1", "4"});
        declare(g->add_output(), "y", {"1", "4"});
        // Added in each case, although LayerNormalization is the one operator here that reads it;
        // the other cases carry it as an unread initializer.
        auto *scale = g->add_initializer();
        scale->set_name("scale");
        scale->set_data_type(onnx::TensorProto::FLOAT);
        scale->add_dims(4);
        for (int i = 0; i < 4; ++i) scale->add_float_data(1.0f);
        // Fed, so neither a constant nor a tensor the preparation computes from constants.
        declare(g->add_input(), "computed", {"2"});
        // Input 1 is "computed", since "scale" is an initializer and not a graph input. Split
        // sizes must be int64, while declare wrote FLOAT.
        g->mutable_input(1)->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::INT64);
        // Its output is read by no node. It makes the node under test the second of the graph,
        // which is where the "_2" in the expected name comes from.
        node(g, "Identity", {"x"}, {"x_again"});
        node(g, c.op, c.inputs, {"y"});
        try {
            parsed(m).prepare_for_opencv({{"x", {1, 4}}, {"computed", {2}}});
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

// ONNX output 0 and output 1 both name "y". The prepared graph asks OpenCV for that tensor once,
// and output_source says which entry of output_names serves each output of the model, hence {0,
// 0}.
TEST(OnnxModel, OutputsNamingOneTensorAreServedFromOneLayer) {
    onnx::ModelProto m = model_of(12);
    auto *g = m.mutable_graph();
    declare(g->add_input(), "x", {"1", "2", "2", "2"});
    declare(g->add_output(), "y", {"1", "2", "2", "2"});
    declare(g->add_output(), "y", {"1", "2", "2", "2"});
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
    // Both outputs hold equal values but must not share memory, so that a caller who writes into
    // one leaves the other as it was.
    EXPECT_NE(out[0].data, out[1].data);
}

// Before opset 13, Softmax flattened the axes from the given one onward and normalized over them
// together; from 13 on it normalizes along the one axis. For shape {1, 3, 2, 4} and axis 1 that is
// a sum over 24 elements against a sum over 3, so a rewriting that merely copied the axis would
// fail here.
TEST(OnnxModel, SoftmaxOfNewerOpsetsRunsAlongItsOneAxis) {
    struct Case {
        int opset;
        std::string op;
        std::vector<int> shape;
        bool axis_given;
        int axis;  // the opset-13 meaning's axis, -1 (its default) when none is given
    } cases[] = {
        {13, "Softmax", {1, 3, 2, 4}, true, 1},   {13, "Softmax", {1, 3, 2, 4}, false, -1},
        {17, "Softmax", {1, 3, 2, 4}, true, -1},  {13, "Softmax", {2, 5}, true, 1},
        {13, "LogSoftmax", {1, 3, 2, 4}, true, 1}, {17, "LogSoftmax", {2, 3, 4}, false, -1},
    };
    for (const auto &c : cases) {
        auto [x, y] = run_one_node(c.opset, c.shape, [&](onnx::GraphProto *g) {
            auto *n = node(g, c.op, {"x"}, {"y"});
            // The attribute is left out when the case gives none, which tests that the rewriting
            // supplies the newer default, the last axis. The reference below still gets -1 from
            // the case.
            if (c.axis_given) int_attribute(n, "axis", c.axis);
        });
        const std::vector<double> want = softmax_along(x, c.axis, c.op == "LogSoftmax");
        ASSERT_EQ(y.total(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(y.ptr<float>()[i], want[i], 1e-6)
                << c.op << "-" << c.opset << " axis " << c.axis << " element " << i;
    }
}

// Runs each operator over 42 ramp elements, from -3 up to 7.25. The ramp goes below the lower
// bounds and above 6, so both sides of each clamp are exercised as well as the part between them.
TEST(OnnxModel, HardSwishAndClipWithConstantBoundsRun) {
    // The factor v / 6 + 0.5 is held between 0 and 1: it reaches 0 at v = -3 and 1 at v = 3, so 1
    // gives 1 * 0.6667 and 5 gives 5.
    const auto hard_swish = [](float v) { return v * std::max(0.0f, std::min(1.0f, v / 6.0f + 0.5f)); };
    // The inner function captures the bounds by value, because it is stored in the case table and
    // called long after the parameters of the outer one are gone.
    const auto clip = [](float lo, float hi) {
        return [lo, hi](float v) { return std::min(hi, std::max(lo, v)); };
    };
    struct Case {
        int opset;
        std::string op;
        std::vector<std::string> inputs;
        // What one element must become. For a Clip with a bound left out, by a shorter input list
        // or an empty name, the table uses an infinity, so that side never clamps.
        std::function<float(float)> expected;
    } cases[] = {
        {14, "HardSwish", {"x"}, hard_swish},
        {17, "HardSwish", {"x"}, hard_swish},
        {11, "Clip", {"x", "lo", "hi"}, clip(0.0f, 6.0f)},
        {12, "Clip", {"x", "lo", "hi"}, clip(0.0f, 6.0f)},
        {13, "Clip", {"x", "lo", "hi"}, clip(0.0f, 6.0f)},
        {17, "Clip", {"x", "lo", "hi"}, clip(0.0f, 6.0f)},
        {11, "Clip", {"x", "lo"}, clip(0.0f, INFINITY)},
        {13, "Clip", {"x", "", "hi"}, clip(-INFINITY, 6.0f)},
        {12, "Clip", {"x", "node_lo", "hi"}, clip(-1.5f, 6.0f)},  // a bound from a Constant node
    };
    for (const auto &c : cases) {
        auto [x, y] = run_one_node(c.opset, {1, 2, 3, 7}, [&](onnx::GraphProto *g) {
            // The bounds are added in each case whether or not its node names them, so the cases
            // can differ in their input list alone. The Constant node comes before the node under
            // test because ONNX wants a node's inputs produced before it.
            float_tensor(g->add_initializer(), "lo", {0.0f});
            float_tensor(g->add_initializer(), "hi", {6.0f});
            auto *constant = node(g, "Constant", {}, {"node_lo"});
            auto *value = constant->add_attribute();
            value->set_name("value");
            value->set_type(onnx::AttributeProto::TENSOR);
            float_tensor(value->mutable_t(), "", {-1.5f});
            node(g, c.op, c.inputs, {"y"});
        });
        ASSERT_EQ(y.total(), x.total());
        for (std::size_t i = 0; i < x.total(); ++i)
            ASSERT_NEAR(y.ptr<float>()[i], c.expected(x.ptr<float>()[i]), 1e-6)
                << c.op << "-" << c.opset << " with " << c.inputs.size() << " inputs, element " << i;
    }
}

// The lower bound here is the minimum of x itself, so it changes with the input and cannot be
// turned into a fixed value while the model is prepared. The message must name the node, its opset
// and which bound is at fault.
TEST(OnnxModel, ClipWithAComputedBoundIsRefusedByName) {
    onnx::ModelProto m = model_of(11);
    auto *g = m.mutable_graph();
    declare(g->add_input(), "x", {"1", "4"});
    declare(g->add_output(), "y", {"1", "4"});
    node(g, "ReduceMin", {"x"}, {"lowest"});
    node(g, "Clip", {"x", "lowest"}, {"y"});
    try {
        parsed(m).prepare_for_opencv({});
        ADD_FAILURE() << "accepted";
    } catch (const om::ModelError &e) {
        EXPECT_EQ(e.kind, om::ModelError::Kind::Unsupported);
        EXPECT_NE(std::string(e.what()).find("node \"/Clip_2\" (Clip) of this opset-11 model takes its min "
                                             "from a computed tensor"),
                  std::string::npos)
            << e.what();
    }
}

namespace {

// A folder that lasts as long as the object. mkdtemp fills in the X characters in place, which is
// why the name is a writable array, and the destructor removes the folder with whatever was
// written in it. It is meant to be held as one local object: a copy would remove the folder when
// it ends, while the first is still in use.
struct TempFolder {
    std::string path;
    TempFolder() {
        char name[] = "/tmp/onnxmodel-test-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempFolder() { std::system(("rm -rf " + path).c_str()); }
    // Returns the path of the file it wrote. The stream is a temporary that ends with its
    // statement, so the bytes are flushed and the file closed before the path is returned. A file
    // of the same name is truncated and written anew.
    std::string write(const std::string &file, const std::string &bytes) const {
        std::ofstream(path + "/" + file, std::ios::binary) << bytes;
        return path + "/" + file;
    }
};

// A model whose weights fill most of its file.
onnx::ModelProto weighted_model(int opset) {
    onnx::ModelProto m = model_of(opset);
    auto *g = m.mutable_graph();
    declare(g->add_input(), "x", {"1", "64"});
    declare(g->add_output(), "y", {"1", "64"});
    auto *w = g->add_initializer();
    w->set_name("w");
    w->set_data_type(onnx::TensorProto::FLOAT);
    w->add_dims(64);
    w->add_dims(64);
    // The weight is 64 by 64 with 0.01 everywhere, so the product with a row x gives 64 equal
    // numbers, each the sum of x times 0.01. Stored as raw bytes it takes 64 * 64 * 4 = 16384 of
    // them.
    std::vector<float> values(64 * 64, 0.01f);
    w->set_raw_data(std::string(reinterpret_cast<const char *>(values.data()), values.size() * 4));
    node(g, "MatMul", {"x", "w"}, {"y"});
    return m;
}

// Two graphs of one weighted_model give the same on a ramp: its product by the weights.
void expect_weighted_runs_alike(const om::PreparedGraph &a, const om::PreparedGraph &b) {
    const cv::Mat x = ramp({1, 64});
    // The network is a temporary and is gone after this statement, while its output is compared
    // below; that relies on outputs staying readable after their network is destroyed.
    const cv::Mat ya = om::DnnNetwork(a).run({{"x", x}}, {0}).at(0);
    const cv::Mat yb = om::DnnNetwork(b).run({{"x", x}}, {0}).at(0);
    EXPECT_EQ(cv::norm(ya, yb, cv::NORM_INF), 0.0);
    // The comparison above would also hold if both graphs were wrong in the same way, so one
    // element is checked against its known value. The ramp over 64 elements sums to 0.25 * 2016 -
    // 192 = 312, which gives 3.12.
    EXPECT_NEAR(ya.ptr<float>()[0], cv::sum(x)[0] * 0.01, 1e-4);
}

}  // namespace

TEST(OnnxModel, AFileOpenCvReadsAsItStandsIsLeftToOpenCvAsItWasChecked) {
    TempFolder folder;
    const std::string as_it_stands = folder.write("m11.onnx", bytes_of(weighted_model(11)));
    const om::OnnxModel read = om::OnnxModel::read_file(as_it_stands);
    const om::OnnxModel whole = parsed(weighted_model(11));
    ASSERT_EQ(read.inputs().size(), 1u);
    EXPECT_EQ(read.inputs()[0].dims, whole.inputs()[0].dims);
    EXPECT_EQ(read.outputs()[0].name, whole.outputs()[0].name);
    EXPECT_EQ(read.opset(), 11);
    // What is at the path by the time OpenCV reads is not what was checked: OpenCV reads the file
    // that was opened.
    onnx::ModelProto unchecked = weighted_model(11);
    // Four bytes for a weight of 64 by 64: a model that would not pass the reading, so if the path
    // were opened again the run below could not give the right product.
    unchecked.mutable_graph()->mutable_initializer(0)->set_raw_data(std::string(4, '\0'));
    // The rename puts a different file under the path and leaves the opened one untouched. Writing
    // to the path directly would truncate the very file the model holds open, and the test would
    // then check something else.
    ASSERT_EQ(std::rename(folder.write("other.onnx", bytes_of(unchecked)).c_str(), as_it_stands.c_str()), 0);
    const om::PreparedGraph by_file = read.prepare_for_opencv({});
    ASSERT_TRUE(by_file.as_it_stands);
    EXPECT_TRUE(by_file.as_it_stands->is_file());
    // No serialized copy is made when the file itself is handed over, which is the point of the
    // path for models with large weights.
    EXPECT_TRUE(by_file.bytes.empty());
    // A model that needs rewriting is read with its weights and handed over prepared.
    const om::PreparedGraph prepared =
        om::OnnxModel::read_file(folder.write("m13.onnx", bytes_of(weighted_model(13)))).prepare_for_opencv({});
    // Opset 13 has to be rewritten, so this graph carries its own bytes with the weights inside.
    // Both graphs must still give the same product, which the last line checks by running them.
    EXPECT_FALSE(prepared.as_it_stands);
    EXPECT_EQ(reparse(prepared).graph().initializer(0).raw_data().size(), 64u * 64u * 4u);
    expect_weighted_runs_alike(by_file, prepared);
}

TEST(OnnxModel, APipeIsReadOnceAndTakenAsBytes) {
    TempFolder folder;
    const std::string fifo = folder.path + "/m.onnx";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string bytes = bytes_of(weighted_model(11));
    // Opening a FIFO for writing waits until a reader opens it, so the writer needs its own thread
    // or the test would block here. The bytes go through once; a second opening by the reader
    // would find no writer and hang.
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << bytes; });
    const om::PreparedGraph from_pipe = om::OnnxModel::read_file(fifo).prepare_for_opencv({});
    // The join comes before the first ASSERT on the graph, since a failed ASSERT returns from the
    // test, and destroying a thread not yet joined ends the whole process.
    writer.join();
    ASSERT_TRUE(from_pipe.as_it_stands);
    // The graph is still taken as it stands, but from bytes in memory: a pipe that has been
    // drained cannot be handed to OpenCV to read again.
    EXPECT_FALSE(from_pipe.as_it_stands->is_file());
    expect_weighted_runs_alike(from_pipe, om::OnnxModel::parse(bytes.data(), bytes.size()).prepare_for_opencv({}));
}

TEST(OnnxModel, FilesThatCannotBeReadSayWhy) {
    TempFolder folder;
    const std::string bytes = bytes_of(weighted_model(11));
    // The cuts fall halfway, which is inside the weights, one byte before the end, and after three
    // bytes. The second matters most: nearly everything is there, and the missing byte must still
    // be noticed.
    for (const std::size_t keep : {bytes.size() / 2, bytes.size() - 1, std::size_t(3)}) {
        EXPECT_THROW(om::OnnxModel::read_file(folder.write("cut.onnx", bytes.substr(0, keep))), om::ModelError)
            << "kept " << keep << " of " << bytes.size() << " bytes";
    }
    // A path that cannot be read is reported as a system_error with the errno value, not as a
    // ModelError, so that callers can tell a problem with the file system from one with the
    // contents.
    for (const auto &[path, err] : {std::pair<std::string, int>{folder.path, EISDIR},
                                    std::pair<std::string, int>{folder.path + "/absent.onnx", ENOENT}}) {
        try {
            om::OnnxModel::read_file(path);
            ADD_FAILURE() << path << " was read";
        } catch (const std::system_error &e) {
            EXPECT_EQ(e.code().value(), err) << path;
        }
    }
}

namespace {

// ONNX's checker pass over what the reading walked, as a worker runs it after the reading.
void checked_by_onnx(const om::OnnxModel &model) {
    onnx::ModelProto skeleton = model.skeleton();
    om::check_with_onnx(skeleton);
}

// How one model's bytes read and check, given as bytes and as a file, which must agree: "read",
// or the error's kind and message.
std::string read_both_ways(const std::string &bytes) {
    // Turns one attempt into a string so that two attempts can be compared directly. A ModelError
    // of a kind other than Unreadable is written as "unsupported: "; exceptions that are not
    // ModelError pass through and fail the test.
    const auto outcome = [](const std::function<void()> &read) -> std::string {
        try {
            read();
            return "read";
        } catch (const om::ModelError &e) {
            return (e.kind == om::ModelError::Kind::Unreadable ? "unreadable: " : "unsupported: ") +
                   std::string(e.what());
        }
    };
    TempFolder folder;
    const std::string path = folder.write("m.onnx", bytes);
    // Reading and the checker pass run inside the same attempt, so the outcome is that of
    // whichever refuses first. A case that gives "read" has therefore passed both.
    const std::string as_bytes = outcome([&] { checked_by_onnx(om::OnnxModel::parse(bytes.data(), bytes.size())); });
    const std::string as_file = outcome([&] { checked_by_onnx(om::OnnxModel::read_file(path)); });
    EXPECT_EQ(as_bytes, as_file);
    return as_bytes;
}

// A model's bytes and the outcome read_both_ways must give, or the start of it.
struct ReadCase {
    const char *what;
    std::string model;
    std::string outcome;
};

void expect_outcomes(const std::vector<ReadCase> &cases) {
    for (const auto &c : cases) {
        // Compares as many characters as the case gives, so a case may stop where the wording of a
        // library begins. A result shorter than that is taken whole and differs. "read" cannot
        // match a refusal by accident, since those start with "un".
        const std::string got = read_both_ways(c.model);
        EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.what;
    }
}

// Sets dims and type but no data. The caller adds the data separately, which lets a case state
// dims that its data does not fill.
onnx::TensorProto tensor(const std::string &name, int type, const std::vector<std::int64_t> &dims) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(type);
    for (auto d : dims) t.add_dims(d);
    return t;
}

std::string serialized(const onnx::TensorProto &t) {
    std::string s;
    t.SerializeToString(&s);
    return s;
}

// The variable-length integer of protobuf: seven bits to a byte, lowest first, with the top bit
// set on each byte but the last. 300 gives 0xac and 0x02; 0 skips the loop and still gives one
// byte.
std::string varint(std::uint64_t v) {
    std::string s;
    for (; v >= 0x80; v >>= 7) s += char(0x80 | (v & 0x7f));
    return s + char(v);
}

// A protobuf field with a length: the tag is the field number shifted left by three with wire type
// 2 in the low bits, so field 7 gives 58, followed by the payload's size and the payload. Calls
// nest from the inside out, because each outer length counts the finished inner bytes.
std::string length_delimited(int field, const std::string &payload) {
    return varint(std::uint64_t(field) << 3 | 2) + varint(payload.size()) + payload;
}

// A small model that reads and checks without complaint, so that in the cases built on it the
// outcome depends on the tensor or bytes they add.
onnx::ModelProto identity_model() {
    onnx::ModelProto m = model_of(11);
    auto *g = m.mutable_graph();
    declare(g->add_input(), "x", {"1", "4"});
    declare(g->add_output(), "y", {"1", "4"});
    node(g, "Identity", {"x"}, {"y"});
    return m;
}

// A model reading "x" into "y" that holds one more tensor: an initializer, or with `in_constant`
// the value of Constant node "c".
std::string model_holding(const onnx::TensorProto &t, bool in_constant = false) {
    onnx::ModelProto m = identity_model();
    auto *g = m.mutable_graph();
    if (!in_constant) {
        *g->add_initializer() = t;
        return bytes_of(m);
    }
    auto *constant = node(g, "Constant", {}, {"k"});
    // Replaces the numbered name that node gave, since the expected messages call this node "c".
    // No node reads its output "k"; its value is checked all the same.
    constant->set_name("c");
    auto *value = constant->add_attribute();
    value->set_name("value");
    value->set_type(onnx::AttributeProto::TENSOR);
    *value->mutable_t() = t;
    return bytes_of(m);
}

// The model with an initializer written as the bytes given, as they stand, in a second occurrence
// of the graph (which protobuf merges into the first).
std::string model_with_initializer_bytes(const std::string &tensor_bytes) {
    // 7 is the graph field of a model and 5 the initializer field of a graph. When protobuf merges
    // the two graphs, repeated fields are appended, so the tensor becomes the model's one
    // initializer. Writing the bytes by hand allows what a message object cannot produce, such as
    // a field given twice.
    return bytes_of(identity_model()) + length_delimited(7, length_delimited(5, tensor_bytes));
}

}  // namespace

TEST(OnnxModel, EveryTensorMustHoldTheDataItsDimsNeed) {
    using T = onnx::TensorProto;
    const auto raw = [](std::vector<std::int64_t> dims, std::size_t bytes, int type = T::FLOAT) {
        T t = tensor("w", type, dims);
        t.set_raw_data(std::string(bytes, '\1'));
        return t;
    };
    const auto floats = [](std::vector<std::int64_t> dims, int n, int type = T::FLOAT) {
        T t = tensor("w", type, dims);
        for (int i = 0; i < n; ++i) t.add_float_data(1.0f);
        return t;
    };
    // The tensor is declared float and holds 108 values, the right count for 4 * 3 * 3 * 3, but in
    // the int64 field. A check that counted values in whatever field they are would let it
    // through.
    T in_other_field = tensor("w", T::FLOAT, {4, 3, 3, 3});
    for (int i = 0; i < 108; ++i) in_other_field.add_int64_data(1);
    T big = raw({1 << 20}, 8, T::INT64);
    big.set_name("big");
    // Protobuf accepts a repeated number field packed into one block, one value at a time, or both
    // mixed. Two values are serialized by the library and the third is appended by hand with wire
    // type 0, and the reader must add them up to the 3 that the dims need.
    T packed_then_not = tensor("w", T::INT64, {3});
    packed_then_not.add_int64_data(1);
    packed_then_not.add_int64_data(2);
    const std::string unpacked_third = varint(T::kInt64DataFieldNumber << 3) + varint(3);
    // raw_data is a single field, and when it is given twice the last one counts. Appended to a
    // tensor of dims [4], which needs 16 bytes, the short one spoils a complete tensor and the
    // full one completes a short one; adding the two lengths or keeping the first would get both
    // cases wrong.
    const std::string short_raw_data = length_delimited(T::kRawDataFieldNumber, std::string(4, '\1'));
    const std::string full_raw_data = length_delimited(T::kRawDataFieldNumber, std::string(16, '\1'));

    const std::string need_432 = ", where its dims [4, 3, 3, 3] of tensor(float) need 432 bytes";
    // 108 floats of 4 bytes need 432. The overflow cases are picked so that 64-bit arithmetic
    // wraps to 0: 2^62 * 8 elements, and 2^62 elements of 4 bytes. A size computed without an
    // overflow check would then ask for no data at all, so such dims are refused for themselves,
    // as a negative one is.
    expect_outcomes({
        {"raw_data short", model_holding(raw({4, 3, 3, 3}, 4)),
         "unreadable: initializer \"w\" holds 4 bytes of raw_data and no float_data" + need_432},
        {"float_data short", model_holding(floats({4, 3, 3, 3}, 1)),
         "unreadable: initializer \"w\" holds 1 value in float_data, where its dims [4, 3, 3, 3] of "
         "tensor(float) need 108"},
        {"values only in another type's field", model_holding(in_other_field),
         "unreadable: initializer \"w\" holds 0 bytes of raw_data and no float_data" + need_432},
        {"2^20 int64 values in 8 bytes", model_holding(big),
         "unreadable: initializer \"big\" holds 8 bytes of raw_data and no int64_data, where its dims "
         "[1048576] of tensor(int64) need 8388608 bytes"},
        {"dims whose product overflows", model_holding(raw({std::int64_t(1) << 62, 8}, 4)),
         "unreadable: initializer \"w\" has dims [4611686018427387904, 8], which no data fills"},
        {"dims whose bytes overflow", model_holding(raw({std::int64_t(1) << 62}, 4)),
         "unreadable: initializer \"w\" has dims [4611686018427387904], which no data fills"},
        {"a negative dim", model_holding(raw({-1, 4}, 0)),
         "unreadable: initializer \"w\" has dims [-1, 4], which no data fills"},
        {"a Constant's value short", model_holding(raw({4, 3, 3, 3}, 4), true),
         "unreadable: attribute \"value\" of node \"c\" (Constant) holds 4 bytes of raw_data and no "
         "float_data" + need_432},
        {"raw_data seen twice, the last short",
         model_with_initializer_bytes(serialized(raw({4}, 16)) + short_raw_data),
         "unreadable: initializer \"w\" holds 4 bytes of raw_data"},
        {"raw_data in full", model_holding(raw({4, 3, 3, 3}, 432)), "read"},
        {"float_data in full", model_holding(floats({4, 3, 3, 3}, 108)), "read"},
        {"complex numbers, two floats each", model_holding(floats({3}, 6, T::COMPLEX64)), "read"},
        {"no elements and no data", model_holding(raw({0, 3}, 0)), "read"},
        {"raw_data seen twice, the last in full",
         model_with_initializer_bytes(serialized(raw({4}, 4)) + full_raw_data), "read"},
        {"int64_data packed and not, adding up",
         model_with_initializer_bytes(serialized(packed_then_not) + unpacked_third), "read"},
    });
}

TEST(OnnxModel, BytesAndFilesAreReadAlikeToTheirLastField) {
    using namespace std::string_literals;
    const std::string model = bytes_of(weighted_model(11));
    // Complete in itself, with dims [1] and 4 bytes of data, so a refusal in the cases below comes
    // from the bytes appended after it.
    onnx::TensorProto w = tensor("w", onnx::TensorProto::FLOAT, {1});
    w.set_raw_data(std::string(4, '\0'));
    const std::string refused = "unreadable: the bytes are not an ONNX model (protobuf parse failed)";
    // The s suffix keeps the zero bytes inside the literals; a plain literal would end at the
    // first one and the case would lose its tail. Each outcome is also required to be the same
    // from bytes and from a file, as the two may be read by different code.
    expect_outcomes({
        {"a group field at the end", model + "\x9b\x06\x9c\x06"s, "read"},
        {"groups nested", model + "\x9b\x06\x93\x06\x9b\x06\x9c\x06\x94\x06\x9c\x06"s, "read"},
        {"a group in an initializer", model_with_initializer_bytes(serialized(w) + "\x9b\x06\x9c\x06"s),
         "read"},
        {"a group ended by another field's end", model + "\x9b\x06\x94\x06"s, refused},
        {"a group never ended", model + "\x9b\x06"s, refused},
        {"an end-group tag outside any group", model + "\x9c\x06"s, refused},
        {"a length of 2^32", model + "\xa2\x06\x80\x80\x80\x80\x10"s, refused},
        {"a length written in six bytes", model + "\xa2\x06\x80\x80\x80\x80\x80\x00"s, refused},
        {"a length written in five bytes", model + "\xa2\x06\x80\x80\x80\x80\x00"s, "read"},
        {"a tag written in six bytes", model + "\x88\x80\x80\x80\x80\x00\x07"s, refused},
        {"a tag written in five bytes", model + "\x88\x80\x80\x80\x00\x07"s, "read"},
        {"a tag of field 0", model + "\x02\x00"s, refused},
        {"a zero byte where a tag goes", model + "\x00"s, refused},
        {"a tag of field 0 in an initializer", model_with_initializer_bytes(serialized(w) + "\x00"s), refused},
    });
}

TEST(OnnxModel, ATensorsElementTypeIsOneBothReadersRead) {
    using namespace std::string_literals;
    using T = onnx::TensorProto;
    // A float weight holding 4 bytes, its data_type then given again as `type`.
    const auto float_then = [](std::int64_t type, std::size_t bytes = 4) {
        // The dims need 108 elements. The default of 4 bytes is too short for float, yet the cases
        // with types 99 and -1 expect a message about the type, so the type has to be judged
        // before the size. The bfloat16 and int8 cases get 108 * 2 and 108 bytes, enough for the
        // later type, so their refusal cannot come from the length.
        T t = tensor("w", T::FLOAT, {4, 3, 3, 3});
        t.set_raw_data(std::string(bytes, '\1'));
        // The last data_type given is the one protobuf keeps, so appending the field overrides
        // FLOAT. The cast keeps -1 as the 64-bit pattern with its sign extended, which is how
        // protobuf writes a negative int32.
        return model_with_initializer_bytes(serialized(t) + varint(T::kDataTypeFieldNumber << 3) +
                                            varint(std::uint64_t(type)));
    };
    // Constant node "c" whose value is that weight, in a second occurrence of the graph.
    T constant = tensor("", T::FLOAT, {4, 3, 3, 3});
    constant.set_raw_data(std::string(4, '\1'));
    onnx::NodeProto c;
    c.set_name("c");
    c.set_op_type("Constant");
    c.add_output("k");
    onnx::AttributeProto value;
    value.set_name("value");
    value.set_type(onnx::AttributeProto::TENSOR);
    // The node is put together from the inside out: the tensor with its second data_type goes into
    // the attribute, the attribute into the node, and the node into a graph. The library
    // serializes the plain fields of each level, and the next inner level is appended to them as
    // bytes.
    std::string node_bytes, value_bytes;
    value.SerializeToString(&value_bytes);
    c.SerializeToString(&node_bytes);
    value_bytes += length_delimited(onnx::AttributeProto::kTFieldNumber,
                                    serialized(constant) + varint(T::kDataTypeFieldNumber << 3) + varint(99));
    node_bytes += length_delimited(onnx::NodeProto::kAttributeFieldNumber, value_bytes);
    const std::string constant_then_99 =
        bytes_of(identity_model()) + length_delimited(7, length_delimited(onnx::GraphProto::kNodeFieldNumber, node_bytes));
    // Without a data_type of its own, so the type comes solely from the number the case appends.
    // That number is 2^32 + 1, whose low 32 bits are 1, which is FLOAT.
    T untyped = tensor("w", T::FLOAT, {1});
    untyped.clear_data_type();
    T one = tensor("w", T::FLOAT, {1});
    one.set_raw_data(std::string(4, '\0'));
    const std::string unknown = "unreadable: initializer \"w\" has data_type ";
    const std::string known_types = ", an element type OpenCV DNN 4.6 does not know (it knows types 0 to 15)";
    expect_outcomes({
        {"float, then 99", float_then(99), unknown + "99" + known_types},
        {"float, then -1", float_then(std::uint64_t(-1)), unknown + "-1" + known_types},
        {"float, then bfloat16 with its 216 bytes", float_then(T::BFLOAT16, 216), unknown + "16" + known_types},
        {"float, then int8", float_then(T::INT8, 108),
         "unreadable: initializer \"w\" gives its data_type more than once, as 1, 3; a tensor has one element type"},
        {"a Constant's value, float then 99", constant_then_99,
         "unreadable: attribute \"value\" of node \"c\" (Constant) has data_type 99" + known_types},
        {"float given twice", model_with_initializer_bytes(serialized(one) + "\x10\x01"s), "read"},
        {"float in a varint of 2^32 + 1, whose low 32 bits both keep",
         model_with_initializer_bytes(serialized(untyped) + "\x10"s +
                                      varint((std::uint64_t(1) << 32) + 1) + length_delimited(9, std::string(4, '\0'))),
         "read"},
    });
}

// Goes further than the reading cases with trailing group fields: the same bytes are prepared from
// memory and from a path, then run in OpenCV, where both must give the right product.
TEST(OnnxModel, AGroupEndedFileRunsAlikeFromBytesAndFromItsPath) {
    TempFolder folder;
    const std::string bytes = bytes_of(weighted_model(11)) + std::string("\x9b\x06\x9c\x06");
    const om::PreparedGraph by_file =
        om::OnnxModel::read_file(folder.write("g.onnx", bytes)).prepare_for_opencv({});
    const om::PreparedGraph by_bytes = om::OnnxModel::parse(bytes.data(), bytes.size()).prepare_for_opencv({});
    expect_weighted_runs_alike(by_file, by_bytes);
}

TEST(OnnxModel, TensorsInExternalFilesAreRefusedWithoutLookingForThem) {
    TempFolder folder;
    // The tensor names "../probe.bin", and a relative path is resolved from the working directory.
    // Working one level below the folder makes that name point at folder.path + "/probe.bin",
    // where the test can put the file or leave it out.
    const std::string cwd = folder.path + "/cwd";
    ASSERT_EQ(::mkdir(cwd.c_str(), 0700), 0);
    // The working directory belongs to the whole process, so it is remembered here and restored at
    // the end; otherwise later tests would run inside a folder that has been removed.
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    for (const int opset : {11, 13}) {
        onnx::ModelProto m = weighted_model(opset);
        auto *w = m.mutable_graph()->mutable_initializer(0);
        w->clear_raw_data();
        w->set_data_location(onnx::TensorProto::EXTERNAL);
        auto *location = w->add_external_data();
        location->set_key("location");
        location->set_value("../probe.bin");
        // The same message is expected without the file and with it at its full size of 16384
        // bytes. A reader that looked for the file would answer differently in the two rounds.
        for (const bool present : {false, true}) {
            if (present) folder.write("probe.bin", std::string(64 * 64 * 4, '\0'));
            EXPECT_EQ(read_both_ways(bytes_of(m)),
                      "unsupported: initializer \"w\" is kept in an external data file; OpenCV DNN 4.6 "
                      "cannot read tensors stored in external files")
                << "opset " << opset << (present ? ", the file there" : ", no file there");
        }
        // Removed so that the next opset starts again without the file.
        std::remove((folder.path + "/probe.bin").c_str());
    }
    ASSERT_EQ(::chdir(before), 0);
}

namespace {

// A one-node graph over input "x", built up by the cases of the attribute tables: the node is
// named after its op in lower case, its outputs are "y", "y1", ...
struct Sketch {
    onnx::ModelProto m;
    // Points at the node under test inside m. A copied Sketch would have its own m but a pointer
    // into the first one's, so the cases build on a single object through the references the
    // methods return.
    onnx::NodeProto *n = nullptr;

    Sketch(int opset, const std::string &op, const std::vector<std::string> &inputs,
           const std::vector<std::string> &x_dims = {"1", "4", "8", "8"}, int outputs = 1)
        : m(model_of(opset)) {
        auto *g = m.mutable_graph();
        declare(g->add_input(), "x", x_dims);
        std::vector<std::string> outs;
        for (int i = 0; i < outputs; ++i) outs.push_back(i ? "y" + std::to_string(i) : "y");
        for (const auto &o : outs) declare(g->add_output(), o, open_dims(x_dims.size()));
        n = node(g, op, inputs, outs);
        n->set_name(lower(op));
    }

    // The checker wants the graph's outputs shaped: of `rank` open axes, for inference to fill in.
    static std::vector<std::string> open_dims(std::size_t rank) {
        std::vector<std::string> dims;
        for (std::size_t i = 0; i < rank; ++i) dims.push_back("o" + std::to_string(i));
        return dims;
    }
    // For operators whose output has another rank than x. The type is cleared first because
    // declare appends its dims, and would otherwise add them after those the constructor wrote.
    Sketch &output_rank(std::size_t rank) {
        auto *y = m.mutable_graph()->mutable_output(0);
        y->clear_type();
        declare(y, y->name(), open_dims(rank));
        return *this;
    }

    static std::string lower(std::string s) {
        for (auto &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    // An INTS attribute, typed as such even when it holds no values.
    Sketch &ints(const std::string &name, const std::vector<std::int64_t> &values) {
        auto *a = n->add_attribute();
        a->set_name(name);
        a->set_type(onnx::AttributeProto::INTS);
        for (auto v : values) a->add_ints(v);
        return *this;
    }
    Sketch &i(const std::string &name, std::int64_t value) {
        int_attribute(n, name, value);
        return *this;
    }
    Sketch &int64s(const std::string &name, const std::vector<std::int64_t> &values, bool scalar = false) {
        int64_initializer(m.mutable_graph(), name, values);
        // A size given as a list and a size given as a single number differ in the dims alone: [1]
        // for the first, none for the second. The initializer just added is the last one, and
        // dropping its dims makes it a scalar.
        if (scalar) m.mutable_graph()->mutable_initializer()->rbegin()->clear_dims();
        return *this;
    }
    // Without values each element is 0.25; with values, there must be as many as the dims multiply
    // to, since they are indexed by element without a check. A dim of 0 gives a count of 0 and a
    // tensor without data, which some cases want.
    Sketch &floats(const std::string &name, const std::vector<std::int64_t> &dims, const std::vector<float> &values = {}) {
        auto *t = m.mutable_graph()->add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::FLOAT);
        std::int64_t count = 1;
        for (auto d : dims) t->add_dims(d), count *= d;
        for (std::int64_t k = 0; k < count; ++k) t->add_float_data(values.empty() ? 0.25f : values[std::size_t(k)]);
        return *this;
    }
    // A node before the one under test, into `outputs`.
    Sketch &before(const std::string &op, const std::vector<std::string> &in, const std::vector<std::string> &outputs,
                   const std::function<void(onnx::NodeProto *)> &set = {}) {
        // The new node is appended and then swapped down to the front, one place at a time, which
        // keeps the others in order: [A, N, P] becomes [A, P, N] and then [P, A, N]. The node of a
        // later call therefore stands ahead of that of an earlier one. The node under test must be
        // the last when this is called, as n is taken from that place afterwards.
        auto *g = m.mutable_graph();
        auto *p = node(g, op, in, outputs);
        if (set) set(p);
        const int at = g->node_size() - 1;
        for (int k = at; k > 0; --k) g->mutable_node()->SwapElements(k, k - 1);  // ahead of the node under test
        n = g->mutable_node(g->node_size() - 1);
        return *this;
    }
    Sketch &with_input(const std::string &name, int type, const std::vector<std::string> &dims) {
        auto *v = m.mutable_graph()->add_input();
        declare(v, name, dims);
        v->mutable_type()->mutable_tensor_type()->set_elem_type(type);
        return *this;
    }
    std::string bytes() const { return bytes_of(m); }
};

// A convolution that is valid for the default x: the weight takes 4 channels, as x has, and gives
// 4. A case adds one attribute that breaks one rule, so the refusal can be traced to it.
Sketch conv(int opset = 12) {
    Sketch s(opset, "Conv", {"x", "w"});
    s.floats("w", {4, 4, 3, 3}).ints("kernel_shape", {3, 3});
    return s;
}

// The initializers are added in the order starts, ends, axes, steps, and the node reads them as
// inputs 1 to 4. Cases depend on both: axes is initializer 2 and steps is input 4.
Sketch slice(int opset, const std::vector<std::int64_t> &axes, const std::vector<std::int64_t> &steps = {1}) {
    Sketch s(opset, "Slice", {"x", "starts", "ends", "axes", "steps"});
    s.int64s("starts", {0}).int64s("ends", {2}).int64s("axes", axes).int64s("steps", steps);
    return s;
}

// 2 to the power of 62, kept as text so that the attribute, through stoll, and the expected
// message are made from the same digits.
const std::string kHuge = "4611686018427387904";

}  // namespace

// Each case is refused by name, with the rule it breaks, from bytes and from a file alike; the
// comments name what each did before it was refused: OpenCV's importer or ONNX's shape inference
// crashing, or a protobuf CHECK.
TEST(OnnxModel, AttributeValuesAreHeldToTheirOperatorsRules) {
    const std::string refused = "unsupported: ";
    // The expected text names the node by its lower-case operator, which is the name Sketch gives
    // it, then the attribute or input, its value and the rule. Where the refusal comes from ONNX
    // instead, the text ends before or within the library's own wording.
    expect_outcomes({
        // SIGFPE in OpenCV's importer
        {"Conv group 0", conv().i("group", 0).bytes(), refused + "node \"conv\" (Conv): attribute group is 0; it must be at least 1"},
        // SIGFPE in ONNX's shape inference
        {"Conv strides 0", conv().ints("strides", {0, 0}).bytes(),
         refused + "node \"conv\" (Conv): attribute strides is [0, 0]; each entry must be at least 1"},
        {"Conv strides for one axis of two", conv().ints("strides", {1}).bytes(),
         refused + "node \"conv\" (Conv): attribute strides is [1]; it must hold 2 entries, one for each of the 2 "
                   "spatial axes of its kernel"},
        // SIGSEGV in OpenCV's importer
        {"Conv dilations past an int", conv().ints("dilations", {2147483648, 1}).bytes(),
         refused + "node \"conv\" (Conv): attribute dilations is [2147483648, 1]; each entry must be at most 2147483647"},
        {"MaxPool pads negative", Sketch(12, "MaxPool", {"x"}).ints("kernel_shape", {3, 3}).ints("pads", {-1, 0, 0, 0}).bytes(),
         refused + "node \"maxpool\" (MaxPool): attribute pads is [-1, 0, 0, 0]; each entry must be at least 0"},
        // SIGFPE in ONNX's shape inference: blocksize squared wraps to 0
        {"DepthToSpace blocksize 2^62", Sketch(12, "DepthToSpace", {"x"}).i("blocksize", std::stoll(kHuge)).bytes(),
         refused + "node \"depthtospace\" (DepthToSpace): attribute blocksize is " + kHuge + "; it must be at most 2147483647"},
        {"LRN size 0", Sketch(12, "LRN", {"x"}).i("size", 0).bytes(),
         refused + "node \"lrn\" (LRN): attribute size is 0; it must be at least 1"},
        {"ConvTranspose output_padding not below its stride",
         [] {
             Sketch s(12, "ConvTranspose", {"x", "w"});
             // No strides or dilations are given, so both are 1 on each axis, and an output
             // padding of 1 is not less than either.
             return s.floats("w", {4, 2, 3, 3}).ints("kernel_shape", {3, 3}).ints("output_padding", {1, 1}).bytes();
         }(),
         refused + "node \"convtranspose\" (ConvTranspose): attribute output_padding is [1, 1]; each entry must be less "
                   "than the stride or the dilation of its axis"},
        {"Transpose perm naming an axis twice", Sketch(12, "Transpose", {"x"}).ints("perm", {0, 1, 2, 2}).bytes(),
         refused + "node \"transpose\" (Transpose): attribute perm is [0, 1, 2, 2]; it must be a permutation of 0 to 3"},
        // SIGSEGV in ONNX's shape inference
        {"GatherND batch_dims INT32_MIN",
         Sketch(12, "GatherND", {"x", "i"}).int64s("i", {0, 0}).i("batch_dims", -2147483648LL).bytes(),
         refused + "node \"gathernd\" (GatherND): attribute batch_dims is -2147483648; it must be at least 0"},
        {"Split sizes negative", Sketch(12, "Split", {"x"}, {"1", "4", "8", "8"}, 2).i("axis", 1).ints("split", {-1, 5}).bytes(),
         refused + "node \"split\" (Split): attribute split is [-1, 5]; each entry must be at least 0"},
        // SIGFPE in ONNX's shape inference
        {"SplitToSequence chunks of 0", Sketch(12, "SplitToSequence", {"x", "k"}).int64s("k", {0}, true).bytes(),
         refused + "node \"splittosequence\" (SplitToSequence): input split is 0; a single size must be at least 1"},
        // SIGSEGV in OpenCV's importer (ONNX's inference refuses it too)
        {"Slice axes empty", slice(12, {}).bytes(),
         refused + "node \"slice\" (Slice): input axes is empty; it must hold one entry for every axis sliced"},
        {"Slice steps past an int", slice(13, {1}, {2147483648}).bytes(),
         refused + "node \"slice\" (Slice): input steps is [2147483648]; each entry must be nonzero and within ±2147483647"},
        // SIGSEGV in ONNX's data propagation, with steps taken from a shape
        {"Slice steps computed",
         [] {
             Sketch s = slice(13, {0});
             // z is fed with a first axis of 2^31, so the Shape node yields a steps value one past
             // the largest int. Pointing input 4 at that output replaces the constant that slice
             // had set up, which stays in the graph unread.
             declare(s.m.mutable_graph()->add_input(), "z", {"2147483648"});
             s.n->set_input(4, "z_shape");
             return s.before("Shape", {"z"}, {"z_shape"}).bytes();
         }(),
         refused + "node \"slice\" (Slice): input steps is computed; ONNX's data propagation takes it only as a constant"},
        // a protobuf CHECK in OpenCV's importer, which reads a second input
        {"Resize with one input, opset 13", Sketch(13, "Resize", {"x"}).bytes(),
         refused + "node \"resize\" (Resize): it is given neither scales nor sizes; it needs one of them, not empty"},
        {"Resize with one input, opset 11", Sketch(11, "Resize", {"x"}).bytes(),
         refused + "node \"resize\" (Resize): it is given neither scales nor sizes"},
        // a tensor past 4 KiB whose values are few is read whole: OpenCV read 2^31 from it
        {"Slice axes padded past 4 KiB", [] {
             Sketch s = slice(12, {2147483648});
             // The doc string makes the stored tensor longer than 4 KiB while its data is still
             // one int64 of 8 bytes, so the size of the message and the number of values point in
             // different directions.
             s.m.mutable_graph()->mutable_initializer(2)->set_doc_string(std::string(5000, 'x'));
             return s.bytes();
         }(), refused + "ONNX's shape inference refuses the model: [ShapeInferenceError] Shape inference error(s): "
                        "(op_type:Slice, node name: slice): [ShapeInferenceError] Input axes has invalid data"},
        {"Resize scales 0", Sketch(11, "Resize", {"x", "roi", "scales"}).floats("roi", {0}).floats("scales", {4}, {1, 1, 0, 0}).bytes(),
         refused + "node \"resize\" (Resize): input scales is [1, 1, 0, 0]; each entry must be finite and greater than 0"},
        // SIGSEGV in OpenCV's importer
        {"ConstantOfShape value empty",
         [] {
             Sketch s(12, "ConstantOfShape", {"shape"});
             s.int64s("shape", {1, 4});
             auto *a = s.n->add_attribute();
             a->set_name("value");
             a->set_type(onnx::AttributeProto::TENSOR);
             float_tensor(a->mutable_t(), "", {});
             // float_tensor has already written a dim of 0 for the empty list, so this makes the
             // dims [0, 0]: still no elements, and consistent with the missing data.
             a->mutable_t()->add_dims(0);
             return s.bytes();
         }(),
         refused + "node \"constantofshape\" (ConstantOfShape): attribute value holds 0 elements; it must hold exactly one"},
        // SIGSEGV in ONNX's shape inference, which reads the indices' second axis
        {"MaxUnpool of indices of unknown rank",
         Sketch(12, "MaxUnpool", {"x", "ix"}, {"1", "4", "4", "4"})
             .ints("kernel_shape", {2, 2}).ints("strides", {2, 2})
             .before("Reshape", {"x", "s"}, {"r"}, [](onnx::NodeProto *) {})
             .before("MaxPool", {"r"}, {"p", "ix"}, [](onnx::NodeProto *p) {
                 // Set through the pointer given to the callback, because the ints method of
                 // Sketch would put the attribute on the node under test.
                 auto *k = p->add_attribute();
                 k->set_name("kernel_shape");
                 k->set_type(onnx::AttributeProto::INTS);
                 k->add_ints(2), k->add_ints(2);
             })
             .with_input("s", onnx::TensorProto::INT64, {"n"})
             .bytes(),
         refused + "node \"maxunpool\" (MaxUnpool): it takes no output_shape, and its data and indices are not the two "
                   "outputs of one MaxPool node"},
        // SIGSEGV in OpenCV's importer
        {"CumSum axis computed", Sketch(12, "CumSum", {"x", "a"}).before("Shape", {"x"}, {"a"}).bytes(),
         refused + "node \"cumsum\" (CumSum): input axis is computed; OpenCV DNN 4.6 takes it only as a constant"},
        // refused by ONNX's checker: SIGSEGV in OpenCV's importer, which looks the weight up
        {"Conv weight named nowhere", [] {
             Sketch s(12, "Conv", {"x", "nowhere"});
             return s.ints("kernel_shape", {3, 3}).bytes();
         }(), refused + "ONNX's checker refuses the model: Nodes in a graph must be topologically sorted"},
        // refused by ONNX's checker: a protobuf CHECK in OpenCV's importer, which reads output 0
        {"Constant without output, opset 13", [] {
             Sketch s(13, "Relu", {"x"});
             auto *c = s.m.mutable_graph()->add_node();
             c->set_op_type("Constant");
             c->set_name("constant");
             auto *a = c->add_attribute();
             a->set_name("value");
             a->set_type(onnx::AttributeProto::TENSOR);
             float_tensor(a->mutable_t(), "", {1.0f});
             return s.bytes();
         }(), refused + "ONNX's checker refuses the model: "},
        {"a valid grouped Conv", [] {
             // The counterpart to the refused cases: with 2 groups, a weight of [6, 2, 3, 3] takes
             // 2 * 2 = 4 channels, as x has, and its 6 outputs divide evenly between the groups.
             Sketch s(12, "Conv", {"x", "w"});
             return s.floats("w", {6, 2, 3, 3}).ints("kernel_shape", {3, 3}).i("group", 2).bytes();
         }(), "read"},
    });
}

// Rules that need the shapes ONNX's inference gave: each case passes the checker and the strict
// inference, and did what its comment says in OpenCV.
TEST(OnnxModel, AttributeValuesAreHeldToTheShapesTheyMeet) {
    const std::string refused = "unsupported: ";
    // The limits follow from the shapes. With rank 4 an axis lies within -4 to 3, and 2 and -2 are
    // the same axis. A group of 2 with 4 weight channels takes 8 inputs where x has 4. A kernel of
    // 3 with dilation 5 spans 5 * 2 + 1 = 11 elements where x has 8.
    expect_outcomes({
        // SIGABRT in OpenCV's importer
        {"Squeeze axes below the rank, opset 12",
         Sketch(12, "Squeeze", {"x"}, {"1", "4", "1", "8"}).ints("axes", {-6}).bytes(),
         refused + "node \"squeeze\" (Squeeze): attribute axes is [-6]; each entry must be within [-4, 3] for its input "
                   "of rank 4"},
        {"Squeeze axes named twice, opset 13", [] {
             Sketch s(13, "Squeeze", {"x", "axes"}, {"1", "4", "1", "8"});
             // Axes 2 and -2 name one axis, so removing it leaves three. The output is declared
             // with that rank so that ONNX's strict inference does not refuse the model before the
             // rule about repeated axes is reached.
             return s.int64s("axes", {2, -2}).output_rank(3).bytes();
         }(), refused + "node \"squeeze\" (Squeeze): input axes is [2, -2]; it must name each axis once"},
        // SIGFPE in OpenCV's importer
        {"Conv weight with no output channel", [] {
             Sketch s(12, "Conv", {"x", "w"});
             return s.floats("w", {0, 4, 3, 3}).ints("kernel_shape", {3, 3}).bytes();
         }(), refused + "node \"conv\" (Conv): its weight has shape [0, 4, 3, 3]; none of its axes may be empty"},
        {"Conv group not matching its weight", conv().i("group", 2).bytes(),
         refused + "node \"conv\" (Conv): attribute group is 2 and its weight has shape [4, 4, 3, 3]; such a weight takes "
                   "8 input channels, and its input has 4"},
        {"Conv dilated past its input", conv().ints("dilations", {5, 1}).bytes(),
         refused + "node \"conv\" (Conv): its dilated kernel spans 11 elements along axis 2, where its padded input has 8; "
                   "it must fit"},
        // SIGFPE in OpenCV's importer
        {"Gemm with an empty weight", [] {
             Sketch s(12, "Gemm", {"x", "b"}, {"2", "4"});
             return s.floats("b", {0, 3}).bytes();
         }(), refused + "node \"gemm\" (Gemm): its input 1 has shape [0, 3]; OpenCV DNN 4.6 divides by its sizes"},
        // SIGSEGV in OpenCV's importer
        {"Equal of two constants", [] {
             Sketch s(12, "Equal", {"a", "b"});
             // The element type is set after output_rank, which writes the type anew as FLOAT; in
             // the other order it would be lost. Equal gives BOOL, and a mismatch would be refused
             // by inference first. The node does not read x.
             s.output_rank(1).m.mutable_graph()->mutable_output(0)->mutable_type()->mutable_tensor_type()->set_elem_type(
                 onnx::TensorProto::BOOL);
             return s.floats("a", {2}).floats("b", {2}).bytes();
         }(), refused + "node \"equal\" (Equal): both its inputs are constants"},
        // 160 GB asked of OpenCV
        {"Resize to 100000 x 100000", [] {
             Sketch s(13, "Resize", {"x", "", "", "sizes"});
             // The empty names before it leave out roi and scales. 4 * 100000 * 100000 floats of 4
             // bytes are 160000000000 bytes, a figure that follows from the shapes, so the refusal
             // needs no such memory.
             return s.int64s("sizes", {1, 4, 100000, 100000}).bytes();
         }(), refused + "node \"resize\" (Resize): its output \"y\" would hold 160000000000 bytes; OpenCV DNN 4.6 is "
                       "handed no tensor of more than 2147483648 bytes"},
        {"Transpose perm of another rank", Sketch(12, "Transpose", {"x"}).ints("perm", {0, 2, 1}).output_rank(3).bytes(),
         refused + "node \"transpose\" (Transpose): attribute perm is [0, 2, 1]; it must permute the 4 axes"},
    });
}
