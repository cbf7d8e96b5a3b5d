// LineSegmentDetector and BlobDetector of the image module.
//
// Both are plain Python classes (instance attributes in __dict__, read at call time). The line
// detector reaches our LSD library through ctypes: ctypes gives the foreign call its argument
// conversions and releases the GIL around it, and a test can swap `lsdlib` for any library.
// The module's names (sys, os, ctypes, np, cv2, NamedTemporaryFile, overlay_heatmap_on_image) are
// looked up at every call, so rebinding one on the module changes the next call.
#include "image_line_segments.h"

#include "common/module_frame.h"
#include "common/ndarray_mat.h"
#include "common/python_calls.h"

#include "morvane/imaging/line_segment_mask.h"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace pf = morvane::py_frame;
namespace imaging = morvane::imaging;

namespace morvane::bindings {

namespace {

using pf::checked;
using pf::raise;
using pf::unpack_two;

bool equals(const py::handle &a, const py::handle &b) { return pf::compare(a, b, Py_EQ); }

const char *const kLoadFailure = "Cannot load dynamic library. Did you compile LSD?";

const char *const kDetectorDoc =
    "initialize(self, scale=0.8, sigma_scale=0.6, ang_th=22.5, quant=2.0, eps=0.0, "
    "density_th=0.7, n_bins=1024, max_grad=255.0)\n"
    "--\n\n"
    "Binds the LSD library and keeps the parameters it runs with:\n"
    "  scale: factor by which the image is scaled with a Gaussian filter\n"
    "  sigma_scale: the Gaussian filter's sigma is sigma_scale / scale\n"
    "  ang_th: gradient angle tolerance in degrees\n"
    "  quant: bound on the quantisation error of the gradient norm\n"
    "  eps: detection threshold on -log10 of the number of false alarms (NFA)\n"
    "  density_th: minimal density of region points in a rectangle\n"
    "  n_bins: number of bins in the pseudo-ordering of the gradient modulus\n"
    "  max_grad: gradient modulus of the highest bin (255 suits grey levels 0 to 255)\n";

// ---- library loading -----------------------------------------------------------------------

// The error of this thread's last failed load from the package's own lib folder: the
// ImportError's cause, since it names the real reason (a missing dependency, a wrong ELF class)
// where the later bare-name attempt only says that no such file is installed.
thread_local PyObject *t_package_failure = nullptr;

void keep_package_failure(py::object error) {
    Py_XDECREF(t_package_failure);
    t_package_failure = error.release().ptr();
}

py::object take_package_failure() {
    return py::reinterpret_steal<py::object>(std::exchange(t_package_failure, nullptr));
}

// The folders in which the system loader looks for a file name without a slash, in its order
// (the program's run paths, LD_LIBRARY_PATH as the loader read it at start, the system
// folders), as the loader itself reports them; its cache of installed libraries is not listed.
// Empty when it cannot say.
std::vector<std::string> loader_search_folders() {
    std::vector<std::string> folders;
    void *program = dlopen(nullptr, RTLD_NOW);
    if (program == nullptr) return folders;
    Dl_serinfo size{};
    if (dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0) {
        std::vector<max_align_t> storage(size.dls_size / sizeof(max_align_t) + 1);
        auto *info = reinterpret_cast<Dl_serinfo *>(storage.data());
        *info = size;
        if (dlinfo(program, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; ++i) folders.emplace_back(info->dls_serpath[i].dls_name);
    }
    dlclose(program);
    return folders;
}

py::list candidate_names(const py::object &sys) {
    py::list names;
    py::object platform = sys.attr("platform");
    if (equals(platform, py::str("win32"))) {
        const bool wide = pf::compare(sys.attr("maxsize"), py::int_(4294967296LL), Py_GT);
        const char *arch = wide ? "win32/x64/" : "win32/x86/";
        names.append(std::string(arch) + "lsd.dll");
        names.append(std::string(arch) + "liblsd.dll");
    } else if (equals(platform, py::str("darwin"))) {
        names.append("darwin/liblsd.dylib");
    } else {
        names.append("linux/liblsd.so");
    }
    return names;
}

// ctypes.cdll[path], or none when the loader refuses it; only ordinary errors are passed over.
py::object try_load(const py::object &ctypes, const py::object &path, py::object *failure = nullptr) {
    try {
        return ctypes.attr("cdll")[path];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (failure != nullptr && !*failure) *failure = py::reinterpret_borrow<py::object>(e.value());
        return py::none();
    }
}

// Only two places are tried: the package's own lib folder by absolute path, then the bare file
// name through the system loader's search. Nothing relative to the working folder and no parent
// folders, so a library planted there is never loaded into the process. The loader reads an
// empty or relative element of its search path (LD_LIBRARY_PATH=":/opt/x") against the working
// folder; with such an element the bare name is not handed to it, and only the absolute
// folders of its search path are tried, each by absolute path.
py::object load_lsd_library(const py::dict &g) {
    py::object sys = pf::module_attr(g, "sys");
    py::object os = pf::module_attr(g, "os");
    py::object ctypes = pf::module_attr(g, "ctypes");
    py::object path = os.attr("path");
    const py::list names = candidate_names(sys);
    py::object root = path.attr("abspath")(path.attr("dirname")(pf::module_attr(g, "__file__")));
    py::object libdir = path.attr("join")(root, "lib");
    take_package_failure();
    py::object package_failure;
    for (const auto &name : names) {
        py::object lib = try_load(ctypes, path.attr("join")(libdir, name), &package_failure);
        if (!lib.is_none()) return lib;
    }
    if (package_failure) keep_package_failure(package_failure);

    const std::vector<std::string> folders = loader_search_folders();
    const bool all_absolute = !folders.empty() && std::all_of(folders.begin(), folders.end(), [](const std::string &f) {
        return f.rfind('/', 0) == 0;
    });
    for (const auto &name : names) {
        py::object file = path.attr("basename")(name);
        if (all_absolute) {
            py::object lib = try_load(ctypes, file);
            if (!lib.is_none()) return lib;
            continue;
        }
        for (const std::string &folder : folders) {
            if (folder.rfind('/', 0) != 0) continue;
            py::object lib = try_load(ctypes, path.attr("join")(folder, file));
            if (!lib.is_none()) return lib;
        }
    }
    return py::none();
}

void construct_detector(const py::object &self, const py::object &scale, const py::object &sigma_scale,
                        const py::object &ang_th, const py::object &quant, const py::object &eps,
                        const py::object &density_th, const py::object &n_bins,
                        const py::object &max_grad) {
    take_package_failure();
    py::object lib = self.attr("load_lsd_library")();
    py::object cause = take_package_failure();
    if (lib.is_none()) {
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(kLoadFailure);
        if (cause) error.attr("__cause__") = cause;
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        throw py::error_already_set();
    }
    self.attr("lsdlib") = lib;
    self.attr("scale") = scale;
    self.attr("sigma_scale") = sigma_scale;
    self.attr("ang_th") = ang_th;
    self.attr("quant") = quant;
    self.attr("eps") = eps;
    self.attr("density_th") = density_th;
    self.attr("n_bins") = n_bins;
    self.attr("max_grad") = max_grad;
}

// ---- the detection call --------------------------------------------------------------------

// The image as row-major C doubles in its logical order (views and transposes as presented).
// Real dtypes are cast by NumPy; anything else goes item by item through Python's float
// conversion, so a complex or text element is a TypeError before any file exists.
py::object pixel_buffer(const py::object &np, const py::object &img) {
    const std::string kind(1, pf::arg_as<std::string>(img.attr("dtype").attr("kind"))[0]);
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f")
        return np.attr("ascontiguousarray")(img, np.attr("float64"));
    py::list items = img.attr("reshape")(1, -1).attr("tolist")()[py::int_(0)];
    py::array_t<double> buffer(static_cast<py::ssize_t>(py::len(items)));
    double *out = buffer.mutable_data();
    for (const auto &item : items) *out++ = pf::as_double(item);
    return std::move(buffer);
}

// int(text) and float(text) of Python, on the reader's tokens.
py::array parse_exchange(const py::object &np, const py::object &output) {
    py::list tokens = output.attr("strip")().attr("split")(" ");
    py::object count = checked(PyNumber_Long(checked(PySequence_GetItem(tokens.ptr(), 0)).ptr()));
    py::object dim = checked(PyNumber_Long(checked(PySequence_GetItem(tokens.ptr(), 1)).ptr()));
    const auto n = static_cast<py::ssize_t>(py::len(tokens));
    py::array_t<double> values(n > 2 ? n - 2 : 0);
    double *out = values.mutable_data();
    for (py::ssize_t i = 2; i < n; ++i) {
        py::object number = checked(PyFloat_FromString(PyList_GET_ITEM(tokens.ptr(), i)));
        *out++ = PyFloat_AS_DOUBLE(number.ptr());
    }
    return values.attr("reshape")(count, dim);
}

py::object detect_segments(const py::dict &g, const py::object &self, const py::object &img) {
    py::object np = pf::module_attr(g, "np");
    if (pf::assertions_enabled()) {
        const int is_array = PyObject_IsInstance(img.ptr(), np.attr("ndarray").ptr());
        if (is_array < 0) throw py::error_already_set();
        if (!is_array) pf::raise_assertion();
        if (py::len(img.attr("shape")) >= 3) pf::raise_assertion();
    }
    auto [rows, cols] = unpack_two(img.attr("shape"));
    py::object pixels = pixel_buffer(np, img);

    py::object os = pf::module_attr(g, "os");
    py::object file = pf::module_attr(g, "NamedTemporaryFile")(
        py::arg("prefix") = "lsd-", py::arg("suffix") = ".ntl.txt", py::arg("delete") = false);
    py::object fname, fname_bytes;
    try {
        fname = file.attr("name");
        fname_bytes = fname.attr("encode")("utf-8");
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();

    // From here on a failure leaves the exchange file where it is, for inspection.
    py::object lsd_get = self.attr("lsdlib").attr("lsdGet");
    py::object ctypes = pf::module_attr(g, "ctypes");
    py::object c_int = ctypes.attr("c_int"), c_double = ctypes.attr("c_double");
    py::object pointer = pixels.attr("ctypes").attr("data_as")(ctypes.attr("POINTER")(c_double));
    lsd_get(pointer, c_int(rows), c_int(cols), fname_bytes, c_double(self.attr("scale")),
            c_double(self.attr("sigma_scale")), c_double(self.attr("ang_th")),
            c_double(self.attr("quant")), c_double(self.attr("eps")),
            c_double(self.attr("density_th")), c_int(self.attr("n_bins")),
            c_double(self.attr("max_grad")));

    py::object reader = py::module_::import("builtins").attr("open")(fname);
    py::array segments;
    try {
        segments = parse_exchange(np, reader.attr("read")());
    } catch (...) {
        reader.attr("close")();
        throw;
    }
    reader.attr("close")();
    os.attr("remove")(fname);
    return std::move(segments);
}

// ---- visualisation -------------------------------------------------------------------------

// int(x) of Python: truncation toward zero; ValueError for NaN, OverflowError for inf.
py::object integer(const py::object &value) { return checked(PyNumber_Long(value.ptr())); }

// int(ceil(width / 4)) of Python.
py::object thickness(const py::object &width) {
    const double w = pf::as_double(width);
    if (std::isnan(w)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(w)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return checked(PyLong_FromDouble(std::ceil(w / 4.0)));
}

// The C int of a Python int, or false when it does not fit.
bool fits_int(const py::object &value, int &out) {
    const auto v = pf::int_within<int>(value);
    if (v) out = *v;
    return v.has_value();
}

py::object visualize_line_segment(const py::dict &g, const py::object &image, const py::object &lines,
                                  const py::object &mode) {
    py::object np = pf::module_attr(g, "np");
    py::object size = image.attr("shape")[py::slice(py::none(), py::int_(2), py::none())];
    py::object mask = np.attr("ones")(size) * py::int_(255);

    const auto count = pf::arg_as<py::ssize_t>(lines.attr("shape")[py::int_(0)]);
    pf::MatView canvas = pf::to_mat(mask, "img");
    // Row by row, so that the first bad row is the one that fails.
    for (py::ssize_t i = 0; i < count; ++i) {
        const auto at = [&](int j) { return lines[py::make_tuple(i, j)]; };
        const py::object x1 = integer(at(0)), y1 = integer(at(1)), x2 = integer(at(2)),
                         y2 = integer(at(3)), t = thickness(at(4));
        imaging::SegmentStroke stroke{};
        if (fits_int(x1, stroke.from.x) && fits_int(y1, stroke.from.y) && fits_int(x2, stroke.to.x) &&
            fits_int(y2, stroke.to.y) && fits_int(t, stroke.thickness)) {
            imaging::draw_segment_strokes(canvas.mat(), {stroke});
        } else {
            // A value that OpenCV cannot take as a C int: its own binding says which one.
            pf::module_attr(g, "cv2").attr("line")(mask, py::make_tuple(x1, y1), py::make_tuple(x2, y2),
                                                   py::int_(0), t);
        }
    }

    if (equals(mode, py::str("overlay"))) return pf::module_attr(g, "overlay_heatmap_on_image")(image, mask);
    if (equals(mode, py::str("heatmap"))) return mask;
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

}  // namespace

void bind_line_segment_detector(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    const py::dict g = m.attr("__dict__");
    py::object cls = pf::plain_class(m, "LineSegmentDetector");

    // Not named "__init__": pybind11 treats functions of that name as constructors of its own
    // instances.
    cls.attr("__init__") = py::cpp_function(
        &construct_detector, py::name("initialize"), py::is_method(cls), py::arg("scale") = 0.8,
        py::arg("sigma_scale") = 0.6, py::arg("ang_th") = 22.5, py::arg("quant") = 2.0,
        py::arg("eps") = 0.0, py::arg("density_th") = 0.7, py::arg("n_bins") = 1024,
        py::arg("max_grad") = 255.0, py::doc(kDetectorDoc));
    cls.attr("load_lsd_library") = py::cpp_function(
        [g](py::object) { return load_lsd_library(g); }, py::name("load_lsd_library"),
        py::is_method(cls), py::doc("load_lsd_library(self)\n--\n\n"));
    cls.attr("visualize_line_segment") = py::cpp_function(
        [g](py::object, py::object image, py::object lines, py::object mode) {
            return visualize_line_segment(g, image, lines, mode);
        },
        py::name("visualize_line_segment"), py::is_method(cls), py::arg("image"), py::arg("lines"),
        py::arg("mode") = "overlay",
        py::doc("visualize_line_segment(self, image, lines, mode='overlay')\n--\n\n"));
    cls.attr("__call__") = py::cpp_function(
        [g](py::object self, py::object img) { return detect_segments(g, self, img); },
        py::name("__call__"), py::is_method(cls), py::arg("img"), py::doc("__call__(self, img)\n--\n\n"));
    m.attr("LineSegmentDetector") = cls;
}

void bind_blob_detector(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();
    const py::dict g = m.attr("__dict__");
    py::object cls = pf::plain_class(m, "BlobDetector");
    // OpenCV's own parameter object and detector: its binding decides what an area may be (a bool
    // is refused, None keeps the default), and `detector` is the library's object with all of
    // its methods.
    cls.attr("__init__") = py::cpp_function(
        [g](py::object self, py::object min_circle_area, py::object max_circle_area) {
            py::object cv2 = pf::module_attr(g, "cv2");
            py::object params = cv2.attr("SimpleBlobDetector_Params")();
            params.attr("filterByArea") = true;
            params.attr("minArea") = min_circle_area;
            params.attr("maxArea") = max_circle_area;
            params.attr("filterByCircularity") = true;
            self.attr("detector") = cv2.attr("SimpleBlobDetector_create")(params);
        },
        py::name("initialize"), py::is_method(cls), py::arg("min_circle_area"),
        py::arg("max_circle_area"),
        py::doc("initialize(self, min_circle_area, max_circle_area)\n--\n\n"));
    cls.attr("__call__") = py::cpp_function(
        [](py::object self, py::object image) {
            py::object readable = image;
            if (py::isinstance<py::array>(image)) readable = pf::in_opencv_layout(py::reinterpret_borrow<py::array>(image));
            return self.attr("detector").attr("detect")(readable);
        },
        py::name("__call__"), py::is_method(cls), py::arg("image"),
        py::doc("__call__(self, image)\n--\n\n"));
    m.attr("BlobDetector") = cls;
}

}  // namespace morvane::bindings
