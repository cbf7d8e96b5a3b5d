// Python module `pellisar`: foreground cut-outs with U2-Net segmentation sessions.
#include "common/module_frame.h"
#include "common/module_functions.h"
#include "common/ndarray_mat.h"
#include "common/paths.h"
#include "common/python_calls.h"

#include "morvane/common/pil_resample.h"
#include "morvane/foreground/cutouts.h"
#include "morvane/foreground/inference_session.h"
#include "morvane/foreground/matting.h"
#include "morvane/foreground/model_files.h"
#include "morvane/foreground/model_table.h"
#include "morvane/foreground/segmentation.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace py = pybind11;
namespace fg = morvane::foreground;
namespace pil = morvane::pil;
using morvane::py_frame::as_double;
using morvane::py_frame::checked;
using morvane::py_frame::compare;
using morvane::py_frame::from_mat;
using morvane::py_frame::MatView;
using morvane::py_frame::module_attr;
using morvane::py_frame::plain_class;
using morvane::py_frame::raise;
using morvane::py_frame::to_mat;
using morvane::py_frame::truthy;

namespace {

// ---- conversions between Pillow pictures, NumPy arrays and plain buffers ----

std::pair<int, int> picture_size(const py::handle &img) {
    // Pillow gives width first, the reverse of a NumPy shape, and the rest of this code keeps that
    // (w, h) order.
    py::tuple size = img.attr("size");
    return {morvane::py_frame::arg_as<int>(size[0]), morvane::py_frame::arg_as<int>(size[1])};
}

// The samples of a picture whose mode has `channels` 8-bit bands.
pil::Image8 picture_samples(const py::handle &img, int channels) {
    auto [w, h] = picture_size(img);
    pil::Image8 out(w, h, channels);
    // Read from the bytes object in place, so that a big picture is copied once, into `out`.
    py::bytes bytes = img.attr("tobytes")();
    // The pointer goes into the bytes object itself and is valid only while `bytes` lives, so the
    // samples are copied out before returning.
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
    // Guards the memcpy against a picture whose mode does not fit `channels`. A 4 x 2 picture read
    // with 3 channels must give 24 bytes; an RGBA one would give 32 and stop here.
    if (std::size_t(size) != out.pixels.size())
        throw std::length_error("unexpected picture buffer size");
    std::memcpy(out.pixels.data(), data, out.pixels.size());
    return out;
}

// The samples are copied into a bytes object first, so the caller's buffer may go away once this
// returns. `n` must be the size that the mode and dimensions call for, or Pillow raises an error.
py::object picture_from(const char *mode, int w, int h, const std::uint8_t *data, std::size_t n) {
    py::object Image = py::module_::import("PIL.Image");
    return Image.attr("frombytes")(mode, py::make_tuple(w, h),
                                   py::bytes(reinterpret_cast<const char *>(data), n));
}

// The mask must hold w * h bytes in row order, one per pixel.
py::object mask_picture(const std::vector<std::uint8_t> &mask, int w, int h) {
    return picture_from("L", w, h, mask.data(), mask.size());
}

// A picture already at the target size comes back as an unfiltered copy, so its samples stay
// exactly as they were.
pil::Image8 lanczos(const pil::Image8 &src, int w, int h) {
    if (src.width == w && src.height == h) return src;
    return pil::resize(src, w, h, pil::Filter::Lanczos);
}

// A `str`-annotated parameter takes exactly a str or None.
void require_exact_str(const py::handle &value, const char *name) {
    // The type is compared by identity, so a subclass of str is refused as well.
    if (value.is_none() || Py_TYPE(value.ptr()) == &PyUnicode_Type) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, "str", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

// ---- the ONNX-session stand-in ----

struct SessionErrorClasses {
    // The handles are empty until bind_session_stand_in fills them, so raise_session_error may be
    // used only after that.
    py::object no_such_file, invalid_protobuf, fail, invalid_argument;
};

SessionErrorClasses &session_error_classes() {
    // Allocated and never deleted, because a destructor run at process exit would drop Python
    // references after the interpreter has gone.
    static auto *classes = new SessionErrorClasses();  // lives as long as the interpreter
    return *classes;
}

// Turns the library's error kind into the matching Python class. It creates Python objects, so the
// GIL must be held when it is called.
[[noreturn]] void raise_session_error(const fg::SessionError &e) {
    auto &c = session_error_classes();
    // Fail is the starting value, so a kind without a case of its own still raises a usable class.
    py::object cls = c.fail;
    switch (e.kind) {
        case fg::SessionError::Kind::NoSuchFile: cls = c.no_such_file; break;
        case fg::SessionError::Kind::InvalidProtobuf: cls = c.invalid_protobuf; break;
        case fg::SessionError::Kind::InvalidArgument: cls = c.invalid_argument; break;
        case fg::SessionError::Kind::Fail: break;
    }
    raise(cls.ptr(), e.what());
}

// Each dimension becomes an int when fixed, its name when it is negative and named, and None
// otherwise. For example, sizes {-1, 3, 320, 320} whose first name is "batch" give ['batch', 3,
// 320, 320]. dim_names is read at the same index as dims, so it must be at least as long.
py::list declared_shape(const fg::TensorDeclaration &t) {
    py::list shape;
    for (std::size_t i = 0; i < t.dims.size(); ++i) {
        if (t.dims[i] >= 0) shape.append(t.dims[i]);
        else if (!t.dim_names[i].empty()) shape.append(t.dim_names[i]);
        else shape.append(py::none());
    }
    return shape;
}

// The output names as ONNX Runtime's binding takes them: None (every output) or a sequence of
// str. Anything else is refused at its first item, so a huge array of other things is not walked.
std::vector<std::string> requested_outputs(const py::object &output_names) {
    std::vector<std::string> names;
    if (output_names.is_none()) return names;
    PyObject *sequence = output_names.ptr();
    // str and bytes are sequences too and need their own refusal: the name "out" would otherwise
    // be read as three outputs, "o", "u" and "t".
    if (!PySequence_Check(sequence) || PyUnicode_Check(sequence) || PyBytes_Check(sequence))
        raise(PyExc_TypeError, "run(): output_names must be None or a sequence of str, not " +
                                   std::string(Py_TYPE(sequence)->tp_name));
    const Py_ssize_t count = PySequence_Size(sequence);
    // A negative count means that the object's own length method failed, and its Python exception
    // is already set.
    if (count < 0) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object name = checked(PySequence_GetItem(sequence, i));
        if (!PyUnicode_Check(name.ptr()))
            raise(PyExc_TypeError, "run(): output_names[" + std::to_string(i) + "] must be str, not " +
                                       std::string(Py_TYPE(name.ptr())->tp_name));
        names.push_back(py::str(name));
    }
    return names;
}

// Checks the output names, turns the feed into raw float buffers, runs the model without the GIL
// and wraps the results as arrays. run_options is accepted so that callers may pass it, but has no
// effect.
std::vector<py::object> session_run(fg::InferenceSession &s, const py::object &output_names,
                                    const py::dict &feed, const py::object & /*run_options*/) {
    py::module_ np = py::module_::import("numpy");
    const std::vector<std::string> names = requested_outputs(output_names);
    // Owns the arrays whose memory `inputs` points into. Without it a converted copy would be
    // freed at the end of its loop turn, before the model runs.
    std::vector<py::array> kept;
    std::vector<fg::InferenceSession::Feed> inputs;
    for (auto item : feed) {
        py::array a = np.attr("asarray")(item.second);
        // Input is not converted: a float64 array is refused with InvalidArgument, so the caller
        // has to cast to float32 first.
        if (!a.dtype().equal(py::dtype::of<float>()))
            raise_session_error({fg::SessionError::Kind::InvalidArgument,
                                 "Unexpected input data type for " + std::string(py::str(item.first)) +
                                     ": expected tensor(float)"});
        // The feed carries only a pointer and a shape, so a sliced or transposed array must be
        // made contiguous. NumPy also turns a 0-d array into shape (1,) here, which is why the
        // shape is read afterwards.
        a = np.attr("ascontiguousarray")(a);
        std::vector<int> shape(a.shape(), a.shape() + a.ndim());
        inputs.push_back({py::str(item.first), shape, static_cast<const float *>(a.data())});
        kept.push_back(a);
    }
    std::vector<fg::Tensor> outs;
    try {
        // The release ends when the try block is left, so the handler below holds the GIL again
        // and may raise a Python exception.
        py::gil_scoped_release release;
        outs = s.run(names, inputs);
    } catch (const fg::SessionError &e) {
        raise_session_error(e);
    }
    // Each array is a view of the memory the pass wrote its output to, which it keeps alive.
    std::vector<py::object> result;
    for (auto &t : outs) {
        std::vector<py::ssize_t> shape(t.shape.begin(), t.shape.end());
        // Copying a cv::Mat copies its header and shares the counted buffer. This heap copy keeps
        // the buffer alive, and the capsule deletes it when the last array using it goes.
        auto *held = new cv::Mat(t.values);
        py::capsule owner(held, [](void *m) { delete static_cast<cv::Mat *>(m); });
        // With no strides given, the array is taken as tightly packed in row order, so the output
        // matrix has to be continuous.
        result.push_back(py::array_t<float>(shape, held->ptr<float>(), owner));
    }
    return result;
}

// The model as the session takes it: bytes in memory, or a str or os.PathLike path.
fg::ModelSource model_source(const py::object &path_or_bytes) {
    // bytes are taken as the model's content and never as a path, although the interpreter's file
    // functions would accept a bytes path.
    if (PyBytes_Check(path_or_bytes.ptr())) return fg::ModelSource::bytes(path_or_bytes.cast<std::string>());
    py::module_ os = py::module_::import("os");
    if (!py::isinstance<py::str>(path_or_bytes) && !py::isinstance(path_or_bytes, os.attr("PathLike")))
        raise(PyExc_TypeError, py::str("Unable to load from type '{}'").format(py::type::of(path_or_bytes)));
    return fg::ModelSource::file(morvane::py_frame::fs_bytes(path_or_bytes));
}

// Provider names as given (a name or a (name, options) pair each). A provider this build lacks
// is warned about and left out, as ONNX Runtime does; the session then serves on the CPU.
std::vector<std::string> provider_names(const py::object &providers) {
    std::vector<std::string> names;
    if (providers.is_none()) return names;
    // The list is joined once, as "A, B", for use in each warning below.
    const std::vector<std::string> offered = fg::available_providers();
    std::string offered_text;
    for (const auto &p : offered) offered_text += (offered_text.empty() ? "" : ", ") + p;
    for (auto item : providers) {
        py::object name = py::reinterpret_borrow<py::object>(item);
        // Only the name is kept from a (name, options) pair; the options dictionary is dropped. A
        // tuple of another shape is not a str either and ends in the ValueError.
        if (py::isinstance<py::tuple>(item) && py::len(item) == 2 && py::isinstance<py::str>(item[py::int_(0)]) &&
            py::isinstance<py::dict>(item[py::int_(1)]))
            name = item[py::int_(0)];
        else if (!py::isinstance<py::str>(item))
            raise(PyExc_ValueError, "'providers' values must be either strings or (string, dict) tuples.");
        std::string text = name.cast<std::string>();
        if (std::find(offered.begin(), offered.end(), text) == offered.end()) {
            std::string message = "Specified provider '" + text +
                                  "' is not in available provider names.Available providers: '" + offered_text + "'";
            // A nonzero result means that the caller's warning filters turned the warning into an
            // exception, which then has to be passed on.
            if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
        }
        names.push_back(text);
    }
    return names;
}

// Builds the `ort` submodule: the error classes, the available providers and the three bound
// types. new_session finds the submodule through the module's dictionary, so the attribute name
// `ort` must stay.
void bind_session_stand_in(py::module_ &m) {
    py::module_ ort = m.def_submodule("ort", "ONNX-session interface over OpenCV DNN.");
    auto &errors = session_error_classes();
    // The classes are made once per process and shared by a later initialisation, so `except`
    // clauses that hold the earlier classes still match. `fail` stands for all four, as they are
    // set together.
    if (!errors.fail) {
        auto make = [](const char *name) {
            std::string full = std::string("morvane.pellisar.ort.") + name;
            return py::reinterpret_steal<py::object>(
                PyErr_NewException(full.c_str(), PyExc_Exception, nullptr));
        };
        errors.no_such_file = make("NoSuchFile");
        errors.invalid_protobuf = make("InvalidProtobuf");
        errors.fail = make("Fail");
        errors.invalid_argument = make("InvalidArgument");
    }
    ort.attr("NoSuchFile") = errors.no_such_file;
    ort.attr("InvalidProtobuf") = errors.invalid_protobuf;
    ort.attr("Fail") = errors.fail;
    ort.attr("InvalidArgument") = errors.invalid_argument;

    ort.def("get_available_providers", &fg::available_providers);

    // pybind11 refuses to register one C++ type twice in a module, so a type that is already known
    // is reused and the class definition is skipped. The same holds for the two types below.
    if (!morvane::py_frame::reuse_registered_type<fg::SessionOptions>(ort, "SessionOptions")) {
        py::class_<fg::SessionOptions>(ort, "SessionOptions", py::module_local())
            .def(py::init<>())
            .def_readwrite("inter_op_num_threads", &fg::SessionOptions::inter_op_num_threads)
            .def_readwrite("intra_op_num_threads", &fg::SessionOptions::intra_op_num_threads);
    }
    if (!morvane::py_frame::reuse_registered_type<fg::TensorDeclaration>(ort, "NodeArg")) {
        py::class_<fg::TensorDeclaration>(ort, "NodeArg", py::module_local())
            .def_readonly("name", &fg::TensorDeclaration::name)
            .def_property_readonly("shape", &declared_shape)
            .def_property_readonly("type", [](const fg::TensorDeclaration &t) {
                return morvane::onnxmodel::onnx_type_name(t.elem_type);
            });
    }
    if (!morvane::py_frame::reuse_registered_type<fg::InferenceSession>(ort, "InferenceSession")) {
        py::class_<fg::InferenceSession>(ort, "InferenceSession", py::module_local())
            .def(py::init([](const py::object &path_or_bytes, const py::object &sess_options,
                             const py::object &providers) {
                     // The Python arguments are read into plain C++ values first, since the
                     // constructor runs without the GIL and cannot touch them.
                     fg::ModelSource source = model_source(path_or_bytes);
                     std::vector<std::string> list = provider_names(providers);
                     fg::SessionOptions options;
                     // As ONNX Runtime reads it: any false value means the default options.
                     if (truthy(sess_options)) options = morvane::py_frame::arg_as<fg::SessionOptions>(sess_options);
                     try {
                         py::gil_scoped_release release;
                         // pybind11 takes ownership of the returned pointer and deletes the
                         // session together with its Python object.
                         return new fg::InferenceSession(source, list, options);
                     } catch (const fg::SessionError &e) {
                         raise_session_error(e);  // the GIL is held again here
                     }
                 }),
                 py::arg("path_or_bytes"), py::arg("sess_options") = py::none(),
                 py::arg("providers") = py::none())
            .def("get_inputs", [](const fg::InferenceSession &s) { return s.inputs(); })
            .def("get_outputs", [](const fg::InferenceSession &s) { return s.outputs(); })
            .def("get_providers", &fg::InferenceSession::providers)
            .def("get_session_options", &fg::InferenceSession::options)
            .def("run", &session_run, py::arg("output_names"), py::arg("input_feed"),
                 py::arg("run_options") = py::none());
    }
    m.attr("ort") = ort;
}

// ---- sessions ----

// `size` as Image.resize reads it: any iterable; one equal to the picture's size keeps it,
// otherwise exactly two integers (floats refused) in C int range, both positive.
std::pair<int, int> resize_target(const py::object &img, const py::object &size) {
    // Any iterable is accepted and becomes a tuple; a non-iterable raises Python's own TypeError.
    py::tuple dims = checked(PySequence_Tuple(size.ptr()));
    py::tuple own = img.attr("size");
    // Equality is tested before the type checks, so (320.0, 320.0) passes for a 320 x 320 picture,
    // while for another size the floats are refused below.
    if (compare(own, dims, Py_EQ)) return picture_size(img);
    if (dims.size() != 2)
        raise(PyExc_TypeError,
              "argument 1 must be sequence of length 2, not " + std::to_string(dims.size()));
    // Both values are converted before either is tested, so a wrong type is reported ahead of a
    // value out of range.
    const int out[2] = {morvane::py_frame::arg_as<int>(dims[0]), morvane::py_frame::arg_as<int>(dims[1])};
    if (out[0] <= 0 || out[1] <= 0) throw py::value_error("height and width must be > 0");
    return {out[0], out[1]};
}

// Converts the picture to RGB, resizes it to `size` and returns a feed dictionary that the inner
// session's run takes as it is. mean and std are given per channel, in RGB order.
py::dict session_normalize(const py::object &self, const py::object &img, const py::object &mean,
                           const py::object &std_dev, const py::object &size) {
    py::object rgb = img.attr("convert")("RGB");
    auto [w, h] = resize_target(rgb, size);
    pil::Image8 resized = lanczos(picture_samples(rgb, 3), w, h);
    // Only items 0 to 2 are read: a shorter sequence raises an error, and extra items in a longer
    // one are ignored.
    double means[3], stds[3];
    for (int c = 0; c < 3; ++c) {
        means[c] = as_double(mean[py::int_(c)]);
        stds[c] = as_double(std_dev[py::int_(c)]);
    }
    std::vector<float> tensor = fg::normalize_tensor(resized.pixels.data(), w, h, means, stds);
    // The layout is batch, channel, height, width, so h comes before w. The copy below fills the
    // array exactly only when the tensor holds 3 * h * w floats, 307200 for a 320 x 320 input.
    py::array_t<float> value({1, 3, h, w});
    std::memcpy(value.mutable_data(), tensor.data(), tensor.size() * sizeof(float));
    // The key is the model's own first input name, fetched through Python attributes, so any
    // inner_session object with a get_inputs method will do.
    py::object key = self.attr("inner_session").attr("get_inputs")()[py::int_(0)].attr("name");
    py::dict out;
    out[key] = value;
    return out;
}

std::vector<std::int64_t> shape_of(const py::array &a) {
    return std::vector<std::int64_t>(a.shape(), a.shape() + a.ndim());
}

// Calls f with a pointer to packed elements of type T and their shape. The pointer belongs to the
// local array `c`, so f must not keep it after it returns.
template <class T, class F>
auto with_element_type(const py::array &a, F &&f) {
    py::array_t<T, py::array::c_style | py::array::forcecast> c(a);
    return f(c.data(), shape_of(c));
}

// Runs the session's model on the normalised picture and reads its first output into an 8-bit
// map at the model's size with `read(data, shape, width, height)`, in the output's element type:
// float32, or float64 for anything else (as NumPy's true division would give).
template <class Read>
pil::Image8 read_first_output(const py::object &self, const py::object &img, py::tuple mean,
                              py::tuple std_dev, int side, Read &&read) {
    // normalize is called as a Python method, so an override in a subclass takes effect here.
    py::object feed = self.attr("normalize")(img, mean, std_dev, py::make_tuple(side, side));
    // None asks for every output, and only the first one is used.
    py::array out(py::module_::import("numpy").attr("asarray")(
        self.attr("inner_session").attr("run")(py::none(), feed)[py::int_(0)]));
    pil::Image8 map;
    map.channels = 1;
    // One generic lambda serves both element types. `read` returns the pixels and sets the map's
    // width and height through references, so these are known only after it has run.
    auto run = [&](auto *data, const std::vector<std::int64_t> &shape) {
        return read(data, shape, map.width, map.height);
    };
    if (out.dtype().equal(py::dtype::of<float>())) map.pixels = with_element_type<float>(out, run);
    else map.pixels = with_element_type<double>(out, run);
    return map;
}

// Runs the model at 320 x 320 and returns a list with one grey mask, scaled back to the size of
// the picture that was passed in.
py::list simple_predict(const py::object &self, const py::object &img) {
    pil::Image8 small = read_first_output(
        self, img, py::make_tuple(0.485, 0.456, 0.406), py::make_tuple(0.229, 0.224, 0.225), 320,
        [](auto *data, const auto &shape, int &w, int &h) {
            return fg::stretched_mask(data, shape, w, h);
        });
    // The size comes from the original picture, because a mask has to match it for naive_cutout
    // and alpha_matting_cutout.
    auto [w, h] = picture_size(img);
    py::list masks;
    masks.append(mask_picture(lanczos(small, w, h).pixels, w, h));
    return masks;
}

// Works as simple_predict does, but at 768 x 768 and with a map of class indices, from which three
// masks are made.
py::list cloth_predict(const py::object &self, const py::object &img) {
    pil::Image8 small = read_first_output(
        self, img, py::make_tuple(0.5, 0.5, 0.5), py::make_tuple(0.5, 0.5, 0.5), 768,
        [](auto *data, const auto &shape, int &w, int &h) {
            return fg::class_map(data, shape, w, h);
        });
    auto [w, h] = picture_size(img);
    // Lanczos on class indices interpolates along class boundaries (0|2 edges show class 1);
    // that is the behaviour callers see, kept on purpose.
    pil::Image8 full = lanczos(small, w, h);
    py::list masks;
    // Class 0 gets no mask. The list has three entries in class order, even when a class does not
    // occur in the picture.
    for (int k = 1; k <= 3; ++k) masks.append(mask_picture(fg::class_mask(full.pixels, k), w, h));
    return masks;
}

// Creates three Python classes. SimpleSession and ClothSession inherit the constructor and
// normalize from BaseSession and replace only predict, which is the method that remove calls.
void bind_sessions(py::module_ &m) {
    py::object object = py::module_::import("builtins").attr("object");
    py::object base = plain_class(m, "BaseSession", py::make_tuple(object));
    // Not named "__init__": pybind11 treats functions of that name as constructors of its own
    // instances.
    base.attr("__init__") = py::cpp_function(
        [](py::object self, py::object model_name, py::object inner_session) {
            // The check comes before the first assignment, so a refused name leaves the object
            // without attributes.
            require_exact_str(model_name, "model_name");
            self.attr("model_name") = model_name;
            self.attr("inner_session") = inner_session;
        },
        py::name("initialize"), py::is_method(base), py::arg("model_name"),
        py::arg("inner_session"), py::doc("initialize(self, model_name, inner_session)\n--\n\n"));
    base.attr("normalize") = py::cpp_function(
        &session_normalize, py::name("normalize"), py::is_method(base), py::arg("img"),
        py::arg("mean"), py::arg("std"), py::arg("size"),
        py::doc("normalize(self, img, mean, std, size)\n--\n\n"));
    // The base version only raises NotImplementedError; a usable session class has to bring its
    // own predict.
    base.attr("predict") = py::cpp_function(
        [](py::object, py::object) -> py::object {
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::error_already_set();
        },
        py::name("predict"), py::is_method(base), py::arg("img"),
        py::doc("predict(self, img)\n--\n\n"));
    m.attr("BaseSession") = base;

    py::object simple = plain_class(m, "SimpleSession", py::make_tuple(base));
    simple.attr("predict") = py::cpp_function(&simple_predict, py::name("predict"),
                                              py::is_method(simple), py::arg("img"),
                                              py::doc("predict(self, img)\n--\n\n"));
    m.attr("SimpleSession") = simple;

    py::object cloth = plain_class(m, "ClothSession", py::make_tuple(base));
    cloth.attr("predict") = py::cpp_function(&cloth_predict, py::name("predict"),
                                             py::is_method(cloth), py::arg("img"),
                                             py::doc("predict(self, img)\n--\n\n"));
    m.attr("ClothSession") = cloth;
}

// ---- model files ----

[[noreturn]] void raise_file_error(const fg::FileSystemError &e) {
    // The next call reads errno to choose the exception, for example FileNotFoundError for ENOENT,
    // so nothing that could change errno may come between the two.
    errno = e.error_number;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path.c_str());
    throw py::error_already_set();
}

