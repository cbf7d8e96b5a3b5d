// Python module `_morvane_yolo`: the model object the hub entry returns and its results object.
#include "common/module_frame.h"
#include "common/ndarray_mat.h"
#include "common/paths.h"
#include "common/python_calls.h"
#include "detector.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace py = pybind11;
using namespace pybind11::literals;
using morvane::yolo::Detection;
using morvane::yolo::Detector;

namespace {

// Exposes a Detector to Python. Loading checks the path and builds the detector; calling the model
// brings the image array into H x W x C order, runs detection with the interpreter lock released,
// and returns a results object with the kept detections and the class names. Results store plain
// C++ detections and turn them into torch tensors only when xyxy or crop asks. The settings live
// on the detector, and the Python properties read and write them there.
py::dict names_dict(const morvane::yolo::ModelInfo &info) {
    py::dict names;
    for (const auto &[id, name] : info.names) names[py::int_(id)] = name;
    return names;
}

// The kept detections as an (n, 6) float32 tensor [x1, y1, x2, y2, score, class].
py::object detections_tensor(const std::vector<Detection> &kept) {
    // With no detections the shape is (0, 6), so callers can still index the columns.
    py::array_t<float> rows({static_cast<py::ssize_t>(kept.size()), static_cast<py::ssize_t>(6)});
    // Unchecked access skips bounds tests; the loops below stay within the shape given above.
    auto r = rows.mutable_unchecked<2>();
    for (size_t i = 0; i < kept.size(); ++i) {
        const Detection &d = kept[i];
        const float values[6] = {d.x1, d.y1, d.x2, d.y2, d.score, static_cast<float>(d.cls)};
        for (int k = 0; k < 6; ++k) r(i, k) = values[k];
    }
    // from_numpy shares the array's memory instead of copying it, and the tensor keeps the array
    // alive after this function returns.
    return py::module_::import("torch").attr("from_numpy")(rows);
}

// names is a handle to the same dict the model holds, not a copy, so an edit made from Python
// shows in both.
struct Results {
    std::vector<Detection> kept;
    py::dict names;

    // One record per detection, lowest score first.
    py::list crop(bool save) const {
        // The Python signature defaults save to true, so a bare crop() also ends here with
        // NotImplementedError.
        if (save) {
            PyErr_SetString(PyExc_NotImplementedError, "saving crops is not offered; call crop(save=False)");
            throw py::error_already_set();
        }
        py::list records;
        py::object table = detections_tensor(kept);
        // Walks kept backwards, so lowest score first relies on kept being ordered from the
        // highest down. The index is unsigned, so it is tested before being decremented: size 3
        // gives 2, 1, 0, and size 0 skips the loop.
        for (size_t n = kept.size(); n-- > 0;) {
            // Unbinding a row gives six zero-dimensional tensors: 0 to 3 are the box, 4 the score
            // and 5 the class.
            py::list fields = table.attr("__getitem__")(py::int_(n)).attr("unbind")(0);
            py::list box;
            for (int k = 0; k < 4; ++k) box.append(fields[k]);
            char score[32];
            std::snprintf(score, sizeof score, "%.2f", static_cast<double>(kept[n].score));
            // A class named person with score 0.8712 gives "person 0.87". A class id absent from
            // names raises KeyError.
            const py::str label = py::str("{} {}").format(names[py::int_(kept[n].cls)], score);
            records.append(py::dict("box"_a = box, "conf"_a = fields[4], "cls"_a = fields[5], "label"_a = label));
        }
        return records;
    }
};

// detector must stay declared before names: members are initialised in declaration order, and
// names is built from detector.info().
struct Model {
    Detector detector;
    py::dict names;

    explicit Model(const std::string &path) : detector(open(path)), names(names_dict(detector.info())) {}

