// EfficientNetModified and embedding_concat for vorndal and kestrune: argument conversion, the
// Python-side rules of the two extraction methods (truthiness of the drop-connect rate,
// membership in block_num) and the weight file found in torch.hub's folder or fetched into it.
#include "feature_extractor_binding.h"

#include "common/module_frame.h"
#include "common/paths.h"
#include "common/python_calls.h"
#include "morvane/common/atomic_file.h"
#include "morvane/features/block_table.h"
#include "morvane/features/efficientnet.h"
#include "morvane/features/embedding.h"
#include "morvane/features/transform.h"
#include "weight_file_reading.h"

#include <pybind11/numpy.h>

#include <torch/csrc/Exceptions.h>
#include <torch/csrc/utils/cuda_lazy_init.h>
#include <torch/csrc/utils/pybind.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>

namespace morvane::bindings {

namespace {

using namespace pybind11::literals;
using features::EfficientNet;

// Holder that a Python EfficientNet instance wraps. The network sits behind a shared_ptr because
// the instance, its `_blocks` entries and its layer members all point at the same one: a block
// kept by Python keeps the network alive, and `to`, `eval` or `train` on the instance also affects
// calls made through that block. The virtual destructor makes the type polymorphic, which lets
// pybind11 see that a base pointer really holds an EfficientNetModifiedHandle and create the
// matching Python class.
struct EfficientNetHandle {
    std::shared_ptr<EfficientNet> net;
    virtual ~EfficientNetHandle() = default;
};
// Adds no data; it exists as a separate C++ type so that pybind11 can map it to a second Python
// class carrying the two extraction methods.
struct EfficientNetModifiedHandle : EfficientNetHandle {};

// One entry of `_blocks`, callable as block(inputs, drop_connect_rate=None).
struct BlockHandle {
    std::shared_ptr<EfficientNet> net;
    // Counted from 0, whereas the block numbers given to extract_features count from 1: idx 0 is
    // block number 1.
    int idx = 0;
};

// `_conv_stem`, `_bn0`, `_swish`, `_conv_head`, `_bn1`: callable layers of the network.
struct LayerHandle {
    enum Kind { ConvStem, Bn0, Swish, ConvHead, Bn1 };
    std::shared_ptr<EfficientNet> net;
    Kind kind = Swish;
};

// transform_x: Lanczos resize to the side, ToTensor, ImageNet Normalize. The side is kept as given
// and read when a picture comes, so a side that is no integer fails at the first picture.
struct TransformX {
    // Any Python object, unchecked at construction; it is also the member that pickling uses.
    py::object size;

