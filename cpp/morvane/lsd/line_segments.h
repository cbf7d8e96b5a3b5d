// Line-segment detection (LSD: gradient regions validated a contrario) and its exchange-file text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace morvane::lsd {

struct Parameters {
    double scale = 0.8;        // Gaussian sub-sampling factor
    double sigma_scale = 0.6;  // the filter's sigma is sigma_scale / scale
    double ang_th = 22.5;      // gradient angle tolerance, degrees
    double quant = 2.0;        // bound on the quantisation error of the gradient norm
    double eps = 0.0;          // detection threshold on -log10(NFA)
    double density_th = 0.7;   // minimal share of region points in a rectangle
    int n_bins = 1024;         // bins of the pseudo-ordering of the gradient norm
    double max_grad = 255.0;   // gradient norm of the highest bin
};

// One detected segment in input-image pixels: x along a row (the column), y down the rows.
struct Segment {
    double x1, y1, x2, y2;
    double width;
    double precision;  // the share p of the half-circle within which a point counts as aligned
    double log_nfa;    // -log10 of the number of false alarms
};

// The region-growing work of one detection: samples of the (sub-sampled) grid, times a sample
// joined a region, neighbours inspected while growing.
struct WorkCounts {
    std::size_t samples = 0, joins = 0, visits = 0;
};

// Throws std::invalid_argument naming the first parameter outside its range.
void validate(const Parameters &params);

// Segments of a rows x cols image given row-major (pixel (x, y) at pixels[y * cols + x]).
// Non-finite pixels are tolerated: the gradient there is simply undefined. Deterministic.
// `work`, when given, receives the work the call did.
std::vector<Segment> detect(const double *pixels, std::size_t rows, std::size_t cols,
                            const Parameters &params, WorkCounts *work = nullptr);

// "count 7 x1 y1 x2 y2 width p -log10NFA ...\n": single spaces, shortest round-trip decimals,
// independent of the C locale.
std::string exchange_text(const std::vector<Segment> &segments);

// -log10 of the number of false alarms of a rectangle holding n points of which k are aligned
// at precision p, among 10^log_nt tests: -log_nt - log10(sum_{i>=k} C(n,i) p^i (1-p)^(n-i)).
double log_nfa(long long n, long long k, double p, double log_nt);

}  // namespace morvane::lsd
