// The caller's end of one ONNX worker process: the program that runs ONNX's library and OpenCV
// DNN over a model, so that whatever a model makes them do ends that process and never the
// caller's. It is started with posix_spawn (never a fork of the caller, whose other threads it
// would carry half-done), ends when its caller's end of the socket closes, and is owned by the
// process that started it: a forked child lets go of its parent's workers.
#pragma once

#include "morvane/onnxmodel/worker_protocol.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

namespace morvane::onnxmodel::worker {

// The worker ended before it replied: `what()` says which library ended how, and while doing
// what ("OpenCV DNN ended with SIGSEGV while reading the model").
class WorkerEnded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OutputRegions;

// One output region of a pass, lent to the caller by the worker until every output in it is let
// go; the worker then writes later passes' outputs into it again.
class OutputLease {
public:
    OutputLease(std::shared_ptr<OutputRegions> regions, std::uint32_t id, std::shared_ptr<SharedBuffer> buffer);
    ~OutputLease();
    OutputLease(const OutputLease &) = delete;
    OutputLease &operator=(const OutputLease &) = delete;
    const char *data() const { return buffer_->data(); }
    std::size_t size() const { return buffer_->size(); }

private:
    std::shared_ptr<OutputRegions> regions_;
    std::uint32_t id_;
    std::shared_ptr<SharedBuffer> buffer_;
    std::uint64_t forks_;  // forks of this process when it was lent
};

class ModelWorker {
public:
    // Starts the worker program. Throws std::runtime_error when it cannot be started.
    ModelWorker();
    // Kills the worker and reaps it (a worker of the parent, in a forked child, is left alone).
    ~ModelWorker();
    ModelWorker(const ModelWorker &) = delete;
    ModelWorker &operator=(const ModelWorker &) = delete;

    // Sends one request and waits for its Done or Failed reply. `library` names what the
    // request runs and `doing` what for, until the worker names the step it enters (a Stage
    // reply of both), for the message of a death. While it waits it answers check_interruption(): an
    // interruption kills the worker, so that no pass runs on, and unwinds with Interrupted.
    // Throws WorkerEnded when the worker ends first, and after that every call does.
    Message exchange(Request kind, const std::string &body, const std::vector<int> &fds,
                     const std::string &library, const std::string &doing);

    // False once the worker has ended, was killed, or belongs to the parent of a forked child.
    // A worker found ended while idle is reaped here.
    bool running();

    pid_t pid() const { return pid_; }

    // Where a pass's inputs are written: a memory file the worker maps too, of at least `size`
    // bytes. `fresh` tells that it is new, and its descriptor must go with the request.
    SharedBuffer &input_buffer(std::size_t size, bool &fresh);
    // For the next Run request: the output regions whose outputs were all let go since the last
    // one, for the worker to write again, and those it must drop (lent when this process
    // forked: the child's copies of those outputs still read them).
    void write_returned_regions(BodyWriter &w);
    // Returned regions the worker let go of, so no longer mapped here.
    void forget_regions(const std::vector<std::uint32_t> &ids);
    // The output region `id` of a reply, mapped here the first time from `fd`, lent to the caller.
    std::shared_ptr<const OutputLease> lease(std::uint32_t id, Descriptor fd);

private:
    // Reaps the ended worker, waiting for it to end, and returns how it ended, as "ended with
    // SIGSEGV".
    std::string reap();
    // True once the worker is reaped; without `wait`, only if it has ended already.
    bool reaped(bool wait);
    [[noreturn]] void ended(const std::string &library, const std::string &doing);
    void kill_and_reap();
    // In a forked child: the socket is closed and the worker forgotten, never killed.
    void forget_inherited();

    pid_t pid_ = 0;
    int socket_ = -1;
    std::string end_;  // how the worker ended, once it did
    std::shared_ptr<SharedBuffer> inputs_;
    std::shared_ptr<OutputRegions> regions_;

    friend struct Registry;
};

// Where the worker program is: beside the module that holds this code, else where the build put it.
const std::string &worker_program();

}  // namespace morvane::onnxmodel::worker
