// The four segmentation models: names, expected file digests and which session reads them.
#pragma once

#include <array>
#include <string>

namespace morvane::foreground {

enum class SessionKind { Simple, Cloth };

struct ModelEntry {
    const char *name;
    const char *md5;
    SessionKind kind;
};

// In lookup order.
inline constexpr std::array<ModelEntry, 4> kModelTable{{
    {"u2netp", "8e83ca70e441ab06c318d82300c84806", SessionKind::Simple},
    {"u2net", "60024c5c889badc19c04ad937298a77b", SessionKind::Simple},
    {"u2net_human_seg", "c09ddc2e0104f800e3e1bb4652583d1f", SessionKind::Simple},
    {"u2net_cloth_seg", "2434d1f3cb744e0e49386c906e5a08bb", SessionKind::Cloth},
}};

inline const ModelEntry *find_model(const std::string &name) {
    for (const auto &e : kModelTable)
        if (name == e.name) return &e;
    return nullptr;
}

inline constexpr const char *kUnknownModelMessage =
    "Choose between u2net, u2netp, u2net_human_seg or u2net_cloth_seg";

}  // namespace morvane::foreground