// The download time limit in seconds, 0 or more (infinity for none). NaN, which no elapsed time
// exceeds, would lift the limit unannounced; a negative one would fail every download.
double download_time_limit(const py::dict &globals) {
    // Read from the module's dictionary at each call, so a changed setting applies to the next
    // new_session.
    py::object setting = module_attr(globals, "_download_timeout");
    const double seconds = PyFloat_AsDouble(setting.ptr());
    // -1.0 is both the failure mark of PyFloat_AsDouble and a possible setting, and only
    // PyErr_Occurred tells them apart. A real -1.0 skips this branch, fails the test for 0 or more
    // and ends in the ValueError, as NaN does.
    if (seconds == -1.0 && PyErr_Occurred()) {
        // Exceptions outside Exception, such as KeyboardInterrupt, are passed on. Ordinary
        // conversion errors are cleared and replaced by the ValueError below.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    } else if (seconds >= 0) {
        return seconds;
    }
    raise(PyExc_ValueError, "pellisar._download_timeout must be a number of seconds from 0 to "
                            "float('inf') (no limit), not " + std::string(py::repr(setting)));
}

// Goes from a model name to a ready session: it checks the name and time limit, works out the file
// path, makes sure the file is there, opens it through `ort` and wraps it in the class for its
// kind. Names in the module's dictionary are looked up at call time, so values replaced from
// Python are used.
py::object new_session(const py::dict &globals, const py::object &model_name) {
    require_exact_str(model_name, "model_name");
    const fg::ModelEntry *entry = nullptr;
    // None skips the lookup and leaves entry null, so it ends in the same AssertionError as an
    // unknown name.
    if (!model_name.is_none()) entry = fg::find_model(morvane::py_frame::name_to_match(model_name));
    if (entry == nullptr) {
        raise(PyExc_AssertionError, fg::kUnknownModelMessage);
    }
    fg::FetchOptions fetch;
    fetch.total_timeout_seconds = download_time_limit(globals);  // before anything is touched
    py::module_ os = py::module_::import("os");
    py::object environ = os.attr("environ");
    // U2NET_HOME wins over the default folder. A leading ~ is expanded in either case, so by
    // default the model "u2net" is stored as .u2net/u2net.onnx in the user's home folder.
    py::object home = environ.attr("get")("U2NET_HOME", os.attr("path").attr("join")("~", ".u2net"));
    py::object path = py::module_::import("pathlib").attr("Path")(home).attr("expanduser")().attr(
        "__truediv__")(py::str(model_name) + py::str(".onnx"));
    // exist_ok lets later calls pass when the folder is already there, and parents creates missing
    // levels above it.
    path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    const std::string path_bytes = morvane::py_frame::fs_bytes(path);
    // The digest and link are copied into C++ strings here because the fetch runs without the GIL.
    // A model name missing from either dictionary raises KeyError.
    std::string md5 = py::str(module_attr(globals, "_model_digests")[model_name]);
    std::string url = py::str(module_attr(globals, "_model_links")[model_name]);
    // These give the fetch the Python spelling of the settings involved, with the model's own name
    // in the digest entry.
    fetch.timeout_setting = "pellisar._download_timeout";
    fetch.digest_setting = "pellisar._model_digests['" + std::string(entry->name) + "']";
    try {
        // Waiting for a download without the GIL lets other Python threads run. The lock is taken
        // back before either handler raises its exception.
        py::gil_scoped_release release;
        fg::ensure_model_file(path_bytes, md5, url, entry->name, fetch);
    } catch (const fg::FileSystemError &e) {
        raise_file_error(e);
    } catch (const fg::FetchError &e) {
        raise(PyExc_OSError, e.what());
    }
    py::object ort = module_attr(globals, "ort");
    py::object options = ort.attr("SessionOptions")();
    // The variable sets only the inter-op count. Python's int() parses it, so text that is not a
    // number raises ValueError.
    if (environ.contains("OMP_NUM_THREADS"))
        options.attr("inter_op_num_threads") =
            py::module_::import("builtins").attr("int")(environ["OMP_NUM_THREADS"]);
    py::object inner = ort.attr("InferenceSession")(
        py::str(path), py::arg("providers") = ort.attr("get_available_providers")(),
        py::arg("sess_options") = options);
    // Every kind except Cloth is served by SimpleSession, so a new kind that needs other handling
    // must be added here.
    const char *cls = entry->kind == fg::SessionKind::Cloth ? "ClothSession" : "SimpleSession";
    return module_attr(globals, cls)(model_name, inner);
}

