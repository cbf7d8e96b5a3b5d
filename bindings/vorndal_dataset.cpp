// vorndal.MVTecDataset: a torch Dataset subclass whose folder walk and transforms run in C++;
// files are opened and decoded by Pillow.
#include "common/module_frame.h"
#include "common/paths.h"
#include "common/python_calls.h"
#include "feature_extractor_binding.h"
#include "vorndal_parts.h"

#include "morvane/padim/mvtec_dataset.h"

#include <pybind11/numpy.h>
#include <torch/csrc/utils/pybind.h>

#include <cerrno>
#include <string>
#include <vector>

namespace morvane::bindings {

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

// For a Pillow picture the result is (height, width), or (height, width, channels) when the mode
// has several bands; the sample type follows the mode.
py::array picture_array(const py::object &picture) {
    return py::module_::import("numpy").attr("asarray")(picture);
}

// transform_mask: nearest-neighbour resize to the side, ToTensor in the picture's own mode.
struct MaskTransform {
    // Kept as the Python object it was given and turned into a side on each call. It is also the
    // whole pickled state, see bind_transform.
    py::object size;

    // The sample type picks the branch, the pixels are then brought into one C-ordered block, and
    // the resize itself runs on a raw pointer without the interpreter lock.
    at::Tensor operator()(const py::object &picture) const {
        const int side = transform_side(size);
        py::array pixels = picture_array(picture);
        const py::dtype dtype = pixels.dtype();
        padim::MaskSample sample;
        // Stays the picture's own type except in the 16-bit branch, so the conversion below
        // changes no values for the other kinds.
        py::object wanted = dtype;
        const char kind = dtype.kind();
        if (kind == 'b') {
            sample = padim::MaskSample::Bool;
        } else if (kind == 'u' && dtype.itemsize() == 1) {
            sample = padim::MaskSample::UInt8;
        } else if ((kind == 'u' || kind == 'i') && dtype.itemsize() == 2) {
            // 16-bit masks are read as int16, as ToTensor does.
            sample = padim::MaskSample::Int16;
            // Unsigned values above 32767 wrap: 40000 becomes 40000 - 65536 = -25536.
            wanted = py::dtype("int16");
        } else if (kind == 'i' && dtype.itemsize() == 4) {
            sample = padim::MaskSample::Int32;
        } else if (kind == 'f' && dtype.itemsize() == 4) {
            sample = padim::MaskSample::Float32;
        } else {
            throw py::type_error("transform_mask cannot take samples of type " + py::str(dtype.attr("name")).cast<std::string>());
        }
        // The raw pointer handed on below carries no strides, so rows have to lie one after
        // another in memory.
        pixels = py::module_::import("numpy").attr("ascontiguousarray")(pixels, wanted);
        // Has to precede the shape reads: shape(1) and shape(2) exist only for two and three
        // dimensions.
        if (pixels.ndim() != 2 && pixels.ndim() != 3) throw py::type_error("transform_mask takes a picture");
        const int channels = pixels.ndim() == 2 ? 1 : int(pixels.shape(2));
        const int width = int(pixels.shape(1)), height = int(pixels.shape(0));
        const void *data = pixels.data();
        // From here on no Python object may be touched. `pixels` keeps the buffer alive during the
        // call, and because `unlocked` is destroyed first, the lock is held again when the arrays
        // are released.
        py::gil_scoped_release unlocked;
        return padim::transform_mask(data, width, height, channels, sample, side);
    }
};

// os.fspath admits strings and path-like objects; a bytes path passes it too and is turned away by
// the type check.
std::string fs_encode(const py::object &path) {
    const py::object text = py::module_::import("os").attr("fspath")(path);
    if (!py::isinstance<py::str>(text)) throw py::type_error("Can't mix strings and bytes in path components");
    return py_frame::fs_bytes(text);
}

py::str fs_decode(const std::string &path) { return py_frame::fs_text(path); }

// A name as the interpreter orders it: the code points of its os.fsdecode text, in which
// undecodable bytes are the lone surrogates U+DC80..U+DCFF.
std::u32string fs_code_points(const std::string &name) {
    // The order differs from that of the raw bytes. With UTF-8 names, a lone byte 0xFF sorts after
    // U+1F600 (first byte 0xF0) by bytes, but before it here, as U+DCFF is the smaller code point.
    const py::str text = fs_decode(name);
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    std::u32string points(std::size_t(PyUnicode_GET_LENGTH(text.ptr())), U'\0');
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = PyUnicode_READ(kind, data, Py_ssize_t(i));
    return points;
}

// Works from the attributes as they are at the time of the call, and returns new lists without
// storing them; init_dataset does the storing.
py::tuple load_dataset_folder(const py::object &self) {
    const std::string root = fs_encode(self.attr("dataset_path"));
    const std::string class_name = fs_encode(self.attr("class_name"));
    const bool is_train = py_frame::truthy(self.attr("is_train"));
    padim::DatasetListing listing;
    try {
        // The interpreter lock stays held during the walk because fs_code_points, passed in as a
        // callback, creates Python strings.
        listing = padim::list_dataset_folder(root, class_name, is_train, &fs_code_points);
    } catch (const padim::FolderListingError &e) {
        // The exception is built from errno, so the number saved by the listing is put back first;
        // ENOENT, for instance, surfaces as FileNotFoundError.
        errno = e.error_number;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fs_decode(e.path).ptr());
        throw py::error_already_set();
    }
    py::list x, y, mask;
    for (const std::string &path : listing.x) x.append(fs_decode(path));
    for (const int label : listing.y) y.append(py::int_(label));
    // An entry without a mask path becomes None, which keeps the mask list's positions in step
    // with the listing.
    for (const auto &path : listing.mask) mask.append(path ? py::object(fs_decode(*path)) : py::none());
    // Behaves like an assert statement: skipped when assertions are off. The mask list's length is
    // not compared.
    if (py_frame::assertions_enabled() && py::len(x) != py::len(y))
        py_frame::raise(PyExc_AssertionError, "number of x and y should be same");
    return py::make_tuple(x, y, mask);
}

