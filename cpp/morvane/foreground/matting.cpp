// Closed-form matting over the undecided pixels only, and the coarse-to-fine foreground solve.
#include "morvane/foreground/matting.h"

#include "morvane/common/interruption.h"
#include "morvane/foreground/cutouts.h"

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/Sparse>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace morvane::foreground {

namespace {

// Computes an opacity map for the undecided pixels of a picture and then the foreground colours
// that go with it. alpha_matting_rgba drives the path: trimap, estimate_alpha_cf,
// estimate_foreground_ml, then packing to RGBA. The opacity step numbers the unknown pixels in
// raster order, builds a sparse symmetric system with 25 slots per unknown in assemble, and hands
// it to a preconditioned conjugate gradient. That numbering and the slot order are shared by
// assembly, column lookup and factorisation, so they have to change together. Long loops poll
// check_interruption, and the failures found here are thrown as MattingError.
constexpr int kSlots = 25;  // a 3 x 3 window couples pixels up to 2 apart: a 5 x 5 neighbourhood

// Maps an offset of -2..2 on each axis to 0..24 in raster order: (0, 0) gives the centre slot 12,
// and (-1, 1) gives 1 * 5 + 3 = 8.
inline int slot_of(int dy, int dx) { return (dy + 2) * 5 + (dx + 2); }

// Laplacian rows of the unknown pixels (5 x 5 neighbourhood slots) and the right-hand side
// -L[unknown, known] * is_foreground[known].
struct UnknownSystem {
    // Inverse of pixel_of_unknown: one lists the unknown number of each pixel, the other the pixel
    // of each unknown.
    std::vector<int> unknown_of_pixel;  // -1 for known pixels
    std::vector<int> pixel_of_unknown;
    std::vector<double> rows;           // n x 25
    std::vector<double> rhs;
};

// Sums the contribution of each 3 x 3 window that holds at least one unknown pixel. Couplings
// between two unknowns land in `rows`; couplings to known pixels are folded into `rhs`.
UnknownSystem assemble(const double *image, const double *trimap, int w, int h, double epsilon) {
    UnknownSystem s;
    const std::size_t n_pixels = std::size_t(w) * h;
    s.unknown_of_pixel.assign(n_pixels, -1);
    std::vector<std::uint8_t> is_fg(n_pixels);
    for (std::size_t p = 0; p < n_pixels; ++p) {
        // These cut-offs must agree with the ones estimate_alpha_cf checks. A NaN fails both tests
        // and so counts as unknown.
        bool fg = trimap[p] >= 0.9, bg = trimap[p] <= 0.1;
        is_fg[p] = fg;
        if (!fg && !bg) {
            s.unknown_of_pixel[p] = int(s.pixel_of_unknown.size());
            s.pixel_of_unknown.push_back(int(p));
        }
    }
    const std::size_t n = s.pixel_of_unknown.size();
    s.rows.assign(n * kSlots, 0.0);
    s.rhs.assign(n, 0.0);
    if (n == 0) return s;

    // (x, y) is the window's centre, so the border is left out as a centre but still belongs to
    // windows. A picture under 3 pixels in either direction has no window: the system stays zero
    // and the caller reports no convergence.
    for (int y = 1; y + 1 < h; ++y) {
        check_interruption();
        for (int x = 1; x + 1 < w; ++x) {
            int idx[9];
            bool any_unknown = false;
            for (int k = 0; k < 9; ++k) {
                // k walks the window in raster order: k = 5 has k / 3 - 1 = 0 and k % 3 - 1 = 1,
                // the pixel right of the centre.
                idx[k] = (y + k / 3 - 1) * w + (x + k % 3 - 1);
                any_unknown |= s.unknown_of_pixel[idx[k]] >= 0;
            }
            // A window of known pixels adds nothing to an unknown's row, so the costly matrix work
            // below is skipped.
            if (!any_unknown) continue;

            double c[9][3];
            for (int ch = 0; ch < 3; ++ch) {
                double sum = 0;
                for (int k = 0; k < 9; ++k) sum += image[std::size_t(idx[k]) * 3 + ch];
                for (int k = 0; k < 9; ++k) c[k][ch] = image[std::size_t(idx[k]) * 3 + ch] - sum / 9;
            }
            // Upper half of the symmetric colour covariance. Starting the diagonal at epsilon
            // keeps it invertible in a window of one flat colour, where the sums are all zero and
            // the determinant would otherwise be 0.
            double a00 = epsilon, a01 = 0, a02 = 0, a11 = epsilon, a12 = 0, a22 = epsilon;
            for (int k = 0; k < 9; ++k) {
                a00 += c[k][0] * c[k][0];
                a01 += c[k][0] * c[k][1];
                a02 += c[k][0] * c[k][2];
                a11 += c[k][1] * c[k][1];
                a12 += c[k][1] * c[k][2];
                a22 += c[k][2] * c[k][2];
            }
            a00 /= 9; a01 /= 9; a02 /= 9; a11 /= 9; a12 /= 9; a22 /= 9;
            // Negated determinant and negated cofactors: their ratio is the inverse.
            double det = a00 * a12 * a12 + a01 * a01 * a22 + a02 * a02 * a11 - a00 * a11 * a22 -
                         2 * a01 * a02 * a12;
            double inv_det = 1.0 / det;
            double m00 = (a12 * a12 - a11 * a22) * inv_det;
            double m01 = (a01 * a22 - a02 * a12) * inv_det;
            double m02 = (a02 * a11 - a01 * a12) * inv_det;
            double m11 = (a02 * a02 - a00 * a22) * inv_det;
            double m12 = (a00 * a12 - a01 * a02) * inv_det;
            double m22 = (a01 * a01 - a00 * a11) * inv_det;
            double mc[9][3];
            // Applying the inverse to each colour once here leaves just a dot product for each of
            // the pairs below.
            for (int k = 0; k < 9; ++k) {
                mc[k][0] = m00 * c[k][0] + m01 * c[k][1] + m02 * c[k][2];
                mc[k][1] = m01 * c[k][0] + m11 * c[k][1] + m12 * c[k][2];
                mc[k][2] = m02 * c[k][0] + m12 * c[k][1] + m22 * c[k][2];
            }
            for (int i = 0; i < 9; ++i) {
                int ui = s.unknown_of_pixel[idx[i]];
                if (ui < 0) continue;
                double *row = &s.rows[std::size_t(ui) * kSlots];
                for (int j = 0; j < 9; ++j) {
                    // In a flat window the centred colours are zero, so v is 1 - 1/9 = 8/9 on the
                    // diagonal and -1/9 elsewhere. The nine entries sum to 0, which lets a
                    // constant opacity cost nothing.
                    double v = (i == j ? 1.0 : 0.0) -
                               (1 + c[i][0] * mc[j][0] + c[i][1] * mc[j][1] + c[i][2] * mc[j][2]) / 9;
                    // An unknown neighbour stays on the left-hand side. A known foreground
                    // neighbour has opacity 1, so its coefficient moves to the right with the sign
                    // flipped: v = -1/9 adds 1/9. A known background neighbour has opacity 0 and
                    // drops out.
                    if (s.unknown_of_pixel[idx[j]] >= 0)
                        row[slot_of(j / 3 - i / 3, j % 3 - i % 3)] += v;
                    else if (is_fg[idx[j]])
                        s.rhs[ui] -= v;
                }
            }
        }
    }
    return s;
}

// The unknown-pixel system in slot form: row u holds up to 25 entries, column -1 for none.
// Columns within a row increase with the slot, since unknowns are numbered in raster order.
struct StencilMatrix {
    std::size_t n;
    // Both arrays hold n x 25 entries, with row u starting at u * kSlots.
    std::vector<int> columns;
    std::vector<double> values;
};

// Work split into fixed blocks, so that sums come out the same for any number of threads.
constexpr int kBlock = 4096;

// Runs body(block, lo, hi) over [0, n), possibly in parallel, so bodies must write to separate
// places. For n = 10000 there are 3 blocks: 0..4096, 4096..8192 and the short 8192..10000.
template <class F>
void for_blocks(std::size_t n, F &&body) {
    int blocks = int((n + kBlock - 1) / kBlock);
    cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range &r) {
        for (int b = r.start; b < r.end; ++b)
            body(b, std::size_t(b) * kBlock, std::min(n, std::size_t(b + 1) * kBlock));
    });
}

