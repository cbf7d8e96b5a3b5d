// Gathers the block outputs of a training run, batch by batch, straight into one joined
// embedding tensor, so that the run never holds the per-block copies and the join side by side.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

namespace morvane::padim {

class EmbeddingCollector {
  public:
    // `total_images`: how many images the batches will bring in all.
    explicit EmbeddingCollector(std::int64_t total_images);

    // `layers`: the block outputs of one batch, finest grid first, each (b, C_k, H_k, W_k), on
    // any device. The joined values equal features::join_embedding of the same outputs: the
    // finest grid, each coarser map repeated over the cells of side int(H_0 / H_k) it covers, and
    // 0 in every channel at positions outside whole cells. Shapes the join refuses raise its own
    // error at the first batch.
    void add_batch(const std::vector<at::Tensor> &layers);

    std::int64_t images() const { return filled_; }

    // The joined embedding (images(), C, H, W) float32 on the CPU; the collector is empty after.
    at::Tensor finish();

  private:
    void start(const std::vector<at::Tensor> &layers);
    void gather_into(const std::vector<at::Tensor> &layers, std::int64_t offset);

    std::int64_t total_;
    std::int64_t filled_ = 0;
    at::Tensor embedding_;
    std::vector<std::int64_t> cell_sides_;
    std::vector<std::uint8_t> covered_;  // per fine position: inside whole cells of every layer
    bool literal_join_ = false;          // shapes where the direct gather would not be the join
};

}  // namespace morvane::padim
