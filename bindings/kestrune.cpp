// Python module `kestrune`: the anomaly model ADet (construction from a stored train feature
// file, scoring of a list of crops) beside the shared EfficientNetModified and embedding_concat.
#include "common/module_frame.h"
#include "common/python_calls.h"
#include "feature_extractor_binding.h"
#include "train_feature_file_binding.h"

#include "morvane/features/block_table.h"
#include "morvane/features/efficientnet.h"
#include "morvane/features/embedding.h"
#include "morvane/features/transform.h"
#include "morvane/padim/scoring.h"

#include <pybind11/numpy.h>
#include <torch/csrc/utils/pybind.h>

#include <cstring>
#include <limits>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

namespace fb = morvane::bindings;
namespace features = morvane::features;

// Fills the instance in steps: device, model, block_num, then either the stored statistics or an
// empty train_outputs, and last transform_x. adet_call reads these attributes back by name, so a
// rename here must be made there too. If the feature file does not exist, the object is still
// built but mean and cov_inv stay unset, and a call fails when it asks for mean unless the caller
// has set both.
void adet_init(const py::module_ &m, py::object self, const py::object &arch, const py::object &save_path,
               const py::object &class_name, const py::object &resize, const py::object &device) {
    // The formatted name, "efficientnet-b0" for arch 'b0', picks the pretrained network and also
    // goes into the feature file's path.
    py::object name = py::str("efficientnet-{}").attr("format")(arch);
    self.attr("device") = device;
    py::object model = fb::efficientnet_from_pretrained(m, name);
    model = model.attr("to")(device);
    // Evaluation mode matters beyond accuracy: adet_call takes the folded pass only while the
    // network is not in training mode.
    self.attr("model") = model.attr("eval")();
    // The lookup gives null for an arch without a row, so the check has to come before the
    // dereference.
    const features::BlockSelection *row = fb::block_selection_of(arch);
    if (!row) fb::raise_unbound_block_num();
    self.attr("block_num") = fb::block_num_tensor(*row);
    py::object train_feature_filepath = fb::train_feature_filepath(save_path, name, class_name);
    py::module_ os = py::module_::import("os");
    py::module_ torch = py::module_::import("torch");
    if (os.attr("path").attr("exists")(train_feature_filepath).cast<bool>()) {
        morvane::py_frame::print(morvane::py_frame::percent("load train set feat file from %s", train_feature_filepath));
        py::object train_outputs = fb::read_train_feature_file(train_feature_filepath);
        // Item 0 of the stored pair is the mean and item 1 the inverse covariance. torch.Tensor
        // builds both in torch's default float type, whatever type the file holds.
        self.attr("mean") = torch.attr("Tensor")(train_outputs[py::int_(0)]).attr("to")(device);
        self.attr("cov_inv") = torch.attr("Tensor")(train_outputs[py::int_(1)]).attr("to")(device);
    } else {
        self.attr("train_outputs") = py::none();
        morvane::py_frame::print(py::str("train set feature file not exists: {}").format(train_feature_filepath));
    }
    self.attr("transform_x") = fb::make_transform_x(resize);
}

// uint8 arrays of 2 dimensions or of 2 to 4 channels become RGB here exactly as Pillow's
// fromarray + convert("RGB") makes them (grey replicated, alpha dropped); nullopt for anything
// else, which then goes through Pillow itself.
std::optional<morvane::pil::Image8> rgb_from_array(const py::handle &item) {
    if (!py::isinstance<py::array>(item)) return std::nullopt;
    const auto a = py::reinterpret_borrow<py::array>(item);
    if (!a.dtype().is(py::dtype::of<std::uint8_t>())) return std::nullopt;
    // Two dimensions count as one channel, and three take the last size, so (64, 48, 3) gives 3.
    // Other ranks give 0 and are refused below. A (64, 48, 1) array also gives 1 but is refused by
    // its rank, leaving Pillow to decide about it.
    const int ch = a.ndim() == 2 ? 1 : (a.ndim() == 3 ? int(a.shape(2)) : 0);
    if (ch < 1 || ch > 4 || (a.ndim() == 3 && ch == 1)) return std::nullopt;
    // Sides beyond int go through Pillow, which refuses them its own way.
    if (a.shape(0) > std::numeric_limits<int>::max() || a.shape(1) > std::numeric_limits<int>::max())
        return std::nullopt;
    using U8 = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
    // The c_style flag makes a sliced or Fortran-ordered array contiguous, because to_rgb gets
    // only a bare pointer and the sizes.
    const U8 c(a);  // NumPy's own error (a MemoryError) for a copy it cannot make
    const int h = int(c.shape(0)), w = int(c.shape(1));
    if (h == 0 || w == 0) return std::nullopt;
    return features::to_rgb(c.data(), w, h, ch);
}