// Each block sums into its own entry of `partial`, and the entries are added serially in block
// order. Adding in order of completion would let rounding vary from run to run.
double dot(const Eigen::VectorXd &a, const Eigen::VectorXd &b) {
    std::size_t n = std::size_t(a.size());
    std::vector<double> partial((n + kBlock - 1) / kBlock, 0.0);
    for_blocks(n, [&](int blk, std::size_t lo, std::size_t hi) {
        double s = 0;
        for (std::size_t i = lo; i < hi; ++i) s += a[Eigen::Index(i)] * b[Eigen::Index(i)];
        partial[blk] = s;
    });
    double total = 0;
    for (double v : partial) total += v;
    return total;
}

// `y` must already have A.n elements and must not be the same vector as `x`, since blocks read
// entries of `x` that other blocks may be writing in `y`.
void multiply(const StencilMatrix &A, const Eigen::VectorXd &x, Eigen::VectorXd &y) {
    for_blocks(A.n, [&](int, std::size_t lo, std::size_t hi) {
        for (std::size_t u = lo; u < hi; ++u) {
            const int *c = &A.columns[u * kSlots];
            const double *v = &A.values[u * kSlots];
            double s = 0;
            for (int k = 0; k < kSlots; ++k)
                if (c[k] >= 0) s += v[k] * x[c[k]];
            y[Eigen::Index(u)] = s;
        }
    });
}

