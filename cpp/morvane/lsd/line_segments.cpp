// LSD line-segment detection: Gaussian sub-sampling, level-line field, pseudo-ordered region
// growing, rectangle approximation, density refinement and a-contrario validation.
//
// Coordinates inside are those of the sub-sampled grid, sample (x, y) at integer positions; the
// 2 x 2 gradient of sample (x, y) belongs to the point (x + 0.5, y + 0.5), which is where the
// half-pixel shift on output comes from.
#include "morvane/lsd/line_segments.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace morvane::lsd {

namespace {

constexpr double kPi = 3.14159265358979323846;
const double kUndefined = std::numeric_limits<double>::quiet_NaN();
// A sub-sampled grid above this many samples is refused instead of allocated.
constexpr std::size_t kMaxSamples = std::size_t{1} << 28;
// Refinement steps of the rectangle improvement, each tried this many times.
constexpr int kImprovementSteps = 5;
// Joins of samples to regions per sample of the grid that one call may make before cut
// regions stop giving their samples back (see Membership); photographs use about one.
constexpr std::size_t kJoinBudget = 2;

struct Grid {
    std::size_t width = 0, height = 0;
    std::vector<double> values;
};

// Symmetric border: ... 2 1 0 | 0 1 2 ... n-1 | n-1 n-2 ...
std::size_t reflect(long long i, std::size_t n) {
    const long long period = 2 * static_cast<long long>(n);
    i %= period;
    if (i < 0) i += period;
    if (i >= static_cast<long long>(n)) i = period - 1 - i;
    return static_cast<std::size_t>(i);
}

// Normalised Gaussian taps of every output sample along one axis; output o is centred at o / scale.
struct Taps {
    std::size_t per_sample = 0;
    std::vector<std::size_t> index;
    std::vector<double> weight;
};

Taps gaussian_taps(std::size_t in_size, std::size_t out_size, double scale, double sigma) {
    // Half-width where the Gaussian falls below 10^-3 of its peak: exp(-h^2 / 2 sigma^2) = 10^-3.
    double half = std::ceil(sigma * std::sqrt(2.0 * 3.0 * std::log(10.0)));
    // A kernel wider than a few image lengths only reflects the same samples again.
    half = std::clamp(half, 1.0, 2.0 * static_cast<double>(in_size) + 1.0);
    const auto h = static_cast<long long>(half);
    Taps taps;
    taps.per_sample = static_cast<std::size_t>(2 * h + 1);
    taps.index.resize(out_size * taps.per_sample);
    taps.weight.resize(out_size * taps.per_sample);
    for (std::size_t o = 0; o < out_size; ++o) {
        const double centre = static_cast<double>(o) / scale;
        const auto nearest = static_cast<long long>(std::floor(centre + 0.5));
        // Weights relative to the nearest tap, which keeps 1: a narrow kernel whose other taps
        // all underflow becomes nearest-sample picking (two equally near samples are averaged)
        // instead of 0 / 0.
        const double d0 = static_cast<double>(nearest) - centre;
        double total = 0.0;
        for (long long j = -h; j <= h; ++j) {
            const double d = static_cast<double>(nearest + j) - centre;
            const double excess = (d - d0) * (d + d0);  // d^2 - d0^2, never below 0
            const double w = excess > 0.0 ? std::exp(-excess / (2.0 * sigma * sigma)) : 1.0;
            const std::size_t t = o * taps.per_sample + static_cast<std::size_t>(j + h);
            taps.index[t] = reflect(nearest + j, in_size);
            taps.weight[t] = w;
            total += w;
        }
        for (std::size_t t = 0; t < taps.per_sample; ++t) taps.weight[o * taps.per_sample + t] /= total;
    }
    return taps;
}

Grid subsample(const double *pixels, std::size_t rows, std::size_t cols, const Parameters &params) {
    Grid out;
    if (params.scale == 1.0) {
        out.width = cols;
        out.height = rows;
        out.values.assign(pixels, pixels + rows * cols);
        return out;
    }
    const double w = std::ceil(static_cast<double>(cols) * params.scale);
    const double h = std::ceil(static_cast<double>(rows) * params.scale);
    if (w * h > static_cast<double>(kMaxSamples))
        throw std::invalid_argument("scale: the scaled image would be too large");
    out.width = static_cast<std::size_t>(w);
    out.height = static_cast<std::size_t>(h);
    const double sigma = params.sigma_scale / params.scale;

    const Taps along_x = gaussian_taps(cols, out.width, params.scale, sigma);
    std::vector<double> rows_filtered(rows * out.width);
    for (std::size_t y = 0; y < rows; ++y) {
        const double *row = pixels + y * cols;
        double *dst = rows_filtered.data() + y * out.width;
        for (std::size_t x = 0; x < out.width; ++x) {
            const std::size_t *idx = &along_x.index[x * along_x.per_sample];
            const double *wt = &along_x.weight[x * along_x.per_sample];
            double sum = 0.0;
            for (std::size_t t = 0; t < along_x.per_sample; ++t) sum += wt[t] * row[idx[t]];
            dst[x] = sum;
        }
    }
    const Taps along_y = gaussian_taps(rows, out.height, params.scale, sigma);
    out.values.assign(out.width * out.height, 0.0);
    for (std::size_t y = 0; y < out.height; ++y) {
        double *dst = out.values.data() + y * out.width;
        for (std::size_t t = 0; t < along_y.per_sample; ++t) {
            const double wt = along_y.weight[y * along_y.per_sample + t];
            const double *src = rows_filtered.data() + along_y.index[y * along_y.per_sample + t] * out.width;
            for (std::size_t x = 0; x < out.width; ++x) dst[x] += wt * src[x];
        }
    }
    return out;
}

// Level-line direction of every sample as a unit vector (cos, sin of the level-line angle;
// NaN where undefined) and its gradient norm. Working on unit vectors keeps trigonometry out of
// the inner loops: two directions are within a tolerance t of each other when their dot product
// is at least cos(t).
struct Direction {
    double x, y;
};

struct Field {
    std::size_t width = 0, height = 0;
    std::vector<Direction> dir;  // both components side by side: region growing reads them together
    std::vector<double> norm;
    std::size_t at(std::size_t x, std::size_t y) const { return y * width + x; }
    std::size_t at(int x, int y) const { return at(static_cast<std::size_t>(x), static_cast<std::size_t>(y)); }
    bool defined(std::size_t i) const { return !std::isnan(dir[i].x); }
};

Field level_lines(const Grid &g, double threshold) {
    Field f;
    f.width = g.width;
    f.height = g.height;
    f.dir.assign(g.width * g.height, Direction{kUndefined, kUndefined});
    f.norm.assign(g.width * g.height, 0.0);
    for (std::size_t y = 0; y + 1 < g.height; ++y) {
        const double *top = g.values.data() + y * g.width;
        const double *bottom = top + g.width;
        for (std::size_t x = 0; x + 1 < g.width; ++x) {
            const double diagonal = bottom[x + 1] - top[x];      // (x+1, y+1) - (x, y)
            const double antidiagonal = top[x + 1] - bottom[x];  // (x+1, y) - (x, y+1)
            const double gx = (diagonal + antidiagonal) / 2.0;
            const double gy = (diagonal - antidiagonal) / 2.0;
            const double norm = std::sqrt(gx * gx + gy * gy);
            const std::size_t i = f.at(x, y);
            f.norm[i] = norm;
            // Small norms are dominated by quantisation noise; NaN and inf never take part.
            if (norm > threshold && std::isfinite(norm)) {
                // level-line angle atan2(gx, -gy): the gradient turned by 90 degrees
                f.dir[i] = {-gy / norm, gx / norm};
            }
        }
    }
    return f;
}

// Defined samples from the strongest gradient bin down; raster order within a bin.
std::vector<std::uint32_t> pseudo_order(const Field &f, int n_bins, double max_grad) {
    std::vector<std::uint32_t> defined;
    std::vector<int> bin_of;
    for (std::size_t i = 0; i < f.norm.size(); ++i) {
        if (!f.defined(i)) continue;
        const double b = f.norm[i] * static_cast<double>(n_bins) / max_grad;
        defined.push_back(static_cast<std::uint32_t>(i));
        bin_of.push_back(b >= static_cast<double>(n_bins) - 1.0 ? n_bins - 1 : static_cast<int>(b));
    }
    std::vector<std::uint32_t> order(defined.size());
    const std::size_t counting_limit = std::max<std::size_t>(65536, 4 * defined.size());
    if (static_cast<std::size_t>(n_bins) <= counting_limit) {
        std::vector<std::size_t> start(static_cast<std::size_t>(n_bins) + 1, 0);
        for (int b : bin_of) ++start[static_cast<std::size_t>(n_bins - 1 - b) + 1];
        for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
        for (std::size_t j = 0; j < defined.size(); ++j)
            order[start[static_cast<std::size_t>(n_bins - 1 - bin_of[j])]++] = defined[j];
    } else {
        std::vector<std::size_t> rank(defined.size());
        for (std::size_t j = 0; j < rank.size(); ++j) rank[j] = j;
        std::stable_sort(rank.begin(), rank.end(),
                         [&](std::size_t a, std::size_t b) { return bin_of[a] > bin_of[b]; });
        for (std::size_t j = 0; j < rank.size(); ++j) order[j] = defined[rank[j]];
    }
    return order;
}

// cos(tolerance), the least dot product of two aligned unit directions; every direction is
// aligned once the tolerance reaches a half turn.
double alignment_threshold(double tolerance) {
    return tolerance >= kPi ? -std::numeric_limits<double>::infinity() : std::cos(tolerance);
}

// False for an undefined direction (NaN).
bool aligned(const Field &f, std::size_t i, double dx, double dy, double threshold) {
    return f.dir[i].x * dx + f.dir[i].y * dy >= threshold;
}

// Signed angle from direction b to direction a, in (-pi, pi].
double signed_angle(double ax, double ay, double bx, double by) {
    return std::atan2(bx * ay - by * ax, ax * bx + ay * by);
}

struct Point {
    int x, y;
};

struct Region {
    std::vector<Point> points;  // points[0] is the seed
    double dx = 1.0, dy = 0.0;  // mean level-line direction of the points, a unit vector
};

// Which samples may still join a region, and how often samples have joined one. A region that
// is cut or refused gives its samples back as seeds for later regions. On photographs that
// costs little (about one join per sample in all), but on large curved areas (gratings, zone
// plates) each given-back sample grows a large region again, quadratic in the area's size. So
// the call has a budget of joins, a small multiple of the grid's size; once it is spent,
// samples are no longer given back but stay with the region that let them go. A call then
// makes at most kJoinBudget + 2 joins per sample (each still free sample once more, and the
// seed of each later refinement) and 9 neighbour visits per join; the radius cuts of one
// region shrink it geometrically, so its rectangles cost a few times its size.
struct Membership {
    std::vector<std::uint8_t> taken;  // 1: undefined, in a region, or spent
    std::size_t budget = 0;
    WorkCounts work;

