// Folder walk of the training tree and the nearest-neighbour mask transform.
#include "morvane/padim/mvtec_dataset.h"

#include "morvane/common/pil_resample.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace morvane::padim {

namespace {

// Builds parallel lists of image paths, labels and mask paths from a class folder, and separately
// turns a decoded mask picture into a tensor. The listing walks two levels, phase folder then type
// folders, through one helper, so both follow the same order; mask paths are derived from image
// stems without touching the disk. That helper drops the two dot entries and sorts by bytes or by
// the given key, equal keys being settled by the name itself. A failed open or read throws, so a
// partial listing is never returned.
std::vector<std::string> list_folder(const std::string &path, const NameSortKey &sort_key) {
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(path.c_str()), &closedir);
    if (!dir) throw FolderListingError(errno, path);
    std::vector<std::string> names;
    // readdir returns null both at the end of the folder and on failure, and only errno tells them
    // apart. It is cleared before each call because the work in the loop body may also set it.
    errno = 0;
    while (const dirent *entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    if (errno != 0) throw FolderListingError(errno, path);
    if (!sort_key) {
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::pair<std::u32string, std::string>> keyed;
    keyed.reserve(names.size());
    // sort_key reads the name before the pair's constructor moves it out, since arguments are
    // evaluated first. The key is computed once per name rather than at each comparison.
    for (std::string &name : names) keyed.emplace_back(sort_key(name), std::move(name));
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size(); ++i) names[i] = std::move(keyed[i].second);
    return names;
}

bool is_folder(const std::string &path) {
    struct stat info {};
    // stat follows symbolic links, and a failure such as a dangling link counts as not a folder.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ends_with(const std::string &s, const std::string &suffix) {
    // The size test must come first: the unsigned subtraction would wrap for a string shorter than
    // the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int sample_bytes(MaskSample sample) {
    switch (sample) {
        case MaskSample::Bool:
        case MaskSample::UInt8: return 1;
        case MaskSample::Int16: return 2;
        case MaskSample::Int32:
        case MaskSample::Float32: return 4;
    }
    return 1;
}

at::ScalarType kept_type(MaskSample sample) {
    switch (sample) {
        case MaskSample::Int16: return at::kShort;
        case MaskSample::Int32: return at::kInt;
        case MaskSample::Float32: return at::kFloat;
        default: return at::kByte;
    }
}

}  // namespace

// The base is constructed before the members, so the message reads p before path takes it over.
FolderListingError::FolderListingError(int err, std::string p)
    : std::runtime_error(std::string(std::strerror(err)) + ": '" + p + "'"), error_number(err),
      path(std::move(p)) {}

std::string join_path(const std::string &a, const std::string &b) {
    if (!b.empty() && b.front() == '/') return b;
    if (a.empty() || a.back() == '/') return a + b;
    return a + "/" + b;
}

std::string path_stem(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return name;
    // A dot that only follows leading dots starts no extension.
    if (name.find_first_not_of('.') >= dot) return name;
    // Only the last extension is cut: 000.v2.png gives 000.v2.
    return name.substr(0, dot);
}

DatasetListing list_dataset_folder(const std::string &dataset_path, const std::string &class_name,
                                   bool is_train, const NameSortKey &sort_key) {
    const std::string class_dir = join_path(dataset_path, class_name);
    const std::string img_dir = join_path(class_dir, is_train ? "train" : "test");
    const std::string gt_dir = join_path(class_dir, "ground_truth");
    DatasetListing listing;
    for (const std::string &img_type : list_folder(img_dir, sort_key)) {
        const std::string img_type_dir = join_path(img_dir, img_type);
        if (!is_folder(img_type_dir)) continue;
        std::vector<std::string> images;
        for (const std::string &name : list_folder(img_type_dir, sort_key))
            if (ends_with(name, ".png")) images.push_back(join_path(img_type_dir, name));
        const bool good = img_type == kGoodType;
        const std::string gt_type_dir = join_path(gt_dir, img_type);
        for (const std::string &image : images) {
            listing.x.push_back(image);
            listing.y.push_back(good ? 0 : 1);
            // Good images still get an entry, so that one index addresses the same item in x, y
            // and mask.
            if (good)
                listing.mask.emplace_back(std::nullopt);
            else
                listing.mask.emplace_back(join_path(gt_type_dir, path_stem(image) + "_mask.png"));
        }
    }
    return listing;
}

at::Tensor transform_mask(const void *pixels, int width, int height, int channels, MaskSample sample,
                          int side) {
    if (side <= 0) throw std::invalid_argument("mask side must be positive, got " + std::to_string(side));
    // Nearest-neighbour only moves whole pixels, so a wider sample is resized as that many bytes.
    const int bytes = sample_bytes(sample) * channels;
    // A whole pixel has to fit the one to four byte channels resized here: two Int16 channels make
    // 4 bytes and pass, three make 6 and are refused, as is a channel count of zero.
    if (bytes < 1 || bytes > 4)
        throw std::invalid_argument("unsupported mask layout: " + std::to_string(channels) +
                                    " channels of " + std::to_string(sample_bytes(sample)) + " bytes");
    const pil::Image8 resized = pil::resize(static_cast<const std::uint8_t *>(pixels), width, height,
                                            bytes, side, side, pil::Filter::Nearest);
    at::Tensor hwc = at::empty({side, side, channels}, kept_type(sample));
    // The resized bytes are already in the tensor's height, width, channel order, so a plain copy
    // reassembles the wider samples.
    std::memcpy(hwc.data_ptr(), resized.pixels.data(), resized.pixels.size());
    at::Tensor chw = hwc.permute({2, 0, 1}).contiguous();
    switch (sample) {
        // Pillow stores a set bit as the byte 255, which NumPy still shows as True.
        case MaskSample::Bool: return chw.ne(0).to(at::kFloat);
        // The division is done in float: 255 becomes 1 and 51 becomes 0.2.
        case MaskSample::UInt8: return chw.to(at::kFloat).div(255);
        default: return chw;
    }
}

}  // namespace morvane::padim