// z = (S L L^T S)^-1 r with the factor of Eigen's incomplete Cholesky (natural ordering, so
// no permutation), by plain column sweeps over the compressed lower factor.
struct IcholSolve {
    // Both members are references into the factor, which must therefore outlive this object.
    const Eigen::SparseMatrix<double> &L;
    const Eigen::VectorXd &S;
    template <class Ichol>
    explicit IcholSolve(const Ichol &ichol) : L(ichol.matrixL()), S(ichol.scalingS()) {}

    // The factor describes the scaled matrix S A S, so S is applied once before the two triangular
    // solves and once after them.
    void operator()(const Eigen::VectorXd &r, Eigen::VectorXd &z) const {
        const Eigen::Index n = L.cols();
        const int *outer = L.outerIndexPtr();
        const int *inner = L.innerIndexPtr();
        const double *value = L.valuePtr();
        z = S.cwiseProduct(r);
        for (Eigen::Index j = 0; j < n; ++j) {  // L y = z, column by column; diagonal first
            int k = outer[j];
            double yj = z[j] / value[k];
            z[j] = yj;
            // The increment steps past the diagonal; the solved value is then removed from the
            // later equations that use it.
            for (++k; k < outer[j + 1]; ++k) z[inner[k]] -= value[k] * yj;
        }
        // Going backwards means the entries z[inner[q]], whose indices are above j, are already
        // final when column j needs them.
        for (Eigen::Index j = n - 1; j >= 0; --j) {  // L^T x = y: column j of L is row j of L^T
            int k = outer[j];
            double s = z[j];
            for (int q = k + 1; q < outer[j + 1]; ++q) s -= value[q] * z[inner[q]];
            z[j] = s / value[k];
        }
        z = S.cwiseProduct(z);
    }
};

