// The ONNX worker program: for the one process that started it, runs ONNX's checker pass, the
// preparation and OpenCV DNN over one model, request by request. Whatever a model makes those
// libraries do happens here; the caller learns of a crash from the closed socket. The worker
// ends as soon as its caller's end of the socket closes, whatever it is doing.
#include "morvane/onnxmodel/onnx_checker_pass.h"
#include "morvane/onnxmodel/onnx_model.h"
#include "morvane/onnxmodel/worker_protocol.h"

#include <onnx/onnx_pb.h>
#include <opencv2/dnn.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <thread>

namespace morvane::onnxmodel::worker {

namespace {

// A request refused: sent back as a Failed reply.
struct Refusal {
    Failure failure;
    std::string what;
};

class ModelServer {
public:
    explicit ModelServer(int socket) : socket_(socket) {}

    int serve() {
        for (;;) {
            std::optional<Message> request = receive_message(socket_);
            if (!request) return 0;  // the caller is gone
            handle(*request);
        }
    }

private:
    void stage(const char *library, const char *doing) {
        library_ = library;
        doing_ = doing;
        send_message(socket_, std::uint32_t(Reply::Stage), BodyWriter().text(library).text(doing).body());
    }

    void handle(Message &request) {
        std::string body;
        std::vector<int> fds;
        std::shared_ptr<SharedBuffer> outputs;
        try {
            switch (Request(request.kind)) {
                case Request::Check: check(request); break;
                case Request::Import: import(request); break;
                case Request::Run: outputs = run(request, body); break;
                default: throw Refusal{Failure::Unsupported, "the ONNX worker was asked for something it does not do"};
            }
        } catch (const Refusal &r) {
            return fail(r.failure, r.what);
        } catch (const ModelError &e) {
            return fail(e.kind == ModelError::Kind::Unreadable ? Failure::Unreadable : Failure::Unsupported, e.what());
        } catch (const std::bad_alloc &) {
            return fail(Failure::OutOfMemory, library_ + " ran out of memory " + doing_);
        } catch (const cv::Exception &e) {
            return fail(pass_ ? Failure::Pass : Failure::Unsupported,
                        std::string(pass_ ? "forward pass failed: " : "OpenCV DNN cannot read the model: ") + e.what());
        } catch (const std::exception &e) {
            return fail(pass_ ? Failure::Pass : Failure::Unsupported, e.what());
        }
        if (outputs) fds.push_back(outputs->fd());
        send_message(socket_, std::uint32_t(Reply::Done), body, fds);
    }

    void fail(Failure failure, const std::string &what) {
        // A message longer than a body holds is cut: its start names the node and the reason.
        const std::string text = what.substr(0, kMaxBody / 2);
        send_message(socket_, std::uint32_t(Reply::Failed), BodyWriter().u32(std::uint32_t(failure)).text(text).body());
    }

    static void need_fds(const Message &m, std::size_t n) {
        if (m.fds.size() != n) throw Refusal{Failure::Unsupported, "the ONNX worker was handed the wrong descriptors"};
    }

    static std::shared_ptr<onnx::ModelProto> skeleton_of(Descriptor fd, std::int64_t size) {
        auto held = ModelBytes::adopt(fd.release(), std::uint64_t(size), false);
        const ModelBytes::View view = held->view();
        auto proto = std::make_shared<onnx::ModelProto>();
        if (view.size > std::size_t(INT32_MAX) || !proto->ParseFromArray(view.data, int(view.size)))
            throw Refusal{Failure::Unreadable, "the ONNX worker was handed a skeleton that does not parse"};
        return proto;
    }

    void check(Message &m) {
        need_fds(m, 1);
        pass_ = false;
        BodyReader r(m.body);
        std::shared_ptr<onnx::ModelProto> skeleton = skeleton_of(std::move(m.fds[0]), r.i64());
        check_with_onnx(*skeleton, [this](const char *step) { stage(step, "while checking the model"); });
    }

    // The model (prepared for the feed) or a graph as it is, read by OpenCV; the network it gives
    // replaces the one before only once it is read.
    void import(Message &m) {
        pass_ = false;
        BodyReader r(m.body);
        const bool of_model = r.u32() != 0;
        const bool is_file = r.u32() != 0;
        const std::int64_t size = r.i64();
        PreparedGraph graph;
        if (of_model) {
            need_fds(m, 2);
            const std::int64_t skeleton_size = r.i64();
            FeedShapes feed;
            for (std::int64_t n = r.i64(); n > 0; --n) {
                std::string name = r.text();
                feed[name] = r.dims();
            }
            // A worker keeps its model (skeleton and bytes) for the next feed.
            if (!model_)
                model_ = OnnxModel::of_checked(skeleton_of(std::move(m.fds[1]), skeleton_size),
                                               ModelBytes::adopt(m.fds[0].release(), std::uint64_t(size), is_file));
            stage("ONNX's library", "while preparing the model for OpenCV DNN");
            graph = model_->prepare_for_opencv(feed);
        } else {
            need_fds(m, 1);
            graph.as_it_stands = ModelBytes::adopt(m.fds[0].release(), std::uint64_t(size), is_file);
        }
        stage("OpenCV DNN", "while reading the model");
        cv::dnn::Net net;
        if (!graph.as_it_stands) {
            net = cv::dnn::readNetFromONNX(graph.bytes.data(), graph.bytes.size());
        } else if (graph.as_it_stands->is_file()) {
            net = cv::dnn::readNetFromONNX(graph.as_it_stands->descriptor_path());
        } else {
            const ModelBytes::View view = graph.as_it_stands->view();
            net = cv::dnn::readNetFromONNX(view.data, view.size);
        }
        if (net.empty()) throw Refusal{Failure::Unsupported, "OpenCV DNN read no layers from the model"};
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        net_ = net;
    }