// ---- cut-outs ----

py::object naive_cutout(const py::object &img, const py::object &mask) {
    py::object Image = py::module_::import("PIL.Image");
    // A mask in another mode is left to Pillow's composite, with its own rules and errors. Only
    // "L" masks take the direct path below.
    if (py::str(mask.attr("mode")).cast<std::string>() != "L")
        return Image.attr("composite")(img, Image.attr("new")("RGBA", img.attr("size"), 0), mask);
    auto [w, h] = picture_size(img);
    // The compositing reads w * h pixels from both buffers, so a smaller mask must be stopped
    // before it gets there.
    if (picture_size(mask) != std::make_pair(w, h)) throw py::value_error("images do not match");
    py::object rgba = py::str(img.attr("mode")).cast<std::string>() == "RGBA"
                          ? img
                          : img.attr("convert")("RGBA");
    pil::Image8 src = picture_samples(rgba, 4), m = picture_samples(mask, 1);
    std::vector<std::uint8_t> out(src.pixels.size());
    // Casting w first makes the product a size_t; 50000 x 50000 pixels would overflow an int.
    fg::composite_onto_transparent(src.pixels.data(), m.pixels.data(), std::size_t(w) * h,
                                   out.data());
    return picture_from("RGBA", w, h, out.data(), out.size());
}