// Scores crops in one batch: each item becomes a tensor, the batch goes through the network, three
// feature maps are joined, and the result is scored against mean and cov_inv. The list returned
// holds one uint8 map per crop, in input order.
py::list adet_call(py::object self, const py::object &x_orig) {
    py::list items(x_orig);
    py::object transform = self.attr("transform_x");
    // A side above 0 lets uint8 arrays skip Pillow and the Python transform. Otherwise every item
    // goes through the stored transform_x object.
    const int side = fb::transform_x_side(transform);
    std::vector<at::Tensor> batch;
    py::object pil_image;
    for (auto item : items) {
        if (side > 0) {
            if (auto rgb = rgb_from_array(item)) {
                // The pixels were copied into rgb already, so no Python object is touched while
                // the lock is released.
                py::gil_scoped_release nogil;
                batch.push_back(features::transform_x(*rgb, side));
                continue;
            }
        }
        if (!pil_image) pil_image = py::module_::import("PIL.Image");
        py::object pic = pil_image.attr("fromarray")(item).attr("convert")("RGB");
        batch.push_back(morvane::py_frame::arg_as<at::Tensor>(transform(pic), "Tensor"));
    }
    // Stacking needs tensors of equal shape, and torch raises an error for an empty list.
    const at::Tensor x = at::stack(batch);

    py::object model = self.attr("model");
    py::object device = self.attr("device");
    py::object block_num = self.attr("block_num");
    std::vector<at::Tensor> feats;
    {
        at::NoGradGuard no_grad;
        py::object x_dev = py::cast(x).attr("to")(device);
        py::object block_num_dev = block_num.attr("to")(device);
        const auto net = fb::extractor_of(model);
        std::vector<std::int64_t> numbers;
        // The folded pass needs all four conditions; integral_block_numbers also fills `numbers`
        // on the way. Anything else, such as a replaced model or block_num, is served by the
        // Python-level extract_features below.
        if (net && !net->training() && py::isinstance(block_num, py::module_::import("torch").attr("Tensor")) &&
            fb::integral_block_numbers(block_num_dev, numbers)) {
            // Our own network in evaluation mode: the batch-norm-folded pass (same outputs within
            // float rounding, several times faster than the literal one).
            const at::Tensor in = x_dev.cast<at::Tensor>();
            py::gil_scoped_release nogil;
            for (auto &f : net->extract_features_folded(in, numbers)) {
                // Both branches stop after three maps, so further outputs of the network never
                // reach the embedding.
                if (feats.size() == 3) break;
                feats.push_back(f.cpu().detach());
            }
        } else {
            py::object feats_obj = model.attr("extract_features")(x_dev, block_num_dev);
            for (auto f : feats_obj) {
                if (feats.size() == 3) break;
                feats.push_back(morvane::py_frame::arg_as<at::Tensor>(f.attr("cpu")().attr("detach")(), "Tensor"));
            }
        }
    }
    at::Tensor embedding_vectors;
    {
        py::gil_scoped_release nogil;
        embedding_vectors = features::join_embedding(feats);
    }
    // The features were brought to the CPU above, so the statistics must follow them there,
    // whichever device the object was given.
    const at::Tensor mean = morvane::py_frame::arg_as<at::Tensor>(self.attr("mean"), "Tensor").cpu();
    const at::Tensor cov_inv = morvane::py_frame::arg_as<at::Tensor>(self.attr("cov_inv"), "Tensor").cpu();
    at::Tensor maps;
    {
        py::gil_scoped_release nogil;
        // The third size of the batch is the crop height. contiguous() is needed because the
        // memcpy below reads the maps as one flat block.
        maps = morvane::padim::score_maps(embedding_vectors, mean, cov_inv, x.size(2)).contiguous();
    }
    py::array_t<std::uint8_t> out({maps.size(0), maps.size(1), maps.size(2)});
    // One byte per element makes the element count the byte count: two 128 x 128 maps copy 32768
    // bytes.
    std::memcpy(out.mutable_data(), maps.data_ptr<std::uint8_t>(), std::size_t(maps.numel()));
    py::list result;
    // Indexing gives views into the one array, so keeping a single map keeps the memory of the
    // whole batch alive.
    for (py::ssize_t i = 0; i < maps.size(0); ++i) result.append(out[py::int_(i)]);
    return result;
}

// A function stored on a plain Python class binds `self` only when wrapped as a method.
py::object as_method(const py::cpp_function &f) {
    // PyInstanceMethod_New returns a new reference, which is why it is stolen and not borrowed.
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
}

}  // namespace

MORVANE_MODULE(kestrune, m) {
    // The libraries the module loads, in their order, under the short names its namespace lists.
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("OrderedDict") = py::module_::import("collections").attr("OrderedDict");
    m.attr("F") = py::module_::import("torch.nn.functional");
    m.attr("np") = py::module_::import("numpy");
    m.attr("os") = py::module_::import("os");
    m.attr("Image") = py::module_::import("PIL.Image");
    m.attr("torch") = py::module_::import("torch");
    m.attr("T") = py::module_::import("torchvision.transforms");

    morvane::bindings::bind_feature_extractor(m);

    // These options last until the end of this function, so the hand-written signatures in the
    // docs below are not preceded by generated ones.
    py::options options;
    options.disable_function_signatures();
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "ADet";
    // Calling type() makes an ordinary Python class, whose instances have the attribute dictionary
    // that adet_init writes to.
    py::object adet = py::module_::import("builtins").attr("type")("ADet", py::make_tuple(py::module_::import("builtins").attr("object")), ns);
    py::module_ mod = m;
    adet.attr("__init__") = as_method(py::cpp_function(
        [mod](py::object self, const py::object &arch, const py::object &save_path, const py::object &class_name,
              const py::object &resize, const py::object &device) {
            adet_init(mod, std::move(self), arch, save_path, class_name, resize, device);
        },
        py::name("adet_init"),
        py::doc("adet_init(self, arch='b0', save_path='anomaly_detection/results', class_name='rfid', resize=128, "
                "device='cpu')\n--\n\n"),
        "self"_a, "arch"_a = "b0",
        "save_path"_a = "anomaly_detection/results", "class_name"_a = "rfid", "resize"_a = 128, "device"_a = "cpu"));
    adet.attr("__call__") =
        as_method(py::cpp_function(&adet_call, py::name("adet_call"), py::doc("adet_call(self, x_orig)\n--\n\n"),
                                   "self"_a, "x_orig"_a));
    m.attr("ADet") = adet;
}
