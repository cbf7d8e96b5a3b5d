// Temporary-file-then-rename replacement with fsync of the content before the rename. The
// temporary name is unpredictable and created exclusively without following links, so a link
// planted beside the target cannot redirect the write.
#include "morvane/common/atomic_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane {

namespace {

// Temporary files older than this process belong to earlier runs; newer ones may be another
// live run's.
const std::time_t g_process_start = std::time(nullptr);

[[noreturn]] void fail(int err, const std::string &what) { throw std::system_error(err, std::generic_category(), what); }

std::string random_suffix() {
    static thread_local std::random_device device;
    std::ostringstream out;
    out << std::hex << ((std::uint64_t(device()) << 32) | device());
    return out.str();
}

std::pair<std::string, std::string> split_folder(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The permissions of a file created now with mode 0666 (the process umask applied).
mode_t new_file_mode() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "Umask:") {
            unsigned mask = 0;
            status >> std::oct >> mask;
            return 0666 & ~mode_t(mask);
        }
        status.ignore(1 << 20, '\n');
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666 & ~mask;
}

// Regular files of this user named "<name>.tmp-*" beside the target and last changed before
// this process started: leftovers of runs that were killed while writing.
void remove_stale_temporaries(const std::string &folder, const std::string &prefix) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return;
    const int dfd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() ||
            ::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_mtime < g_process_start)
            ::unlinkat(dfd, entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

AtomicFileReplace::AtomicFileReplace(std::string target) : target_(std::move(target)) {
    const auto [folder, name] = split_folder(target_);
    remove_stale_temporaries(folder, name + ".tmp-");
    for (int attempt = 0; fd_ < 0; ++attempt) {
        temp_ = target_ + ".tmp-" + random_suffix();
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0 && (errno != EEXIST || attempt == 8)) fail(errno, "cannot create " + temp_);
    }
}

AtomicFileReplace::~AtomicFileReplace() {
    if (!committed_) discard();
}

void AtomicFileReplace::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::remove(temp_.c_str());
}

void AtomicFileReplace::commit() {
    // Reopened by name: a writer may also have moved its own complete file onto the temporary name.
    const int fd = ::open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = fd < 0 ? errno : EINVAL;
        if (fd >= 0) ::close(fd);
        discard();
        fail(err, "cannot open " + temp_);
    }
    // The file created here takes the permissions a plain open() of the target would leave; a file
    // a writer moved onto the temporary name keeps its own.
    struct stat created {}, old {};
    const bool ours = fd_ >= 0 && ::fstat(fd_, &created) == 0 && created.st_ino == st.st_ino &&
                      created.st_dev == st.st_dev;
    const mode_t mode = ::stat(target_.c_str(), &old) == 0 ? (old.st_mode & 07777) : new_file_mode();
    if ((ours && ::fchmod(fd, mode) != 0) || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        discard();
        fail(err, "cannot flush " + temp_);
    }
    ::close(fd);
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        discard();
        fail(err, "cannot replace " + target_);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    committed_ = true;
}

}  // namespace morvane
