// vorndal.train: the training run with its command line, progress bars and printed lines; the
// features are joined and reduced to statistics in C++.
#include "common/module_frame.h"
#include "common/python_calls.h"
#include "feature_extractor_binding.h"
#include "train_feature_file_binding.h"
#include "vorndal_parts.h"

#include "morvane/features/block_table.h"
#include "morvane/padim/embedding_collector.h"
#include "morvane/padim/statistics.h"

#include <torch/csrc/utils/pybind.h>

#include <malloc.h>

#include <cerrno>
#include <string>
#include <vector>

namespace morvane::bindings {

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

// The one class a run trains on: the dataset's class_name, the feature file's path and the
// progress bar's label all take it from here.
const char *const kClassName = "rfid";

using py_frame::percent;

// The caller's arguments become the option defaults, so an option given on the command line wins
// over the argument passed to train. argparse runs only string defaults through `type`; an integer
// batch_size or resize is kept as it came.
py::object build_parser(const py::object &data_path, const py::object &save_path, const py::object &batch_size,
                        const py::object &resize, const py::object &arch) {
    const py::module_ argparse = py::module_::import("argparse");
    const py::object str = py::module_::import("builtins").attr("str");
    const py::object integer = py::module_::import("builtins").attr("int");
    py::object parser = argparse.attr("ArgumentParser")("PaDiM Parameters");
    parser.attr("add_argument")("-d", "--data_path", "type"_a = str, "default"_a = data_path,
                                "help"_a = "mvtec data location");
    parser.attr("add_argument")("-s", "--save_path", "type"_a = str, "default"_a = save_path,
                                "help"_a = "inference model & data location");
    // argparse holds only values from the command line to `choices`, not the default, so an arch
    // passed by the caller can be outside these four and still get through.
    parser.attr("add_argument")("-a", "--arch", "type"_a = str, "default"_a = arch,
                                "choices"_a = py::make_tuple("b0", "b1", "b4", "b7"));
    parser.attr("add_argument")("-b", "--batch_size", "type"_a = integer, "default"_a = batch_size);
    parser.attr("add_argument")("--training", "default"_a = true);
    parser.attr("add_argument")("--seed", "type"_a = integer, "default"_a = 1024);
    parser.attr("add_argument")("--resize", "type"_a = integer, "default"_a = resize);
    parser.attr("add_argument")("--model_print", "action"_a = "store_true");
    parser.attr("add_argument")("--img_print", "action"_a = "store_true");
    return parser;
}

// parse_args() without arguments reads sys.argv, even when train is called from Python, and an
// option it does not know ends in SystemExit. Everything below must read `args`, not the
// parameters, or the command line would be ignored.
void train(const py::object &data_path, const py::object &save_path, const py::object &batch_size,
           const py::object &resize, const py::object &arch, const py::module_ &self) {
    const py::object args = build_parser(data_path, save_path, batch_size, resize, arch).attr("parse_args")();
    const py::module_ torch = py::module_::import("torch");
    const py::module_ os = py::module_::import("os");
    const py::module_ tqdm = py::module_::import("tqdm");
    const py::dict module_dict = self.attr("__dict__");

    const py::str device = py_frame::truthy(torch.attr("cuda").attr("is_available")()) ? "cuda:0" : "cpu";
    const py::object name = py::str("efficientnet-{}").format(args.attr("arch"));
    py::object eff_model = py_frame::module_attr(module_dict, "EfficientNetModified").attr("from_pretrained")(name);
    const py::object feature_dir = bindings::train_feature_dir(args.attr("save_path"), name);
    os.attr("makedirs")(feature_dir, "exist_ok"_a = true);

    // A null row leaves block_num an empty object that must not be used. The run still goes on
    // through the seed and the dataset, and stops at the first batch.
    const features::BlockSelection *row = block_selection_of(args.attr("arch"));
    py::object block_num;
    if (row) block_num = block_num_tensor(*row);
    // The seed's first argument is not read, so a variant outside the table is seeded all the same.
    py_frame::module_attr(module_dict, "create_seed")(row ? py::object(py::int_(row->filters)) : py::none());
    eff_model.attr("to")(device);
    py::print(py::make_tuple("training: ", args.attr("training")));

    const py::object train_dataset = py_frame::module_attr(module_dict, "MVTecDataset")(
        args.attr("data_path"), "class_name"_a = kClassName, "is_train"_a = true, "resize"_a = args.attr("resize"));
    const py::ssize_t images = py::len(train_dataset);
    // One image has no spread from which a covariance could be estimated, so this stops the run
    // before the network sees a batch.
    if (images < 2)
        throw py::value_error("at least 2 training images are required, got " + std::to_string(images));
    // Without a shuffle argument the loader keeps the dataset's order, and the last batch may be
    // short: 300 images at a batch size of 128 come as 128, 128 and 44.
    const py::object train_dataloader = py::module_::import("torch.utils.data").attr("DataLoader")(
        train_dataset, "batch_size"_a = args.attr("batch_size"), "pin_memory"_a = true);
    const py::object train_feature_filepath =
        bindings::train_feature_filepath(args.attr("save_path"), name, py::str(kClassName));
    // The file is written only after the whole computation; a folder in its way is reported now,
    // with the error that opening it for writing gives.
    if (os.attr("path").attr("isdir")(train_feature_filepath).cast<bool>()) {
        // PyErr_SetFromErrnoWithFilenameObject reads errno, so it is set right before the call;
        // EISDIR makes Python raise IsADirectoryError.
        errno = EISDIR;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, train_feature_filepath.ptr());
        throw py::error_already_set();
    }
    // Evaluation mode turns dropout off and makes batch normalization use its stored averages, so
    // an image's features do not depend on the others in its batch.
    eff_model.attr("eval")();