py::object alpha_matting_cutout(py::object img, const py::object &mask,
                                const py::object &foreground_threshold,
                                const py::object &background_threshold,
                                const py::object &erode_structure_size) {
    // RGBA and CMYK pictures both have four bands and are reduced to three here, so an existing
    // alpha channel plays no part in the matting.
    std::string mode = py::str(img.attr("mode"));
    if (mode == "RGBA" || mode == "CMYK") img = img.attr("convert")("RGB");
    py::module_ np = py::module_::import("numpy");
    py::array picture = np.attr("asarray")(img);
    // Grey, palette and two-band pictures cannot be matted; a ValueError sends every one of them
    // to the plain cut-out alike.
    if (picture.ndim() != 3 || picture.shape(2) != 3)
        throw py::value_error("alpha matting needs a 3-channel picture, got shape " +
                              std::string(py::str(picture.attr("shape"))));
    py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> rgb(picture);
    py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast> m(np.attr("asarray")(mask));
    // This raises IndexError on purpose: it is not a kind of ValueError, so remove passes it to
    // the caller and does not fall back to the plain cut-out.
    if (m.ndim() != 2 || m.shape(0) != rgb.shape(0) || m.shape(1) != rgb.shape(1))
        throw py::index_error("boolean index did not match indexed array: mask shape " +
                              std::string(py::str(m.attr("shape"))) + ", picture shape " +
                              std::string(py::str(picture.attr("shape"))));
    // Stays 0 when the erode size is zero or negative, and the NumPy size check is then skipped
    // too.
    int structure = 0;
    if (compare(erode_structure_size, py::int_(0), Py_GT)) {
        // np.ones((size, size), dtype=np.uint8): NumPy's errors for a square it cannot make.
        morvane::py_frame::numpy_makes(py::make_tuple(erode_structure_size, erode_structure_size), "uint8");
        structure = morvane::py_frame::arg_as<int>(erode_structure_size);
    }
    // The thresholds are converted while the GIL is held, and fractional values are kept.
    double fg_t = as_double(foreground_threshold), bg_t = as_double(background_threshold);
    int w = int(rgb.shape(1)), h = int(rgb.shape(0));
    std::vector<std::uint8_t> out;
    {
        py::gil_scoped_release release;
        out = fg::alpha_matting_rgba(rgb.data(), m.data(), w, h, fg_t, bg_t, structure);
    }
    return picture_from("RGBA", w, h, out.data(), out.size());
}

