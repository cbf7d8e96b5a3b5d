// The embedding join: a fine feature map followed, at every fine position, by the channels of the
// coarse cell that covers it.
#pragma once

#include <ATen/ATen.h>

#include <vector>

namespace morvane::features {

// x (B, C1, H1, W1) and y (B, C2, H2, W2) -> (B, C1 + C2, H1, W1) in the default float type, on
// the CPU. s = int(H1 / H2); x is cut into s x s cells (unfold), y is appended to each cell and
// the cells are folded back, so positions outside whole cells are 0 in every channel. Errors of
// the unfold, cat and fold (shapes, devices) propagate as c10 errors; inputs that are not 4-D
// raise c10::ValueError.
at::Tensor embedding_concat(const at::Tensor &x, const at::Tensor &y);

// embedding_concat(embedding_concat(layers[0], layers[1]), layers[2]), for any count >= 1.
at::Tensor join_embedding(const std::vector<at::Tensor> &layers);

}  // namespace morvane::features
