// Model files: streamed MD5 with a stat-keyed cache, libcurl fetch into a verified temporary file,
// and an exclusive flock around check-and-fetch.
#include "morvane/foreground/model_files.h"

#include "morvane/common/interruption.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

namespace morvane::foreground {

namespace {

// Makes sure a model file with an expected MD5 is in place, downloading it if needed.
// ensure_model_file takes a lock on a neighbouring file, compares the digest from file_md5, and on
// a mismatch or a missing file calls fetch_verified. That writes to a temporary file beside the
// target, checks its digest and renames it into place, so a partial download does not appear under
// the final name. Digests are cached per process behind a mutex. System call failures go through
// throw_errno, which reads errno first, so it must be called before anything else can change it.
[[noreturn]] void throw_errno(const std::string &path, const std::string &action) {
    int err = errno;
    throw FileSystemError(err, path, action + " " + path + ": " + std::strerror(err));
}

// Closes a descriptor on every exit path.
struct Fd {
    // A negative value means nothing is open and the destructor does nothing. Copying is disabled
    // because two owners would close the same descriptor twice.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// One digest computation. Construction throws if OpenSSL offers no MD5, so a finished object is
// ready for update calls.
struct Md5 {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    Md5() {
        if (ctx == nullptr || md == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1)
            throw std::runtime_error("MD5 is not available from OpenSSL");
    }
    ~Md5() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
    void update(const void *data, std::size_t size) {
        if (EVP_DigestUpdate(ctx, data, size) != 1) throw std::runtime_error("MD5 update failed");
    }
    // Finalises the context, so call it once and do not update afterwards. Each byte gives two
    // lower-case digits, high half first: 0x3f becomes "3f".
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) throw std::runtime_error("MD5 failed");
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }
};

using StatKey = std::tuple<dev_t, ino_t, off_t, long long>;
// Guards g_md5_cache; file_md5 holds it for the lookup and for the store, not while hashing.
std::mutex g_cache_mutex;
std::map<StatKey, std::string> g_md5_cache;

// Identifies file content by device, inode, size and modification time, not by path. A rename
// leaves all four alone, so a digest computed for a temporary file still serves after it is
// installed.
StatKey key_of(const struct stat &st) {
    long long mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return {st.st_dev, st.st_ino, st.st_size, mtime_ns};
}

// Hashes from the descriptor's current position to the end in 1 MiB pieces, which keeps memory use
// flat for large models.
std::string md5_of_descriptor(int fd, const std::string &path) {
    Md5 md5;
    std::vector<char> chunk(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            // A signal arrived before any data was read; the read is simply repeated.
            if (errno == EINTR) continue;
            throw_errno(path, "cannot read");
        }
        if (n == 0) break;
        md5.update(chunk.data(), std::size_t(n));
        // A model read from a cold disk takes seconds.
        check_interruption();
    }
    return md5.hex();
}

// Global libcurl set-up must come before the first handle and must not race between threads.
void curl_global_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared between fetch_verified and the two libcurl callbacks. The callbacks record why they
// stopped here, and fetch_verified turns that into an error after the transfer ends.
struct Transfer {
    int fd = -1;
    std::string path;
    // Grows once a whole piece has been written, so it also supplies the byte count in the
    // time-out message.
    std::int64_t written = 0;
    std::int64_t max_bytes = 0;
    bool too_large = false;
    int write_errno = 0;
    bool show_progress = false;
    int last_percent = -1;
    std::int64_t last_reported = 0;
};

// Returning anything but the number of bytes offered makes libcurl abort the transfer. Each early
// return sets a field first, because libcurl itself would report just a general write error.
size_t write_body(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    size_t bytes = size * count;
    // Checked before writing, so the file does not grow beyond max_bytes even when the server
    // announces no length.
    if (t->written + std::int64_t(bytes) > t->max_bytes) {
        t->too_large = true;
        return 0;
    }
    size_t done = 0;
    while (done < bytes) {
        // write may accept fewer bytes than asked, so the loop goes on from where it stopped.
        ssize_t n = ::write(t->fd, data + done, bytes - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            t->write_errno = errno;
            return 0;
        }
        done += size_t(n);
    }
    t->written += std::int64_t(bytes);
    return bytes;
}

