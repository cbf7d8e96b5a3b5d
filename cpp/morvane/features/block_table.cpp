// The variant table of the anomaly model and the published weight-file names.
#include "morvane/features/block_table.h"

namespace morvane::features {

namespace {

// The last field is the sum of the output channels of the three selected blocks: blocks 3, 5 and
// 11 of b0 give 24 + 40 + 112 = 176, and blocks 3, 7 and 17 of b4 give 32 + 56 + 160 = 248. A
// changed block number can therefore need a changed width.
constexpr std::array<BlockSelection, 4> kTable = {{{"b0", {3, 5, 11}, 176},
                                                  {"b1", {5, 8, 16}, 176},
                                                  {"b4", {3, 7, 17}, 248},
                                                  {"b7", {11, 18, 38}, 352}}};

struct WeightsFile {
    const char *model_name, *file_name;
};

constexpr WeightsFile kWeights[] = {
    {"efficientnet-b0", "efficientnet-b0-355c32eb.pth"}, {"efficientnet-b1", "efficientnet-b1-f1951068.pth"},
    {"efficientnet-b2", "efficientnet-b2-8bb594d6.pth"}, {"efficientnet-b3", "efficientnet-b3-5fb5a3c3.pth"},
    {"efficientnet-b4", "efficientnet-b4-6ed6700e.pth"}, {"efficientnet-b5", "efficientnet-b5-b6417697.pth"},
    {"efficientnet-b6", "efficientnet-b6-c76e70fd.pth"}, {"efficientnet-b7", "efficientnet-b7-dcc49843.pth"}};

// The file name is appended as it stands, so the trailing slash has to stay.
constexpr const char *kReleaseUrl =
    "https://github.com/lukemelas/EfficientNet-PyTorch/releases/download/1.0/";

}  // namespace

const std::array<BlockSelection, 4> &block_selections() { return kTable; }

// The result points into the static table, so it stays valid for the whole run and must not be
// freed.
const BlockSelection *find_block_selection(const std::string &arch) {
    for (const auto &row : kTable)
        if (arch == row.arch) return &row;
    return nullptr;
}

std::string model_name_for(const std::string &arch) { return "efficientnet-" + arch; }

std::optional<std::string> weights_file_name(const std::string &model_name) {
    for (const auto &w : kWeights)
        if (model_name == w.model_name) return std::string(w.file_name);
    return std::nullopt;
}

std::optional<std::string> weights_url(const std::string &model_name) {
    auto file = weights_file_name(model_name);
    // A name without a weight file passes its nullopt on, so no link is built for it.
    if (!file) return std::nullopt;
    return kReleaseUrl + *file;
}

}  // namespace morvane::features
