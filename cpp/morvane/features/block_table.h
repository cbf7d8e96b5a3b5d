// Which EfficientNet blocks feed the anomaly model, per variant, and the names that tie a variant
// to its weight file: one table shared by training and inference.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace morvane::features {

struct BlockSelection {
    const char *arch;                        // "b0", "b1", "b4", "b7"
    std::array<std::int64_t, 3> block_num;   // 1-based block numbers of layer1, layer2, layer3
    int filters;                             // channels of the joined embedding
};

// The rows, in table order ("b0", "b1", "b4", "b7").
const std::array<BlockSelection, 4> &block_selections();

// The row of `arch` (exact match), or nullptr for a variant outside the table.
const BlockSelection *find_block_selection(const std::string &arch);

// "efficientnet-" + arch.
std::string model_name_for(const std::string &arch);

// The published weight file of a model name ("efficientnet-b0-355c32eb.pth") and its download
// link; nullopt for names that have no published weights (b8, l2, unknown names).
std::optional<std::string> weights_file_name(const std::string &model_name);
std::optional<std::string> weights_url(const std::string &model_name);

}  // namespace morvane::features
