// Batched per-position Mahalanobis scoring. For one position the whole C x C inverse covariance
// is used by all crops before the next position is read, so the dominant memory stream (the
// inverse covariances, 127 MB for b0) is read once per call however many crops there are.
#include "morvane/padim/scoring.h"

#include "morvane/common/interruption.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <vector>

namespace morvane::padim {

namespace {

// Crops handled together: their sums run in separate lanes, each in index order.
constexpr std::int64_t kLanes = 8;

// Positions scored between two looks at whether the caller wants to stop: hundreds of crops take
// seconds over all positions.
constexpr std::int64_t kPositionsPerSlice = 64;

// Distances of `lanes` crops at one position. d: (C, kLanes) deltas, lane-interleaved.
void position_distances(const float *cov, const float *d, std::int64_t C, std::int64_t lanes,
                        float *temp, float *out) {
    for (std::int64_t a = 0; a < C; ++a) {
        const float *row = cov + a * C;
        float acc[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (std::int64_t k = 0; k < C; ++k) {
            const float r = row[k];
            const float *dk = d + k * kLanes;
            for (std::int64_t l = 0; l < kLanes; ++l) acc[l] = acc[l] + r * dk[l];
        }
        for (std::int64_t l = 0; l < kLanes; ++l) temp[a * kLanes + l] = acc[l];
    }
    float dist[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::int64_t a = 0; a < C; ++a)
        for (std::int64_t l = 0; l < kLanes; ++l) dist[l] = dist[l] + d[a * kLanes + l] * temp[a * kLanes + l];
    for (std::int64_t l = 0; l < lanes; ++l) out[l] = dist[l];
}

}  // namespace

at::Tensor squared_mahalanobis(const at::Tensor &embedding, const at::Tensor &mean,
                               const at::Tensor &cov_inv) {
    TORCH_CHECK(embedding.dim() == 3 && mean.dim() == 2 && cov_inv.dim() == 3,
                "squared_mahalanobis: expected embedding (B, P, C), mean (P, C), cov_inv (P, C, C)");
    const std::int64_t B = embedding.size(0), P = embedding.size(1), C = embedding.size(2);
    TORCH_CHECK(mean.size(0) == P && mean.size(1) == C,
                "The size of tensor a (", embedding.sizes(), ") must match the size of tensor b (",
                mean.sizes(), ")");
    TORCH_CHECK(cov_inv.size(0) == P && cov_inv.size(1) == C && cov_inv.size(2) == C,
                "shape mismatch: cov_inv ", cov_inv.sizes(), " cannot multiply deltas of ", P, " x ", C);
    for (const at::Tensor *t : {&embedding, &mean, &cov_inv}) {
        TORCH_CHECK(t->scalar_type() == at::kFloat, "squared_mahalanobis: float32 tensors expected");
        TORCH_CHECK(t->device().is_cpu(), "squared_mahalanobis: CPU tensors expected");
    }
    const at::Tensor e = embedding.contiguous(), m = mean.contiguous(), ci = cov_inv.contiguous();
    at::Tensor out = at::empty({B, P}, at::kFloat);
    const float *ep = e.data_ptr<float>(), *mp = m.data_ptr<float>(), *cp = ci.data_ptr<float>();
    float *op = out.data_ptr<float>();
    for (std::int64_t first = 0; first < P; first += kPositionsPerSlice) {
        check_interruption();
        at::parallel_for(first, std::min(P, first + kPositionsPerSlice), 1, [&](std::int64_t p0, std::int64_t p1) {
            std::vector<float> d(C * kLanes), temp(C * kLanes);
            float dist[kLanes];
            for (std::int64_t p = p0; p < p1; ++p) {
                const float *cov = cp + p * C * C;
                for (std::int64_t b0 = 0; b0 < B; b0 += kLanes) {
                    const std::int64_t lanes = std::min(kLanes, B - b0);
                    std::fill(d.begin(), d.end(), 0.0f);
                    for (std::int64_t l = 0; l < lanes; ++l) {
                        const float *row = ep + ((b0 + l) * P + p) * C;
                        for (std::int64_t k = 0; k < C; ++k) d[k * kLanes + l] = row[k] - mp[p * C + k];
                    }
                    position_distances(cov, d.data(), C, lanes, temp.data(), dist);
                    for (std::int64_t l = 0; l < lanes; ++l) op[(b0 + l) * P + p] = dist[l];
                }
            }
        });
    }
    return out;
}

at::Tensor upsample_distances(const at::Tensor &dist, std::int64_t side) {
    return at::upsample_bilinear2d(dist.unsqueeze(1), {side, side}, false, c10::nullopt, c10::nullopt)
        .squeeze(1);
}

at::Tensor threshold_maps(const at::Tensor &upsampled, float threshold) {
    return at::gt(upsampled, threshold).to(at::kByte).mul_(255);
}

at::Tensor score_maps(const at::Tensor &embedding_vectors, const at::Tensor &mean,
                      const at::Tensor &cov_inv, std::int64_t side) {
    TORCH_CHECK(embedding_vectors.dim() == 4, "score_maps: embedding_vectors must be (B, C, H, W)");
    const std::int64_t B = embedding_vectors.size(0), C = embedding_vectors.size(1);
    const std::int64_t H = embedding_vectors.size(2), W = embedding_vectors.size(3);
    const at::Tensor flat = embedding_vectors.reshape({B, C, H * W}).permute({0, 2, 1});
    const at::Tensor dist = squared_mahalanobis(flat, mean, cov_inv).view({B, H, W});
    return threshold_maps(upsample_distances(dist, side));
}

}  // namespace morvane::padim
