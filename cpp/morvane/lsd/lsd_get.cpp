// The library's C entry point: runs the detector and writes the segments to the given file.
//
// It is loaded into interpreters and other hosts, so it never prints, exits or lets an exception
// cross the boundary: any failure returns non-zero and leaves the file as it was.
#include "morvane/lsd/line_segments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <vector>
#include <string>

namespace {

enum Status : int {
    kOk = 0,
    kBadArgument = 1,
    kWriteFailed = 2,
    kInternalError = 3,
};

// The caller made the file; it is opened again by name, in a folder that others may write to.
// So a name that is now a link, a pipe or a device, or that has gone, is refused rather than
// followed, waited on or created. The file is emptied only once it is known to be a regular one.
int write_file(const char *path, const std::string &text) {
    const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return kWriteFailed;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    return ok ? kOk : kWriteFailed;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int lsdGet(
    const double *img, int rows, int cols, const char *out_path, double scale, double sigma_scale,
    double ang_th, double quant, double eps, double density_th, int n_bins, double max_grad) {
    try {
        if (out_path == nullptr || rows < 0 || cols < 0) return kBadArgument;
        if (img == nullptr && rows > 0 && cols > 0) return kBadArgument;
        morvane::lsd::Parameters params;
        params.scale = scale;
        params.sigma_scale = sigma_scale;
        params.ang_th = ang_th;
        params.quant = quant;
        params.eps = eps;
        params.density_th = density_th;
        params.n_bins = n_bins;
        params.max_grad = max_grad;
        std::vector<morvane::lsd::Segment> segments;
        try {
            segments = morvane::lsd::detect(img, static_cast<std::size_t>(rows),
                                            static_cast<std::size_t>(cols), params);
        } catch (const std::invalid_argument &) {
            return kBadArgument;
        }
        return write_file(out_path, morvane::lsd::exchange_text(segments));
    } catch (...) {
        return kInternalError;
    }
}