// Returning 0 lets the transfer go on. With a known total, a line is printed when the whole
// percentage changes; otherwise about once per MiB.
int report_progress(void *user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto *t = static_cast<Transfer *>(user);
    if (!t->show_progress) return 0;
    if (total > 0) {
        // The arithmetic is done in curl_off_t, so 100 * now does not overflow an int for large
        // files; 50 of 200 bytes gives 25.
        int percent = int(100 * now / total);
        if (percent != t->last_percent) {
            t->last_percent = percent;
            std::fprintf(stderr, "\r%3d%% %lld/%lld bytes", percent, (long long)now,
                         (long long)total);
            std::fflush(stderr);
        }
    } else if (now - t->last_reported >= (1 << 20)) {
        t->last_reported = now;
        std::fprintf(stderr, "\r%lld bytes", (long long)now);
        std::fflush(stderr);
    }
    return 0;
}

// The name stays in the target's folder, so the later rename does not cross file systems. Its
// ".part" ending is what remove_stale_parts looks for, so the two must change together.
std::string temporary_name(const std::string &path) {
    std::random_device rd;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%d.%08x.part", int(::getpid()), unsigned(rd()));
    return path + suffix;
}

// Removes the temporary file unless it was renamed into place.
struct TemporaryFile {
    std::string path;
    bool keep = false;
    ~TemporaryFile() {
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

// Removes `<path>.<pid>.<tag>.part` files left by fetches that were killed. Called under the
// model's lock, when no other fetch into `path` can be running.
void remove_stale_parts(const std::string &path) {
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()), ::closedir);
    // Clean-up is best effort: if the folder cannot be listed, the fetch goes ahead without it.
    if (!dir) return;
    while (dirent *entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        // The length test demands something between prefix and ending. For "model.onnx", the name
        // "model.onnx.12.0000abcd.part" matches, while "model.onnx.lock" and "model.onnx.part" are
        // left alone.
        if (name.size() > prefix.size() + 5 && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - 5, 5, ".part") == 0)
            ::unlink((folder + "/" + name).c_str());
    }
}

// Takes the exclusive lock on `fd`. A lock held elsewhere is waited for in short naps, so that
// the caller can interrupt the wait, and the wait is announced once on standard error: the
// holder may be fetching for as long as the download time limit.
void lock_exclusively(int fd, const std::string &lock_path, const std::string &path) {
    bool announced = false;
    for (;;) {
        // The non-blocking form returns at once with EWOULDBLOCK when another holder exists, which
        // is what makes the interruptible wait possible.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw_errno(lock_path, "cannot lock");
        if (!announced) {
            announced = true;
            std::fprintf(stderr, "Waiting for the lock %s: another call is checking or fetching %s\n",
                         lock_path.c_str(), path.c_str());
            std::fflush(stderr);
        }
        check_interruption();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

std::string md5_hex(const void *data, std::size_t size) {
    Md5 md5;
    md5.update(data, size);
    return md5.hex();
}

// Forces the next file_md5 call for a file to read its content again.
void clear_md5_cache() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    g_md5_cache.clear();
}

// Returns the cached digest if the file's identity is known, otherwise hashes it. Everything works
// on one open descriptor, so stat and content refer to the same file even if the path is replaced
// meanwhile.
std::string file_md5(const std::string &path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) throw_errno(path, "cannot open");
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw_errno(path, "cannot stat");
    // A directory can be opened read-only, so it is turned away here with the matching errno.
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        throw_errno(path, "cannot read");
    }
    StatKey key = key_of(st);
    {
        // The lock is dropped before hashing, so a slow read does not hold up other files. Two
        // threads may then hash the same file at once, and the second store repeats the first.
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        auto it = g_md5_cache.find(key);
        if (it != g_md5_cache.end()) return it->second;
    }
    std::string digest = md5_of_descriptor(f.fd, path);
    struct stat after {};
    // A file rewritten while it was read is not remembered.
    if (::fstat(f.fd, &after) == 0 && key_of(after) == key) {
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        g_md5_cache[key] = digest;
    }
    return digest;
}

