// Python module `tamberlin`: the RFID inspection `Detector` over the sibling modules' models.
#include <pybind11/numpy.h>

#include <string>

#include "common/module_frame.h"
#include "common/ndarray_mat.h"
#include "morvane/imaging/registration.h"
#include "morvane/abnormality/verdict.h"

namespace py = pybind11;
namespace abnormality = morvane::abnormality;
namespace frame = morvane::py_frame;
using namespace pybind11::literals;

namespace {

// A Detector owns its two models as plain attributes; the module namespace supplies the names
// it builds and draws with, looked up when used so that callers can substitute them.
struct PyDetector {
    py::object ad;
    py::object brisca;
    // The module's live `__dict__`, not a copy: rebinding a name such as `align_img` on the module
    // is seen by the next draw() or the next constructor call.
    py::object globals;
};

// One tag is one index: `crop_items[i]`, `quads[i]` and the score at `i` belong together. `crops`
// keeps the object as returned, while `crop_items` is its list form for counting and indexing.
struct PyTags {
    py::object crops;  // Brisca's own list, handed to the anomaly model as it is
    py::list crop_items, quads;
};

// The inspection stages over Python models (see inspect() in the core).
struct PyStages {
    // A reference, so the stages must not outlive the detector; inspect_photograph() keeps them on
    // its stack for a single call.
    PyDetector &self;

    PyTags find_tags(const cv::Mat &frame_640) {
        py::object result = self.brisca(frame::from_mat(frame_640));
        // PySequence_Tuple takes any iterable and returns a new reference, which the steal takes
        // over. On failure it returns null with the Python error set, so the null test must come
        // before size().
        py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(result.ptr()));
        if (!items) throw py::error_already_set();
        // Only the first two items are used: a result of three passes and its third is ignored,
        // while a result of one raises ValueError with "got 1".
        if (items.size() < 2)
            throw py::value_error("not enough values to unpack (expected at least 2, got " +
                                  std::to_string(items.size()) + ")");
        return {items[0], py::list(items[0]), py::list(items[1])};
    }
    // The three counts are reported separately because the lists come from two Python models and
    // nothing here makes their lengths agree.
    std::size_t crop_count(const PyTags &t) const { return t.crop_items.size(); }
    std::size_t quad_count(const PyTags &t) const { return t.quads.size(); }
    // Turning the result into a list lets the model return any iterable, even a generator, and
    // still be counted and indexed more than once.
    py::list score(const PyTags &t) { return py::list(self.ad(t.crops)); }
    std::size_t score_count(const py::list &s) const { return s.size(); }
    double share(const py::list &s, std::size_t i) const {
        const frame::MatView score = frame::to_mat(s[i], "score");
        return abnormality::anomalous_share(score.mat());
    }
    // The clone gives the picture its own pixels, so drawing on it cannot alter `frame_640`.
    py::object picture(const cv::Mat &frame_640) const { return frame::from_mat(frame_640.clone()); }
    // `picture` is both input and output: each call warps one tag onto the result of the calls
    // before it, so heat maps accumulate. Index `i` must be below all three counts.
    void draw(const PyTags &t, const py::list &s, std::size_t i, py::object &picture) const {
        py::object out = frame::module_attr(self.globals, "overlay_heatmap_on_image")(
            "image"_a = t.crop_items[i], "heatmap"_a = s[i]);
        // Only the height is read, so the corners fit the overlay only if it is square.
        const auto side = out.attr("shape")[py::int_(0)].cast<float>();
        const morvane::imaging::Quad square = morvane::imaging::square_quad(side);
        // One row per corner, x in column 0 and y in column 1, as float32.
        py::array_t<float> kp1({4, 2});
        for (int k = 0; k < 4; ++k) {
            kp1.mutable_at(k, 0) = square[k].x;
            kp1.mutable_at(k, 1) = square[k].y;
        }
        picture = frame::module_attr(self.globals, "align_img")(
            "im1"_a = out, "kp1"_a = kp1, "im2"_a = picture, "kp2"_a = t.quads[i]);
    }
};

// The photograph's view and the stages are locals that stay alive until inspect() has returned.
py::tuple inspect_photograph(PyDetector &self, const py::object &image, const py::object &show) {
    const frame::MatView photo = frame::to_mat(image, "src");
    PyStages stages{self};
    auto result = abnormality::inspect(stages, photo.mat(), frame::truthy(show));
    // Compared with the threshold, the verdict is NumPy's boolean, as such comparisons give;
    // decided by rule (one crop or none), it is Python's True.
    py::object flag = result.verdict.from_threshold
                          ? py::module_::import("numpy").attr("bool_")(result.verdict.abnormal)
                          : py::object(py::bool_(true));
    return py::make_tuple(flag, result.picture);
}

}  // namespace

MORVANE_MODULE(tamberlin, m) {
    m.attr("sys") = py::module_::import("sys");
    m.attr("os") = py::module_::import("os");
    // The init function's address lies inside this extension's own binary, which identifies the
    // directory to add. This runs before the sibling imports so that the path is ready for them.
    frame::append_own_dir_to_sys_path(reinterpret_cast<const void *>(&PyInit_tamberlin));
    m.attr("torch") = py::module_::import("torch");
    m.attr("glob") = py::module_::import("glob");
    m.attr("cv2") = py::module_::import("cv2");
    m.attr("np") = py::module_::import("numpy");
    // The constructor finds both model classes under these module names, so they must stay bound.
    m.attr("Brisca") = frame::import_from_sibling(m, "brisca", "Brisca");
    m.attr("ADet") = frame::import_from_sibling(m, "kestrune", "ADet");
    for (const char *name : {"load_image", "show_image", "overlay_heatmap_on_image", "align_img"})
        m.attr(name) = frame::import_from_sibling(m, "image", name);

    py::object globals = m.attr("__dict__");
    // pybind11 refuses to register the same C++ type twice, so the class is defined only when no
    // earlier registration can be reused.
    if (!frame::reuse_registered_type<PyDetector>(m, "Detector")) {
        py::class_<PyDetector>(m, "Detector", py::module_local(), py::dynamic_attr(),
                               "Inspects one grey photograph of RFID tags: verdict and picture.")
            .def(py::init([globals](const py::object &ad_ckpt_path, const py::object &ad_ckpt_arch,
                                    const py::object &kp_ckpt_path,
                                    const py::object &anomaly_classes, const py::object &device) {
                     PyDetector self;
                     self.globals = globals;
                     // The anomaly model first: when it cannot be built, no detector is loaded.
                     self.ad = frame::module_attr(globals, "ADet")(
                         "save_path"_a = ad_ckpt_path, "device"_a = device, "arch"_a = ad_ckpt_arch);
                     self.brisca = frame::module_attr(globals, "Brisca")(
                         "model_path"_a = kp_ckpt_path, "device"_a = device,
                         "anomaly_classes"_a = anomaly_classes);
                     return self;
                 }),
                 "ad_ckpt_path"_a, "ad_ckpt_arch"_a, "kp_ckpt_path"_a, "anomaly_classes"_a,
                 "device"_a)
            .def_readwrite("ad", &PyDetector::ad, "The anomaly model (kestrune.ADet).")
            .def_readwrite("brisca", &PyDetector::brisca, "The keypoint detector (brisca.Brisca).")
            .def("__call__", &inspect_photograph, "image"_a, "show"_a = false,
                 "(anomaly_flag, bkg): the verdict (True means abnormal) and the 640 x 640 "
                 "picture, with every tag's heat map drawn back in place when `show` is true.");
    }
}
