// Messages over a SOCK_SEQPACKET socket with descriptors as SCM_RIGHTS, and memory files.
#include "morvane/onnxmodel/worker_protocol.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace morvane::onnxmodel::worker {

// Carries packets between the ONNX worker and its caller, and maps the memory files that hold data
// too large for a packet. BodyWriter packs values into a body, send_message sends it along with
// descriptors, and receive_message returns both in a Message that owns the descriptors. A body
// carries no field names or types, so BodyReader must read in the order of the writes. A
// SharedBuffer's descriptor can travel in a message; the receiver maps it, and read_place turns
// what write_place wrote into a Mat over that memory.
Descriptor &Descriptor::operator=(Descriptor &&o) noexcept {
    // Moving onto itself must do nothing, as the close would end the very descriptor being kept.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// The kind leads the packet; the body follows it.
constexpr std::size_t kHeader = sizeof(std::uint32_t);

}  // namespace

bool send_message(int socket, std::uint32_t kind, const std::string &body, const std::vector<int> &fds) {
    if (body.size() > kMaxBody || fds.size() > kMaxDescriptors)
        throw std::length_error("a worker message holds too much");
    iovec parts[2] = {{&kind, kHeader}, {const_cast<char *>(body.data()), body.size()}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // The length leaves out the tail padding, since the receiver counts descriptors from it:
        // on 64-bit Linux one descriptor gives 20, and (20 - 16) / 4 is 1, where the padded 24
        // would count 2.
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        if (::sendmsg(socket, &msg, MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return false;
        throw std::system_error(errno, std::generic_category(), "sending to the ONNX worker");
    }
}

std::optional<Message> receive_message(int socket) {
    Message m;
    m.body.resize(kMaxBody);
    std::uint32_t kind = 0;
    iovec parts[2] = {{&kind, kHeader}, {m.body.data(), m.body.size()}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t got;
    do {
        got = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    // Descriptors that came are taken over before anything else is looked at, so none leaks.
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            m.fds.emplace_back(fd);
        }
    }
    if (got < 0) {
        if (errno == ECONNRESET || errno == ENOTCONN) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "receiving from the ONNX worker");
    }
    // A closed peer gives 0 bytes, short of the header. A truncated packet is refused whole, and
    // the descriptors already taken into m close as it is destroyed.
    if (got < ssize_t(kHeader) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) return std::nullopt;
    m.kind = kind;
    // One receive returns one packet, so the body needs no length of its own: 12 bytes received
    // leave 8 of body.
    m.body.resize(std::size_t(got) - kHeader);
    return m;
}

BodyWriter &BodyWriter::u32(std::uint32_t v) {
    out_.append(reinterpret_cast<const char *>(&v), sizeof v);
    return *this;
}

BodyWriter &BodyWriter::i64(std::int64_t v) {
    out_.append(reinterpret_cast<const char *>(&v), sizeof v);
    return *this;
}

BodyWriter &BodyWriter::text(const std::string &s) {
    i64(std::int64_t(s.size()));
    out_ += s;
    return *this;
}

BodyWriter &BodyWriter::dims(const std::vector<std::int64_t> &d) {
    i64(std::int64_t(d.size()));
    for (std::int64_t v : d) i64(v);
    return *this;
}

void BodyReader::need(std::size_t n) const {
    // Since at_ never passes the body's size, the subtraction cannot wrap, while at_ + n could for
    // a huge length.
    if (n > in_.size() - at_) throw std::runtime_error("a worker message ends early");
}

template <class T>
T BodyReader::read() {
    need(sizeof(T));
    T v;
    std::memcpy(&v, in_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
}

std::uint32_t BodyReader::u32() { return read<std::uint32_t>(); }

std::int64_t BodyReader::i64() { return read<std::int64_t>(); }

std::string BodyReader::text() {
    const std::int64_t n = i64();
    if (n < 0) throw std::runtime_error("a worker message holds a negative length");
    need(std::size_t(n));
    std::string s = in_.substr(at_, std::size_t(n));
    at_ += std::size_t(n);
    return s;
}

std::vector<std::int64_t> BodyReader::dims() {
    const std::int64_t n = i64();
    // The bound is tested before the vector is allocated, so a damaged rank cannot ask for a huge
    // allocation.
    if (n < 0 || n > 64) throw std::runtime_error("a worker message holds a rank out of range");
    std::vector<std::int64_t> d(static_cast<std::size_t>(n));
    for (auto &v : d) v = i64();
    return d;
}

void write_place(BodyWriter &w, const cv::Mat &m, std::size_t offset) {
    w.u32(std::uint32_t(m.type())).dims(std::vector<std::int64_t>(m.size.p, m.size.p + m.dims)).i64(std::int64_t(offset));
}

cv::Mat read_place(BodyReader &r, char *base, std::size_t size) {
    const int type = int(r.u32());
    const std::vector<std::int64_t> dims = r.dims();
    // A negative offset becomes a huge unsigned value here, which the bounds test below refuses.
    const auto offset = std::uint64_t(r.i64());
    std::vector<int> sizes;
    std::uint64_t bytes = CV_ELEM_SIZE(type);
    for (std::int64_t d : dims) {
        // The division tests the product before it is made, so bytes cannot wrap to a small number
        // that would pass the later bounds test; a size of 0 skips it to avoid dividing by zero.
        if (d < 0 || d > INT32_MAX || (d && bytes > UINT64_MAX / std::uint64_t(d)))
            throw std::runtime_error("a worker message places a tensor of impossible sizes");
        sizes.push_back(int(d));
        bytes *= std::uint64_t(d);
    }
    // With size 1024 and offset 64, a 1x3x10 float tensor of 120 bytes fits in the 960 left. A
    // place with no dimensions is refused too.
    if (sizes.empty() || offset > size || bytes > size - offset)
        throw std::runtime_error("a worker message places a tensor outside its buffer");
    // The Mat borrows the memory, so the buffer must stay mapped as long as the Mat is used.
    return cv::Mat(int(sizes.size()), sizes.data(), type, base + offset);
}

std::shared_ptr<SharedBuffer> SharedBuffer::create(std::size_t size, const char *name) {
    Descriptor fd(::memfd_create(name, MFD_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "memfd_create");
    if (::ftruncate(fd.get(), off_t(size)) != 0) throw std::system_error(errno, std::generic_category(), "ftruncate");
    // mmap refuses a length of 0, so an empty buffer keeps its descriptor with null data.
    void *data = size ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0) : nullptr;
    if (data == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    return std::shared_ptr<SharedBuffer>(new SharedBuffer(std::move(fd), static_cast<char *>(data), size));
}

std::shared_ptr<SharedBuffer> SharedBuffer::map(Descriptor fd, bool writable) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    const std::size_t size = std::size_t(st.st_size);
    // Without `writable`, a write through data() faults, although its type is a plain char
    // pointer.
    void *data = size ? ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd.get(), 0)
                      : nullptr;
    if (data == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    return std::shared_ptr<SharedBuffer>(new SharedBuffer(std::move(fd), static_cast<char *>(data), size));
}

SharedBuffer::~SharedBuffer() {
    // Only the mapping ends here; fd_ closes the descriptor afterwards, and other processes keep
    // their own mappings.
    if (data_) ::munmap(data_, size_);
}

}  // namespace morvane::onnxmodel::worker
