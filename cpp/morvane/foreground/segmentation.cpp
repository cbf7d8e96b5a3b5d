// Input tensor and mask read-out of the segmentation sessions, in the element types the
// reference computation uses.
#include "morvane/foreground/segmentation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace morvane::foreground {

// Turns interleaved RGB bytes into planar, normalized floats for a segmentation model, and turns
// the model's raw output back into 8-bit masks. Output takes one of two paths: stretching a single
// channel to the full grey range, or running log-softmax, picking a class per pixel and cutting
// one mask per class from that map. The functions share no state and work on flat arrays whose
// sizes follow from the dimensions passed in, so the caller must supply buffers that match them.
// As an example of the input step, a sample of 100 in a picture whose brightest is 200, with mean
// 0.4 and deviation 0.2, becomes (0.5 - 0.4) / 0.2 = 0.5.
std::vector<float> normalize_tensor(const std::uint8_t *rgb, int width, int height,
                                    const double mean[3], const double std_dev[3]) {
    std::size_t plane = std::size_t(width) * height;
    std::uint8_t brightest = 0;
    for (std::size_t i = 0; i < plane * 3; ++i) brightest = std::max(brightest, rgb[i]);
    const double divisor = brightest;
    std::vector<float> out(plane * 3);
    for (int c = 0; c < 3; ++c) {
        float *dst = out.data() + plane * c;
        for (std::size_t i = 0; i < plane; ++i)
            dst[i] = float((double(rgb[i * 3 + c]) / divisor - mean[c]) / std_dev[c]);
    }
    return out;
}

namespace {

// Runs before any other use of the shape: the functions below index entries 0 to 3 and read
// channel 0 without further checks.
void require_4d(const std::vector<std::int64_t> &shape) {
    if (shape.size() != 4)
        throw std::out_of_range("too many indices for array: model output has " +
                                std::to_string(shape.size()) + " dimensions, 4 were indexed");
    if (shape[1] < 1) throw std::out_of_range("index 0 is out of bounds for axis 1 with size 0");
}

}  // namespace

// Scans once for the extremes and once to scale. With a minimum of -2 and a maximum of 6, a value
// of 2 becomes 4 / 8 = 0.5, then 127.5, stored as 127; the maximum itself becomes 255.
template <class T>
std::vector<std::uint8_t> stretched_mask(const T *output, const std::vector<std::int64_t> &shape,
                                         int &mask_width, int &mask_height) {
    require_4d(shape);
    if (shape[0] != 1)
        throw std::invalid_argument("a mask needs a batch of one; the model output has a batch of " +
                                    std::to_string(shape[0]));
    mask_height = int(shape[2]);
    mask_width = int(shape[3]);
    std::size_t n = std::size_t(mask_width) * mask_height;
    const T *pred = output;  // batch 0, channel 0
    // Starts at zero and is written only in the last loop, so each early return below hands back a
    // blank mask of the right size.
    std::vector<std::uint8_t> mask(n, 0);
    if (n == 0) return mask;
    T lo = pred[0], hi = pred[0];
    for (std::size_t i = 0; i < n; ++i) {
        // Tested explicitly because comparisons with NaN are false, so `std::min` and `std::max`
        // could pass over one unnoticed.
        if (std::isnan(pred[i])) return mask;
        lo = std::min(lo, pred[i]);
        hi = std::max(hi, pred[i]);
    }
    // Keeps a flat output from dividing by a zero range.
    if (!(hi > lo)) return mask;
    const T range = T(hi - lo);
    for (std::size_t i = 0; i < n; ++i) {
        // The casts bring each step back to T, so no wider intermediate changes which side of a
        // whole number the truncation falls on.
        T v = T(T(pred[i] - lo) / range);
        T scaled = T(v * T(255));
        mask[i] = std::uint8_t(int(scaled));  // truncation, as an 8-bit cast does
    }
    return mask;
}

