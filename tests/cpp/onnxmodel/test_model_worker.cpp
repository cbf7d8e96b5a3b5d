// The worker process behind each network: a model that crashes ONNX's library or OpenCV ends the
// worker and is refused with how it ended, the caller lives on, and a worker that ends between
// passes is replaced.
#include "model_builders.h"

#include "morvane/onnxmodel/dnn_network.h"
#include "morvane/onnxmodel/onnx_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

namespace om = morvane::onnxmodel;
using namespace model_builders;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A graph from x (1, 3, 1, 1) to y of the same shape; `add` adds the nodes between.
onnx::ModelProto graph(int opset, const std::function<void(onnx::GraphProto *)> &add,
                       const std::vector<std::string> &shape = {"1", "3", "1", "1"}) {
    onnx::ModelProto m = model_of(opset);
    auto *g = m.mutable_graph();
    declare(g->add_input(), "x", shape);
    declare(g->add_output(), "y", shape);
    add(g);
    return m;
}

onnx::ModelProto plain_sigmoid() {
    return graph(11, [](onnx::GraphProto *g) { node(g, "Sigmoid", {"x"}, {"y"}); });
}

// Squeeze of a constant, folded by OpenCV's importer in code that trusts its input.
onnx::ModelProto squeezed_constant() {
    return graph(12, [](onnx::GraphProto *g) {
        float_initializer(g, "c", {1, 1, 3, 1, 1}, 1.0f);
        ints_attribute(node(g, "Squeeze", {"c"}, {"s"}), "axes", {0});
        node(g, "Add", {"x", "s"}, {"y"});
    });
}

// A convolution with `attribute` set to `values`.
onnx::ModelProto conv_with(const std::string &attribute, const std::vector<std::int64_t> &values) {
    return graph(
        11,
        [&](onnx::GraphProto *g) {
            float_initializer(g, "w", {3, 3, 3, 3}, 0.5f);
            auto *conv = node(g, "Conv", {"x", "w"}, {"y"});
            ints_attribute(conv, "kernel_shape", {3, 3});
            ints_attribute(conv, "pads", {1, 1, 1, 1});
            if (values.size() == 1) int_attribute(conv, attribute, values[0]);
            else ints_attribute(conv, attribute, values);
        },
        {"1", "3", "8", "8"});
}

// The state letter of a process's or thread's stat line at `path`, or 0.
char state_at(const std::string &path) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// True while a thread of process `pid` runs: a killed process's first thread may be a zombie
// while the others are still ending, holding its descriptors.
bool any_thread_runs(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = ::opendir(tasks.c_str());
    if (!dir) return false;
    bool runs = false;
    while (dirent *e = ::readdir(dir))
        if (e->d_name[0] != '.') {
            const char state = state_at(tasks + "/" + e->d_name + "/stat");
            runs = runs || (state != 0 && state != 'Z');
        }
    ::closedir(dir);
    return runs;
}

// The processes whose parent is this one, whose program is the worker, and that still run.
std::vector<pid_t> workers() {
    std::vector<pid_t> found;
    DIR *proc = ::opendir("/proc");
    while (dirent *e = ::readdir(proc)) {
        const pid_t pid = ::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != ::getpid()) continue;
        if (line.find("(morvane-onnx-wo") != std::string::npos && any_thread_runs(pid)) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

void expect_runs(om::DnnNetwork &net) {
    const cv::Mat x = ramp({1, 3, 1, 1});
    const cv::Mat y = net.run({{"x", x}}, {0}).at(0);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(y.ptr<float>()[i], 1.0f / (1.0f + std::exp(-x.ptr<float>()[i])));
}

}  // namespace

