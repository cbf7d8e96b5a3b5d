// Output-folder and file helpers over POSIX calls, so each failure keeps its errno and path.
#include "morvane/evaluation/file_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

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

bool same_stat(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens a folder that an lstat has just shown, without following a link. A link or anything
// else put in its place meanwhile is refused as the link it would have to be followed through.
int open_folder(int dir_fd, const char *name, const struct stat &shown, const fs::path &path) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) throw SymlinkTreeError(path);
        fail_errno(path, "cannot open folder");
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        const int err = errno;
        ::close(fd);
        fail(err, path, "cannot stat folder");
    }
    if (!same_stat(shown, opened)) {
        ::close(fd);
        throw SymlinkTreeError(path);
    }
    return fd;
}

struct FolderEntry {
    std::string name;
    bool maybe_folder;  // the listing's own type says folder, or does not say
};

// The whole listing first, so removals never disturb the reading.
std::vector<FolderEntry> list_folder(int dir_fd, const fs::path &path) {
    const int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);  // closedir closes its descriptor
    if (fd < 0) fail_errno(path, "cannot list folder");
    DIR *dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        fail(err, path, "cannot list folder");
    }
    ::rewinddir(dir);  // the duplicate shares the position of dir_fd
    std::vector<FolderEntry> entries;
    errno = 0;
    while (const dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            entries.push_back({e->d_name, e->d_type == DT_DIR || e->d_type == DT_UNKNOWN});
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) fail(err, path, "cannot list folder");
    return entries;
}

bool same_file(const fs::path &a, const fs::path &b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && same_stat(sa, sb);
}

// True for a named pipe, which a copy would wait on forever for a writer.
bool is_named_pipe(const fs::path &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// os.path.split: the part after the last separator, and the head without trailing separators
// unless it is made of nothing else.
std::pair<std::string, std::string> split_last(const std::string &path) {
    const std::size_t cut = path.rfind('/') + 1;  // npos + 1 == 0: no separator
    std::string head = path.substr(0, cut);
    if (head.find_first_not_of('/') != std::string::npos)
        head.erase(head.find_last_not_of('/') + 1);
    return {head, path.substr(cut)};
}

}  // namespace

SameFileError::SameFileError(fs::path source, fs::path target)
    : std::runtime_error("'" + source.string() + "' and '" + target.string() +
                         "' are the same file"),
      source_(std::move(source)),
      target_(std::move(target)) {}

SymlinkTreeError::SymlinkTreeError(const fs::path &path)
    : std::runtime_error("Cannot call rmtree on a symbolic link: " + path.string()) {}

RootFolderError::RootFolderError(fs::path path)
    : std::runtime_error("refusing to remove the root folder: " + path.string()), path_(std::move(path)) {}

SpecialFileError::SpecialFileError(fs::path path)
    : std::runtime_error("`" + path.string() + "` is a named pipe"), path_(std::move(path)) {}

void remove_entries(int dir_fd, const fs::path &path) {
    for (const FolderEntry &entry : list_folder(dir_fd, path)) {
        const fs::path entry_path = path / entry.name;
        const char *name = entry.name.c_str();
        struct stat st {};
        if (entry.maybe_folder && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail_errno(entry_path, "cannot stat");
        if (entry.maybe_folder && S_ISDIR(st.st_mode)) {
            {
                Fd sub;
                sub.fd = open_folder(dir_fd, name, st, entry_path);
                remove_entries(sub.fd, entry_path);
            }
            if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0)
                fail_errno(entry_path, "cannot remove folder");
        } else if (::unlinkat(dir_fd, name, 0) != 0) {
            fail_errno(entry_path, "cannot remove file");
        }
    }
}

bool path_exists(const fs::path &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The steps of os.makedirs, so every path it accepts or refuses is treated alike.
void make_dirs(const fs::path &path) {
    auto [head, tail] = split_last(path.native());
    if (tail.empty()) std::tie(head, tail) = split_last(head);  // "a/b/" -> "a", "b"
    if (!head.empty() && !tail.empty() && !path_exists(head)) {
        try {
            make_dirs(head);
        } catch (const fs::filesystem_error &e) {
            // Someone else made it meanwhile: carry on.
            if (e.code().value() != EEXIST) throw;
        }
        if (tail == ".") return;  // "new/." exists once "new" does
    }
    if (::mkdir(path.c_str(), 0777) != 0) fail_errno(path, "cannot create folder");
}

void remove_tree(const fs::path &path) {
    struct stat link_st {};
    if (::lstat(path.c_str(), &link_st) != 0) fail_errno(path, "cannot stat");
    if (S_ISLNK(link_st.st_mode)) throw SymlinkTreeError(path);
    if (!S_ISDIR(link_st.st_mode)) fail(ENOTDIR, path, "not a folder");
    {
        Fd top;
        top.fd = open_folder(AT_FDCWD, path.c_str(), link_st, path);
        remove_entries(top.fd, path);
    }
    if (::rmdir(path.c_str()) != 0) fail_errno(path, "cannot remove folder");
}

void make_path_if_not_exist(const fs::path &path) {
    if (!path_exists(path)) make_dirs(path);
}

void remove_make_path(const fs::path &path) {
    // Whatever spelling or link leads there, as rm's guard of the root compares the folder itself.
    struct stat st {}, root {};
    if (::stat(path.c_str(), &st) == 0 && ::stat("/", &root) == 0 && same_stat(st, root))
        throw RootFolderError(path);
    if (path_exists(path)) remove_tree(path);
    make_dirs(path);
}

fs::path copy_move_file(const fs::path &source, const fs::path &target) {
    fs::path destination = target;
    struct stat target_st {};
    if (::stat(target.c_str(), &target_st) == 0 && S_ISDIR(target_st.st_mode))
        destination = target / source.filename();
    if (same_file(source, destination)) throw SameFileError(source, destination);
    if (is_named_pipe(source)) throw SpecialFileError(source);
    if (is_named_pipe(destination)) throw SpecialFileError(destination);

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