// Conjugate gradient from x = 0 with an incomplete-Cholesky preconditioner; stops when
// |r| < rtol |b|, checked after every step.
Eigen::VectorXd solve_preconditioned_cg(const StencilMatrix &A, const std::vector<double> &rhs,
                                        const MattingOptions &options,
                                        const std::string &no_convergence) {
    const Eigen::Index n = Eigen::Index(A.n);
    // The lower triangle in compressed columns: column j of a symmetric matrix is its row j.
    struct Lower {
        std::vector<int> outer, inner;
        std::vector<double> values;
    };
    auto lower = std::make_shared<Lower>();
    lower->outer.assign(A.n + 1, 0);
    // A full row has its diagonal and 12 later slots in the lower triangle's column, slots 12 to
    // 24, hence 13 per unknown.
    lower->inner.reserve(A.n * 13);
    lower->values.reserve(A.n * 13);
    for (std::size_t u = 0; u < A.n; ++u) {
        for (int k = 0; k < kSlots; ++k) {
            int c = A.columns[u * kSlots + k];
            // Also drops the -1 markers, as u is never negative. Row indices come out increasing
            // with the diagonal first, which the sweeps in IcholSolve depend on.
            if (c >= int(u)) {
                lower->inner.push_back(c);
                lower->values.push_back(A.values[u * kSlots + k]);
            }
        }
        lower->outer[u + 1] = int(lower->inner.size());
    }
    using Ichol = Eigen::IncompleteCholesky<double, Eigen::Lower, Eigen::NaturalOrdering<int>>;
    // One Eigen call of up to a second with no way to stop it; it owns the matrix it factors.
    std::shared_ptr<Ichol> factor = run_interruptibly([lower = std::move(lower), n] {
        // A view over the arrays, not a copy, so `lower` has to stay alive until compute returns.
        Eigen::Map<const Eigen::SparseMatrix<double>> matrix(
            n, n, Eigen::Index(lower->inner.size()), lower->outer.data(), lower->inner.data(),
            lower->values.data());
        auto ichol = std::make_shared<Ichol>();
        ichol->compute(matrix);
        return ichol;
    });
    const Ichol &ichol = *factor;
    if (ichol.info() != Eigen::Success)
        throw MattingError("incomplete Cholesky factorisation of the matting Laplacian failed");

    Eigen::Map<const Eigen::VectorXd> b(rhs.data(), n);
    // Starting from x = 0 makes the initial residual equal to b, which saves one multiplication.
    Eigen::VectorXd x = Eigen::VectorXd::Zero(n), r = b, Ap(n);
    // The tolerance is relative: with cg_rtol = 1e-7 and |b| = 50, the loop stops once the
    // residual norm is below 5e-6.
    const double threshold = options.cg_rtol * std::sqrt(dot(r, r));
    IcholSolve precondition(ichol);
    Eigen::VectorXd z(n);
    precondition(r, z);
    Eigen::VectorXd p = z;
    double rz = dot(r, z);
    for (int it = 0; it < options.cg_max_iterations; ++it) {
        check_interruption();
        multiply(A, p, Ap);
        double step = rz / dot(p, Ap);
        x += step * p;
        // The residual is updated by recurrence instead of recomputed as b - A x, so one
        // multiplication per step is enough.
        r -= step * Ap;
        double residual = std::sqrt(dot(r, r));
        // A breakdown such as a zero denominator shows up as NaN or infinity. Further steps could
        // not recover, so it ends in the same error as running out of iterations.
        if (!std::isfinite(residual)) break;
        if (residual < threshold) return x;
        precondition(r, z);
        double rz_new = dot(r, z);
        // The ratio of the new to the old r.z keeps the next direction conjugate to the previous
        // one; `rz` must be replaced after this line, not before.
        p = z + (rz_new / rz) * p;
        rz = rz_new;
    }
    throw MattingError(no_convergence);
}

}  // namespace

