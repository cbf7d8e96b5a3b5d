// Starting, talking to and ending the ONNX worker process.
#include "morvane/onnxmodel/model_worker.h"

#include "morvane/common/interruption.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

extern char **environ;

#ifndef MORVANE_ONNX_WORKER
#define MORVANE_ONNX_WORKER ""
#endif

namespace morvane::onnxmodel::worker {

namespace {

constexpr const char *kProgramName = "morvane-onnx-worker";
// The descriptor the worker finds its socket on.
constexpr int kWorkerSocket = 3;

bool executable(const std::string &path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

std::string signal_name(int sig) {
    const char *abbrev = ::sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace

const std::string &worker_program() {
    static const std::string program = [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void *>(&worker_program), &info) && info.dli_fname) {
            std::string module = info.dli_fname;
            const std::size_t slash = module.rfind('/');
            if (slash != std::string::npos) {
                const std::string beside = module.substr(0, slash + 1) + kProgramName;
                if (executable(beside)) return beside;
            }
        }
        return std::string(MORVANE_ONNX_WORKER);
    }();
    return program;
}

// The output regions a worker lent: those mapped here, and those let go of since the last request.
struct OutputRegions {
    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<SharedBuffer>> mapped;
    std::vector<std::uint32_t> returned, dropped;
    // Forks of this process since the regions were made; in a forked child, the regions are the
    // parent's to lend and nothing is returned.
    std::atomic<std::uint64_t> forks{0};
    std::atomic<bool> inherited{false};
};

OutputLease::OutputLease(std::shared_ptr<OutputRegions> regions, std::uint32_t id, std::shared_ptr<SharedBuffer> buffer)
    : regions_(std::move(regions)), id_(id), buffer_(std::move(buffer)), forks_(regions_->forks.load()) {}

OutputLease::~OutputLease() {
    if (regions_->inherited) return;
    std::lock_guard<std::mutex> lock(regions_->mutex);
    if (forks_ == regions_->forks) {
        regions_->returned.push_back(id_);
    } else {  // a child of a fork since reads it still: never written again
        regions_->dropped.push_back(id_);
        regions_->mapped.erase(id_);
    }
}

// The workers of this process, so that a forked child can let go of them.
struct Registry {
    std::mutex mutex;
    std::set<ModelWorker *> workers;

    static Registry &get() {
        static Registry *registry = [] {
            auto *r = new Registry();  // lives as long as the process: fork handlers use it
            ::pthread_atfork([] { get().mutex.lock(); },
                             [] {
                                 Registry &self = get();
                                 for (ModelWorker *w : self.workers) ++w->regions_->forks;
                                 self.mutex.unlock();
                             },
                             [] {
                                 Registry &self = get();
                                 for (ModelWorker *w : self.workers) w->forget_inherited();
                                 self.mutex.unlock();
                             });
            return r;
        }();
        return *registry;
    }
};

ModelWorker::ModelWorker() {
    const std::string &program = worker_program();
    if (!executable(program))
        throw std::runtime_error("the ONNX worker program " + std::string(kProgramName) +
                                 " is missing beside the module (looked for " +
                                 (program.empty() ? std::string(kProgramName) : program) + ")");
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair for the ONNX worker");
    Descriptor mine(ends[0]), theirs(ends[1]);
    // dup2 onto the same number would keep close-on-exec set.
    if (theirs.get() == kWorkerSocket) theirs = Descriptor(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, kWorkerSocket + 1));
    if (!theirs) throw std::system_error(errno, std::generic_category(), "dup for the ONNX worker");

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), kWorkerSocket);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, kWorkerSocket + 1);
    // The caller's blocked and ignored signals (Python ignores SIGPIPE) are not the worker's.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string socket_arg = std::to_string(kWorkerSocket);
    char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(socket_arg.c_str()), nullptr};
    const int err = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (err != 0)
        throw std::system_error(err, std::generic_category(), "starting the ONNX worker program " + program);
    socket_ = mine.release();
    regions_ = std::make_shared<OutputRegions>();
    Registry &r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.workers.insert(this);
}

ModelWorker::~ModelWorker() {
    {
        Registry &r = Registry::get();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.workers.erase(this);
    }
    if (end_.empty()) kill_and_reap();
    if (socket_ >= 0) ::close(socket_);
    // Outputs still lent keep their regions; the rest go with the worker.
    if (!regions_->inherited) {
        std::lock_guard<std::mutex> lock(regions_->mutex);
        regions_->mapped.clear();
    }
}

