// Temporary-file-then-rename replacement with fsync of the content before the rename.
#include "morvane/common/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace morvane {

namespace {
std::atomic<unsigned> g_counter{0};
}

AtomicFileReplace::AtomicFileReplace(std::string target)
    : target_(std::move(target)),
      temp_(target_ + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_counter++)) {}

AtomicFileReplace::~AtomicFileReplace() {
    if (!committed_) discard();
}

void AtomicFileReplace::discard() noexcept { std::remove(temp_.c_str()); }

void AtomicFileReplace::commit() {
    const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        discard();
        throw std::system_error(err, std::generic_category(), "cannot open " + temp_);
    }
    const int synced = ::fsync(fd);
    const int sync_err = errno;
    ::close(fd);
    if (synced != 0) {
        discard();
        throw std::system_error(sync_err, std::generic_category(), "cannot flush " + temp_);
    }
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        discard();
        throw std::system_error(err, std::generic_category(), "cannot replace " + target_);
    }
    committed_ = true;
}

}  // namespace morvane