void init_dataset(const py::object &self, const py::object &dataset_path, const py::object &class_name,
                  const py::object &is_train, const py::object &resize, const py::object &cropsize) {
    // These attributes must be set before load_dataset_folder runs, since it reads the first three
    // from self.
    self.attr("dataset_path") = dataset_path;
    self.attr("class_name") = class_name;
    self.attr("is_train") = is_train;
    self.attr("resize") = resize;
    self.attr("cropsize") = cropsize;
    // Looked up on self, so a subclass that overrides load_dataset_folder supplies its own three
    // lists.
    const std::vector<py::object> lists = unpack_three(self.attr("load_dataset_folder")());
    self.attr("x") = lists[0];
    self.attr("y") = lists[1];
    self.attr("mask") = lists[2];
    self.attr("transform_x") = make_transform_x(resize);
    self.attr("transform_mask") = py::cast(MaskTransform{resize});
}

// The index goes to the lists unchanged: -1 gives the last sample, and one past the end raises
// IndexError, which also ends a plain for loop over the dataset.
py::tuple get_item(const py::object &self, const py::object &idx) {
    const py::object path = self.attr("x")[idx];
    const py::object label = self.attr("y")[idx];
    const py::object mask_path = self.attr("mask")[idx];
    const py::module_ image = py::module_::import("PIL.Image");
    // Grey, palette and alpha pictures all become three channels here, so transform_x meets one
    // layout.
    const py::object picture = image.attr("open")(path).attr("convert")("RGB");
    const py::object x = self.attr("transform_x")(picture);
    py::object mask;
    // Label 0 never opens a mask file, so its mask path may be None; any other label needs a path
    // that can be opened.
    if (label.equal(py::int_(0))) {
        // All-zero masks take the side of the defect masks, so that batches of both kinds stack.
        const int side = transform_side(self.attr("resize"));
        // With resize=256 the shape is (1, 256, 256).
        mask = py::cast(at::zeros({1, side, side}));
    } else {
        // Not converted, unlike the picture above: the mask's own mode decides the branch taken in
        // MaskTransform.
        mask = self.attr("transform_mask")(image.attr("open")(mask_path));
    }
    return py::make_tuple(x, label, mask);
}

// Transform needs a `size` member and a call operator taking one picture. Pickling through `size`
// lets a dataset travel to DataLoader workers that are started as fresh processes.
template <class Transform>
void bind_transform(py::module_ &m, const char *name) {
    // pybind11 refuses to register one C++ type twice in a module, so a type left from an earlier
    // load is reused.
    if (!py_frame::reuse_registered_type<Transform>(m, name)) {
        py::class_<Transform> cls(m, name, py::module_local());
        cls.def("__call__", &Transform::operator(), "pic"_a);
        cls.def(py_frame::pickle_member(&Transform::size));
    }
}

}  // namespace

void bind_training_dataset(py::module_ &m) {
    // Registered before any dataset can be made, because init_dataset casts a MaskTransform to
    // Python.
    bind_transform<MaskTransform>(m, "_MaskTransform");

    const py::object dataset_base = py::module_::import("torch.utils.data").attr("Dataset");
    const py::object cls = py_frame::plain_class(m, "MVTecDataset", py::make_tuple(dataset_base));
    // Docstrings carry text signatures that inspect.signature reads.
    py::options options;
    options.disable_function_signatures();
    // A cpp_function named "__init__" is taken by pybind11 for one of its own constructors.
    cls.attr("__init__") = py::cpp_function(
        &init_dataset, py::name("MVTecDataset_init"), py::is_method(cls),
        py::doc("MVTecDataset_init($self, dataset_path='./mvtec_anomaly_detection', class_name='hazelnut', "
                "is_train=True, resize=256, cropsize=224)\n--\n\n"),
        "dataset_path"_a = "./mvtec_anomaly_detection", "class_name"_a = "hazelnut", "is_train"_a = true,
        "resize"_a = 256, "cropsize"_a = 224);
    // is_method wraps the function so that it binds self when set on a class; a bare built-in
    // function would not.
    cls.attr("__len__") = py::cpp_function([](const py::object &self) { return py::len(self.attr("x")); },
                                           py::name("__len__"), py::is_method(cls), py::doc("__len__($self)\n--\n\n"));
    cls.attr("__getitem__") = py::cpp_function(&get_item, py::name("__getitem__"), py::is_method(cls),
                                               py::doc("__getitem__($self, idx)\n--\n\n"), "idx"_a);
    cls.attr("load_dataset_folder") =
        py::cpp_function(&load_dataset_folder, py::name("load_dataset_folder"), py::is_method(cls),
                         py::doc("load_dataset_folder($self)\n--\n\n"));
    m.attr("MVTecDataset") = cls;
}

}  // namespace morvane::bindings