    int side() const { return transform_side(size); }
};

const char *kModifiedDoc =
    "\n    The function of the existing model(original) will extract only the last layer feature.\n"
    "    This time, we're going to pull out the features that we want\n    ";

// Turns pybind11's cast failure into a TypeError worded like torch's own. `op` is used for the
// message alone, so a list passed for "conv2d" gives "conv2d() received an invalid combination of
// arguments - got (list)". Needs the GIL, so callers convert their arguments before releasing it.
at::Tensor tensor_arg(const py::handle &obj, const char *op) {
    try {
        return obj.cast<at::Tensor>();
    } catch (const py::cast_error &) {
        py_frame::raise(PyExc_TypeError, std::string(op) + "() received an invalid combination of arguments - got (" +
                                   Py_TYPE(obj.ptr())->tp_name + ")");
    }
}

// The library's rate argument: None and 0 mean "no drop connect".
double rate_arg(const py::handle &rate) {
    // The truthiness test also catches 0.0 and False. A truthy value goes through Python's float
    // conversion, so True becomes 1.0 and an object without such a conversion raises.
    if (rate.is_none() || !py_frame::truthy(rate)) return 0.0;
    return py::float_(py::reinterpret_borrow<py::object>(rate)).cast<double>();
}

// Maps the network's C++ exceptions to Python ones. An exception that matches no handler here
// leaves the function again, and pybind11 then offers it to the next translator.
void translate_network_errors(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const features::UnknownModelName &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const features::StateDictMismatch &e) {
        PyErr_SetString(PyExc_AssertionError, e.what());
    } catch (const features::DropConnectRateError &e) {
        PyErr_SetString(PyExc_AssertionError, e.what());
    }
}

py::object global_params_tuple(const features::GlobalParams &p) {
    // Leaked on purpose: the type must outlive every module object that refers to it.
    static py::object *type = new py::object(py::module_::import("collections").attr("namedtuple")(
        "GlobalParams",
        py::make_tuple("width_coefficient", "depth_coefficient", "image_size", "dropout_rate",
                       "num_classes", "batch_norm_momentum", "batch_norm_epsilon", "drop_connect_rate",
                       "depth_divisor", "min_depth", "include_top")));
    // Values are passed by position, so their order must follow the field names above. The
    // min_depth field is filled with None.
    return (*type)(p.width_coefficient, p.depth_coefficient, p.image_size, p.dropout_rate, p.num_classes,
                   p.batch_norm_momentum, p.batch_norm_epsilon, p.drop_connect_rate, p.depth_divisor,
                   py::none(), p.include_top);
}

// Returns a copy of the shared_ptr, so the network outlives the call even if Python drops the
// instance while the GIL is released.
std::shared_ptr<EfficientNet> net_of(const py::handle &self) {
    return py_frame::arg_as<EfficientNetHandle &>(self).net;
}

// A Python instance of `cls` (EfficientNet or EfficientNetModified) around `net`, with the
// library's members set as instance attributes.
py::object wrap_network(const py::handle &cls, std::shared_ptr<EfficientNet> net, const py::handle &modified_type) {
    std::shared_ptr<EfficientNetHandle> handle;
    // An exception still pending here is raised first, since the subclass test below must not
    // start with one set.
    if (PyErr_Occurred()) throw py::error_already_set();
    const int is_modified = PyObject_IsSubclass(cls.ptr(), modified_type.ptr());
    if (is_modified < 0) throw py::error_already_set();
    if (is_modified == 1)
        handle = std::make_shared<EfficientNetModifiedHandle>();
    else
        handle = std::make_shared<EfficientNetHandle>();
    handle->net = net;
    // The cast goes by the dynamic type of the handle, so a handle made as
    // EfficientNetModifiedHandle becomes an EfficientNetModified object although the pointer is of
    // the base type.
    py::object obj = py::cast(handle);
    // A plain instance attribute, which Python code may replace. current_rate reads the
    // drop-connect rate back from it, so a replacement takes effect in the extraction methods.
    obj.attr("_global_params") = global_params_tuple(net->global_params());
    auto layer = [&](LayerHandle::Kind k) { return py::cast(LayerHandle{net, k}); };
    obj.attr("_conv_stem") = layer(LayerHandle::ConvStem);
    obj.attr("_bn0") = layer(LayerHandle::Bn0);
    py::list blocks;
    // List position and BlockHandle::idx agree, so `_blocks[0]` runs the first block.
    for (int i = 0; i < net->num_blocks(); ++i) blocks.append(py::cast(BlockHandle{net, i}));
    obj.attr("_blocks") = blocks;
    obj.attr("_conv_head") = layer(LayerHandle::ConvHead);
    obj.attr("_bn1") = layer(LayerHandle::Bn1);
    obj.attr("_swish") = layer(LayerHandle::Swish);
    return obj;
}

// The names of entries that are not tensors go along with the tensors, so the network can judge
// the complete key set of the file; a StateDictMismatch surfaces in Python as an AssertionError.
void load_into(EfficientNet &net, const WeightFileEntries &weights, bool with_fc) {
    net.load_state_dict(weights.tensors, with_fc, weights.not_tensors);
}

// Fetches the published file into `file` (through a temporary name beside it) and loads it into
// `net`; only a download that loads as this variant's weights takes the published name.
void fetch_and_load(EfficientNet &net, const std::string &url, const std::string &folder,
                    const std::string &file, bool with_fc) {
    py::module_ os = py::module_::import("os");
    os.attr("makedirs")(folder, "exist_ok"_a = true);
    const py::str file_name(file);
    // A failure to create the temporary file is reported as an OSError naming the final file, not
    // the temporary one.
    const auto download = py_frame::raising_os_error(file_name, [&] { return std::make_unique<AtomicFileReplace>(file); });
    try {
        // The hub writes a file of its own and moves it onto the temporary name.
        py::module_::import("torch.hub").attr("download_url_to_file")(url, download->temp_path(), py::none(), true);
        // Has to run after the download and before fd() is read: the file now under the temporary
        // name is the one the hub moved there, not the one opened when `download` was created.
        py_frame::raising_os_error(file_name, [&] { download->hold_moved_file(); });
    } catch (py::error_already_set &e) {
        download->discard();
        const std::string reason = py::str(e.value()).cast<std::string>();
        // The substr strips the folder and one separator: with folder "/a/checkpoints" and file
        // "/a/checkpoints/b0.pth" the message names "b0.pth". The folder was joined with
        // "checkpoints" last, so it has no trailing separator.
        py::object err = py::module_::import("builtins").attr("RuntimeError")(
            "cannot fetch the pretrained weights of " + net.model_name() + " from " + url + " (" + reason +
            "); put the file " + file.substr(folder.size() + 1) + " into the folder " + folder);
        // Chains the download's own exception to the RuntimeError, keeping the original cause in
        // the Python traceback.
        py_frame::raise_from(err, e);
    }
    // Stands outside the try block, so a file that arrives but does not load raises its own error
    // instead of "cannot fetch". It also precedes commit(): a bad download never gets the
    // published name, and the next call fetches again instead of finding it.
    load_into(net, load_weight_file(download->fd(), py::str(download->temp_path())), with_fc);
    py_frame::raising_os_error(file_name, [&] { download->commit(); });
}

// The class count as torch takes a tensor size: an int of 64 bits, anything else a TypeError.
std::int64_t class_count(const py::handle &num_classes) {
    // bool is a subclass of int in Python, so without this test True would be accepted as one
    // class. int_within gives an empty result for an integer outside 64 bits, which ends in the
    // same TypeError.
    const auto count = PyBool_Check(num_classes.ptr()) ? std::nullopt : py_frame::int_within<std::int64_t>(num_classes);
    if (!count)
        py_frame::raise(PyExc_TypeError, std::string("num_classes must be an integer of 64 bits, not ") +
                                             py::repr(num_classes).cast<std::string>());
    return *count;
}

// Builds the network first, so a bad class count or unknown name is reported before unsupported
// options, and those before any file or network access. The weights then come from the given path,
// the checkpoint folder or a download, in that order of preference.
py::object from_pretrained_impl(const py::handle &cls, const py::object &model_name, const py::object &weights_path,
                                const py::object &advprop, const py::object &in_channels,
                                const py::object &num_classes, const py::handle &modified_type) {
    // The string form serves to pick the variant; the object as passed is kept for the _url_map
    // lookup and the printed line.
    const std::string name = py_frame::name_to_match(py::str(model_name));
    const std::int64_t classes = class_count(num_classes);
    auto net = EfficientNet::from_name(name, classes);
    // With the default of 1000 classes the loader is asked for the classifier weights too; with
    // num_classes=10, for example, the flag is false.
    const bool with_fc = classes == 1000;
    if (py_frame::truthy(advprop))
        py_frame::raise(PyExc_NotImplementedError, "advprop weights are not supported");
    // Compared with Python's !=, so 3.0 passes as 3.
    if (py_frame::compare(in_channels, py::int_(3), Py_NE))
        py_frame::raise(PyExc_NotImplementedError, "only 3 input channels are supported");
    // Only a str counts as a path; None and other objects lead to the published file.
    if (PyUnicode_Check(weights_path.ptr())) {
        load_into(*net, load_weight_file(weights_path), with_fc);
    } else {
        // Read from the class the method was called on, so a subclass may supply its own map. A
        // variant can be known to from_name and still be absent here, which gives the KeyError.
        py::object url_map = cls.attr("_url_map");
        if (!url_map.contains(model_name)) py_frame::raise(PyExc_KeyError, py::repr(model_name).cast<std::string>());
        const std::string url = py_frame::arg_as<std::string>(url_map[model_name]);
        // A URL ending in "/b0.pth" gives "b0.pth". Without a slash, rfind returns npos, npos + 1
        // wraps to 0 and the whole string is the name.
        const std::string file_name = url.substr(url.rfind('/') + 1);
        py::module_ os = py::module_::import("os");
        const std::string folder =
            os.attr("path").attr("join")(py::module_::import("torch.hub").attr("get_dir")(), "checkpoints").cast<std::string>();
        const std::string file = os.attr("path").attr("join")(folder, file_name).cast<std::string>();
        // A file already present is used without contacting the server. If it fails to load, the
        // error goes to the caller and no new download is tried.
        if (os.attr("path").attr("exists")(file).cast<bool>())
            load_into(*net, load_weight_file(py::str(file)), with_fc);
        else
            fetch_and_load(*net, url, folder, file, with_fc);
    }
    py_frame::print(py::str("Loaded pretrained weights for {}").format(model_name));
    return wrap_network(cls, net, modified_type);
}

// The device parsed as torch does, and readied as torch's own tensor moves ready it: a graphics
// device is initialised first, so a build without one fails with torch's short error here.
c10::Device device_arg(const py::handle &device) {
    py::object d = py::module_::import("torch").attr("device")(device);
    // Goes through the text form of torch.device, for example "cuda:0", so torch's Python rules
    // decide which arguments are accepted.
    const c10::Device parsed(py::str(d).cast<std::string>());
    if (parsed.is_cuda()) {
        try {
            torch::utils::cuda_lazy_init();
        } catch (python_error &e) {
            // torch's python_error carries the Python exception inside a C++ one. Restoring it
            // sets the interpreter's error state, which error_already_set then picks up for
            // pybind11 to raise.
            e.restore();
            throw py::error_already_set();
        }
    }
    return parsed;
}

// The drop-connect rate of block `idx` under the instance's current _global_params.
double current_rate(const py::handle &self, int idx, int n) {
    // The rate grows linearly with depth: with drop_connect_rate 0.2 and 16 blocks, block 0 gets
    // 0.0 and block 8 gets 0.2 * 8/16 = 0.1. A falsy rate skips the multiplication and gives 0.0.
    py::object r = self.attr("_global_params").attr("drop_connect_rate");
    if (!py_frame::truthy(r)) return rate_arg(r);
    return py_frame::as_double(r) * (double(idx) / double(n));
}

// One block of a Python-driven walk: the rate from the instance's current _global_params, the
// block itself without the GIL.
at::Tensor run_block_from_python(const py::object &self, const EfficientNet &net, int idx, const at::Tensor &x) {
    // Must come before the GIL is released, because it reads Python attributes.
    const double rate = current_rate(self, idx, net.num_blocks());
    py::gil_scoped_release nogil;
    return net.run_block(idx, x, rate);
}

// A function of its own so that the GIL is held again on return, before the callers touch Python
// lists.
at::Tensor stem_without_gil(const EfficientNet &net, const at::Tensor &inputs) {
    py::gil_scoped_release nogil;
    return net.stem(inputs);
}

// Runs the stem and then the blocks in order, keeping the outputs that block_num asks for. Results
// follow network order and appear once each: block_num [5, 2, 2] runs five blocks and returns the
// outputs of blocks 2 and 5.
py::list extract_features(const py::object &self, const py::object &inputs, const py::object &block_num) {
    auto net = net_of(self);
    const at::Tensor in = tensor_arg(inputs, "conv2d");
    std::vector<std::int64_t> numbers;
    const bool integral = integral_block_numbers(block_num, numbers);
    std::set<std::int64_t> wanted(numbers.begin(), numbers.end());
    const int n = net->num_blocks();
    // Where to stop. Integer numbers end the walk at the largest one, capped at the block count:
    // [99] on 16 blocks runs all 16 and keeps nothing. An empty list gives 0, so the stem runs and
    // the result is empty; a negative maximum skips the loop as well. Non-integer input has no
    // known maximum, so all blocks run.
    const std::int64_t last = !integral ? n : (wanted.empty() ? 0 : std::min<std::int64_t>(*wanted.rbegin(), n));
    py::list feats;
    at::Tensor x = stem_without_gil(*net, in);
    for (int idx = 0; idx < last; ++idx) {
        x = run_block_from_python(self, *net, idx, x);
        bool keep = false;
        if (integral) {
            keep = wanted.count(idx + 1) > 0;
        } else {
            // Python's `in`, so equality decides: for [2, 4.0] the number 4 matches 4.0. A
            // negative result means the comparison raised, and that exception is passed on.
            const int found = PySequence_Contains(block_num.ptr(), py::int_(idx + 1).ptr());
            if (found < 0) throw py::error_already_set();
            keep = found == 1;
        }
        if (keep) feats.append(py::cast(x));
    }
    return feats;
}

// Returns the stem output, each block's output and the head output, so a network of 16 blocks
// yields 18 tensors.
py::list extract_entire_features(const py::object &self, const py::object &inputs) {
    auto net = net_of(self);
    py::list feats;
    at::Tensor x = stem_without_gil(*net, tensor_arg(inputs, "conv2d"));
    feats.append(py::cast(x));
    for (int idx = 0; idx < net->num_blocks(); ++idx) {
        x = run_block_from_python(self, *net, idx, x);
        feats.append(py::cast(x));
    }
    {
        // The inner scope ends the release before the append below, which needs the GIL.
        py::gil_scoped_release nogil;
        x = net->head(x);
    }
    feats.append(py::cast(x));
    return feats;
}

// Variants without a published URL are left out, which is what makes from_pretrained raise
// KeyError for them.
py::dict default_url_map() {
    py::dict map;
    for (const auto &name : features::model_names())
        if (auto url = features::weights_url(name)) map[py::str(name)] = *url;
    return map;
}

// Wraps the function as a Python classmethod, so the class it is called on arrives as the first
// argument. PyClassMethod_New returns a new reference, hence the steal.
py::object classmethod(py::cpp_function f) {
    return py::reinterpret_steal<py::object>(PyClassMethod_New(f.ptr()));
}

}  // namespace