// The canvas takes its width from img1 alone, so a wider img2 is cut off at the right and a
// narrower one leaves transparent pixels. Pictures of 100 x 50 and 100 x 30 give a 100 x 80 canvas
// with the second pasted at y = 50.
py::object get_concat_v(const py::object &img1, const py::object &img2) {
    py::object Image = py::module_::import("PIL.Image");
    py::object w1 = img1.attr("width"), h1 = img1.attr("height");
    py::object dst = Image.attr("new")("RGBA", py::make_tuple(w1, h1 + img2.attr("height")));
    dst.attr("paste")(img1, py::make_tuple(0, 0));
    dst.attr("paste")(img2, py::make_tuple(0, h1));
    return dst;
}

// Joins the pictures from top to bottom, one pair at a time. pop(0) removes the first item from
// the caller's own list, and an empty list raises IndexError. A single picture is returned as it
// is, without conversion to RGBA.
py::object get_concat_v_multi(const py::object &imgs) {
    py::object pivot = imgs.attr("pop")(0);
    for (auto im : imgs) pivot = get_concat_v(pivot, py::reinterpret_borrow<py::object>(im));
    return pivot;
}

py::array post_process(const py::object &mask) {
    const MatView view = to_mat(mask, "src");
    return from_mat(fg::post_process_mask(view.mat()));
}

