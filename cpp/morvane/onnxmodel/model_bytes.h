// A model's bytes as each process that reads them sees them: a file opened once, read through
// that descriptor whatever its name holds later, or bytes in a sealed memory file. Either can be
// handed to another process as a descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace morvane::onnxmodel {

class ModelBytes {
public:
    // The file at `path`, opened for reading. Throws std::system_error with the failing call's
    // errno (EISDIR for a folder).
    static std::shared_ptr<const ModelBytes> open_file(const std::string &path);
    // A copy of `size` bytes at `data` in a memory file sealed against any change.
    static std::shared_ptr<const ModelBytes> copy_of(const char *data, std::size_t size);
    // A descriptor handed in by another process (taken over): a file, read no further than
    // `size` bytes, or a memory file.
    static std::shared_ptr<const ModelBytes> adopt(int fd, std::uint64_t size, bool is_file);

    ~ModelBytes();
    ModelBytes(const ModelBytes &) = delete;
    ModelBytes &operator=(const ModelBytes &) = delete;

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    bool is_file() const { return is_file_; }
    // False for a pipe, a device or a socket, which can be read only once.
    bool is_regular() const { return regular_; }
    // A path that opens this very file anew, with a read position of its own.
    std::string descriptor_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

    // The bytes, mapped read-only, as long as the result lives.
    struct View {
        const char *data;
        std::size_t size;
        std::shared_ptr<const void> hold;
    };
    View view() const;

private:
    ModelBytes(int fd, std::uint64_t size, bool is_file, bool regular)
        : fd_(fd), size_(size), is_file_(is_file), regular_(regular) {}
    int fd_;
    std::uint64_t size_;
    bool is_file_;
    bool regular_;
};

}  // namespace morvane::onnxmodel