    padim::EmbeddingCollector collector(images);
    const py::object progress = tqdm.attr("tqdm")(train_dataloader, percent("feature extraction | train | %s |", py::str(kClassName)));
    for (const py::handle batch : progress) {
        // A batch must have exactly three parts, though only the first, the network's input, is
        // read.
        const std::vector<py::object> parts = unpack_three(batch);
        // This has to come before block_num is used below, since it is empty when there is no row.
        if (!row) raise_unbound_block_num();
        std::vector<at::Tensor> layers;
        {
            // Without the guard, autograd would record each forward pass and hold on to its
            // intermediate activations.
            at::NoGradGuard no_grad;
            const py::object feats = eff_model.attr("extract_features")(parts[0].attr("to")(device),
                                                                        block_num.attr("to")(device));
            for (const py::handle feat : feats) {
                if (layers.size() == 3) break;  // one list per layer; surplus outputs have none
                layers.push_back(feat.attr("cpu")().attr("detach")().cast<at::Tensor>());
            }
        }
        // The lock is dropped for the rest of the iteration, so nothing after this may touch a
        // Python object. `parts` is declared earlier and so destroyed later, once the lock is held
        // again, as releasing its references requires.
        py::gil_scoped_release unlocked;
        collector.add_batch(layers);
    }
    at::Tensor embedding_vectors = collector.finish();
    // The network's activations of the last batches are freed but still held by the allocator;
    // handing them back keeps them from adding to the peak of the statistics that follow.
    malloc_trim(0);
    TORCH_CHECK(embedding_vectors.defined(), "torch.cat(): expected a non-empty list of Tensors");
    py::print(py::str("embedding vector's size: {}, {}, {}, {}")
                  .format(embedding_vectors.size(0), embedding_vectors.size(1), embedding_vectors.size(2),
                          embedding_vectors.size(3)));

    // One step for each position of the feature map: 32 by 32 gives 1024.
    const py::object bar = tqdm.attr("trange")(embedding_vectors.size(2) * embedding_vectors.size(3),
                                               "desc"_a = "cal cov inv");
    std::int64_t shown = 0;
    padim::GaussianStatistics stats;
    {
        py::gil_scoped_release unlocked;
        // The callback gets a running total while tqdm's update takes an increment, so `shown`
        // keeps the last total: reports of 10 and then 25 advance the bar by 10 and 15. It takes
        // the lock back because the estimate runs without it.
        stats = padim::estimate_gaussian_statistics(embedding_vectors, [&](std::int64_t done) {
            py::gil_scoped_acquire locked;
            bar.attr("update")(done - shown);
            shown = done;
        });
        // Drops this reference to the embeddings before the file is written, as only the
        // statistics are needed from here on.
        embedding_vectors = at::Tensor();
    }
    // The bar is advanced by hand and never iterated, so no loop's end closes it.
    bar.attr("close")();
    write_train_feature_file(train_feature_filepath, stats.mean, stats.cov_inv);
}

}  // namespace

void bind_training_run(py::module_ &m) {
    // Docstrings carry text signatures that inspect.signature reads.
    py::options options;
    options.disable_function_signatures();
    const py::module_ self = m;
    // The defaults stand both in the signature text and in the py::arg values; change them
    // together, or inspect.signature will report other values than a call uses. The captured
    // module lets train look up its classes and create_seed.
    m.def(
        "train",
        [self](const py::object &data_path, const py::object &save_path, const py::object &batch_size,
               const py::object &resize, const py::object &arch) {
            train(data_path, save_path, batch_size, resize, arch, self);
        },
        "train(data_path, save_path, batch_size=128, resize=128, arch='b4')\n--\n\n", "data_path"_a, "save_path"_a,
        "batch_size"_a = 128, "resize"_a = 128, "arch"_a = "b4");
}

}  // namespace morvane::bindings
