// Per-position mean and regularised inverse covariance of embedding vectors.
#include "morvane/padim/statistics.h"

#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <Eigen/LU>

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

namespace {

using morvane::padim::RowMatrixXd;

// The N x C observations of position p, converted exactly to float64.
RowMatrixXd observations_at(const at::Tensor &flat, std::int64_t p) {
    // Selecting one position from N x C x P leaves a view whose neighbouring channels lie P
    // elements apart. The Map below assumes packed rows, so contiguous() has to come before
    // data_ptr.
    const at::Tensor slice = flat.select(2, p).to(at::kDouble).contiguous();
    // Returning by value copies the numbers out of the Map, so the result stays valid after slice
    // is released.
    return Eigen::Map<const RowMatrixXd>(slice.data_ptr<double>(), slice.size(0), slice.size(1));
}

// Covariance the textbook way, one entry at a time, as an independent check.
Eigen::MatrixXd textbook_covariance(const RowMatrixXd &x) {
    const Eigen::Index n = x.rows(), c = x.cols();
    Eigen::MatrixXd s(c, c);
    for (Eigen::Index a = 0; a < c; ++a)
        for (Eigen::Index b = 0; b < c; ++b) {
            double ma = 0, mb = 0, sum = 0;
            for (Eigen::Index i = 0; i < n; ++i) ma += x(i, a), mb += x(i, b);
            ma /= n, mb /= n;
            for (Eigen::Index i = 0; i < n; ++i) sum += (x(i, a) - ma) * (x(i, b) - mb);
            // Division by n - 1 gives the sample covariance, so this helper needs at least two
            // rows.
            s(a, b) = sum / (n - 1);
        }
    return s;
}

// n images with c channels on an h x w grid. A covariance from n samples has rank at most n - 1:
// with n = 5 and c = 12 it is at most 4, and only the ridge makes it invertible.
struct Shape {
    std::int64_t n, c, h, w;
};

class StatisticsShapes : public ::testing::TestWithParam<Shape> {};

// More images than channels, fewer (singular covariance), and grids that do not fill the last
// group of positions handled together.
INSTANTIATE_TEST_SUITE_P(Table, StatisticsShapes,
                         ::testing::Values(Shape{40, 6, 4, 5}, Shape{5, 12, 3, 3}, Shape{2, 3, 1, 1},
                                           Shape{30, 8, 7, 9}, Shape{17, 17, 4, 4}));

TEST_P(StatisticsShapes, InverseTimesRegularisedCovarianceIsIdentity) {
    const Shape s = GetParam();
    at::manual_seed(7);
    // The shift by 1 gives the data a mean away from zero, so a covariance computed without
    // centring would fail the check.
    const at::Tensor emb = at::randn({s.n, s.c, s.h, s.w}) * 3 + 1;
    const auto stats = morvane::padim::estimate_gaussian_statistics(emb);
    const std::int64_t positions = s.h * s.w;
    ASSERT_EQ(stats.mean.sizes(), (at::IntArrayRef{positions, s.c}));
    ASSERT_EQ(stats.cov_inv.sizes(), (at::IntArrayRef{positions, s.c, s.c}));
    ASSERT_EQ(stats.cov_inv.scalar_type(), at::kFloat);
    ASSERT_TRUE(stats.cov_inv.is_contiguous());

    const at::Tensor flat = emb.reshape({s.n, s.c, positions});
    // Averaging over the images gives C x P, and the transpose turns it into one row per position.
    // The match must be exact, not just close.
    EXPECT_TRUE(at::equal(stats.mean, at::mean(flat, 0).t()));
    for (std::int64_t p = 0; p < positions; ++p) {
        Eigen::MatrixXd a = textbook_covariance(observations_at(flat, p));
        // The ridge goes on the diagonal only, before the product with the inverse is formed.
        a.diagonal().array() += morvane::padim::kCovarianceRidge;
        const at::Tensor slab = stats.cov_inv[p].to(at::kDouble).contiguous();
        const Eigen::Map<const RowMatrixXd> inv(slab.data_ptr<double>(), s.c, s.c);
        const Eigen::MatrixXd product = inv * a;
        // float32 storage of the inverse bounds the error by its rounding times the condition.
        const double tol = 1e-6 * a.norm() * inv.norm();
        // The largest single deviation from the identity is tested, so one bad entry cannot be
        // averaged away.
        EXPECT_LT((product - Eigen::MatrixXd::Identity(s.c, s.c)).cwiseAbs().maxCoeff(), tol)
            << "position " << p;
        // With a precision of 0.0 isApprox accepts only exact equality, so both triangles must
        // hold the same float32 values.
        EXPECT_TRUE(inv.isApprox(inv.transpose(), 0.0)) << "position " << p;
    }
}

// Compares each of the 3 x 6 = 18 slabs with the inverse computed from that position's
// observations alone. Results written to the wrong position would show here.
TEST(Statistics, EachPositionUsesItsOwnSliceOfTheEmbedding) {
    at::manual_seed(3);
    const at::Tensor emb = at::rand({9, 4, 3, 6});
    const auto stats = morvane::padim::estimate_gaussian_statistics(emb);
    const at::Tensor flat = emb.reshape({9, 4, 18});
    for (std::int64_t p = 0; p < 18; ++p) {
        const Eigen::MatrixXd expect =
            morvane::padim::regularised_inverse_covariance(observations_at(flat, p));
        const at::Tensor slab = stats.cov_inv[p].to(at::kDouble).contiguous();
        const Eigen::Map<const RowMatrixXd> got(slab.data_ptr<double>(), 4, 4);
        // The batched result has been through float32 while expect stayed in float64, hence a
        // relative tolerance of 1e-5.
        EXPECT_TRUE(got.isApprox(expect, 1e-5)) << "position " << p;
    }
}

// Six copies of one image have zero covariance, which leaves only the ridge on the diagonal. Its
// inverse is 100 on the diagonal for a ridge of 0.01, at all 2 x 2 = 4 positions.
TEST(Statistics, EqualImagesGiveHundredTimesIdentity) {
    const at::Tensor one = at::rand({1, 5, 2, 2});
    const auto stats = morvane::padim::estimate_gaussian_statistics(one.repeat({6, 1, 1, 1}));
    const at::Tensor expect = at::eye(5, at::kFloat).mul(100).expand({4, 5, 5});
    EXPECT_TRUE(at::allclose(stats.cov_inv, expect, 1e-5, 1e-4));
}

TEST(Statistics, ProgressCountsUpToThePositionsOnTheCallingThread) {
    std::vector<std::int64_t> seen;
    const auto caller = std::this_thread::get_id();
    bool same_thread = true;
    morvane::padim::estimate_gaussian_statistics(at::rand({3, 2, 10, 10}), [&](std::int64_t done) {
        seen.push_back(done);
        // The && keeps the flag false once any call has come from another thread, even if later
        // ones come from the caller.
        same_thread = same_thread && std::this_thread::get_id() == caller;
    });
    ASSERT_FALSE(seen.empty());
    // The 10 x 10 grid has 100 positions, and the last report has to name them all; the sort check
    // below still permits repeated counts.
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_TRUE(same_thread);
}

TEST(Statistics, RejectsFewerThanTwoImagesAndWrongInputs) {
    // A single image leaves n - 1 = 0 degrees of freedom. This case must raise ValueError in
    // particular, while the wrong type and the wrong rank may raise any c10::Error.
    EXPECT_THROW(morvane::padim::estimate_gaussian_statistics(at::rand({1, 3, 2, 2})), c10::ValueError);
    EXPECT_THROW(morvane::padim::estimate_gaussian_statistics(at::rand({4, 3, 2, 2}, at::kDouble)),
                 c10::Error);
    EXPECT_THROW(morvane::padim::estimate_gaussian_statistics(at::rand({4, 3})), c10::Error);
}

TEST(Statistics, NonFiniteEmbeddingsGiveNonFiniteInversesInsteadOfFailing) {
    at::Tensor emb = at::rand({4, 3, 1, 2});
    // The NaN sits in image 0, channel 1, at the first of two positions. It must reach that
    // position's inverse and leave the second one finite.
    emb[0][1][0][0] = std::numeric_limits<float>::quiet_NaN();
    const auto stats = morvane::padim::estimate_gaussian_statistics(emb);
    EXPECT_TRUE(at::isnan(stats.cov_inv[0]).any().item<bool>());
    EXPECT_TRUE(at::isfinite(stats.cov_inv[1]).all().item<bool>());
}

TEST(NumpyCovariance, MatchesTheTextbookFormula) {
    // Four observations of three variables, filled row by row: the second row is 3, -1, 5.
    RowMatrixXd x(4, 3);
    x << 1, 2, 0, 3, -1, 5, 2, 2, 2, 0, 7, 1;
    EXPECT_TRUE(morvane::padim::numpy_covariance(x).isApprox(textbook_covariance(x), 1e-14));
}

TEST(NumpyCovariance, SingleRowIsOneVariableObservedAcrossTheColumns) {
    RowMatrixXd x(1, 4);
    x << 1, 2, 3, 6;  // mean 3, squared deviations 4 + 1 + 0 + 9 over 3
    const Eigen::MatrixXd s = morvane::padim::numpy_covariance(x);
    // There is one variance, 14 / 3, and it fills the whole 4 x 4 result instead of forming a 1 x
    // 1 matrix.
    EXPECT_TRUE(s.isApprox(Eigen::MatrixXd::Constant(4, 4, 14.0 / 3.0)));
}

// np.cov clamps non-positive degrees of freedom to 0 and scales by 1 / 0: NumPy gives NaN there.
TEST(NumpyCovariance, NoDegreesOfFreedomGiveNaNAsNumPyDoes) {
    // Two ways to run out of degrees of freedom: no rows at all, and a 1 x 1 matrix, whose only
    // row counts as one variable observed once.
    for (const RowMatrixXd &x : {RowMatrixXd(0, 3), RowMatrixXd(RowMatrixXd::Constant(1, 1, 2.0))}) {
        EXPECT_LE(morvane::padim::numpy_covariance_degrees_of_freedom(x.rows(), x.cols()), 0);
        const Eigen::MatrixXd s = morvane::padim::numpy_covariance(x);
        // Even without usable data the result keeps one row per column of x.
        ASSERT_EQ(s.rows(), x.cols());
        EXPECT_TRUE(s.array().isNaN().all());
        EXPECT_TRUE(morvane::padim::regularised_inverse_covariance(x).array().isNaN().all());
    }
    // A single row is counted across its columns, 4 - 1 = 3; with five rows the rows count, 5 - 1
    // = 4.
    EXPECT_EQ(morvane::padim::numpy_covariance_degrees_of_freedom(1, 4), 3);
    EXPECT_EQ(morvane::padim::numpy_covariance_degrees_of_freedom(5, 4), 4);
}

}  // namespace
