// Mean and regularised inverse covariance per embedding position, in float64 with Eigen's kernels.
#include "morvane/padim/statistics.h"

#include "morvane/padim/statistics_kernel.h"

#include "morvane/common/interruption.h"

#include <ATen/Parallel.h>
#include <Eigen/LU>

#include <algorithm>
#include <vector>

namespace morvane::padim {

namespace {

// Positions handled by one task: 8 consecutive float32 positions fill half a cache line of the
// (N, C, P) embedding. More would use the lines better but grow each thread's staging copy
// (N x C x 4 bytes per position) beyond a few percent of the embedding.
constexpr std::int64_t kPositionsPerTask = 8;

kernel::InverseCovariances pick_kernel() {
#if defined(MORVANE_AVX2_KERNEL)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &kernel::inverse_covariances_avx2;
#endif
    return &kernel::inverse_covariances_baseline;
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

    static const kernel::InverseCovariances inverse_covariances = pick_kernel();
    const float *src = flat.data_ptr<float>();
    float *dst = stats.cov_inv.data_ptr<float>();
    const std::int64_t tasks = (positions + kPositionsPerTask - 1) / kPositionsPerTask;
    // Progress is reported between rounds of tasks; one round keeps every thread busy.
    const std::int64_t round = std::max<std::int64_t>(1, at::get_num_threads()) * 2;
    std::int64_t done = 0;
    for (std::int64_t first = 0; first < tasks; first += round) {
        const std::int64_t last = std::min(tasks, first + round);
        at::parallel_for(first, last, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t task = begin; task < end; ++task) {
                const std::int64_t p0 = task * kPositionsPerTask;
                const std::int64_t count = std::min(kPositionsPerTask, positions - p0);
                inverse_covariances(src, n, c, positions, p0, count, kCovarianceRidge, dst + p0 * c * c);
            }
        });
        done = std::min(positions, last * kPositionsPerTask);
        if (progress) progress(done);
        check_interruption();
    }
    return stats;
}

std::int64_t numpy_covariance_degrees_of_freedom(std::int64_t rows, std::int64_t cols) {
    // NumPy does not transpose a single row: it becomes one variable with C observations.
    return (rows == 1 ? cols : rows) - 1;
}

Eigen::MatrixXd numpy_covariance(const Eigen::Ref<const RowMatrixXd> &observations) {
    const Eigen::Index n = observations.rows();
    const Eigen::Index c = observations.cols();
    // np.cov clamps degrees of freedom below 1 to 0 (after its warning) and still scales by their
    // reciprocal: the sums of products, all 0 then, become NaN.
    const double scale = 1.0 / static_cast<double>(std::max<std::int64_t>(0, numpy_covariance_degrees_of_freedom(n, c)));
    if (n == 1) {
        const double mean = observations.sum() / static_cast<double>(c);
        const double var = (observations.array() - mean).square().sum() * scale;
        return Eigen::MatrixXd::Constant(c, c, var);
    }
    RowMatrixXd x = observations;
    const Eigen::RowVectorXd column_mean = x.colwise().sum() / static_cast<double>(n);
    x.rowwise() -= column_mean;
    Eigen::MatrixXd s = Eigen::MatrixXd::Zero(c, c);
    s.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
    s = s.selfadjointView<Eigen::Lower>();
    // np.cov scales by the reciprocal of the degrees of freedom, not by dividing.
    s *= scale;
    return s;
}

Eigen::MatrixXd regularised_inverse_covariance(const Eigen::Ref<const RowMatrixXd> &observations) {
    Eigen::MatrixXd a = numpy_covariance(observations);
    a.diagonal().array() += kCovarianceRidge;
    return a.partialPivLu().inverse();
}

}  // namespace morvane::padim