    bool free(std::size_t i) const { return taken[i] == 0; }
    void take(std::size_t i) {
        taken[i] = 1;
        ++work.joins;
    }
    void release(std::size_t i) {
        if (work.joins < budget) taken[i] = 0;
    }
};

void grow_region(Point seed, const Field &f, Membership &members, double tolerance, Region &reg) {
    const double threshold = alignment_threshold(tolerance);
    reg.points.clear();
    reg.points.push_back(seed);
    const std::size_t s = f.at(seed.x, seed.y);
    members.take(s);
    double sum_x = f.dir[s].x, sum_y = f.dir[s].y;
    reg.dx = sum_x;
    reg.dy = sum_y;
    const int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
    for (std::size_t i = 0; i < reg.points.size(); ++i) {
        const Point p = reg.points[i];
        for (int yy = std::max(p.y - 1, 0); yy <= std::min(p.y + 1, h - 1); ++yy) {
            for (int xx = std::max(p.x - 1, 0); xx <= std::min(p.x + 1, w - 1); ++xx) {
                const std::size_t n = f.at(xx, yy);
                ++members.work.visits;
                if (!members.free(n) || !aligned(f, n, reg.dx, reg.dy, threshold)) continue;
                members.take(n);
                reg.points.push_back({xx, yy});
                sum_x += f.dir[n].x;
                sum_y += f.dir[n].y;
                const double length = std::sqrt(sum_x * sum_x + sum_y * sum_y);
                if (length > 0.0) {
                    reg.dx = sum_x / length;
                    reg.dy = sum_y / length;
                }
            }
        }
    }
}

struct Rect {
    double x1, y1, x2, y2;  // ends of the centre line
    double width;
    double dx, dy;           // unit vector along the centre line
    double tolerance;        // angle tolerance, radians
    double p;                // tolerance / pi
    double length() const { return std::hypot(x2 - x1, y2 - y1); }
};

// The rectangle along the region's principal axis (gradient-norm weighted) whose centre line
// runs through the weighted centroid, as long as the points' extreme projections on the axis and
// as wide as their spread across it; false when the region carries no usable weight.
bool region_to_rect(const Region &reg, const Field &f, double tolerance, double p, Rect &r) {
    double sum_w = 0.0, cx = 0.0, cy = 0.0;
    for (const Point &q : reg.points) {
        const double w = f.norm[f.at(q.x, q.y)];
        sum_w += w;
        cx += w * q.x;
        cy += w * q.y;
    }
    if (!(sum_w > 0.0) || !std::isfinite(sum_w)) return false;
    cx /= sum_w;
    cy /= sum_w;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (const Point &q : reg.points) {
        const double w = f.norm[f.at(q.x, q.y)];
        const double ex = q.x - cx, ey = q.y - cy;
        sxx += w * ex * ex;
        syy += w * ey * ey;
        sxy += w * ex * ey;
    }
    const double theta = 0.5 * std::atan2(2.0 * sxy, sxx - syy);  // axis of the largest spread
    double dx = std::cos(theta), dy = std::sin(theta);
    // The axis carries no orientation; take the one of the level lines (dark side on the left).
    if (dx * reg.dx + dy * reg.dy < alignment_threshold(tolerance)) {
        dx = -dx;
        dy = -dy;
    }
    double l_min = 0.0, l_max = 0.0, w_min = 0.0, w_max = 0.0;
    for (const Point &q : reg.points) {
        const double ex = q.x - cx, ey = q.y - cy;
        const double l = ex * dx + ey * dy, w = -ex * dy + ey * dx;
        l_min = std::min(l_min, l);
        l_max = std::max(l_max, l);
        w_min = std::min(w_min, w);
        w_max = std::max(w_max, w);
    }
    // The centre line passes through the weighted centroid: across an edge the gradient peaks
    // on the edge itself, so the centroid follows it to a fraction of a sample, where the middle
    // of the region's width would snap to the sample grid.
    r.x1 = cx + l_min * dx;
    r.y1 = cy + l_min * dy;
    r.x2 = cx + l_max * dx;
    r.y2 = cy + l_max * dy;
    r.width = std::max(1.0, w_max - w_min);
    r.dx = dx;
    r.dy = dy;
    r.tolerance = tolerance;
    r.p = p;
    return std::isfinite(r.x1) && std::isfinite(r.y1) && std::isfinite(r.x2) && std::isfinite(r.y2);
}

double density(const Region &reg, const Rect &r) {
    const double area = r.length() * r.width;
    return area > 0.0 ? static_cast<double>(reg.points.size()) / area
                      : std::numeric_limits<double>::infinity();
}

double squared_distance(const Point &a, const Point &b) {
    const double dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

// Shrinks the region around its seed until its rectangle is dense enough.
bool reduce_radius(Region &reg, const Field &f, Membership &members, double density_th,
                   double tolerance, double p, Rect &r) {
    const Point seed = reg.points.front();
    const auto end_distance = [&](double x, double y) { return std::hypot(x - seed.x, y - seed.y); };
    double radius = std::max(end_distance(r.x1, r.y1), end_distance(r.x2, r.y2));
    while (density(reg, r) < density_th) {
        radius *= 0.75;
        if (!(radius > 0.0)) return false;
        const double limit = radius * radius;
        std::size_t kept = 0;
        for (const Point &q : reg.points) {
            if (squared_distance(q, seed) <= limit) {
                reg.points[kept++] = q;
            } else {
                members.release(f.at(q.x, q.y));
            }
        }
        reg.points.resize(kept);
        if (reg.points.size() < 2) return false;
        if (!region_to_rect(reg, f, tolerance, p, r)) return false;
    }
    return true;
}

// Too few region points for the rectangle: grow again from the seed with a tolerance estimated
// near the seed, then, if still too sparse, cut the region down around the seed.
bool refine(Region &reg, const Field &f, Membership &members, const Parameters &params,
            double tolerance, double p, Rect &r) {
    if (density(reg, r) >= params.density_th) return true;
    const Point seed = reg.points.front();
    const std::size_t seed_index = f.at(seed.x, seed.y);
    const double near = r.width * r.width;
    double sum = 0.0, sum_sq = 0.0;
    std::size_t n = 0;
    for (const Point &q : reg.points) {
        const std::size_t i = f.at(q.x, q.y);
        members.release(i);
        if (squared_distance(q, seed) < near) {
            const double d = signed_angle(f.dir[i].x, f.dir[i].y, f.dir[seed_index].x, f.dir[seed_index].y);
            sum += d;
            sum_sq += d * d;
            ++n;
        }
    }
    const double mean = sum / static_cast<double>(n);  // n >= 1: the seed itself
    const double spread = 2.0 * std::sqrt(std::max(0.0, sum_sq / static_cast<double>(n) - mean * mean));
    grow_region(seed, f, members, spread, reg);
    if (reg.points.size() < 2) return false;
    if (!region_to_rect(reg, f, tolerance, p, r)) return false;
    if (density(reg, r) >= params.density_th) return true;
    return reduce_radius(reg, f, members, params.density_th, tolerance, p, r);
}

// Counts the samples inside the rectangle (n) and those aligned with it (k).
double rect_log_nfa(const Rect &r, const Field &f, double log_nt) {
    const double hx = -r.dy * r.width / 2.0, hy = r.dx * r.width / 2.0;
    const double cx[4] = {r.x1 - hx, r.x2 - hx, r.x2 + hx, r.x1 + hx};
    const double cy[4] = {r.y1 - hy, r.y2 - hy, r.y2 + hy, r.y1 + hy};
    const double y_low = std::max(0.0, std::ceil(*std::min_element(cy, cy + 4) - 1e-9));
    const double y_high = std::min(static_cast<double>(f.height) - 1.0, std::floor(*std::max_element(cy, cy + 4) + 1e-9));
    if (!std::isfinite(y_low) || !std::isfinite(y_high)) return -log_nt;
    const double threshold = alignment_threshold(r.tolerance);
    long long n = 0, k = 0;
    for (double y = y_low; y <= y_high; y += 1.0) {
        double x_low = std::numeric_limits<double>::infinity(), x_high = -x_low;
        for (int e = 0; e < 4; ++e) {
            const double xa = cx[e], ya = cy[e], xb = cx[(e + 1) % 4], yb = cy[(e + 1) % 4];
            if (y < std::min(ya, yb) - 1e-9 || y > std::max(ya, yb) + 1e-9) continue;
            if (std::fabs(yb - ya) < 1e-12) {
                x_low = std::min({x_low, xa, xb});
                x_high = std::max({x_high, xa, xb});
            } else {
                const double x = xa + (std::clamp(y, std::min(ya, yb), std::max(ya, yb)) - ya) * (xb - xa) / (yb - ya);
                x_low = std::min(x_low, x);
                x_high = std::max(x_high, x);
            }
        }
        x_low = std::max(0.0, std::ceil(x_low - 1e-9));
        x_high = std::min(static_cast<double>(f.width) - 1.0, std::floor(x_high + 1e-9));
        if (!(x_low <= x_high)) continue;
        const std::size_t row = static_cast<std::size_t>(y) * f.width;
        for (auto x = static_cast<std::size_t>(x_low); x <= static_cast<std::size_t>(x_high); ++x) {
            ++n;
            if (aligned(f, row + x, r.dx, r.dy, threshold)) ++k;
        }
    }
    return log_nfa(n, k, r.p, log_nt);
}

// Tries finer precisions, thinner rectangles and rectangles cut on either side, keeping the
// variant with the best NFA; stops as soon as the rectangle is meaningful.
double improve(Rect &rect, const Field &f, double log_nt, double eps) {
    double best = rect_log_nfa(rect, f, log_nt);
    if (best > eps) return best;
    const auto keep_if_better = [&](const Rect &candidate) {
        const double value = rect_log_nfa(candidate, f, log_nt);
        if (value > best) {
            best = value;
            rect = candidate;
        }
    };
    const auto finer_precision = [&] {
        Rect r = rect;
        for (int i = 0; i < kImprovementSteps; ++i) {
            r.p /= 2.0;
            r.tolerance = r.p * kPi;
            keep_if_better(r);
        }
    };
    const auto thinner = [&](double side_shift) {
        Rect r = rect;
        for (int i = 0; i < kImprovementSteps && r.width - 0.5 >= 0.5; ++i) {
            r.width -= 0.5;
            // Moving the centre line by a quarter pixel while losing half a pixel of width cuts
            // only one side.
            r.x1 += -r.dy * side_shift;
            r.y1 += r.dx * side_shift;
            r.x2 += -r.dy * side_shift;
            r.y2 += r.dx * side_shift;
            keep_if_better(r);
        }
    };
    finer_precision();
    if (best > eps) return best;
    thinner(0.0);
    if (best > eps) return best;
    thinner(0.25);
    if (best > eps) return best;
    thinner(-0.25);
    if (best > eps) return best;
    finer_precision();
    return best;
}

bool finite(double v) { return std::isfinite(v); }

}  // namespace

void validate(const Parameters &p) {
    const auto require = [](bool ok, const char *what) {
        if (!ok) throw std::invalid_argument(what);
    };
    require(finite(p.scale) && p.scale > 0.0, "scale must be a finite number above 0");
    require(finite(p.sigma_scale) && p.sigma_scale > 0.0, "sigma_scale must be a finite number above 0");
    require(finite(p.ang_th) && p.ang_th > 0.0 && p.ang_th < 180.0, "ang_th must lie strictly between 0 and 180");
    require(finite(p.quant) && p.quant >= 0.0, "quant must be a finite number of at least 0");
    require(finite(p.eps), "eps must be a finite number");
    require(finite(p.density_th) && p.density_th >= 0.0 && p.density_th <= 1.0, "density_th must lie in [0, 1]");
    require(p.n_bins > 0, "n_bins must be above 0");
    require(finite(p.max_grad) && p.max_grad > 0.0, "max_grad must be a finite number above 0");
}

std::vector<Segment> detect(const double *pixels, std::size_t rows, std::size_t cols,
                            const Parameters &params, WorkCounts *work) {
    validate(params);
    std::vector<Segment> segments;
    if (rows < 2 || cols < 2) return segments;
    if (cols > kMaxSamples / rows) throw std::invalid_argument("image too large");
    if (pixels == nullptr) throw std::invalid_argument("no pixels");

    const Grid grid = subsample(pixels, rows, cols, params);
    if (grid.width < 2 || grid.height < 2) return segments;
    if (grid.width > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        grid.height > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("image too large");

    const double tolerance = params.ang_th * kPi / 180.0;
    const double p = params.ang_th / 180.0;
    const double norm_threshold = params.quant / std::sin(tolerance);
    const Field field = level_lines(grid, norm_threshold);
    const std::vector<std::uint32_t> order = pseudo_order(field, params.n_bins, params.max_grad);

    // 11 precisions are tried per rectangle; (X Y)^(5/2) counts the rectangles of the grid.
    const double log_nt = 2.5 * (std::log10(static_cast<double>(grid.width)) +
                                 std::log10(static_cast<double>(grid.height))) +
                          std::log10(11.0);
    // A region with fewer points could not be meaningful even if every one of them were aligned.
    const double min_region = -log_nt / std::log10(p);

    Membership members;
    members.taken.assign(field.norm.size(), 0);
    members.budget = kJoinBudget * field.norm.size();
    members.work.samples = field.norm.size();
    for (std::size_t i = 0; i < members.taken.size(); ++i)
        if (!field.defined(i)) members.taken[i] = 1;

    Region reg;
    Rect rect{};
    for (const std::uint32_t seed_index : order) {
        if (!members.free(seed_index)) continue;
        const Point seed{static_cast<int>(seed_index % field.width), static_cast<int>(seed_index / field.width)};
        grow_region(seed, field, members, tolerance, reg);
        if (static_cast<double>(reg.points.size()) < min_region) continue;
        if (!region_to_rect(reg, field, tolerance, p, rect)) continue;
        if (!refine(reg, field, members, params, tolerance, p, rect)) continue;
        const double value = improve(rect, field, log_nt, params.eps);
        if (!(value > params.eps)) continue;
        const double s = params.scale;
        segments.push_back({(rect.x1 + 0.5) / s, (rect.y1 + 0.5) / s, (rect.x2 + 0.5) / s,
                            (rect.y2 + 0.5) / s, rect.width / s, rect.p, value});
    }
    if (work != nullptr) *work = members.work;
    return segments;
}

}  // namespace morvane::lsd