// Shared by TransformX::side and transform_x_side, so both read a size by the same rule.
int transform_side(const py::handle &size) { return py_frame::arg_as<int>(size); }

bool integral_block_numbers(const py::handle &block_num, std::vector<std::int64_t> &out) {
    py::module_ torch = py::module_::import("torch");
    if (py::isinstance(block_num, torch.attr("Tensor"))) {
        const at::Tensor t = block_num.cast<at::Tensor>();
        // Floating, complex and bool tensors are left to the membership test, as converting them
        // to int64 would change values: 2.5 would turn into 2.
        if (at::isFloatingType(t.scalar_type()) || at::isComplexType(t.scalar_type()) ||
            t.scalar_type() == at::kBool)
            return false;
        // Flattened, so a tensor of any shape works, a zero-dimensional one giving a single
        // number. The data is read through a raw pointer, which needs it contiguous and in CPU
        // memory.
        const at::Tensor flat = t.to(at::kCPU).to(at::kLong).reshape({-1}).contiguous();
        out.assign(flat.data_ptr<std::int64_t>(), flat.data_ptr<std::int64_t>() + flat.numel());
        return true;
    }
    // Exact types only, because a subclass may define its own membership test, which the set
    // lookup would bypass.
    if (!PyList_CheckExact(block_num.ptr()) && !PyTuple_CheckExact(block_num.ptr())) return false;
    for (auto item : block_num) {
        // The exact check also rejects bool. On this return `out` may already hold the items
        // before the odd one: [2, 4.0] leaves 2 in it. A caller must therefore ignore `out` when
        // the result is false, as extract_features does.
        if (!PyLong_CheckExact(item.ptr())) return false;
        // A number beyond int64 names no block.
        if (auto number = py_frame::int_within<std::int64_t>(item)) out.push_back(*number);
    }
    return true;
}