void ModelWorker::forget_inherited() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    pid_ = 0;
    regions_->inherited = true;
    if (end_.empty()) end_ = "belongs to the parent process";
}

SharedBuffer &ModelWorker::input_buffer(std::size_t size, bool &fresh) {
    fresh = !inputs_ || inputs_->size() < size;
    // Grown by a quarter more than asked, so that slowly growing inputs do not remake it each time.
    if (fresh) inputs_ = SharedBuffer::create(std::max(size + size / 4, kTensorAlignment), "onnx-inputs");
    return *inputs_;
}

void ModelWorker::write_returned_regions(BodyWriter &w) {
    std::lock_guard<std::mutex> lock(regions_->mutex);
    for (const auto *ids : {&regions_->returned, &regions_->dropped}) {
        w.i64(std::int64_t(ids->size()));
        for (std::uint32_t id : *ids) w.u32(id);
    }
    regions_->returned.clear();
    regions_->dropped.clear();
}

void ModelWorker::forget_regions(const std::vector<std::uint32_t> &ids) {
    std::lock_guard<std::mutex> lock(regions_->mutex);
    for (std::uint32_t id : ids) regions_->mapped.erase(id);
}

std::shared_ptr<const OutputLease> ModelWorker::lease(std::uint32_t id, Descriptor fd) {
    std::shared_ptr<SharedBuffer> buffer;
    {
        std::lock_guard<std::mutex> lock(regions_->mutex);
        auto &mapped = regions_->mapped[id];
        if (fd) mapped = SharedBuffer::map(std::move(fd), true);
        if (!mapped) {
            regions_->mapped.erase(id);
            throw std::runtime_error("the ONNX worker answered a pass with an output region it never lent");
        }
        buffer = mapped;
    }
    return std::make_shared<const OutputLease>(regions_, id, std::move(buffer));
}

void ModelWorker::kill_and_reap() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap();
    }
    if (end_.empty()) end_ = "was ended";
}

bool ModelWorker::reaped(bool wait) {
    if (!end_.empty()) return true;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    if (got < 0)  // reaped by someone else, or SIGCHLD ignored
        end_ = "ended";
    else if (WIFSIGNALED(status))
        end_ = "ended with " + signal_name(WTERMSIG(status));
    else
        end_ = "ended with exit status " + std::to_string(WEXITSTATUS(status));
    pid_ = 0;
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    return true;
}

std::string ModelWorker::reap() {
    reaped(true);
    return end_;
}

void ModelWorker::ended(const std::string &library, const std::string &doing) {
    std::string what = library + " " + reap() + " " + doing;
    if (what.find("SIGKILL") != std::string::npos)
        what += " (killed by another process, or by the system for want of memory)";
    throw WorkerEnded(what);
}

bool ModelWorker::running() {
    // An ended worker is a zombie before the kernel lets go of its end of the socket.
    if (reaped(false)) return false;
    pollfd p{socket_, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) {
        ::kill(pid_, SIGKILL);  // it closed its end, so it is ending; see that it does
        reap();
        return false;
    }
    return true;
}

Message ModelWorker::exchange(Request kind, const std::string &body, const std::vector<int> &fds,
                              const std::string &library, const std::string &doing) {
    if (!end_.empty()) throw WorkerEnded(library + " " + end_ + " " + doing);
    std::string stage = library, stage_doing = doing;
    if (!send_message(socket_, std::uint32_t(kind), body, fds)) ended(stage, stage_doing);
    // Short slices, so that each check of the interruption test finds its interval passed.
    const int slice_ms = kInterruptionIntervalMs / 5;
    for (;;) {
        pollfd p{socket_, POLLIN, 0};
        const int ready = ::poll(&p, 1, slice_ms);
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        if (ready <= 0) {
            try {
                check_interruption();
            } catch (...) {
                kill_and_reap();
                throw;
            }
            continue;
        }
        std::optional<Message> reply = receive_message(socket_);
        if (!reply) ended(stage, stage_doing);
        if (reply->kind == std::uint32_t(Reply::Stage)) {
            BodyReader r(reply->body);
            stage = r.text();
            stage_doing = r.text();
            continue;
        }
        return std::move(*reply);
    }
}

}  // namespace morvane::onnxmodel::worker
