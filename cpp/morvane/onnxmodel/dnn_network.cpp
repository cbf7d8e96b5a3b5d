// Reading a prepared graph into OpenCV DNN and running it one pass at a time. A pass is one call
// into OpenCV with no way to stop it, so it runs as an interruptible task (which must own the
// network, its inputs and its turn).
#include "morvane/onnxmodel/dnn_network.h"

#include "morvane/common/interruption.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <unistd.h>

namespace morvane::onnxmodel {

struct DnnNetwork::State {
    cv::dnn::Net net;
    std::vector<std::string> output_names;
    std::vector<std::size_t> output_source;
    // A pass's turn: taken by the caller, let go by the pass, which may end on another thread.
    // It names the process that took it: a pass running when the process forked does not run
    // in the child, so there the turn is free.
    std::mutex mutex;
    std::condition_variable turn_free;
    pid_t taken_by = 0;
    bool busy() const { return taken_by != 0 && taken_by == ::getpid(); }
    class Turn;
};

// The network's turn, held by a pass and let go when the pass (its task) is destroyed.
class DnnNetwork::State::Turn {
public:
    explicit Turn(std::shared_ptr<State> state) : state_(std::move(state)) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        const auto slice = std::chrono::milliseconds(kInterruptionIntervalMs / 5);
        while (!state_->turn_free.wait_for(lock, slice, [&] { return !state_->busy(); })) {
            lock.unlock();
            check_interruption();
            lock.lock();
        }
        state_->taken_by = ::getpid();
    }
    Turn(Turn &&) = default;
    Turn &operator=(Turn &&) = delete;
    ~Turn() {
        if (!state_) return;  // moved from
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->taken_by = 0;
        }
        state_->turn_free.notify_one();
    }

private:
    std::shared_ptr<State> state_;
};

DnnNetwork::DnnNetwork(const PreparedGraph &graph) : state_(std::make_shared<State>()) {
    state_->output_names = graph.output_names;
    state_->output_source = graph.output_source;
    cv::dnn::Net &net = state_->net;
    try {
        net = graph.path.empty() ? cv::dnn::readNetFromONNX(graph.bytes.data(), graph.bytes.size())
                                 : cv::dnn::readNetFromONNX(graph.path);
    } catch (const cv::Exception &e) {
        throw ModelError(ModelError::Kind::Unsupported,
                         std::string("OpenCV DNN cannot read the model: ") + e.what());
    }
    if (net.empty())
        throw ModelError(ModelError::Kind::Unsupported, "OpenCV DNN read no layers from the model");
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
}

std::vector<cv::Mat> DnnNetwork::run(const std::vector<std::pair<std::string, cv::Mat>> &inputs,
                                     const std::vector<std::size_t> &wanted) {
    // Each distinct tensor is fetched once, even when several declared outputs name it.
    std::vector<std::string> fetch;
    std::vector<std::size_t> slot(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const std::string &name = state_->output_names.at(state_->output_source.at(wanted[i]));
        auto at = std::find(fetch.begin(), fetch.end(), name);
        slot[i] = std::size_t(at - fetch.begin());
        if (at == fetch.end()) fetch.push_back(name);
    }
    std::vector<std::pair<std::string, cv::Mat>> owned;
    for (const auto &[name, blob] : inputs) owned.emplace_back(name, blob.clone());
    State::Turn turn(state_);
    return run_interruptibly([state = state_, turn = std::move(turn), owned = std::move(owned),
                              fetch = std::move(fetch), slot = std::move(slot)] {
        for (const auto &[name, blob] : owned) state->net.setInput(blob, name);
        std::vector<cv::Mat> outs;
        state->net.forward(outs, fetch);
        std::vector<cv::Mat> result;
        for (std::size_t s : slot) result.push_back(outs.at(s).clone());
        return result;
    });
}

}  // namespace morvane::onnxmodel
