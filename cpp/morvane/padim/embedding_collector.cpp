// Direct gather of block outputs into the joined embedding of all training images.
#include "morvane/padim/embedding_collector.h"

#include "morvane/features/embedding.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <algorithm>

namespace morvane::padim {

// Fills one preallocated float tensor with the embeddings of all training images, batch by batch.
// The first add_batch runs start, which sizes the tensor from that batch and picks how batches are
// joined: gather_into repeats each layer's cells straight into place, or features::join_embedding
// does the work if the two disagree on one image. filled_ counts the images stored, and finish
// hands over that many.
EmbeddingCollector::EmbeddingCollector(std::int64_t total_images) : total_(total_images) {}

void EmbeddingCollector::start(const std::vector<at::Tensor> &layers) {
    TORCH_CHECK(!layers.empty(), "no block outputs to join");
    std::vector<at::Tensor> probe;
    for (const at::Tensor &layer : layers) probe.push_back(layer.narrow(0, 0, 1));
    // The join of one image fixes the shape and raises the join's own error for shapes it refuses.
    const at::Tensor joined = features::join_embedding(probe);
    const std::int64_t h = layers[0].size(2), w = layers[0].size(3);
    std::int64_t channels = 0;
    covered_.assign(std::size_t(h * w), 1);
    for (const at::Tensor &layer : layers) {
        // How many output rows and columns one layer cell spans, taken from the heights: 56 / 14
        // is 4. The division rounds down, so with h 7 and a layer height of 3 the side is 2 and
        // row 6 stays uncovered.
        const std::int64_t side = h / layer.size(2);
        cell_sides_.push_back(side);
        channels += layer.size(1);
        // A position that one layer misses is zeroed in the channels of all layers.
        for (std::int64_t i = 0; i < h; ++i)
            for (std::int64_t j = 0; j < w; ++j)
                if (i >= side * layer.size(2) || j >= side * layer.size(3)) covered_[i * w + j] = 0;
    }
    embedding_ = at::empty({total_, channels, h, w}, at::kFloat);
    // Unusual shapes may pass the join with another meaning than cell repetition; such runs take
    // the join itself, batch by batch.
    gather_into(probe, 0);
    // Equality is exact, so a NaN in the probe also selects the join itself.
    literal_join_ = joined.sizes() != embedding_.narrow(0, 0, 1).sizes() ||
                    !at::equal(joined.to(at::kFloat), embedding_.narrow(0, 0, 1));
}

void EmbeddingCollector::gather_into(const std::vector<at::Tensor> &layers, std::int64_t offset) {
    const std::int64_t batch = layers[0].size(0);
    const std::int64_t h = embedding_.size(2), w = embedding_.size(3);
    const std::int64_t positions = h * w;
    std::int64_t channel_offset = 0;
    for (std::size_t k = 0; k < layers.size(); ++k) {
        // The loop below indexes raw float pointers, which needs gapless CPU memory.
        const at::Tensor src = layers[k].to(at::kCPU).to(at::kFloat).contiguous();
        TORCH_CHECK(src.size(0) == batch, "block outputs of one batch differ in their image count");
        const std::int64_t channels = src.size(1), sh = src.size(2), sw = src.size(3);
        const std::int64_t side = cell_sides_[k];
        const float *in = src.data_ptr<float>();
        float *out = embedding_.data_ptr<float>();
        const std::int64_t total_channels = embedding_.size(1);
        // Each bc is one plane of one image, so threads write disjoint memory. With 64 channels,
        // bc 70 is image 1, channel 6.
        at::parallel_for(0, batch * channels, 16, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t bc = begin; bc < end; ++bc) {
                const std::int64_t b = bc / channels, c = bc % channels;
                const float *plane = in + bc * sh * sw;
                float *dst = out + ((offset + b) * total_channels + channel_offset + c) * positions;
                for (std::int64_t i = 0; i < h; ++i)
                    for (std::int64_t j = 0; j < w; ++j) {
                        const std::int64_t p = i * w + j;
                        // covered_ is tested first: a layer taller than h has side 0 and leaves no
                        // position covered, so the division by it is never reached. With side 4,
                        // position (13, 6) reads cell (3, 1).
                        dst[p] = covered_[p] ? plane[(i / side) * sw + j / side] : 0.0f;
                    }
            }
        });
        channel_offset += channels;
    }
}

void EmbeddingCollector::add_batch(const std::vector<at::Tensor> &layers) {
    if (!embedding_.defined()) start(layers);
    const std::int64_t batch = layers[0].size(0);
    TORCH_CHECK(filled_ + batch <= total_, "batches bring more than the ", total_, " images announced");
    if (literal_join_)
        embedding_.narrow(0, filled_, batch).copy_(features::join_embedding(layers));
    else
        gather_into(layers, filled_);
    filled_ += batch;
}

at::Tensor EmbeddingCollector::finish() {
    // Rows past filled_ hold no image and are left out; if no batch came, the result is an
    // undefined tensor.
    at::Tensor result = embedding_.defined() ? embedding_.narrow(0, 0, filled_) : at::Tensor();
    embedding_ = at::Tensor();
    return result;
}

}  // namespace morvane::padim
