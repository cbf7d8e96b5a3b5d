// The pieces of module vorndal, each bound by its own file, and what they share.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace morvane::bindings {

// `a, b, c = values` for any iterable, with Python's errors for another count.
inline std::vector<pybind11::object> unpack_three(const pybind11::handle &values) {
    std::vector<pybind11::object> items;
    for (const pybind11::handle item : values) {
        items.push_back(pybind11::reinterpret_borrow<pybind11::object>(item));
        if (items.size() > 3) throw pybind11::value_error("too many values to unpack (expected 3)");
    }
    if (items.size() < 3)
        throw pybind11::value_error("not enough values to unpack (expected 3, got " +
                                    std::to_string(items.size()) + ")");
    return items;
}

// MVTecDataset, a torch.utils.data.Dataset subclass, and its two transforms.
void bind_training_dataset(pybind11::module_ &m);

// create_seed, show_feat_list, denormalize, calc_covinv.
void bind_training_diagnostics(pybind11::module_ &m);

// train and its command line.
void bind_training_run(pybind11::module_ &m);

}  // namespace morvane::bindings
