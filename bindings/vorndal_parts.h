// The pieces of module vorndal, each bound by its own file.
#pragma once

#include <pybind11/pybind11.h>

namespace morvane::bindings {

// MVTecDataset, a torch.utils.data.Dataset subclass, and its two transforms.
void bind_training_dataset(pybind11::module_ &m);

// create_seed, show_feat_list, denormalize, calc_covinv.
void bind_training_diagnostics(pybind11::module_ &m);

// train and its command line.
void bind_training_run(pybind11::module_ &m);

}  // namespace morvane::bindings
