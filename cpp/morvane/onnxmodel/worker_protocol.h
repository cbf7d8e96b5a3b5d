// What the ONNX worker process and its caller say to each other: messages over a Unix socket,
// each carrying a kind, a little binary body and the descriptors of whatever is large (model
// bytes, tensors), which travel as memory files instead of through the socket.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvane::onnxmodel::worker {

// Requests, caller to worker.
enum class Request : std::uint32_t {
    Check = 1,   // the skeleton: ONNX's checker and strict shape inference over it
    Import = 2,  // the model's bytes and skeleton, prepared for a feed, or a graph as it is: OpenCV reads it
    Run = 3,     // the inputs: one forward pass, the outputs in a memory file of the reply
};

// Replies, worker to caller. A Stage names the library step the worker enters next, so that a
// death can be told by where it happened.
enum class Reply : std::uint32_t { Done = 1, Failed = 2, Stage = 3 };

// Why a request failed, as the worker reports it.
enum class Failure : std::uint32_t { Unreadable = 1, Unsupported = 2, Pass = 3, OutOfMemory = 4 };

// Descriptors a message carries, closed with it.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor &&o) noexcept : fd_(o.release()) {}
    Descriptor &operator=(Descriptor &&o) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor();
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Message {
    std::uint32_t kind = 0;
    std::string body;
    std::vector<Descriptor> fds;
};

// The largest body a message holds; bulk data goes in memory files.
constexpr std::size_t kMaxBody = 64 << 10;
constexpr std::size_t kMaxDescriptors = 4;

// Sends one message; false when the peer is gone. Never raises SIGPIPE.
bool send_message(int socket, std::uint32_t kind, const std::string &body, const std::vector<int> &fds = {});

// The next message; nullopt when the peer is gone or sent something that is not a message.
std::optional<Message> receive_message(int socket);

// Bodies: little-endian integers and length-prefixed texts, read back in the order written.
class BodyWriter {
public:
    BodyWriter &u32(std::uint32_t v);
    BodyWriter &i64(std::int64_t v);
    BodyWriter &text(const std::string &s);
    BodyWriter &dims(const std::vector<std::int64_t> &d);
    const std::string &body() const { return out_; }

private:
    std::string out_;
};

class BodyReader {
public:
    explicit BodyReader(const std::string &body) : in_(body) {}
    // Each throws std::runtime_error when the body ends early.
    std::uint32_t u32();
    std::int64_t i64();
    std::string text();
    std::vector<std::int64_t> dims();

private:
    void need(std::size_t n) const;
    template <class T>
    T read();
    const std::string &in_;
    std::size_t at_ = 0;
};

// A memory file mapped into this process and shared with whoever else maps it: made here, or
// handed in.
class SharedBuffer {
public:
    // A new memory file of `size` bytes, mapped read-write. Throws std::system_error.
    static std::shared_ptr<SharedBuffer> create(std::size_t size, const char *name);
    // The memory file `fd` (taken over) mapped whole, read-only unless `writable`. Throws
    // std::system_error.
    static std::shared_ptr<SharedBuffer> map(Descriptor fd, bool writable);
    ~SharedBuffer();
    SharedBuffer(const SharedBuffer &) = delete;
    SharedBuffer &operator=(const SharedBuffer &) = delete;

    char *data() const { return data_; }
    std::size_t size() const { return size_; }
    int fd() const { return fd_.get(); }

private:
    SharedBuffer(Descriptor fd, char *data, std::size_t size) : fd_(std::move(fd)), data_(data), size_(size) {}
    Descriptor fd_;
    char *data_ = nullptr;
    std::size_t size_ = 0;
};

// Where each tensor of a run lies in its buffer: aligned, one after another.
constexpr std::size_t kTensorAlignment = 64;
inline std::size_t aligned(std::size_t n) { return (n + kTensorAlignment - 1) / kTensorAlignment * kTensorAlignment; }

// Writes where tensor `m` is put in a buffer: its OpenCV type, its sizes, `offset`.
void write_place(BodyWriter &w, const cv::Mat &m, std::size_t offset);

// A Mat over the tensor whose place is read next, in the `size` bytes at `base`; throws
// std::runtime_error when the place does not lie within them.
cv::Mat read_place(BodyReader &r, char *base, std::size_t size);

}  // namespace morvane::onnxmodel::worker