// Checks the trimap, assembles and solves the system for the unknown pixels, then writes the
// solution back into a copy of the trimap.
std::vector<double> estimate_alpha_cf(const double *image, const double *trimap, int w, int h,
                                      const MattingOptions &options) {
    const std::size_t n_pixels = std::size_t(w) * h;
    bool any_fg = false, any_bg = false;
    for (std::size_t p = 0; p < n_pixels; ++p) {
        any_fg |= trimap[p] >= 0.9;
        any_bg |= trimap[p] <= 0.1;
    }
    // Background is tested first, so a trimap lacking both kinds reports the missing background.
    if (!any_bg) throw MattingError("Trimap did not contain background values (values <= 0.100000)");
    if (!any_fg) throw MattingError("Trimap did not contain foreground values (values >= 0.900000)");

    const std::string no_convergence = "Conjugate gradient descent did not converge within " +
                                       std::to_string(options.cg_max_iterations) + " iterations";
    UnknownSystem s = assemble(image, trimap, w, h, options.epsilon);
    const std::size_t n = s.pixel_of_unknown.size();
    double rhs_norm = 0;
    // The squared sum is enough here, because it is just compared with zero.
    for (double v : s.rhs) rhs_norm += v * v;
    // With nothing to solve for, or nothing pulling towards the foreground, the relative
    // residual can never drop below the tolerance: the solve is reported as not converging.
    if (n == 0 || rhs_norm == 0) throw MattingError(no_convergence);

    // The rows in slot form (25 neighbours, column -1 where the neighbour is not unknown).
    std::vector<int> columns(n * kSlots, -1);
    for (std::size_t u = 0; u < n; ++u) {
        int p = s.pixel_of_unknown[u];
        int py = p / w, px = p % w;
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                int qy = py + dy, qx = px + dx;
                // The bounds are tested on row and column separately. On the flat index alone, an
                // offset of +2 at the right edge would wrap into the next row.
                if (qy < 0 || qy >= h || qx < 0 || qx >= w) continue;
                double v = s.rows[u * kSlots + slot_of(dy, dx)];
                int q = s.unknown_of_pixel[std::size_t(qy) * w + qx];
                // A zero coefficient keeps column -1, so multiply and the factorisation both leave
                // it out.
                if (v != 0 && q >= 0) columns[u * kSlots + slot_of(dy, dx)] = q;
            }
        }
    }
    // The moves empty s.rows, but s.rhs and s.pixel_of_unknown are still needed below.
    StencilMatrix A{n, std::move(columns), std::move(s.rows)};
    Eigen::VectorXd x = solve_preconditioned_cg(A, s.rhs, options, no_convergence);

    // Known pixels keep their trimap value. The linear solve has no bounds of its own and may land
    // slightly outside 0..1, hence the final clamp.
    std::vector<double> alpha(trimap, trimap + n_pixels);
    for (std::size_t u = 0; u < n; ++u) alpha[s.pixel_of_unknown[u]] = x[Eigen::Index(u)];
    for (double &a : alpha) a = std::min(1.0, std::max(0.0, a));
    return alpha;
}

namespace {

// Nearest-neighbour resize by index scaling, clamped.
template <class T>
std::vector<T> resize_nearest(const std::vector<T> &src, int sw, int sh, int depth, int dw, int dh) {
    std::vector<T> out(std::size_t(dw) * dh * depth);
    for (int y = 0; y < dh; ++y) {
        // The product is taken in 64 bits so that large sizes do not overflow, and the division
        // rounds down: row 3 of 4 taken from 10 source rows is 30 / 4 = 7.
        int y2 = std::min(sh - 1, int(std::int64_t(y) * sh / dh));
        for (int x = 0; x < dw; ++x) {
            int x2 = std::min(sw - 1, int(std::int64_t(x) * sw / dw));
            for (int c = 0; c < depth; ++c)
                out[(std::size_t(y) * dw + x) * depth + c] =
                    src[(std::size_t(y2) * sw + x2) * depth + c];
        }
    }
    return out;
}

}  // namespace