std::shared_ptr<features::EfficientNet> extractor_of(const py::handle &model) {
    auto *info = py::detail::get_type_info(typeid(EfficientNetHandle));
    // The type is tested before the cast, so a foreign object gives nullptr instead of an
    // exception; instances of Python subclasses pass.
    if (!info || !PyObject_TypeCheck(model.ptr(), info->type)) return nullptr;
    return net_of(model);
}

py::object make_transform_x(const py::object &size) {
    auto *info = py::detail::get_type_info(typeid(TransformX));
    if (!info) py_frame::raise(PyExc_RuntimeError, "transform_x is not bound");
    return py::cast(TransformX{size});
}

int transform_x_side(const py::handle &transform) {
    auto *info = py::detail::get_type_info(typeid(TransformX));
    if (!info || !PyObject_TypeCheck(transform.ptr(), info->type)) return -1;
    try {
        // A transform whose size does not read as an integer also ends in -1, so that result does
        // not prove the object is something else.
        return transform_side(transform.cast<const TransformX &>().size);
    } catch (const py::error_already_set &) {
        return -1;  // the transform itself raises it when called
    }
}

const features::BlockSelection *block_selection_of(const py::object &arch) {
    // An exception raised by a Python comparison leaves the function and is not counted as "no
    // match".
    for (const features::BlockSelection &row : features::block_selections())
        if (arch.equal(py::str(row.arch))) return &row;
    return nullptr;
}

