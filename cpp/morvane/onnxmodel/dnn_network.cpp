// The caller's side of a network run in a worker: what the worker is asked to read and run, one
// request at a time, and the outputs it hands back in memory files, owned by the Mats made of them.
#include "morvane/onnxmodel/dnn_network.h"

#include "morvane/common/interruption.h"
#include "morvane/onnxmodel/model_worker.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include <unistd.h>

namespace morvane::onnxmodel {

namespace {

using namespace worker;

// Mats over an output region lent by the worker, which keep the lease as long as any of them lives.
class LeasedMats : public cv::MatAllocator {
public:
    cv::UMatData *allocate(int, const int *, int, void *, size_t *, cv::AccessFlag, cv::UMatUsageFlags) const override {
        return nullptr;  // these Mats are only made as views, never allocated
    }
    bool allocate(cv::UMatData *, cv::AccessFlag, cv::UMatUsageFlags) const override { return false; }
    void deallocate(cv::UMatData *u) const override {
        delete static_cast<std::shared_ptr<const OutputLease> *>(u->userdata);
        delete u;
    }

    // `m`, a header over memory of `lease`, made to hold the lease.
    cv::Mat view(const std::shared_ptr<const OutputLease> &lease, cv::Mat m) const {
        auto *u = new cv::UMatData(this);
        u->data = u->origdata = m.data;
        u->size = m.total() * m.elemSize();
        u->refcount = 1;
        u->userdata = new std::shared_ptr<const OutputLease>(lease);
        u->currAllocator = this;  // a Mat asks it, not its own allocator, to let the memory go
        m.u = u;
        return m;
    }
};

const LeasedMats &leased_mats() {
    static const auto *mats = new LeasedMats();  // Mats may outlive static destruction
    return *mats;
}

std::vector<std::int64_t> dims_of(const cv::Mat &m) {
    std::vector<std::int64_t> dims;
    for (int i = 0; i < m.dims; ++i) dims.push_back(m.size[i]);
    return dims;
}

// A reply's failure as the caller throws it: `at_open` failures are the model's, others the pass's.
[[noreturn]] void throw_failure(const Message &reply, bool at_open) {
    BodyReader r(reply.body);
    const auto failure = Failure(r.u32());
    const std::string what = r.text();
    if (!at_open) throw PassError(what);
    throw ModelError(failure == Failure::Unreadable ? ModelError::Kind::Unreadable : ModelError::Kind::Unsupported,
                     what);
}

}  // namespace

struct DnnNetwork::State {
    // What each worker reads: the model, checked once and prepared for `feed`; or a graph as it is.
    std::optional<OnnxModel> model;
    std::shared_ptr<const ModelBytes> skeleton;  // the model's skeleton, serialized, for each worker
    FeedShapes feed;
    bool reprepare_on_new_shapes = false;
    std::shared_ptr<const ModelBytes> graph_bytes;
    std::vector<std::string> output_names;
    std::vector<std::size_t> output_source;
    std::unique_ptr<ModelWorker> worker;

    // A pass's turn. It names the process that took it: a pass running when the process forked
    // does not run in the child, so there the turn is free.
    std::mutex mutex;
    std::condition_variable turn_free;
    pid_t taken_by = 0;
    bool busy() const { return taken_by != 0 && taken_by == ::getpid(); }