// Solves foreground and background colours together on a series of growing pictures. Each level
// starts from the enlarged result of the one before, so distant colours spread cheaply while the
// picture is small.
std::vector<float> estimate_foreground_ml(const float *image_in, const float *alpha_in, int w0,
                                          int h0) {
    const std::size_t n0 = std::size_t(w0) * h0;
    std::vector<float> image(image_in, image_in + n0 * 3), alpha0(alpha_in, alpha_in + n0);
    // The small constant ties neighbours together even where alpha is flat; without it the 2 x 2
    // system below is singular there.
    const float regularization = 1e-5f, gradient_weight = 1.0f;

    // Level 0 starts from the mean colours of the clearly opaque and clearly clear pixels.
    double fg_sum[3] = {0, 0, 0}, bg_sum[3] = {0, 0, 0};
    double fg_count = 0, bg_count = 0;
    for (std::size_t p = 0; p < n0; ++p) {
        if (alpha0[p] > 0.9f) {
            for (int c = 0; c < 3; ++c) fg_sum[c] += image[p * 3 + c];
            fg_count += 1;
        }
        if (alpha0[p] < 0.1f) {
            for (int c = 0; c < 3; ++c) bg_sum[c] += image[p * 3 + c];
            bg_count += 1;
        }
    }
    std::vector<float> F_prev(3), B_prev(3);
    for (int c = 0; c < 3; ++c) {
        // The added 1e-5 avoids dividing by zero: with no clearly opaque pixel the starting
        // foreground is simply 0.
        F_prev[c] = float(float(fg_sum[c]) / (fg_count + 1e-5));
        B_prev[c] = float(float(bg_sum[c]) / (bg_count + 1e-5));
    }
    int prev_w = 1, prev_h = 1;

    // For 1000 x 600, log2(1000) is about 9.97, so n_levels is 10 and the loop runs levels 0 to
    // 10.
    const int n_levels = int(std::ceil(std::log2(double(std::max(w0, h0)))));
    const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
    for (int level = 0; level <= n_levels; ++level) {  // a 1 x 1 picture has the one level 0
        int w = w0, h = h0;
        if (n_levels > 0) {
            // Sizes grow geometrically from 1 x 1 to the full size. For 1000 x 600 at level 5 of
            // 10 the exponent is 0.5, giving 32 x 24. The guard above avoids 0 / 0 for a single
            // pixel.
            w = int(std::nearbyint(std::pow(double(w0), double(level) / n_levels)));
            h = int(std::nearbyint(std::pow(double(h0), double(level) / n_levels)));
        }
        // Picture and alpha are sampled afresh from full size, while the two colour estimates come
        // from the previous level.
        std::vector<float> I = resize_nearest(image, w0, h0, 3, w, h);
        std::vector<float> A = resize_nearest(alpha0, w0, h0, 1, w, h);
        std::vector<float> F = resize_nearest(F_prev, prev_w, prev_h, 3, w, h);
        std::vector<float> B = resize_nearest(B_prev, prev_w, prev_h, 3, w, h);
        const int iterations = (w <= 32 && h <= 32) ? 10 : 2;
        for (int it = 0; it < iterations; ++it) {
            for (int y = 0; y < h; ++y) {
                check_interruption();
                for (int x = 0; x < w; ++x) {
                    const std::size_t p = std::size_t(y) * w + x;
                    float a0 = A[p];
                    double a1 = 1.0 - a0;
                    // a00, a01 and a11 form the symmetric 2 x 2 normal equations for this pixel's
                    // foreground and background; b0 and b1 are their right-hand sides per channel.
                    float a00 = a0 * a0;
                    double a01 = a0 * a1;
                    double a11 = a1 * a1;
                    float b0[3], b1[3];
                    for (int c = 0; c < 3; ++c) {
                        b0[c] = a0 * I[p * 3 + c];
                        b1[c] = float(a1 * I[p * 3 + c]);
                    }
                    for (int d = 0; d < 4; ++d) {
                        // At the border the clamp makes a pixel its own neighbour, which holds it
                        // near its current estimate.
                        int x2 = std::max(0, std::min(w - 1, x + dx[d]));
                        int y2 = std::max(0, std::min(h - 1, y + dy[d]));
                        const std::size_t q = std::size_t(y2) * w + x2;
                        // The pull grows with the alpha difference: 1.0 against 0.25 gives
                        // 0.75001, equal alphas give 0.00001.
                        float da = regularization + gradient_weight * std::fabs(a0 - A[q]);
                        a00 += da;
                        a11 += da;
                        for (int c = 0; c < 3; ++c) {
                            // F and B are updated in place, so the left and upper neighbours
                            // already hold this pass's values. Changing the scan order or running
                            // rows in parallel would change the result.
                            b0[c] += da * F[q * 3 + c];
                            b1[c] += da * B[q * 3 + c];
                        }
                    }
                    // With alpha 1 all around, a00 is about 1.00004, a11 is 0.00004 and a01 is 0,
                    // so the determinant stays positive. The background then becomes the mean of
                    // its four neighbours.
                    double det = double(a00) * a11 - a01 * a01;
                    double inv = 1.0 / det;
                    double b00 = inv * a11, b01 = inv * -a01, b11 = inv * a00;
                    for (int c = 0; c < 3; ++c) {
                        double f = b00 * b0[c] + b01 * b1[c];
                        double bb = b01 * b0[c] + b11 * b1[c];
                        F[p * 3 + c] = float(std::max(0.0, std::min(1.0, f)));
                        B[p * 3 + c] = float(std::max(0.0, std::min(1.0, bb)));
                    }
                }
            }
        }
        // The swap hands the buffers on without copying; the last level has the full size, so
        // F_prev ends up as the result.
        F_prev.swap(F);
        B_prev.swap(B);
        prev_w = w;
        prev_h = h;
    }
    return F_prev;
}

