// The training folder tree in the MVTec AD layout: listing of one class folder, item labels and
// mask paths, and the mask transform.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::padim {

// The image type whose items are defect-free.
inline constexpr const char *kGoodType = "good";

// A folder that could not be listed; `error_number` is the errno of the failed call.
struct FolderListingError : std::runtime_error {
    int error_number;
    std::string path;
    FolderListingError(int err, std::string p);
};

// posixpath.join(a, b): b restarts the path when absolute, a "/" is put between unless `a` is
// empty or already ends with one.
std::string join_path(const std::string &a, const std::string &b);
// posixpath.splitext(posixpath.basename(path))[0]: leading dots of the name are not an extension.
std::string path_stem(const std::string &path);

struct DatasetListing {
    std::vector<std::string> x;                      // image paths
    std::vector<int> y;                              // 0 for "good", 1 otherwise
    std::vector<std::optional<std::string>> mask;    // ground-truth mask path; none for label 0
};

// The text a folder entry's name is ordered by, as code points compared one by one. Without one,
// names are ordered by their bytes (which is code-point order only for valid UTF-8 names).
using NameSortKey = std::function<std::u32string(const std::string &name)>;

// Walks dataset_path/class_name/{train|test}: every entry of the phase folder that is a folder
// (symbolic links followed) is an image type, in the order of `sort_key`; in it every name ending
// in ".png" is an image, in the same order. Images of type "good" get label 0 and no mask; any
// other type label 1 and the mask dataset_path/class_name/ground_truth/<type>/<stem>_mask.png (not
// looked for). Throws FolderListingError when the phase folder or a type folder cannot be listed.
DatasetListing list_dataset_folder(const std::string &dataset_path, const std::string &class_name,
                                   bool is_train, const NameSortKey &sort_key = {});

// Element types in which a mask picture's pixels arrive (what NumPy gives for its mode).
enum class MaskSample { Bool, UInt8, Int16, Int32, Float32 };

// transform_mask: Pillow's nearest-neighbour resize to side x side, then ToTensor. `pixels` is
// the picture as (height, width, channels) samples, packed. 8-bit and bool samples become float32
// in [0, 1] (bool: 0 or 1); the 16- and 32-bit integer and float samples keep their type and
// values, as ToTensor leaves them. The result is (channels, side, side).
at::Tensor transform_mask(const void *pixels, int width, int height, int channels, MaskSample sample,
                          int side);

}  // namespace morvane::padim