    // Static because it runs while the detector member is still being built. The error_code
    // overload keeps filesystem errors from throwing, so an unreadable path, like a folder, is
    // reported as FileNotFoundError.
    static Detector open(const std::string &path) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error)) {
            // The Python call below builds its exception from errno, which the file test may have
            // left at some other value.
            errno = ENOENT;
            PyErr_SetFromErrnoWithFilename(PyExc_FileNotFoundError, path.c_str());
            throw py::error_already_set();
        }
        return Detector(path);
    }

    Results run(const py::array &image) {
        py::array arr = image;
        // A short first axis with a long last one is taken as channels first: (3, 480, 640)
        // becomes (480, 640, 3), while (480, 640, 3) stays as it is. The transpose is only a view
        // with changed strides, so it is packed into a contiguous array.
        if (arr.ndim() == 3 && arr.shape(0) < 5 && arr.shape(2) >= 5)
            arr = py::module_::import("numpy").attr("ascontiguousarray")(arr.attr("transpose")(1, 2, 0));
        // Kind 'u' covers unsigned integers of every width, and the item size narrows that to
        // uint8; bool has its own kind and is refused.
        if (arr.dtype().kind() != 'u' || arr.itemsize() != 1)
            throw py::type_error("the image must be a uint8 array");
        if (arr.ndim() != 2 && arr.ndim() != 3) throw py::value_error("the image must be H x W or H x W x C");
        auto view = morvane::py_frame::to_mat(arr, "image");
        Results results;
        {
            // No Python object may be touched in this block. view is created before it and
            // destroyed after it, and the lock is held again by the time names is copied.
            py::gil_scoped_release nogil;
            results.kept = detector.detect(view.mat());
        }
        results.names = names;
        return results;
    }
};

}  // namespace

MORVANE_MODULE(_morvane_yolo, m) {
    namespace pf = morvane::py_frame;
    // pybind11 refuses to register one C++ type twice in a module, so the class is defined only
    // when the helper returns false.
    if (!pf::reuse_registered_type<Results>(m, "Detections")) {
        py::class_<Results>(m, "Detections", py::module_local())
            .def("crop", [](const Results &r, py::object save, py::object, py::object) { return r.crop(pf::truthy(save)); },
                 "save"_a = true, "save_dir"_a = "runs/detect/exp", "exist_ok"_a = false)
            .def_property_readonly("xyxy", [](const Results &r) {
                // A call takes one image, so the list has exactly one tensor.
                py::list out;
                out.append(detections_tensor(r.kept));
                return out;
            })
            .def_readonly("names", &Results::names)
            .def_property_readonly("n", [](const Results &r) { return r.kept.size(); })
            .def("__len__", [](const Results &r) { return r.kept.size(); });
    }
    // Registered after Detections, so that the generated signature of __call__ can show the Python
    // name of its return type.
    if (!pf::reuse_registered_type<Model>(m, "AutoShapeModel")) {
        py::class_<Model>(m, "AutoShapeModel", py::module_local())
            .def(py::init([](const py::object &path) { return new Model(pf::fs_bytes(path)); }), "path"_a)
            .def("to", [](py::object self, py::object device) {
                // The device as torch parses it, with torch's errors for a text it refuses.
                const py::str parsed(py::module_::import("torch").attr("device")(device));
                // The detector receives torch's own text for the device, not the argument as the
                // caller wrote it.
                pf::arg_as<Model &>(self).detector.to(pf::arg_as<std::string>(parsed));
                return self;
            }, "device"_a)
            .def("eval", [](py::object self) { return self; })
            .def("__call__", &Model::run, "ims"_a)
            .def_readonly("names", &Model::names)
            .def_property_readonly("stride", [](const Model &mo) { return mo.detector.info().stride; })
            .def_property_readonly("shape", [](const Model &mo) { return mo.detector.info().input_shape; })
            .def_property("conf", [](const Model &mo) { return mo.detector.settings.conf; },
                          [](Model &mo, float v) { mo.detector.settings.conf = v; })
            .def_property("iou", [](const Model &mo) { return mo.detector.settings.iou; },
                          [](Model &mo, float v) { mo.detector.settings.iou = v; })
            .def_property("max_det", [](const Model &mo) { return mo.detector.settings.max_det; },
                          [](Model &mo, int v) { mo.detector.settings.max_det = v; })
            .def_property("agnostic", [](const Model &mo) { return mo.detector.settings.agnostic; },
                          [](Model &mo, py::object v) { mo.detector.settings.agnostic = pf::truthy(v); })
            .def_property("classes",
                          [](const Model &mo) -> py::object {
                              // None and an empty list are the same setting: assigning [] reads
                              // back as None.
                              if (mo.detector.settings.classes.empty()) return py::none();
                              return py::cast(mo.detector.settings.classes);
                          },
                          [](Model &mo, py::object v) {
                              mo.detector.settings.classes =
                                  v.is_none() ? std::vector<int>{} : pf::arg_as<std::vector<int>>(v, "a list of int");
                          })
            .def_property_readonly("last_times_ms", [](const Model &mo) {
                // Each read builds a new dict, so changing it does not alter the detector's
                // timings.
                const auto &t = mo.detector.last_times;
                return py::dict("preprocess"_a = t.preprocess, "network"_a = t.network, "postprocess"_a = t.postprocess);
            });
    }
}