// Downloads to a temporary file, checks the transfer, then the digest, and finally renames. An
// exception at any step before the rename leaves `path` untouched and the temporary file is
// unlinked.
void fetch_verified(const std::string &url, const std::string &path,
                    const std::string &expected_md5, const std::string &label,
                    const FetchOptions &options) {
    if (url.empty())
        throw FetchError("no download link is configured for " + label + "; place the file at " +
                         path);
    curl_global_once();
    // Declared outside the block below, so the file still exists for the digest and the rename
    // after its descriptor is closed.
    TemporaryFile tmp{temporary_name(path)};
    Transfer t;
    t.path = tmp.path;
    t.max_bytes = options.max_bytes;
    t.show_progress = options.show_progress;
    const std::string failed = "download of " + label + " from " + url + " failed: ";
    bool is_web_page = false;
    {
        // O_EXCL refuses an existing file or link of that name instead of writing into it.
        Fd out(::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (out.fd < 0) throw_errno(tmp.path, "cannot create");
        t.fd = out.fd;

        // Declared in this order so that the transfer leaves the multi handle before either is
        // cleaned up, on every exit path.
        std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
        std::unique_ptr<CURLM, CURLMcode (*)(CURLM *)> multi(curl_multi_init(), curl_multi_cleanup);
        if (!curl || !multi) throw FetchError("cannot start a download for " + label);
        char error_text[CURL_ERROR_SIZE] = {0};
        CURL *c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        // The first address and redirects are limited separately; both settings are needed to keep
        // a redirect from switching to another scheme.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
        // The two low-speed settings work together: the transfer is aborted when it stays below
        // the given rate for the given number of seconds.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.low_speed_seconds);
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.max_bytes));
        // Keeps libcurl from using signals for its time-outs, which would disturb other threads of
        // the process.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        // libcurl switches progress reporting off by default, and report_progress would then not
        // be called.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, report_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        if (options.show_progress) {
            std::fprintf(stderr, "Downloading...\nFrom: %s\nTo: %s\n", url.c_str(), path.c_str());
            std::fflush(stderr);
        }
        struct EndProgressLine {
            bool shown;
            ~EndProgressLine() {
                if (!shown) return;
                std::fputc('\n', stderr);
                std::fflush(stderr);
            }
        } end_progress_line{options.show_progress};
        struct Attached {
            CURLM *multi;
            CURL *easy;
            ~Attached() { curl_multi_remove_handle(multi, easy); }
        };
        if (curl_multi_add_handle(multi.get(), c) != CURLM_OK)
            throw FetchError("cannot start a download for " + label);
        Attached attached{multi.get(), c};

        // The transfer runs in slices of at most 100 ms, so that the time limit and the caller's
        // interruption are looked at even while no byte arrives.
        using Clock = std::chrono::steady_clock;
        const auto started = Clock::now();
        const auto limit = std::chrono::duration<double>(options.total_timeout_seconds);
        int running = 1;
        for (;;) {
            CURLMcode mc = curl_multi_perform(multi.get(), &running);
            if (mc != CURLM_OK) throw FetchError(failed + curl_multi_strerror(mc));
            // Tested before the time limit, so a transfer that has just finished is not reported
            // as timed out.
            if (running == 0) break;
            check_interruption();
            if (Clock::now() - started > limit) {
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%g", options.total_timeout_seconds);
                throw FetchError("download of " + label + " from " + url + " did not finish within " +
                                 seconds + " s (" + options.timeout_setting + "); " +
                                 std::to_string(t.written) + " bytes had arrived");
            }
            // Returns early when the connection has activity, so the 100 ms slow down idle periods
            // and not the download.
            mc = curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
            if (mc != CURLM_OK) throw FetchError(failed + curl_multi_strerror(mc));
        }
        // The multi interface delivers a transfer's own result as a message; CURLM_OK above says
        // just that the handle was driven correctly.
        CURLcode rc = CURLE_OK;
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi.get(), &queued))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;

        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char *content_type = nullptr;
        curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
        // Comparing nine characters also accepts a type with parameters, such as "text/html;
        // charset=utf-8". The string belongs to the curl handle, so it is evaluated before the
        // block ends.
        is_web_page = content_type != nullptr && std::strncmp(content_type, "text/html", 9) == 0;
        // The callback's own reasons come first, since in those cases rc holds a less precise
        // write error.
        if (t.write_errno != 0) {
            errno = t.write_errno;
            throw_errno(tmp.path, "cannot write");
        }
        if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            throw FetchError("download of " + label + " from " + url + " exceeds " +
                             std::to_string(options.max_bytes) + " bytes");
        if (rc != CURLE_OK)
            throw FetchError(failed + (error_text[0] ? std::string(error_text)
                                                     : std::string(curl_easy_strerror(rc))));
        // An HTTP error page is a successful transfer to libcurl with these options, so the status
        // needs its own check.
        if (status >= 400) throw FetchError(failed + "HTTP status " + std::to_string(status));
        // Flushes the data to disk before the rename, so that a crash does not leave the final
        // name on content that was not yet written.
        if (::fsync(out.fd) != 0) throw_errno(tmp.path, "cannot sync");
    }
    std::string got = file_md5(tmp.path);
    // A plain string comparison: the expected digest has to be in lower-case hexadecimal, as hex()
    // produces it.
    if (got != expected_md5) {
        // File hosts answer a quota or sign-in problem with a page; say so rather than only
        // showing a digest nobody recognises.
        const std::string digests = "MD5 " + got + ", expected " + expected_md5;
        if (is_web_page)
            throw FetchError("download of " + label + " from " + url +
                             " returned a web page, not a model file (" + digests +
                             "); nothing was installed at " + path);
        throw FetchError("downloaded file for " + label + " has " + digests +
                         "; nothing was installed at " + path);
    }
    // rename replaces an old file in one step, so readers see either the old model or the new one.
    if (::rename(tmp.path.c_str(), path.c_str()) != 0) throw_errno(path, "cannot install");
    // Set after the rename has succeeded; on failure the destructor still removes the temporary
    // file.
    tmp.keep = true;
}