// Each pixel is normalized over its own classes, which lie one plane apart: in a 1 x 4 x 2 x 3
// array, class 2 of pixel 1 is element 2 * 6 + 1 = 13.
template <class T>
std::vector<T> log_softmax_axis1(const T *x, const std::vector<std::int64_t> &shape) {
    require_4d(shape);
    std::int64_t B = shape[0], C = shape[1];
    std::size_t plane = std::size_t(shape[2]) * std::size_t(shape[3]);
    std::vector<T> out(std::size_t(B * C) * plane);
    for (std::int64_t b = 0; b < B; ++b) {
        const T *xb = x + std::size_t(b * C) * plane;
        T *ob = out.data() + std::size_t(b * C) * plane;
        for (std::size_t p = 0; p < plane; ++p) {
            T m = xb[p];
            for (std::int64_t c = 1; c < C; ++c) {
                T v = xb[std::size_t(c) * plane + p];
                // `std::max(m, v)` would keep `m` when `v` is NaN, so NaN is carried by hand.
                if (std::isnan(m) || std::isnan(v)) m = std::numeric_limits<T>::quiet_NaN();
                else m = std::max(m, v);
            }
            // With a maximum of +infinity, subtracting it would turn that class into NaN before
            // the sum. With 0 instead, the sum is infinite, that class scores NaN and finite ones
            // score -infinity.
            if (!std::isfinite(m)) m = 0;
            T s = 0;
            // Subtracting the maximum keeps `exp` in range: logits 1000 and 999 become 0 and -1,
            // sum to about 1.368 and score about -0.313 and -1.313.
            for (std::int64_t c = 0; c < C; ++c) s += std::exp(T(xb[std::size_t(c) * plane + p] - m));
            T log_s = std::log(s);
            for (std::int64_t c = 0; c < C; ++c)
                ob[std::size_t(c) * plane + p] = T(T(xb[std::size_t(c) * plane + p] - m) - log_s);
        }
    }
    return out;
}

template <class T>
std::vector<std::uint8_t> class_map(const T *logits, const std::vector<std::int64_t> &shape,
                                    int &map_width, int &map_height) {
    // Comes before the batch test because it also checks the rank, without which `shape[0]` might
    // not exist.
    std::vector<T> scores = log_softmax_axis1(logits, shape);
    if (shape[0] != 1)
        throw std::invalid_argument(
            "cannot select an axis to squeeze out which has size not equal to one");
    std::int64_t C = shape[1];
    map_height = int(shape[2]);
    map_width = int(shape[3]);
    std::size_t plane = std::size_t(map_width) * map_height;
    std::vector<std::uint8_t> map(plane);
    for (std::size_t p = 0; p < plane; ++p) {
        std::int64_t best = 0;
        T best_v = scores[p];
        // A NaN in class 0 already wins, so the search is skipped. A NaN logit makes all scores of
        // its pixel NaN, which therefore maps to class 0.
        if (!std::isnan(best_v)) {
            for (std::int64_t c = 1; c < C; ++c) {
                T v = scores[std::size_t(c) * plane + p];
                if (std::isnan(v)) {
                    best = c;
                    break;
                }
                // The strict comparison leaves a tie with the lower class: scores -1, -0.5, -0.5
                // give class 1.
                if (v > best_v) {
                    best_v = v;
                    best = c;
                }
            }
        }
        map[p] = std::uint8_t(best);
    }
    return map;
}

// The map's bytes are compared as int, so a `k` outside 0 to 255 matches nothing and gives an
// all-zero mask.
std::vector<std::uint8_t> class_mask(const std::vector<std::uint8_t> &map, int k) {
    std::vector<std::uint8_t> mask(map.size());
    for (std::size_t i = 0; i < map.size(); ++i) mask[i] = map[i] == k ? 255 : 0;
    return mask;
}

// The template bodies live in this source file, so other sources can link only against the
// instantiations listed here. Another element type needs its own entry for each function it uses.
template std::vector<std::uint8_t> stretched_mask<float>(const float *,
                                                         const std::vector<std::int64_t> &, int &,
                                                         int &);
template std::vector<std::uint8_t> stretched_mask<double>(const double *,
                                                          const std::vector<std::int64_t> &, int &,
                                                          int &);
template std::vector<float> log_softmax_axis1<float>(const float *,
                                                     const std::vector<std::int64_t> &);
template std::vector<double> log_softmax_axis1<double>(const double *,
                                                       const std::vector<std::int64_t> &);
template std::vector<std::uint8_t> class_map<float>(const float *,
                                                    const std::vector<std::int64_t> &, int &, int &);
template std::vector<std::uint8_t> class_map<double>(const double *,
                                                     const std::vector<std::int64_t> &, int &,
                                                     int &);

}  // namespace morvane::foreground