    // One pass: the inputs read from the caller's input buffer, the wanted outputs written one
    // after another into an output region the caller does not hold: one it returned, or a new
    // one, whose descriptor goes with the reply.
    std::shared_ptr<SharedBuffer> run(Message &m, std::string &reply) {
        pass_ = true;
        library_ = "OpenCV DNN";
        doing_ = "during the forward pass";
        BodyReader r(m.body);
        if (r.u32() != 0) {
            need_fds(m, 1);
            inputs_ = SharedBuffer::map(std::move(m.fds[0]), false);
        }
        for (std::int64_t n = r.i64(); n > 0; --n) free_.insert(r.u32());
        for (std::int64_t n = r.i64(); n > 0; --n) {
            const std::uint32_t id = r.u32();
            free_.erase(id);
            regions_.erase(id);
        }
        if (net_.empty()) throw Refusal{Failure::Pass, "the ONNX worker holds no network to run"};
        if (!inputs_) throw Refusal{Failure::Pass, "the ONNX worker was handed no inputs"};
        for (std::int64_t n = r.i64(); n > 0; --n) {
            const std::string name = r.text();
            net_.setInput(read_place(r, inputs_->data(), inputs_->size()), name);
        }
        std::vector<std::string> slots;
        for (std::int64_t n = r.i64(); n > 0; --n) slots.push_back(r.text());
        std::vector<std::string> fetch;
        for (const auto &name : slots)
            if (std::find(fetch.begin(), fetch.end(), name) == fetch.end()) fetch.push_back(name);
        std::vector<cv::Mat> outs;
        net_.forward(outs, fetch);

        std::size_t total = 0;
        std::vector<const cv::Mat *> of_slot;
        for (const auto &name : slots) {
            const cv::Mat &o = outs.at(std::size_t(std::find(fetch.begin(), fetch.end(), name) - fetch.begin()));
            of_slot.push_back(&o);
            total += aligned(o.total() * o.elemSize());
        }
        std::vector<std::uint32_t> let_go;
        const auto [id, fresh] = region_of(std::max(total, kTensorAlignment), let_go);
        const std::shared_ptr<SharedBuffer> &out = regions_.at(id);
        BodyWriter w;
        w.u32(id).u32(fresh).i64(std::int64_t(let_go.size()));
        for (std::uint32_t gone : let_go) w.u32(gone);
        std::size_t offset = 0;
        for (const cv::Mat *o : of_slot) {
            cv::Mat place(o->dims, o->size.p, o->type(), out->data() + offset);
            o->copyTo(place);
            write_place(w, *o, offset);
            offset += aligned(o->total() * o->elemSize());
        }
        reply = w.body();
        return fresh ? out : nullptr;
    }

    // The smallest returned region that holds `size` bytes, or a new one: its id, and whether
    // it is new. A region the caller holds is never written. Returned regions let go of here,
    // for the caller to let go of too, are added to `let_go`.
    std::pair<std::uint32_t, bool> region_of(std::size_t size, std::vector<std::uint32_t> &let_go) {
        std::uint32_t best = 0;
        for (std::uint32_t id : free_)
            if (regions_.at(id)->size() >= size && (!best || regions_.at(id)->size() < regions_.at(best)->size()))
                best = id;
        if (best) {
            free_.erase(best);
            return {best, false};
        }
        // Past a few spare regions, returned ones too small for what passes give now go.
        while (free_.size() > 4) {
            let_go.push_back(*free_.begin());
            regions_.erase(*free_.begin());
            free_.erase(free_.begin());
        }
        const std::uint32_t id = ++last_region_;
        regions_[id] = SharedBuffer::create(size, "onnx-outputs");
        return {id, true};
    }

    int socket_;
    std::optional<OnnxModel> model_;
    cv::dnn::Net net_;
    std::shared_ptr<SharedBuffer> inputs_;
    std::map<std::uint32_t, std::shared_ptr<SharedBuffer>> regions_;  // every output region made
    std::set<std::uint32_t> free_;                                    // those the caller returned
    std::uint32_t last_region_ = 0;
    bool pass_ = false;
    std::string library_ = "the ONNX worker", doing_;
};

}  // namespace

}  // namespace morvane::onnxmodel::worker

int main(int argc, char **argv) {
    using namespace morvane::onnxmodel::worker;
    if (argc != 2) {
        std::fprintf(stderr, "%s is started by morvane's ONNX sessions, not by hand\n", argv[0]);
        return 2;
    }
    const int socket = std::atoi(argv[1]);
    // Ctrl-C in a terminal reaches the whole process group: the caller decides what it ends.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    // Whatever the main thread is doing (an import or a pass that may take minutes), the worker
    // ends as soon as its caller is gone, killed or not: a closed socket hangs up this poll.
    std::thread([socket] {
        pollfd p{socket, 0, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }).detach();
    try {
        return ModelServer(socket).serve();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "morvane-onnx-worker: %s\n", e.what());
        return 1;
    }
}
