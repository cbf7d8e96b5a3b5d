// Anomaly scoring: squared Mahalanobis distance of every embedding position to the stored
// per-position Gaussian, upsampled to the network input side and thresholded into 0/255 maps.
#pragma once

#include <ATen/ATen.h>

namespace morvane::padim {

// Strictly above this squared distance a pixel is anomalous.
constexpr float kAnomalyThreshold = 1000.0f;

// embedding (B, P, C), mean (P, C), cov_inv (P, C, C), all float32 on the CPU -> (B, P) float32:
// per crop b and position p, delta = embedding[b, p] - mean[p], temp = cov_inv[p] . delta and
// dist = delta . temp, each sum taken in index order in float32 (the order of the reference
// batched matrix products, so that results equal the per-crop formula). cov_inv is read once for
// all crops; positions are spread over torch's intra-op pool. Throws c10::Error for mismatched
// shapes, another type or device.
at::Tensor squared_mahalanobis(const at::Tensor &embedding, const at::Tensor &mean,
                               const at::Tensor &cov_inv);

// dist (B, H, W) float32 -> (B, side, side) float32: bilinear, align_corners false.
at::Tensor upsample_distances(const at::Tensor &dist, std::int64_t side);

// (B, side, side) float32 -> uint8 of the same shape: 255 where the value is > threshold, else 0
// (NaN gives 0).
at::Tensor threshold_maps(const at::Tensor &upsampled, float threshold = kAnomalyThreshold);

// The whole scoring of one batch: embedding_vectors (B, C, H, W) float32 -> (B, side, side) uint8.
at::Tensor score_maps(const at::Tensor &embedding_vectors, const at::Tensor &mean,
                      const at::Tensor &cov_inv, std::int64_t side);

}  // namespace morvane::padim