// Runs the whole chain with default MattingOptions. A MattingError from the opacity solve passes
// through to the caller.
std::vector<std::uint8_t> alpha_matting_rgba(const std::uint8_t *rgb, const std::uint8_t *mask,
                                             int w, int h, double fg_threshold,
                                             double bg_threshold, int structure_size) {
    const std::size_t n = std::size_t(w) * h;
    // The header borrows the caller's mask without copying; the const_cast is there because this
    // cv::Mat constructor takes a non-const pointer.
    cv::Mat mask_mat(h, w, CV_8U, const_cast<std::uint8_t *>(mask));
    cv::Mat trimap = make_trimap(mask_mat, fg_threshold, bg_threshold, structure_size);
    std::vector<double> image(n * 3), trimap_n(n);
    for (std::size_t i = 0; i < n * 3; ++i) image[i] = rgb[i] / 255.0;
    // Reads n bytes onwards from row 0, so the trimap has to be one continuous 8-bit block of h x
    // w.
    const std::uint8_t *t = trimap.ptr<std::uint8_t>();
    for (std::size_t i = 0; i < n; ++i) trimap_n[i] = t[i] / 255.0;
    std::vector<double> alpha = estimate_alpha_cf(image.data(), trimap_n.data(), w, h);

    // The colour solve works in float32, while the output alpha is taken from the double values.
    std::vector<float> image32(image.begin(), image.end()), alpha32(alpha.begin(), alpha.end());
    std::vector<float> fg = estimate_foreground_ml(image32.data(), alpha32.data(), w, h);
    auto to8 = [](double v) {
        // Clamping comes before the cast, as converting an out-of-range double is undefined. An
        // alpha of 0.5 gives 127.5 and is stored as 127.
        return std::uint8_t(std::min(255.0, std::max(0.0, v * 255)));  // truncates
    };
    std::vector<std::uint8_t> out(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) out[i * 4 + c] = to8(double(fg[i * 3 + c]));
        out[i * 4 + 3] = to8(alpha[i]);
    }
    return out;
}

}  // namespace morvane::foreground