// ---- remove ----

py::object remove(const py::dict &globals, const py::object &data, const py::object &alpha_matting,
                  const py::object &fg_threshold, const py::object &bg_threshold,
                  const py::object &erode_size, py::object session, const py::object &only_mask,
                  const py::object &post_process_mask) {
    py::module_ np = py::module_::import("numpy");
    py::object Image = py::module_::import("PIL.Image");
    // Remembers what came in, because the result goes back in the same form: a picture, an array,
    // or PNG bytes for bytes.
    enum class Kind { Pillow, Bytes, Ndarray } kind;
    py::object img;
    if (py::isinstance(data, Image.attr("Image"))) {
        kind = Kind::Pillow;
        img = data;
    } else if (PyBytes_Check(data.ptr())) {
        kind = Kind::Bytes;
        img = Image.attr("open")(py::module_::import("io").attr("BytesIO")(data));
    } else if (py::isinstance(data, np.attr("ndarray"))) {
        kind = Kind::Ndarray;
        img = Image.attr("fromarray")(data);
    } else {
        raise(PyExc_ValueError, py::str("Input type {} is not supported.").format(py::type::of(data)));
    }
    // Without a session, each call builds a new one and loads the model again, so a caller with
    // many pictures should pass one in.
    if (session.is_none()) session = module_attr(globals, "new_session")("u2net");
    // Any object whose predict returns an iterable of masks will do; its type is not checked.
    py::object masks = session.attr("predict")(img);
    py::list cutouts;
    for (auto item : masks) {
        py::object mask = py::reinterpret_borrow<py::object>(item);
        if (truthy(post_process_mask))
            mask = Image.attr("fromarray")(module_attr(globals, "post_process")(np.attr("array")(mask)));
        py::object cutout;
        // only_mask comes first, so alpha_matting has no effect when both are set.
        if (truthy(only_mask)) {
            cutout = mask;
        } else if (truthy(alpha_matting)) {
            try {
                // The helper is found through the module's dictionary, so a version replaced from
                // Python is the one called.
                cutout = module_attr(globals, "alpha_matting_cutout")(img, mask, fg_threshold,
                                                                     bg_threshold, erode_size);
            } catch (py::error_already_set &e) {
                // Only ValueError leads to the plain cut-out; other exceptions continue to the
                // caller unchanged.
                if (!e.matches(PyExc_ValueError)) throw;
                cutout = module_attr(globals, "naive_cutout")(img, mask);
            }
        } else {
            cutout = module_attr(globals, "naive_cutout")(img, mask);
        }
        cutouts.append(cutout);
    }
    // With no masks the input picture itself is the result.
    py::object cutout = img;
    // Several cut-outs are stacked vertically, so the three masks of a ClothSession give a result
    // three times as high as the input. A single cut-out passes through unchanged, which keeps a
    // lone mask in its own mode.
    if (py::len(cutouts) > 0) cutout = module_attr(globals, "get_concat_v_multi")(cutouts);
    if (kind == Kind::Pillow) return cutout;
    if (kind == Kind::Ndarray) return np.attr("asarray")(cutout);
    py::object bio = py::module_::import("io").attr("BytesIO")();
    cutout.attr("save")(bio, "PNG");
    // Saving leaves the position at the end of the stream, where read would return no bytes.
    bio.attr("seek")(0);
    return bio.attr("read")();
}

