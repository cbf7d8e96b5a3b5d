// Per-position Gaussian statistics of embedding vectors: the mean and the regularised inverse
// covariance that make up an anomaly model.
#pragma once

#include <ATen/ATen.h>
#include <Eigen/Core>

#include <cstdint>
#include <functional>

namespace morvane::padim {

// Added to every covariance diagonal so that the inverse exists even with fewer images than
// channels.
constexpr double kCovarianceRidge = 0.01;

using RowMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct GaussianStatistics {
    at::Tensor mean;     // (positions, channels) float32
    at::Tensor cov_inv;  // (positions, channels, channels) float32, C-contiguous
};

// Called on the calling thread with the number of positions finished so far.
using ProgressFn = std::function<void(std::int64_t positions_done)>;

// `embedding`: float32 (N, C, H, W) or (N, C, P) on the CPU, N >= 2; positions p = h * W + w.
// The mean is taken in float32 over the images; each covariance is that of the channels over the
// images (centred on its own float64 mean, divided by N - 1), computed in float64 and inverted
// after adding kCovarianceRidge to its diagonal, then rounded to float32. Positions are spread
// over torch's intra-op thread pool.
GaussianStatistics estimate_gaussian_statistics(const at::Tensor &embedding,
                                                const ProgressFn &progress = {});

// The covariance of the columns of `observations` (rows are observations) with NumPy's
// np.cov(X, rowvar=False) semantics in float64, including its one-row rule: a single row is taken
// as one variable observed C times, giving a C x C matrix filled with that variance. Without
// degrees of freedom (no rows, or one row of one column) every entry is NaN, as NumPy gives it.
Eigen::MatrixXd numpy_covariance(const Eigen::Ref<const RowMatrixXd> &observations);

// The degrees of freedom np.cov(X, rowvar=False) divides by for a rows x cols X (N - 1, or C - 1
// for a single row); NumPy warns when they are not positive.
std::int64_t numpy_covariance_degrees_of_freedom(std::int64_t rows, std::int64_t cols);

// inv(numpy_covariance(observations) + kCovarianceRidge * I) by LU with partial pivoting.
Eigen::MatrixXd regularised_inverse_covariance(const Eigen::Ref<const RowMatrixXd> &observations);

}  // namespace morvane::padim
