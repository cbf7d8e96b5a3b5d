// Model bytes held by descriptor: opened files and sealed memory files.
#include "morvane/onnxmodel/model_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace morvane::onnxmodel {

namespace {

// Puts a descriptor under one shared owner that closes it, whether it was opened from a path,
// filled as a memory file or taken over. The size is fixed at construction, and each view() makes
// a mapping of its own. Failed system calls become std::system_error built from errno, so nothing
// may overwrite errno before it is read.
[[noreturn]] void fail(const std::string &what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

std::shared_ptr<const ModelBytes> ModelBytes::open_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, since close() may set errno itself.
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), path);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw std::system_error(EISDIR, std::generic_category(), path);
    }
    const bool regular = S_ISREG(st.st_mode);
    // Only a regular file's st_size counts its bytes; for a pipe, size 0 means unknown, not empty.
    return std::shared_ptr<const ModelBytes>(new ModelBytes(fd, regular ? std::uint64_t(st.st_size) : 0, true, regular));
}

std::shared_ptr<const ModelBytes> ModelBytes::copy_of(const char *data, std::size_t size) {
    const int fd = ::memfd_create("onnx-model", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) fail("memfd_create");
    // Owned before the first write, so that a throw below closes the descriptor.
    std::shared_ptr<const ModelBytes> held(new ModelBytes(fd, size, false, true));
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("writing the model into memory");
        // write() may take less than asked: after 4 of 10 bytes, the next call offers the last 6.
        done += std::size_t(n);
    }
    // Sealing comes last, because F_SEAL_WRITE would make the writes above fail.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        fail("sealing the model's memory");
    return held;
}

std::shared_ptr<const ModelBytes> ModelBytes::adopt(int fd, std::uint64_t size, bool is_file) {
    return std::shared_ptr<const ModelBytes>(new ModelBytes(fd, size, is_file, true));
}

ModelBytes::~ModelBytes() { ::close(fd_); }

ModelBytes::View ModelBytes::view() const {
    // mmap refuses a length of zero.
    if (size_ == 0) return {"", 0, nullptr};
    void *at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED) fail("mapping the model");
    const std::size_t size = size_;
    // The mapping outlasts the descriptor and this object, so the deleter keeps its own copy of
    // the size.
    return {static_cast<const char *>(at), size,
            std::shared_ptr<const void>(at, [size](void *p) { ::munmap(p, size); })};
}

}  // namespace morvane::onnxmodel
