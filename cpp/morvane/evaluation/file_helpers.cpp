// Output-folder and file helpers over POSIX calls, so each failure keeps its errno and path.
#include "morvane/evaluation/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace morvane::evaluation {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err, const fs::path &path, const char *what) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

[[noreturn]] void fail_errno(const fs::path &path, const char *what) { fail(errno, path, what); }

// Closes a descriptor on every exit.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void remove_entries(const fs::path &dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) fail(ec.value(), dir, "cannot list folder");
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) fail_errno(entry, "cannot stat");
        if (S_ISDIR(st.st_mode)) {
            remove_entries(entry);
            if (::rmdir(entry.c_str()) != 0) fail_errno(entry, "cannot remove folder");
        } else if (::unlink(entry.c_str()) != 0) {
            fail_errno(entry, "cannot remove file");
        }
    }
    if (ec) fail(ec.value(), dir, "cannot list folder");
}

bool same_file(const fs::path &a, const fs::path &b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

SameFileError::SameFileError(fs::path source, fs::path target)
    : std::runtime_error("'" + source.string() + "' and '" + target.string() +
                         "' are the same file"),
      source_(std::move(source)),
      target_(std::move(target)) {}

SymlinkTreeError::SymlinkTreeError(const fs::path &path)
    : std::runtime_error("Cannot call rmtree on a symbolic link: " + path.string()) {}

bool path_exists(const fs::path &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void make_dirs(const fs::path &path) {
    fs::path leaf = path;
    if (!leaf.empty() && !leaf.has_filename()) leaf = leaf.parent_path();  // "a/b/" -> "a/b"
    const fs::path parent = leaf.parent_path();
    if (!parent.empty() && parent != leaf && !path_exists(parent)) {
        try {
            make_dirs(parent);
        } catch (const fs::filesystem_error &e) {
            // Someone else made the parent meanwhile: carry on, as long as it is there now.
            if (e.code().value() != EEXIST) throw;
        }
    }
    if (::mkdir(leaf.c_str(), 0777) != 0) fail_errno(leaf, "cannot create folder");
}

void remove_tree(const fs::path &path) {
    struct stat link_st {};
    if (::lstat(path.c_str(), &link_st) != 0) fail_errno(path, "cannot stat");
    if (S_ISLNK(link_st.st_mode)) throw SymlinkTreeError(path);
    if (!S_ISDIR(link_st.st_mode)) fail(ENOTDIR, path, "not a folder");
    remove_entries(path);
    if (::rmdir(path.c_str()) != 0) fail_errno(path, "cannot remove folder");
}

void make_path_if_not_exist(const fs::path &path) {
    if (!path_exists(path)) make_dirs(path);
}

void remove_make_path(const fs::path &path) {
    if (path_exists(path)) remove_tree(path);
    make_dirs(path);
}

fs::path copy_move_file(const fs::path &source, const fs::path &target) {
    fs::path destination = target;
    struct stat target_st {};
    if (::stat(target.c_str(), &target_st) == 0 && S_ISDIR(target_st.st_mode))
        destination = target / source.filename();
    if (same_file(source, destination)) throw SameFileError(source, destination);

    Fd in;
    in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) fail_errno(source, "cannot open source");
    struct stat source_st {};
    if (::fstat(in.fd, &source_st) != 0) fail_errno(source, "cannot stat source");
    if (S_ISDIR(source_st.st_mode)) fail(EISDIR, source, "source is a folder");

    Fd out;
    out.fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out.fd < 0) fail_errno(destination, "cannot open target");
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno(source, "cannot read source");
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                fail_errno(destination, "cannot write target");
            }
            done += w;
        }
    }
    if (::fchmod(out.fd, source_st.st_mode & 07777) != 0)
        fail_errno(destination, "cannot set permissions");
    return destination;
}

}  // namespace morvane::evaluation