// ---- the matting building blocks, as module names ----

py::array bound_estimate_alpha_cf(const py::object &image, const py::object &trimap) {
    // Both inputs are converted to packed doubles, since the estimator gets only pointers and one
    // width and height. The two shape checks must therefore come before the call.
    py::array_t<double, py::array::c_style | py::array::forcecast> I(image), T(trimap);
    if (I.ndim() != 3 || I.shape(2) != 3)
        throw py::value_error("expected an H x W x 3 image");
    if (T.ndim() != 2 || T.shape(0) != I.shape(0) || T.shape(1) != I.shape(1))
        throw py::value_error("trimap must be H x W like the image");
    // NumPy puts rows first, so the height is shape(0) and the width shape(1).
    int w = int(I.shape(1)), h = int(I.shape(0));
    std::vector<double> alpha;
    {
        py::gil_scoped_release release;
        alpha = fg::estimate_alpha_cf(I.data(), T.data(), w, h);
    }
    py::array_t<double> out({h, w});
    std::memcpy(out.mutable_data(), alpha.data(), alpha.size() * sizeof(double));
    return std::move(out);
}

// Follows the same pattern as bound_estimate_alpha_cf but works in float32, so double input loses
// precision. The result is an H x W x 3 array of colours.
py::array bound_estimate_foreground_ml(const py::object &image, const py::object &alpha) {
    py::array_t<float, py::array::c_style | py::array::forcecast> I(image), A(alpha);
    if (I.ndim() != 3 || I.shape(2) != 3) throw py::value_error("expected an H x W x 3 image");
    if (A.ndim() != 2 || A.shape(0) != I.shape(0) || A.shape(1) != I.shape(1))
        throw py::value_error("alpha must be H x W like the image");
    int w = int(I.shape(1)), h = int(I.shape(0));
    std::vector<float> F;
    {
        py::gil_scoped_release release;
        F = fg::estimate_foreground_ml(I.data(), A.data(), w, h);
    }
    py::array_t<float> out({h, w, 3});
    std::memcpy(out.mutable_data(), F.data(), F.size() * sizeof(float));
    return std::move(out);
}

// A 2-D plane gets a last axis of length 1 so that it can join along axis 2: shapes (4, 5, 3) and
// (4, 5) give (4, 5, 4). NumPy raises an error when heights or widths differ, or when no image is
// given.
py::array stack_images(const py::args &images) {
    py::module_ np = py::module_::import("numpy");
    py::list planes;
    for (auto im : images) {
        py::array a = np.attr("asarray")(im);
        planes.append(a.ndim() == 2 ? a[py::make_tuple(py::ellipsis(), py::none())] : a);
    }
    return np.attr("concatenate")(planes, py::arg("axis") = 2);
}

}  // namespace