// Returns false when the file in place already matches and true after a fetch.
bool ensure_model_file(const std::string &path, const std::string &expected_md5,
                       const std::string &url, const std::string &label,
                       const FetchOptions &options) {
    // The lock sits on a separate file because the rename gives the model a new inode; a lock on
    // the model itself would stay with the replaced file.
    std::string lock_path = path + ".lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.fd < 0) {
        // A read-only model folder can still serve a file that is already in place; a fetch
        // into it fails on its own when the temporary file cannot be made.
        if (errno != EACCES && errno != EROFS && errno != EPERM) throw_errno(lock_path, "cannot open");
    } else {
        lock_exclusively(lock.fd, lock_path, path);
    }
    struct stat st {};
    // Looked at after the lock is taken, so a call that waited finds the file its predecessor
    // installed and does not download again.
    if (::stat(path.c_str(), &st) == 0) {
        std::string got = file_md5(path);
        if (got == expected_md5) return false;
        // Without a link a mismatch cannot be repaired, so it is an error here; with one, control
        // falls through and the file is replaced.
        if (url.empty())
            throw FetchError("the file " + path + " for " + label + " has MD5 " + got + ", expected " +
                             expected_md5 + ", and no download link is configured to fetch it again; "
                             "to use this file as it is, set " + options.digest_setting + " to '" +
                             got + "'");
    } else if (errno != ENOENT) {
        throw_errno(path, "cannot stat");
    }
    // Without the lock another process may still be writing its own ".part" file, so nothing is
    // cleaned up in that case.
    if (lock.fd >= 0) remove_stale_parts(path);
    fetch_verified(url, path, expected_md5, label, options);
    return true;
}

}  // namespace morvane::foreground
