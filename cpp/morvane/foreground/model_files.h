// Segmentation model files on disk: digest checks, verified fetches and the lock around both.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace morvane::foreground {

// A failed system call on a path; `error_number` is the errno value, so callers can raise the
// matching OSError subclass.
class FileSystemError : public std::runtime_error {
public:
    FileSystemError(int error_number, std::string path, const std::string &what)
        : std::runtime_error(what), error_number(error_number), path(std::move(path)) {}
    int error_number;
    std::string path;
};

// A fetch that did not produce a verified file (HTTP failure, truncated body, wrong digest...).
class FetchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Lower-case hexadecimal MD5 of a whole file, streamed. Results are remembered per
// (device, inode, size, modification time) so that a model opened again is not hashed again.
std::string file_md5(const std::string &path);
void clear_md5_cache();

// Lower-case hexadecimal MD5 of a buffer.
std::string md5_hex(const void *data, std::size_t size);

struct FetchOptions {
    long connect_timeout_seconds = 30;
    // A transfer slower than this many bytes per second for `low_speed_seconds` is aborted.
    long low_speed_bytes = 1024;
    long low_speed_seconds = 60;
    // A transfer that keeps just above the low-speed limit still ends: the whole fetch gets this
    // long. An hour brings the largest model (176 MB) over a link of about 50 KB/s.
    double total_timeout_seconds = 3600;
    std::int64_t max_bytes = std::int64_t(1) << 30;
    bool show_progress = true;  // on standard error
    // How messages name the settings a caller can change: the time limit above, and the entry
    // that holds the digest the model's file must have.
    std::string timeout_setting = "the download time limit";
    std::string digest_setting = "the expected digest";
};

// Fetches `url` into `path`: the body goes to a temporary file in the same folder, is checked
// against `expected_md5` and only then renamed onto `path`. The digest alone decides whether the
// body is the file: what the server says it is only explains a body that fails. Nothing is left
// behind on failure, on the time limit or when the caller interrupts (morvane::Interrupted).
void fetch_verified(const std::string &url, const std::string &path,
                    const std::string &expected_md5, const std::string &label,
                    const FetchOptions &options = {});

// Makes sure `path` holds a file whose MD5 is `expected_md5`, fetching it from `url` otherwise.
// Check and fetch run under an exclusive lock on `<path>.lock`, so concurrent callers (threads or
// processes) fetch once; a caller that finds the lock taken says on standard error what it waits
// for, once, and can be interrupted while it waits. Returns true when a fetch happened.
bool ensure_model_file(const std::string &path, const std::string &expected_md5,
                       const std::string &url, const std::string &label,
                       const FetchOptions &options = {});

}  // namespace morvane::foreground