    // A new worker reads the model: checked (the first time), prepared, then read by OpenCV.
    void start(bool check);
    void open();
    // One pass in the running worker.
    std::vector<cv::Mat> pass(const std::vector<std::pair<std::string, cv::Mat>> &inputs,
                              const std::vector<std::string> &slots);
};

void DnnNetwork::State::start(bool check) {
    worker.reset();
    try {
        worker = std::make_unique<ModelWorker>();
    } catch (const std::exception &e) {
        throw ModelError(ModelError::Kind::Unsupported, e.what());
    }
    if (check) {
        const Message reply = worker->exchange(Request::Check, BodyWriter().i64(std::int64_t(skeleton->size())).body(),
                                               {skeleton->fd()}, "ONNX's checker", "while checking the model");
        if (reply.kind != std::uint32_t(Reply::Done)) throw_failure(reply, true);
    }
    open();
}

void DnnNetwork::State::open() {
    BodyWriter w;
    std::vector<int> fds;
    if (model) {
        const auto &bytes = model->bytes();
        w.u32(1).u32(bytes->is_file()).i64(std::int64_t(bytes->size())).i64(std::int64_t(skeleton->size()));
        w.i64(std::int64_t(feed.size()));
        for (const auto &[name, dims] : feed) w.text(name).dims(dims);
        fds = {bytes->fd(), skeleton->fd()};
    } else {
        w.u32(0).u32(graph_bytes->is_file()).i64(std::int64_t(graph_bytes->size()));
        fds = {graph_bytes->fd()};
    }
    const Message reply = worker->exchange(Request::Import, w.body(), fds, "OpenCV DNN", "while reading the model");
    if (reply.kind != std::uint32_t(Reply::Done)) throw_failure(reply, true);
}

DnnNetwork::DnnNetwork(const OnnxModel &model, const FeedShapes &feed) : state_(std::make_shared<State>()) {
    State &s = *state_;
    s.model = model;
    s.feed = feed;
    s.reprepare_on_new_shapes = model.has_open_inputs();
    std::string skeleton;
    model.skeleton().SerializeToString(&skeleton);
    s.skeleton = ModelBytes::copy_of(skeleton.data(), skeleton.size());
    PreparedGraph fetch = model.outputs_to_fetch();
    s.output_names = std::move(fetch.output_names);
    s.output_source = std::move(fetch.output_source);
    try {
        s.start(true);
    } catch (const WorkerEnded &e) {
        throw ModelError(ModelError::Kind::Unsupported, e.what());
    }
}

DnnNetwork::DnnNetwork(const PreparedGraph &graph) : state_(std::make_shared<State>()) {
    State &s = *state_;
    s.output_names = graph.output_names;
    s.output_source = graph.output_source;
    s.graph_bytes = graph.as_it_stands ? graph.as_it_stands : ModelBytes::copy_of(graph.bytes.data(), graph.bytes.size());
    try {
        s.start(false);
    } catch (const WorkerEnded &e) {
        throw ModelError(ModelError::Kind::Unsupported, e.what());
    }
}

DnnNetwork::~DnnNetwork() = default;
DnnNetwork::DnnNetwork(DnnNetwork &&) noexcept = default;
DnnNetwork &DnnNetwork::operator=(DnnNetwork &&) noexcept = default;

std::vector<cv::Mat> DnnNetwork::run(const std::vector<std::pair<std::string, cv::Mat>> &inputs,
                                     const std::vector<std::size_t> &wanted) {
    State &s = *state_;
    std::vector<std::string> slots;
    for (std::size_t i : wanted) slots.push_back(s.output_names.at(s.output_source.at(i)));

    FeedShapes shapes;
    for (const auto &[name, blob] : inputs) shapes[name] = dims_of(blob);

    // One request at a time; the wait answers an interruption.
    std::unique_lock<std::mutex> lock(s.mutex);
    const auto slice = std::chrono::milliseconds(kInterruptionIntervalMs / 5);
    while (!s.turn_free.wait_for(lock, slice, [&] { return !s.busy(); })) {
        lock.unlock();
        check_interruption();
        lock.lock();
    }
    s.taken_by = ::getpid();
    lock.unlock();
    struct LetGo {
        State &s;
        ~LetGo() {
            {
                std::lock_guard<std::mutex> guard(s.mutex);
                s.taken_by = 0;
            }
            s.turn_free.notify_one();
        }
    } let_go{s};

    // Prepared again for other shapes, in the worker there is, or in a new one where it ended.
    const bool new_shapes = s.model && s.reprepare_on_new_shapes && shapes != s.feed;
    if (new_shapes) {
        FeedShapes before = std::move(s.feed);
        s.feed = shapes;
        try {
            if (s.worker && s.worker->running()) s.open();
            else s.start(false);
        } catch (const ModelError &) {
            s.feed = std::move(before);
            throw;
        } catch (const WorkerEnded &e) {
            s.feed = std::move(before);
            throw ModelError(ModelError::Kind::Unsupported, e.what());
        }
    }
    try {
        if (!s.worker || !s.worker->running()) {
            try {
                s.start(false);
            } catch (const ModelError &e) {
                throw PassError(e.what());
            }
        }
        return s.pass(inputs, slots);
    } catch (const WorkerEnded &e) {
        throw PassError(e.what());
    }
}

std::vector<cv::Mat> DnnNetwork::State::pass(const std::vector<std::pair<std::string, cv::Mat>> &inputs,
                                             const std::vector<std::string> &slots) {
    // The inputs go to the worker's input buffer: the one copy they take on their way.
    std::size_t total = 0;
    for (const auto &[name, blob] : inputs) total += aligned(blob.total() * blob.elemSize());
    bool fresh = false;
    SharedBuffer &in = worker->input_buffer(total, fresh);
    BodyWriter w;
    w.u32(fresh);
    worker->write_returned_regions(w);
    w.i64(std::int64_t(inputs.size()));
    std::size_t offset = 0;
    for (const auto &[name, blob] : inputs) {
        cv::Mat place(blob.dims, blob.size.p, blob.type(), in.data() + offset);
        blob.copyTo(place);
        write_place(w.text(name), blob, offset);
        offset += aligned(blob.total() * blob.elemSize());
    }
    w.i64(std::int64_t(slots.size()));
    for (const auto &name : slots) w.text(name);

    Message reply = worker->exchange(Request::Run, w.body(), fresh ? std::vector<int>{in.fd()} : std::vector<int>{},
                                     "OpenCV DNN", "during the forward pass");
    if (reply.kind != std::uint32_t(Reply::Done)) throw_failure(reply, false);
    BodyReader r(reply.body);
    const std::uint32_t region = r.u32();
    const bool lent_anew = r.u32() != 0;
    std::vector<std::uint32_t> let_go;
    for (std::int64_t n = r.i64(); n > 0; --n) let_go.push_back(r.u32());
    worker->forget_regions(let_go);
    if (lent_anew != (reply.fds.size() == 1))
        throw PassError("the ONNX worker answered a pass without the outputs' memory");
    std::shared_ptr<const OutputLease> lease;
    try {
        lease = worker->lease(region, lent_anew ? std::move(reply.fds[0]) : Descriptor());
    } catch (const std::runtime_error &e) {
        throw PassError(e.what());
    }
    std::vector<cv::Mat> result;
    try {
        for (std::size_t i = 0; i < slots.size(); ++i)
            result.push_back(leased_mats().view(lease, read_place(r, const_cast<char *>(lease->data()), lease->size())));
    } catch (const std::runtime_error &e) {
        throw PassError(std::string("the ONNX worker answered a pass amiss: ") + e.what());
    }
    return result;
}

}  // namespace morvane::onnxmodel
