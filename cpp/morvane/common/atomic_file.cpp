// Temporary-file-then-rename replacement with fsync of the content before the rename. The
// temporary name is unpredictable and created exclusively without following links, so a link
// planted beside the target cannot redirect the write; the writer keeps a lock on its temporary
// file, so that another run's cleanup tells a live writer's file from a killed one's.
#include "morvane/common/atomic_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane {

namespace {

constexpr std::size_t kSuffixDigits = 16;
// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;

[[noreturn]] void fail(int err, const std::string &what) { throw std::system_error(err, std::generic_category(), what); }

std::string random_suffix() {
    static thread_local std::random_device device;
    char text[kSuffixDigits + 1];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>((std::uint64_t(device()) << 32) | device()));
    return text;
}

// "<prefix>" and then exactly the digits random_suffix() makes: a name no one else gives a file.
bool is_temp_name(const std::string &name, const std::string &prefix) {
    return name.size() == prefix.size() + kSuffixDigits && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

std::pair<std::string, std::string> split_folder(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The file a write through `path` lands in: a link is followed to its target (which need not
// exist), and so on along a chain of links.
std::string final_target(std::string path) {
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (links == kMaxLinks) fail(ELOOP, "cannot follow " + path);
        std::vector<char> text(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1);
        for (;;) {
            const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
            if (n < 0) fail(errno, "cannot follow " + path);
            if (std::size_t(n) < text.size()) {
                text.resize(std::size_t(n));
                break;
            }
            text.resize(text.size() * 2);
        }
        const std::string link(text.begin(), text.end());
        path = !link.empty() && link.front() == '/' ? link : split_folder(path).first + "/" + link;
    }
}

// A writer's lock on its temporary file, taken without waiting: false while another holds it.
bool lock_for_writer(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// True while `name` (in the folder open at `dir_fd`) is the file open at `fd`.
bool still_named(int dir_fd, const char *name, int fd) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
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

// This user's temporary files of the same target that no live writer holds: leftovers of runs
// that were killed while writing. Each is locked before it is unlinked, so a writer that starts
// meanwhile never loses its file.
void remove_abandoned_temporaries(const std::string &folder, const std::string &prefix) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return;
    const int dfd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        if (!is_temp_name(entry->d_name, prefix)) continue;
        const int fd = ::openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && lock_for_writer(fd) &&
            still_named(dfd, entry->d_name, fd))
            ::unlinkat(dfd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

AtomicFileReplace::AtomicFileReplace(const std::string &target) : target_(final_target(target)) {
    const auto [folder, name] = split_folder(target_);
    remove_abandoned_temporaries(folder, name + ".tmp-");
    for (int attempt = 0; fd_ < 0; ++attempt) {
        temp_ = target_ + ".tmp-" + random_suffix();
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            if (errno != EEXIST || attempt == 8) fail(errno, "cannot create " + temp_);
            continue;
        }
        // Another run's cleanup may have taken the file between its creation and its lock.
        if (!lock_for_writer(fd_) || !still_named(AT_FDCWD, temp_.c_str(), fd_)) {
            ::close(fd_);
            fd_ = -1;
            if (attempt == 8) fail(EAGAIN, "cannot hold " + temp_);
        }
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

void AtomicFileReplace::hold_moved_file() {
    const int fd = ::open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail(errno, "cannot open " + temp_);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !lock_for_writer(fd) ||
        !still_named(AT_FDCWD, temp_.c_str(), fd)) {
        ::close(fd);
        fail(S_ISREG(st.st_mode) ? ENOENT : EINVAL, "cannot hold " + temp_);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    moved_ = true;
}

void AtomicFileReplace::commit() {
    if (fd_ < 0 || !still_named(AT_FDCWD, temp_.c_str(), fd_)) {
        discard();
        fail(ENOENT, "the temporary file " + temp_ + " is gone");
    }
    // The file created here takes the permissions a plain open() of the target would leave; a file
    // a writer moved onto the temporary name keeps its own.
    struct stat old {};
    const mode_t mode = ::stat(target_.c_str(), &old) == 0 ? (old.st_mode & 07777) : new_file_mode();
    if ((!moved_ && ::fchmod(fd_, mode) != 0) || ::fsync(fd_) != 0) {
        const int err = errno;
        discard();
        fail(err, "cannot flush " + temp_);
    }
    // Renamed while still locked, so no cleanup takes the file in between.
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        discard();
        fail(err, "cannot replace " + target_);
    }
    ::close(fd_);
    fd_ = -1;
    committed_ = true;
}

}  // namespace morvane
