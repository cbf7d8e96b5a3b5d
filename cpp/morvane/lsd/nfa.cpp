// Number of false alarms of a rectangle: the binomial tail against the count of tests.
#include "morvane/lsd/line_segments.h"

#include <cmath>

namespace morvane::lsd {

namespace {

// glibc's lgamma writes the global signgam; the reentrant form keeps concurrent calls apart.
double log_gamma(double x) {
    int sign = 0;
    return lgamma_r(x, &sign);
}

}  // namespace

double log_nfa(long long n, long long k, double p, double log_nt) {
    if (n <= 0 || k <= 0 || k > n || !(p > 0.0) || !(p < 1.0)) return -log_nt;  // tail = 1
    const double nd = static_cast<double>(n), kd = static_cast<double>(k);
    // ln of the first term C(n,k) p^k (1-p)^(n-k); the rest is summed relative to it.
    const double log_first = log_gamma(nd + 1.0) - log_gamma(kd + 1.0) - log_gamma(nd - kd + 1.0) +
                             kd * std::log(p) + (nd - kd) * std::log1p(-p);
    const double odds = p / (1.0 - p);
    double sum = 1.0, term = 1.0, log_rescale = 0.0;
    for (long long i = k; i < n; ++i) {
        const double ratio = static_cast<double>(n - i) / static_cast<double>(i + 1) * odds;
        term *= ratio;
        sum += term;
        if (sum > 1e250) {  // the terms grow while i < n p; keep the sum representable
            log_rescale += std::log(sum);
            term /= sum;
            sum = 1.0;
        }
        // The ratios decrease with i, so once below 1 the remaining terms are bounded by a
        // geometric series; stop when it can no longer move the result by 0.1 %.
        const double next = static_cast<double>(n - i - 1) / static_cast<double>(i + 2) * odds;
        if (next < 1.0 && term * next / (1.0 - next) < 1e-3 * sum) break;
    }
    const double log10_tail = (log_first + std::log(sum) + log_rescale) / std::log(10.0);
    return -log_nt - (log10_tail > 0.0 ? 0.0 : log10_tail);
}

}  // namespace morvane::lsd
