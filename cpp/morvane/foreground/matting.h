// Closed-form alpha matting (matting Laplacian over 3 x 3 windows, preconditioned conjugate
// gradient on the undecided pixels) and multilevel foreground colour estimation. Both take
// seconds on big pictures and throw morvane::Interrupted when the caller asks them to stop.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace morvane::foreground {

// Any condition under which a matte cannot be computed; callers fall back to a plain cut-out.
class MattingError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct MattingOptions {
    double epsilon = 1e-7;
    double cg_rtol = 1e-7;
    int cg_max_iterations = 10000;
};

// `image`: h x w x 3 interleaved doubles in 0..1; `trimap`: h x w doubles, >= 0.9 known
// foreground, <= 0.1 known background, anything else unknown. Returns alpha in 0..1, exactly
// 0 or 1 at the known pixels. Throws MattingError when the trimap has no background, no
// foreground, no unknown pixel, unknown pixels with no path to the foreground, or when the
// solve does not converge.
std::vector<double> estimate_alpha_cf(const double *image, const double *trimap, int width,
                                      int height, const MattingOptions &options = {});

// Foreground colours (h x w x 3 float32 in 0..1) explaining `image` = a F + (1 - a) B, solved
// coarse to fine with Gauss-Seidel passes (10 on levels up to 32 x 32, 2 above).
std::vector<float> estimate_foreground_ml(const float *image, const float *alpha, int width,
                                          int height);

// The matting cut-out of an interleaved 8-bit RGB picture: trimap from the mask (two strict
// thresholds, two erosions), closed-form alpha, estimated foreground colours; returns RGBA with
// every channel truncated to 8 bits (colours where alpha is 0 are the estimate, not 0).
std::vector<std::uint8_t> alpha_matting_rgba(const std::uint8_t *rgb, const std::uint8_t *mask,
                                             int width, int height, double fg_threshold,
                                             double bg_threshold, int structure_size);

}  // namespace morvane::foreground
