// Body of the inverse covariance kernel. Included by one source per instruction set, with
// MORVANE_KERNEL_NAME set to the function it defines; no other Eigen user may share that source.
#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>

#include <cstdint>
#include <vector>

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Centres each column of `x` on its mean and writes the regularised covariance, both triangles,
// into `a`.
void regularised_covariance(RowMatrix &x, double ridge, Eigen::MatrixXd &a) {
    const Eigen::Index n = x.rows();
    const Eigen::Index c = x.cols();
    const Eigen::RowVectorXd column_mean = x.colwise().sum() / static_cast<double>(n);
    x.rowwise() -= column_mean;
    a.setZero(c, c);
    a.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
    a *= 1.0 / static_cast<double>(n - 1);
    a.diagonal().array() += ridge;
    a.triangularView<Eigen::StrictlyUpper>() = a.transpose();
}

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

}  // namespace

namespace morvane::padim::kernel {

void MORVANE_KERNEL_NAME(const float *src, std::int64_t n, std::int64_t c, std::int64_t positions,
                         std::int64_t p0, std::int64_t count, double ridge, float *dst) {
    // Consecutive positions share cache lines of the embedding, so they are gathered together,
    // as float32 (what they are) to keep each thread's copy small; each position is widened to
    // float64 in turn.
    std::vector<float> staged(std::size_t(n * c * count));
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t ch = 0; ch < c; ++ch) {
            const float *row = src + (i * c + ch) * positions + p0;
            float *to = staged.data() + (i * c + ch) * count;
            for (std::int64_t k = 0; k < count; ++k) to[k] = row[k];
        }
    RowMatrix x(n, c);
    Eigen::MatrixXd a(c, c), work(c, c);
    Eigen::VectorXd diagonal(c);
    for (std::int64_t k = 0; k < count; ++k) {
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t ch = 0; ch < c; ++ch) x(i, ch) = staged[std::size_t((i * c + ch) * count + k)];
        regularised_covariance(x, ridge, a);
        invert_into(a, diagonal, work, dst + k * c * c);
    }
}

}  // namespace morvane::padim::kernel
