// Mean and regularised inverse covariance per embedding position, in float64 with Eigen's kernels.
#include "morvane/padim/statistics.h"

#include <ATen/Parallel.h>
#include <Eigen/Cholesky>
#include <Eigen/LU>

#include <algorithm>
#include <vector>

namespace morvane::padim {

namespace {

// Positions handled by one task: 16 consecutive float32 positions share one cache line of the
// (N, C, P) embedding, so they are gathered together.
constexpr std::int64_t kPositionsPerTask = 16;

// Inverts a regularised covariance (full symmetric in `a`) into `out` as float32. The matrix is
// symmetric positive definite, so a Cholesky factorisation serves and the product of the
// inverted factors keeps the result exactly symmetric; LU is the fallback for matrices that are
// not (non-finite embeddings), as NumPy would give.
void invert_into(Eigen::MatrixXd &a, Eigen::VectorXd &diagonal, Eigen::MatrixXd &work, float *out) {
    const Eigen::Index c = a.rows();
    diagonal = a.diagonal();
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(a);  // L overwrites the lower triangle only
    if (llt.info() != Eigen::Success) {
        a.diagonal() = diagonal;
        a.triangularView<Eigen::StrictlyLower>() = a.transpose();
        const Eigen::MatrixXd inv = a.partialPivLu().inverse();
        for (Eigen::Index i = 0; i < c; ++i)
            for (Eigen::Index j = 0; j < c; ++j) out[i * c + j] = static_cast<float>(inv(i, j));
        return;
    }
    work.setIdentity(c, c);
    llt.matrixL().solveInPlace(work);  // work = L^-1
    a.setZero();
    a.selfadjointView<Eigen::Lower>().rankUpdate(work.transpose());  // L^-T L^-1
    for (Eigen::Index i = 0; i < c; ++i) {
        for (Eigen::Index j = 0; j < i; ++j) {
            const float v = static_cast<float>(a(i, j));
            out[i * c + j] = v;
            out[j * c + i] = v;
        }
        out[i * c + i] = static_cast<float>(a(i, i));
    }
}

// Centres each column of `x` on its mean and writes the regularised covariance, both triangles,
// into `a`.
void regularised_covariance(RowMatrixXd &x, Eigen::MatrixXd &a) {
    const Eigen::Index n = x.rows();
    const Eigen::Index c = x.cols();
    const Eigen::RowVectorXd column_mean = x.colwise().sum() / static_cast<double>(n);
    x.rowwise() -= column_mean;
    a.setZero(c, c);
    a.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
    a *= 1.0 / static_cast<double>(n - 1);
    a.diagonal().array() += kCovarianceRidge;
    a.triangularView<Eigen::StrictlyUpper>() = a.transpose();
}

}  // namespace

GaussianStatistics estimate_gaussian_statistics(const at::Tensor &embedding,
                                                const ProgressFn &progress) {
    TORCH_CHECK(embedding.dim() == 3 || embedding.dim() == 4,
                "embedding must be (N, C, H, W) or (N, C, P), got ", embedding.dim(), " dimensions");
    TORCH_CHECK(embedding.scalar_type() == at::kFloat, "embedding must be float32");
    TORCH_CHECK(embedding.device().is_cpu(), "embedding must be on the CPU");
    const std::int64_t n = embedding.size(0);
    const std::int64_t c = embedding.size(1);
    TORCH_CHECK_VALUE(n >= 2, "at least 2 embeddings are needed for a covariance, got ", n);
    const at::Tensor flat = embedding.reshape({n, c, -1}).contiguous();
    const std::int64_t positions = flat.size(2);

    GaussianStatistics stats;
    // The same reduction as torch.mean(..., dim=0), so the stored mean matches it bit for bit.
    stats.mean = at::mean(flat, 0).t().contiguous();
    stats.cov_inv = at::empty({positions, c, c}, at::kFloat);

    const float *src = flat.data_ptr<float>();
    float *dst = stats.cov_inv.data_ptr<float>();
    const std::int64_t tasks = (positions + kPositionsPerTask - 1) / kPositionsPerTask;
    // Progress is reported between rounds of tasks; one round keeps every thread busy.
    const std::int64_t round = std::max<std::int64_t>(1, at::get_num_threads()) * 2;
    std::int64_t done = 0;
    for (std::int64_t first = 0; first < tasks; first += round) {
        const std::int64_t last = std::min(tasks, first + round);
        at::parallel_for(first, last, 1, [&](std::int64_t begin, std::int64_t end) {
            std::vector<RowMatrixXd> x(kPositionsPerTask, RowMatrixXd(n, c));
            Eigen::MatrixXd a(c, c), work(c, c);
            Eigen::VectorXd diagonal(c);
            for (std::int64_t task = begin; task < end; ++task) {
                const std::int64_t p0 = task * kPositionsPerTask;
                const std::int64_t count = std::min(kPositionsPerTask, positions - p0);
                for (std::int64_t i = 0; i < n; ++i)
                    for (std::int64_t ch = 0; ch < c; ++ch) {
                        const float *row = src + (i * c + ch) * positions + p0;
                        for (std::int64_t k = 0; k < count; ++k) x[k](i, ch) = row[k];
                    }
                for (std::int64_t k = 0; k < count; ++k) {
                    regularised_covariance(x[k], a);
                    invert_into(a, diagonal, work, dst + (p0 + k) * c * c);
                }
            }
        });
        done = std::min(positions, last * kPositionsPerTask);
        if (progress) progress(done);
    }
    return stats;
}

Eigen::MatrixXd numpy_covariance(const Eigen::Ref<const RowMatrixXd> &observations) {
    const Eigen::Index n = observations.rows();
    const Eigen::Index c = observations.cols();
    if (n == 1) {
        // NumPy does not transpose a single row: it becomes one variable with C observations.
        const double mean = observations.sum() / static_cast<double>(c);
        const double var = (observations.array() - mean).square().sum() / static_cast<double>(c - 1);
        return Eigen::MatrixXd::Constant(c, c, var);
    }
    RowMatrixXd x = observations;
    const Eigen::RowVectorXd column_mean = x.colwise().sum() / static_cast<double>(n);
    x.rowwise() -= column_mean;
    Eigen::MatrixXd s = Eigen::MatrixXd::Zero(c, c);
    s.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
    s = s.selfadjointView<Eigen::Lower>();
    // np.cov scales by the reciprocal of the degrees of freedom; N = 1 is the branch above, N = 0
    // divides by -1 as NumPy does (after its own warning).
    s *= 1.0 / static_cast<double>(n - 1);
    return s;
}

Eigen::MatrixXd regularised_inverse_covariance(const Eigen::Ref<const RowMatrixXd> &observations) {
    Eigen::MatrixXd a = numpy_covariance(observations);
    a.diagonal().array() += kCovarianceRidge;
    return a.partialPivLu().inverse();
}

}  // namespace morvane::padim
