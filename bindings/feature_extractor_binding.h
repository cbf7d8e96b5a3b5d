// The EfficientNet feature extractor and the embedding join, bound identically in vorndal and
// kestrune from one C++ implementation.
//
// Python surface (per module): EfficientNet (base) and EfficientNetModified (with
// extract_features / extract_entire_features), from_pretrained / from_name class methods, to,
// eval, train, training, state_dict, the members _conv_stem, _bn0, _swish, _blocks, _conv_head,
// _bn1, _global_params; and embedding_concat(x, y).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

namespace morvane::features {
class EfficientNet;
struct BlockSelection;
}

namespace morvane::bindings {

namespace py = pybind11;

// Binds EfficientNet, EfficientNetModified, MBConvBlock and embedding_concat into `m`.
void bind_feature_extractor(py::module_ &m);

// `m.EfficientNetModified.from_pretrained(model_name)`: builds the variant, loads its published
// weight file from torch.hub's checkpoint folder (fetching it when missing), prints the
// "Loaded pretrained weights for ..." line and returns the Python instance. Errors are the
// Python exceptions the class method raises (ValueError for an unknown name, KeyError for a
// name without published weights, RuntimeError when the file is missing and cannot be fetched,
// AssertionError for missing or unexpected keys).
py::object efficientnet_from_pretrained(const py::module_ &m, const py::object &model_name);

// The C++ network behind a Python EfficientNet / EfficientNetModified instance of this module,
// or nullptr when `model` is some other object.
std::shared_ptr<features::EfficientNet> extractor_of(const py::handle &model);

// The block-table row whose variant equals `arch` by Python's ==, tried in table order, or
// nullptr for a variant outside the table.
const features::BlockSelection *block_selection_of(const py::object &arch);

// torch.tensor(row.block_num): the int64 block numbers handed to extract_features.
py::object block_num_tensor(const features::BlockSelection &row);

// What reaching for the block numbers of a variant outside the table raises: UnboundLocalError
// with the text older interpreters give, whatever the host interpreter words it as.
[[noreturn]] void raise_unbound_block_num();

// The side a transform was given, read as an integer (operator.index) when a picture comes;
// TypeError for anything else.
int transform_side(const py::handle &size);

// Block numbers that are integers (an integer tensor, or an exact list or tuple of ints) are
// copied to `out`: only they allow stopping after the last listed block. Anything else returns
// false and is tested for membership block by block, with Python's own `in`.
bool integral_block_numbers(const py::handle &block_num, std::vector<std::int64_t> &out);

// transform_x of side `side` (Resize((side, side), Lanczos), ToTensor, Normalize with the ImageNet
// statistics) as a callable: takes an RGB Pillow picture and returns a float32 (3, side, side)
// tensor. `size` is kept as given and must convert to int when a picture comes (TypeError otherwise).
py::object make_transform_x(const py::object &size);

// The side of a callable made by make_transform_x, or -1 for any other object.
int transform_x_side(const py::handle &transform);

}  // namespace morvane::bindings
