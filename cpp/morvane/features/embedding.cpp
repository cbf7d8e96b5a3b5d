// embedding_concat as the unfold / per-offset concatenation / fold sequence, so that shapes,
// zero borders and errors are those of the tensor library.
#include "morvane/features/embedding.h"

#include <c10/util/Exception.h>

namespace morvane::features {

at::Tensor embedding_concat(const at::Tensor &x, const at::Tensor &y) {
    // Both shapes are unpacked into four sizes, so other ranks fail as that unpacking would.
    TORCH_CHECK_VALUE(x.dim() == 4 && y.dim() == 4, x.dim() < 4 || y.dim() < 4
                      ? "not enough values to unpack (expected 4)" : "too many values to unpack (expected 4)");
    const std::int64_t B = x.size(0), C1 = x.size(1), H1 = x.size(2), W1 = x.size(3);
    const std::int64_t C2 = y.size(-3), H2 = y.size(-2), W2 = y.size(-1);
    TORCH_CHECK_VALUE(H2 != 0, "division by zero");
    const std::int64_t s = std::int64_t(double(H1) / double(H2));
    at::Tensor xs = at::im2col(x, {s, s}, {1, 1}, {0, 0}, {s, s});
    xs = xs.view({B, C1, -1, H2, W2});
    const std::int64_t n = xs.size(2);
    at::Tensor z = at::zeros({B, C1 + C2, n, H2, W2});
    for (std::int64_t i = 0; i < n; ++i) z.select(2, i).copy_(at::cat({xs.select(2, i), y}, 1));
    z = z.view({B, -1, H2 * W2});
    return at::col2im(z, {H1, W1}, {s, s}, {1, 1}, {0, 0}, {s, s});
}

at::Tensor join_embedding(const std::vector<at::Tensor> &layers) {
    TORCH_CHECK(!layers.empty(), "join_embedding: no layers");
    at::Tensor e = layers[0];
    for (std::size_t i = 1; i < layers.size(); ++i) e = embedding_concat(e, layers[i]);
    return e;
}

}  // namespace morvane::features