// The caller's own checks refuse each of these before a worker reads it; handed past them, each
// kills its library, and that ends the worker alone.
TEST(ModelWorker, AModelThatKillsItsLibraryIsRefusedWithHowTheWorkerEnded) {
    struct Case {
        const char *what;
        onnx::ModelProto model;
        bool checked_by_onnx;  // through ONNX's checker pass, else straight to OpenCV
        std::string refusal;
    } cases[] = {
        {"Squeeze of a constant", squeezed_constant(), false, "OpenCV DNN ended with SIGSEGV while reading the model"},
        {"Conv group 0", conv_with("group", {0}), false, "OpenCV DNN ended with SIGFPE while reading the model"},
        {"Conv strides 0", conv_with("strides", {0, 0}), true,
         "ONNX's shape inference ended with SIGFPE while checking the model"},
    };
    for (auto &c : cases) {
        const std::string bytes = bytes_of(c.model);
        try {
            if (c.checked_by_onnx) {
                auto skeleton = std::make_shared<onnx::ModelProto>(c.model);
                om::DnnNetwork(om::OnnxModel::of_checked(skeleton, om::ModelBytes::copy_of(bytes.data(), bytes.size())),
                               {});
            } else {
                om::PreparedGraph graph;
                graph.bytes = bytes;
                graph.output_names = {"y"};
                graph.output_source = {0};
                om::DnnNetwork{graph};
            }
            ADD_FAILURE() << c.what << " was read";
        } catch (const om::ModelError &e) {
            EXPECT_EQ(e.kind, om::ModelError::Kind::Unsupported) << c.what;
            EXPECT_EQ(std::string(e.what()), c.refusal) << c.what;
        }
        EXPECT_TRUE(workers().empty()) << c.what << ": its worker was left behind";
        // The next model opens and runs at once.
        const std::string good = bytes_of(plain_sigmoid());
        om::DnnNetwork net(om::OnnxModel::parse(good.data(), good.size()), {});
        expect_runs(net);
    }
}

TEST(ModelWorker, AWorkerThatEndsBetweenPassesIsReplacedByTheNextPass) {
    const std::string good = bytes_of(plain_sigmoid());
    om::DnnNetwork net(om::OnnxModel::parse(good.data(), good.size()), {});
    expect_runs(net);
    const std::vector<pid_t> first = workers();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);
    while (!workers().empty()) ::usleep(1000);  // ended, not yet reaped
    expect_runs(net);
    const std::vector<pid_t> second = workers();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
}

TEST(ModelWorker, EachNetworkHasItsOwnWorkerUntilItIsDestroyed) {
    const std::string good = bytes_of(plain_sigmoid());
    const om::OnnxModel model = om::OnnxModel::parse(good.data(), good.size());
    {
        om::DnnNetwork a(model, {}), b(model, {});
        EXPECT_EQ(workers().size(), 2u);
        expect_runs(a);
        expect_runs(b);
    }
    EXPECT_TRUE(workers().empty());
}

// Outputs live in memory the worker lends: what a caller still holds is never written by a
// later pass, and stays readable after the network and its worker are gone.
TEST(ModelWorker, OutputsHeldByTheCallerKeepTheirValuesWhateverRunsLater) {
    const std::string good = bytes_of(plain_sigmoid());
    const auto sigmoid = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    std::vector<cv::Mat> held;
    std::vector<cv::Mat> inputs;
    {
        om::DnnNetwork net(om::OnnxModel::parse(good.data(), good.size()), {});
        for (int round = 0; round < 12; ++round) {
            cv::Mat x = ramp({1, 3, 1, 1}) * float(round + 1);
            cv::Mat y = net.run({{"x", x}}, {0}).at(0);
            if (round % 3 == 0) {  // kept; the others are let go at once, their memory reused
                held.push_back(y);
                inputs.push_back(x);
            }
        }
    }
    ASSERT_TRUE(workers().empty());
    for (std::size_t k = 0; k < held.size(); ++k)
        for (int i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(held[k].ptr<float>()[i], sigmoid(inputs[k].ptr<float>()[i])) << "kept output " << k;
}