// The order of the steps matters in places: PILImage and BaseSession have to exist before the
// annotations of remove are built from them near the end.
MORVANE_MODULE(pellisar, m) {
    py::options options;
    options.disable_function_signatures();

    // The libraries and names the module's pictures, arrays and annotations come from.
    m.attr("io") = py::module_::import("io");
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"List", "Optional", "Union", "Dict", "Tuple", "Type"})
        m.attr(name) = typing.attr(name);
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    bind_session_stand_in(m);
    m.attr("Image") = py::module_::import("PIL.Image");
    m.attr("PILImage") = m.attr("Image").attr("Image");
    m.attr("hashlib") = py::module_::import("hashlib");
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    m.attr("redirect_stdout") = py::module_::import("contextlib").attr("redirect_stdout");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::module_ cv2 = py::module_::import("cv2");
    for (const char *name : {"BORDER_DEFAULT", "MORPH_ELLIPSE", "MORPH_OPEN", "GaussianBlur",
                             "getStructuringElement", "morphologyEx"})
        m.attr(name) = cv2.attr(name);
    m.def("estimate_alpha_cf", &bound_estimate_alpha_cf, py::arg("image"), py::arg("trimap"),
          py::doc("estimate_alpha_cf(image, trimap)\n--\n\nClosed-form alpha matte."));
    m.def("estimate_foreground_ml", &bound_estimate_foreground_ml, py::arg("image"),
          py::arg("alpha"),
          py::doc("estimate_foreground_ml(image, alpha)\n--\n\nForeground colours for a matte."));
    m.def("stack_images", &stack_images,
          py::doc("stack_images(*images)\n--\n\nImages and planes joined along the channel axis."));
    // SciPy's own functions: the module's cut-outs and masks use C++ forms equal to them, but a
    // caller of these names gets every argument SciPy takes and every error it raises.
    m.attr("binary_erosion") = py::module_::import("scipy.ndimage").attr("binary_erosion");
    m.attr("log_softmax") = py::module_::import("scipy.special").attr("log_softmax");

    // Constants.
    m.attr("kernel") = from_mat(fg::ellipse_kernel_3x3());
    m.attr("pallete1") = py::cast(std::vector<int>{0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0});
    m.attr("pallete2") = py::cast(std::vector<int>{0, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0});
    m.attr("pallete3") = py::cast(std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255});

    bind_sessions(m);

    // Enum's functional form takes (name, value) pairs. Passing the module name lets pickle find
    // the class again.
    py::list members;
    for (auto [name, value] : {std::pair{"BYTES", 0}, {"PILLOW", 1}, {"NDARRAY", 2}})
        members.append(py::make_tuple(name, value));
    m.attr("ReturnType") = py::module_::import("enum").attr("Enum")(
        "ReturnType", members, py::arg("module") = m.attr("__name__"));

    // Download settings: where each model file is fetched from and the digest it must have.
    // There is no built-in link; set `_model_links[name]` to a direct-download URL.
    py::dict links, digests;
    // Both dictionaries get the same keys, and new_session reads both by model name, so an entry
    // added to one needs its partner in the other.
    for (const auto &e : fg::kModelTable) {
        links[e.name] = "";
        digests[e.name] = e.md5;
    }
    m.attr("_model_links") = links;
    m.attr("_model_digests") = digests;
    // Seconds a whole fetch may take, however steadily bytes trickle in.
    m.attr("_download_timeout") = fg::FetchOptions().total_timeout_seconds;

    // This is the module's live dictionary and not a copy, so functions and settings that a caller
    // replaces on the module are seen at the next call.
    py::dict globals = m.attr("__dict__");
    m.def(
        "new_session", [globals](py::object name) { return new_session(globals, name); },
        py::arg("model_name"), py::pos_only(), py::doc("new_session(model_name, /)\n--\n\n"));
    // remove finds this function, naive_cutout, get_concat_v_multi and post_process by these names
    // and passes their arguments by position, so names and parameter order must stay in step with
    // it.
    m.def("alpha_matting_cutout", &alpha_matting_cutout, py::arg("img"), py::arg("mask"),
          py::arg("foreground_threshold"), py::arg("background_threshold"),
          py::arg("erode_structure_size"),
          py::doc("alpha_matting_cutout(img, mask, foreground_threshold, background_threshold, "
                  "erode_structure_size)\n--\n\n"));
    m.def("naive_cutout", &naive_cutout, py::arg("img"), py::arg("mask"),
          py::doc("naive_cutout(img, mask)\n--\n\n"));
    m.def("get_concat_v_multi", &get_concat_v_multi, py::arg("imgs"), py::pos_only(),
          py::doc("get_concat_v_multi(imgs, /)\n--\n\n"));
    // get_concat_v_multi calls the C++ function directly, so replacing this name from Python does
    // not change how remove joins its cut-outs.
    m.def("get_concat_v", &get_concat_v, py::arg("img1"), py::arg("img2"),
          py::doc("get_concat_v(img1, img2)\n--\n\n"));
    m.def("post_process", &post_process, py::arg("mask"), py::pos_only(),
          py::doc("post_process(mask, /)\n--\n\n"
                  "Post-process the mask for a smooth boundary by applying morphological "
                  "operations.\n\nmask: binary numpy mask."));
    // This function is not published itself; it is wrapped at the end, and the wrapper becomes the
    // module's `remove`.
    py::cpp_function remove_impl(
        [globals](py::object data, py::object alpha_matting, py::object fg_threshold,
                  py::object bg_threshold, py::object erode_size, py::object session,
                  py::object only_mask, py::object post_process_mask) {
            return remove(globals, data, alpha_matting, fg_threshold, bg_threshold, erode_size,
                          session, only_mask, post_process_mask);
        },
        py::name("remove"), py::scope(m), py::arg("data"), py::arg("alpha_matting") = false,
        py::arg("alpha_matting_foreground_threshold") = 240,
        py::arg("alpha_matting_background_threshold") = 10,
        py::arg("alpha_matting_erode_size") = 10, py::arg("session") = py::none(),
        py::arg("only_mask") = false, py::arg("post_process_mask") = false,
        py::doc("remove(data, alpha_matting=False, alpha_matting_foreground_threshold=240, "
                "alpha_matting_background_threshold=10, alpha_matting_erode_size=10, "
                "session=None, only_mask=False, post_process_mask=False)\n--\n\n"
                "Cut the object out of its background."));
    py::object typing_union = typing.attr("Union");
    // The same union describes both the accepted input and the result, as remove returns the kind
    // that it was given.
    py::object picture_kinds = typing_union[py::make_tuple(
        py::module_::import("builtins").attr("bytes"), m.attr("PILImage"), np.attr("ndarray"))];
    py::object builtins = py::module_::import("builtins");
    py::dict annotations;
    annotations["data"] = picture_kinds;
    annotations["alpha_matting"] = builtins.attr("bool");
    for (const char *name : {"alpha_matting_foreground_threshold",
                             "alpha_matting_background_threshold", "alpha_matting_erode_size"})
        annotations[name] = builtins.attr("int");
    annotations["session"] = typing.attr("Optional")[m.attr("BaseSession")];
    annotations["only_mask"] = builtins.attr("bool");
    annotations["post_process_mask"] = builtins.attr("bool");
    annotations["return"] = picture_kinds;
    // The tuple holds the defaults of the seven parameters after `data`, in order. They repeat
    // those given to remove_impl and in its doc text, so a changed default has to be changed in
    // all three places.
    m.attr("remove") = morvane::py_frame::function_with_defaults(
        m, remove_impl,
        py::make_tuple(false, 240, 10, 10, py::none(), false, false), annotations);
}