py::object block_num_tensor(const features::BlockSelection &row) {
    // Built from integers, the tensor takes the integer path of integral_block_numbers, so
    // extraction stops after the highest listed block.
    return py::module_::import("torch").attr("tensor")(
        py::make_tuple(row.block_num[0], row.block_num[1], row.block_num[2]));
}

void raise_unbound_block_num() {
    py_frame::raise(PyExc_UnboundLocalError, "local variable 'block_num' referenced before assignment");
}

py::object efficientnet_from_pretrained(const py::module_ &m, const py::object &model_name) {
    return m.attr("EfficientNetModified").attr("from_pretrained")(model_name);
}

// Registers the types in dependency order: blocks and layers, which wrap_network creates, then the
// base class, then the class derived from it. Each registration is skipped when the type is
// already registered and can be reused.
void bind_feature_extractor(py::module_ &m) {
    py::register_local_exception_translator(&translate_network_errors);
    // Docstrings below start with a text signature, which inspect.signature reads.
    py::options options;
    // Stays in force until `options` is destroyed at the end of this function, so it covers all
    // definitions below.
    options.disable_function_signatures();

    if (!py_frame::reuse_registered_type<BlockHandle>(m, "MBConvBlock")) {
        py::class_<BlockHandle>(m, "MBConvBlock", py::module_local())
            .def(
                "__call__",
                [](const BlockHandle &b, const py::object &inputs, const py::object &rate) {
                    const at::Tensor x = tensor_arg(inputs, "conv2d");
                    // The rate is applied as passed, without the scaling by depth that
                    // current_rate does for the extraction methods.
                    const double r = rate_arg(rate);
                    py::gil_scoped_release nogil;
                    return b.net->run_block(b.idx, x, r);
                },
                "inputs"_a, "drop_connect_rate"_a = py::none());
    }
    if (!py_frame::reuse_registered_type<LayerHandle>(m, "_Layer")) {
        py::class_<LayerHandle>(m, "_Layer", py::module_local()).def("__call__", [](const LayerHandle &l, const py::object &x) {
            const at::Tensor t = tensor_arg(x, "conv2d");
            py::gil_scoped_release nogil;
            switch (l.kind) {
                case LayerHandle::ConvStem: return l.net->conv_stem(t);
                case LayerHandle::Bn0: return l.net->bn0(t);
                case LayerHandle::ConvHead: return l.net->conv_head(t);
                case LayerHandle::Bn1: return l.net->bn1(t);
                // Handled after the switch, so that each path through the function returns a
                // tensor.
                case LayerHandle::Swish: break;
            }
            return l.net->swish(t);
        });
    }
    // The private classes stay module attributes: pybind11 holds no reference of its own to them.
    if (!py_frame::reuse_registered_type<TransformX>(m, "_TransformX")) {
        py::class_<TransformX>(m, "_TransformX", py::module_local())
            .def_property_readonly("side", &TransformX::side)
            .def(py_frame::pickle_member(&TransformX::size))
            .def("__call__", [](const TransformX &t, const py::object &pic) {
                using U8 = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
                py::object arr = py::module_::import("numpy").attr("asarray")(pic);
                const py::array a = arr.cast<py::array>();
                // Checked on the array as it came: U8 below uses forcecast and would silently
                // convert a float picture to bytes.
                if (!a.dtype().is(py::dtype::of<std::uint8_t>()) || a.ndim() != 3 || a.shape(2) != 3)
                    py_frame::raise(PyExc_TypeError, "transform_x expects an RGB picture");
                const int side = t.side();
                // A side no int holds is Pillow's to refuse, as it refuses such a picture itself.
                if (a.shape(0) > std::numeric_limits<int>::max() || a.shape(1) > std::numeric_limits<int>::max()) {
                    // Lets Pillow raise its own error first; the OverflowError below is reached
                    // only if Pillow accepts the array.
                    py::module_::import("PIL.Image").attr("fromarray")(arr);
                    py_frame::raise(PyExc_OverflowError, "picture side does not fit a C int");
                }
                const U8 rgb(arr);  // NumPy's own error (a MemoryError) for a copy it cannot make
                // The array is laid out height first, while features::transform_x takes the width
                // first.
                const int h = int(rgb.shape(0)), w = int(rgb.shape(1));
                // Declared after `rgb` and `arr`, so it is destroyed before them and the GIL is
                // back when their Python references are dropped. `rgb` keeps the pixels alive
                // during the call.
                py::gil_scoped_release nogil;
                return features::transform_x(rgb.data(), w, h, side);
            }, "pic"_a);
    }
    if (py_frame::reuse_registered_type<EfficientNetHandle>(m, "EfficientNet")) {
        py_frame::reuse_registered_type<EfficientNetModifiedHandle>(m, "EfficientNetModified");
    } else {
        // dynamic_attr gives instances a __dict__, without which wrap_network could not set
        // `_blocks`, `_global_params` and the other members.
        py::class_<EfficientNetHandle, std::shared_ptr<EfficientNetHandle>> base(m, "EfficientNet", py::dynamic_attr(),
                                                                             py::module_local());
        base.def("to",
                 [](py::object self, const py::object &device) {
                     const c10::Device d = device_arg(device);
                     // Moves the shared network in place; returning self allows chained calls such
                     // as model.to(device).eval().
                     net_of(self)->to(d);
                     return self;
                 },
                 "device"_a)
            .def("eval",
                 [](py::object self) {
                     net_of(self)->eval();
                     return self;
                 })
            .def("train",
                 [](py::object self, const py::object &mode) {
                     net_of(self)->train(py_frame::truthy(mode));
                     return self;
                 },
                 "mode"_a = true)
            .def_property_readonly("training", [](const EfficientNetHandle &h) { return h.net->training(); })
            .def("state_dict", [](const EfficientNetHandle &h) {
                py::object sd = py::module_::import("collections").attr("OrderedDict")();
                // OrderedDict keeps the order in which the network lists its entries. detach()
                // cuts the autograd link without copying the data.
                for (auto &[name, t] : h.net->state_dict()) sd[py::str(name)] = py::cast(t.detach());
                return sd;
            });
        py::object base_type = base;
        // Set on the base class, so EfficientNetModified finds it by inheritance.
        base.attr("_url_map") = default_url_map();
        // Naming EfficientNetHandle as the base gives this class `to`, `eval`, `state_dict` and
        // the rest, and requires the base to be registered first.
        py::class_<EfficientNetModifiedHandle, EfficientNetHandle, std::shared_ptr<EfficientNetModifiedHandle>> modified(
            m, "EfficientNetModified", kModifiedDoc, py::dynamic_attr(), py::module_local());
        modified
            .def("extract_features", &extract_features, "extract_features($self, inputs, block_num)\n--\n\n",
                 "inputs"_a, "block_num"_a)
            .def("extract_entire_features", &extract_entire_features,
                 "extract_entire_features($self, inputs)\n--\n\n", "inputs"_a);
        // Captured by both class methods below, which hand it to wrap_network to decide which
        // handle to create. They are attached to the base after this class exists for that reason,
        // and EfficientNetModified inherits them.
        py::object modified_type = modified;
        // Class methods receive the class they are called on and return an instance of it.
        base.attr("from_pretrained") = classmethod(py::cpp_function(
            [modified_type](const py::object &cls, const py::object &model_name, const py::object &weights_path,
                            const py::object &advprop, const py::object &in_channels, const py::object &num_classes) {
                return from_pretrained_impl(cls, model_name, weights_path, advprop, in_channels, num_classes,
                                            modified_type);
            },
            py::name("from_pretrained"),
            py::doc("from_pretrained(cls, model_name, weights_path=None, advprop=False, in_channels=3, "
                    "num_classes=1000)\n--\n\n"),
            "cls"_a, "model_name"_a, "weights_path"_a = py::none(), "advprop"_a = false,
            "in_channels"_a = 3, "num_classes"_a = 1000));
        // Builds and wraps the network without loading a weight file or printing a line.
        base.attr("from_name") = classmethod(py::cpp_function(
            [modified_type](const py::object &cls, const py::object &model_name, const py::object &num_classes) {
                auto net = EfficientNet::from_name(py_frame::name_to_match(py::str(model_name)), class_count(num_classes));
                return wrap_network(cls, net, modified_type);
            },
            py::name("from_name"), "cls"_a, "model_name"_a, "num_classes"_a = 1000));
    }
    m.def(
        "embedding_concat",
        [](const py::object &x, const py::object &y) {
            // Checked before the tensor conversion, so an object such as a list gives
            // AttributeError instead of the TypeError of tensor_arg. When both arguments lack
            // `size`, x is the one reported.
            for (const py::object *o : {&x, &y})
                if (!py::hasattr(*o, "size"))
                    py_frame::raise(PyExc_AttributeError,
                          std::string("'") + Py_TYPE(o->ptr())->tp_name + "' object has no attribute 'size'");
            const at::Tensor a = tensor_arg(x, "unfold"), b = tensor_arg(y, "cat");
            py::gil_scoped_release nogil;
            return features::embedding_concat(a, b);
        },
        "embedding_concat(x, y)\n--\n\n", "x"_a, "y"_a);
}

}  // namespace morvane::bindings
