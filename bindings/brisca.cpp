// Python module `brisca`: the keypoint stage (detector intake, mark pairing, corner ordering, tag
// crops, ground-truth marks) and its module functions.
//
// A `Brisca` keeps its state as ordinary instance attributes, set in the order they are first
// made, and its call operator reaches its steps through the instance, so a caller that replaces
// a list or a method sees the next call use it. The detector is the hub-loaded Python object;
// records and label lines are read through Python's own protocol (item access, int(), float()),
// so their failures are Python's. The pairing, k-means, ordering, overlap and warps are the core's.
#include "common/module_frame.h"
#include "common/ndarray_mat.h"
#include "common/python_calls.h"

#include "morvane/keypoints/corner_order.h"
#include "morvane/keypoints/ground_truth.h"
#include "morvane/keypoints/tag_crops.h"
#include "morvane/keypoints/tag_pairing.h"

#include <c10/core/GradMode.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
namespace pf = morvane::py_frame;
namespace kp = morvane::keypoints;
using namespace pybind11::literals;

namespace {

using pf::as_double;
using pf::checked;
using pf::raise;

// `a, b, ... = seq` with exactly `n` items: the items, or the interpreter's unpacking error.
std::vector<py::object> unpack(const py::handle &seq, size_t n) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(seq)) {
        if (items.size() == n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(items.size()) + ")");
    return items;
}

py::array quad_array(const kp::CornerQuad &quad) {
    py::array_t<double> out({4, 2});
    auto r = out.mutable_unchecked<2>();
    for (py::ssize_t k = 0; k < 4; ++k) {
        r(k, 0) = quad[k].x;
        r(k, 1) = quad[k].y;
    }
    return out;
}

py::object optional_quad(const std::optional<kp::CornerQuad> &quad) {
    return quad ? py::object(quad_array(*quad)) : py::object(py::none());
}

// A corner quad as Python holds it (anything NumPy reads as 4 x 2 numbers).
kp::CornerQuad quad_from(const py::dict &g, const py::handle &value) {
    py::array a = pf::module_attr(g, "np").attr("asarray")(value, "dtype"_a = "float64");
    if (a.ndim() != 2 || a.shape(0) != 4 || a.shape(1) != 2)
        pf::bad_array_argument("a corner quad must hold 4 (x, y) points");
    auto r = a.unchecked<double, 2>();
    kp::CornerQuad quad;
    for (py::ssize_t k = 0; k < 4; ++k) quad[k] = cv::Point2d(r(k, 0), r(k, 1));
    return quad;
}

// --- module functions -------------------------------------------------------------------------

py::object rotate_kps(const py::dict &g, const py::object &kp1) {
    py::object np = pf::module_attr(g, "np");
    py::array points = np.attr("asarray")(kp1);
    // The mean of the points is split into (cx, cy): anything but pairs fails there.
    const size_t coords = points.ndim() == 2 ? static_cast<size_t>(points.shape(1)) : 0;
    if (points.ndim() != 2 || points.shape(0) == 0 || coords != 2) {
        if (coords > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(coords) + ")");
    }
    py::array as_float = np.attr("asarray")(points, "dtype"_a = "float64");
    auto r = as_float.unchecked<double, 2>();
    std::vector<cv::Point2d> pts;
    for (py::ssize_t i = 0; i < r.shape(0); ++i) pts.emplace_back(r(i, 0), r(i, 1));
    const auto slots = kp::corner_slots(pts);
    if (!slots) return py::none();
    py::list rows;
    for (size_t s : *slots) rows.append(py::int_(s));
    // The rows of the input itself, so the quad keeps its element type.
    return points[rows];
}

bool check_bbox_overlapping(const py::object &box1, const py::object &box2) {
    auto axis = [](const py::object &a, const py::object &b, const char *key) {
        py::list values;
        for (py::handle v : py::iter(a[key])) values.append(v);
        for (py::handle v : py::iter(b[key])) values.append(v);
        if (py::len(values) != 4)
            raise(PyExc_TypeError, "check_bbox_overlapping.<locals>.isOverlapping1D() takes 4 positional arguments but " +
                                       std::to_string(py::len(values)) + " were given");
        return kp::overlapping_1d(as_double(values[0]), as_double(values[1]), as_double(values[2]), as_double(values[3]));
    };
    if (!axis(box1, box2, "x")) return false;
    return axis(box1, box2, "y");
}

void draw_bbox(const py::dict &g, const py::object &img, const py::object &bbox) {
    if (!py::isinstance<py::array>(img)) pf::bad_array_argument("img is not a numpy array, neither a scalar");
    py::array arr = py::reinterpret_borrow<py::array>(img);
    if (!(arr.flags() & py::array::c_style) || !arr.writeable())
        pf::bad_array_argument("Layout of the output array img is incompatible with cv::Mat");
    const double cx = as_double(bbox[py::int_(0)]), cy = as_double(bbox[py::int_(1)]);
    const double w = as_double(bbox[py::int_(2)]), h = as_double(bbox[py::int_(3)]);
    pf::MatView view = pf::to_mat(img, "img");
    try {
        kp::draw_label_box(view.mat(), cx, cy, w, h);
    } catch (const kp::CornerOutOfRange &e) {
        // int() of the corner refuses NaN and infinity; OpenCV's binding refuses a point beyond int.
        if (!std::isfinite(e.value)) pf::checked(PyLong_FromDouble(e.value));
        pf::bad_array_argument("Can't parse 'pt" + std::to_string(e.point + 1) + "'. Sequence item with index " +
                               std::to_string(e.axis) + " has a wrong type");
    }
    const double now = as_double(pf::module_attr(g, "time").attr("time")());
    cv::imwrite(kp::time_file_name(now), view.mat());
}

// --- Brisca -------------------------------------------------------------------------------------

// The instance's state lives in its attribute dict; the C++ object itself is empty.
struct BriscaObject {};

// Contrast-limited histogram equaliser, clip limit 2 over 8 x 8 tiles.
struct Equaliser {
    cv::Ptr<cv::CLAHE> clahe = kp::make_equaliser();
    py::array apply(const py::object &src) {
        pf::MatView view = pf::to_mat(src, "src");
        cv::Mat out;
        clahe->apply(view.mat(), out);
        return pf::from_mat(out);
    }
};

void brisca_init(py::detail::value_and_holder &v_h, const py::dict &g, py::object model_path,
                 py::object anomaly_classes, py::object device, py::object img_size) {
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    self.attr("anomaly_classes") = anomaly_classes;
    py::object hub = pf::module_attr(g, "torch").attr("hub");
    py::object loaded = hub.attr("load")("yolov5", "custom", "path"_a = model_path, "force_reload"_a = true,
                                         "source"_a = "local");
    self.attr("model") = loaded.attr("to")(device);
    self.attr("clahe") = py::cast(Equaliser());
    self.attr("img_size") = img_size;
    v_h.value_ptr() = new BriscaObject();
}

void load_obj_det_result(const py::object &self, const py::object &img) {
    // The grad mode Python's torch reads is this thread's flag in the shared torch runtime, so a
    // guard restores it on every exit and the detector's own error passes through untouched.
    py::object results;
    {
        c10::NoGradGuard no_grad;
        results = self.attr("model")(img);
    }

    py::list crop_xy_list, keypoint_list;
    self.attr("crop_xy_list") = crop_xy_list;
    self.attr("keypoint_list") = keypoint_list;
    const py::int_ two(2);
    auto half = [&two](const py::object &a, const py::object &b) {
        return checked(PyNumber_TrueDivide(checked(PyNumber_Add(a.ptr(), b.ptr())).ptr(), two.ptr()));
    };
    for (py::handle rec : py::iter(results.attr("crop")("save"_a = false))) {
        py::object name = rec[py::str("label")].attr("split")(" ")[py::int_(0)];
        py::object cls = rec[py::str("cls")].attr("item")();
        std::vector<py::object> box = unpack(rec[py::str("box")], 4);
        for (py::object &v : box) {
            if (py::hasattr(v, "item")) v = v.attr("item")();
            v = checked(PyNumber_Long(v.ptr()));  // int(): truncation toward zero
        }
        const py::object &xmin = box[0], &ymin = box[1], &xmax = box[2], &ymax = box[3];
        if (name.equal(py::str("KP"))) {
            py::list item;
            item.append(cls);
            item.append(half(xmin, xmax));
            item.append(half(ymin, ymax));
            keypoint_list.append(item);
        } else if (name.equal(py::str("RFID"))) {
            py::list tag_box;
            for (const py::object *v : {&xmin, &xmax, &ymin, &ymax}) tag_box.append(*v);
            crop_xy_list.append(tag_box);
        }
    }
}

void gen_crop_kp_dict(const py::dict &g, const py::object &self) {
    py::object keypoint_list = self.attr("keypoint_list");
    py::object crop_xy_list = self.attr("crop_xy_list");
    self.attr("crop_kp_dict") = pf::module_attr(g, "defaultdict")(py::type::of(py::dict()));
    std::vector<kp::KeypointItem> marks;
    for (py::handle item : py::iter(keypoint_list)) {
        const auto v = unpack(item, 3);
        marks.push_back({0.0, as_double(v[1]), as_double(v[2])});
    }
    std::vector<py::object> box_objects;
    std::vector<kp::TagBox> boxes;
    // Boxes are only read against a mark, as a pairing loop over marks and then boxes would.
    if (!marks.empty()) {
        for (py::handle item : py::iter(crop_xy_list)) {
            const auto v = unpack(item, 4);
            boxes.push_back({as_double(v[0]), as_double(v[1]), as_double(v[2]), as_double(v[3])});
            box_objects.push_back(py::reinterpret_borrow<py::object>(item));
        }
    }
    py::object crop_kp_dict = self.attr("crop_kp_dict");
    for (const kp::TagEntry &entry : kp::pair_tags(marks, boxes)) {
        py::dict value;
        value["crop"] = box_objects[entry.crop_id];
        value["kps"] = optional_quad(entry.kps);
        value["kps_orig"] = optional_quad(entry.kps_orig);
        value["is_anomaly"] = py::int_(entry.is_anomaly);
        crop_kp_dict[py::int_(entry.crop_id)] = value;
    }
}

py::object align_crop(const py::dict &g, const py::object &img, const py::object &crop_kps, const py::object &kps) {
    // Slice bounds as Python's slicing reads them: integers, clipped to the ssize_t range.
    long bounds[4];
    for (int k = 0; k < 4; ++k)
        bounds[k] = PyNumber_AsSsize_t(checked(PyNumber_Index(py::object(crop_kps[py::int_(k)]).ptr())).ptr(), nullptr);
    py::list rows;
    for (int k = 0; k < 4; ++k) rows.append(kps[py::int_(k)]);
    const kp::CornerQuad quad = quad_from(g, rows);
    pf::MatView photo = pf::to_mat(img, "img");
    return pf::from_mat(kp::align_crop(photo.mat(), bounds[0], bounds[1], bounds[2], bounds[3], quad));
}

py::object preprocess_image_for_det(const py::object &self, const py::object &image) {
    if (pf::assertions_enabled()) {
        py::object size = image.attr("shape")[py::slice(py::none(), py::int_(2), py::none())];
        if (!size.equal(py::make_tuple(640, 640))) pf::raise_assertion();
    }
    return self.attr("clahe").attr("apply")(image);
}

// A label type from the class table; only text can name one of the types that never mark.
bool is_unmarked_type(const py::handle &anomaly_type) {
    if (!PyUnicode_Check(anomaly_type.ptr())) return false;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(anomaly_type.ptr(), &size);
    if (text == nullptr) {  // lone surrogates: no UTF-8, and so none of those names
        PyErr_Clear();
        return false;
    }
    return kp::is_unmarked_type(std::string(text, static_cast<size_t>(size)));
}

// Ground-truth marking: every label line of a type other than OK, KT, KTMD marks each tag whose
// shrunken corner box its box overlaps.
void mark_from_labels(const py::dict &g, const py::object &self, const py::object &img, const py::object &label) {
    py::object shape = img.attr("shape");
    const int img_h = py::int_(shape[py::int_(0)]).cast<int>(), img_w = py::int_(shape[py::int_(1)]).cast<int>();
    for (py::handle line : py::iter(label)) {
        py::list tokens = line.attr("split")(" ");
        py::object anomaly_type = self.attr("anomaly_classes")[py::str("names")][checked(PyNumber_Long(py::object(tokens[0]).ptr()))];
        std::vector<double> bbox;
        for (size_t i = 1; i < tokens.size(); ++i) bbox.push_back(as_double(checked(PyNumber_Float(py::object(tokens[i]).ptr()))));
        if (is_unmarked_type(anomaly_type)) continue;
        if (bbox.size() < 4) raise(PyExc_IndexError, "list index out of range");
        const kp::LabelBox box1 = kp::label_box(bbox[0], bbox[1], bbox[2], bbox[3], img_w, img_h);
        py::object entries = self.attr("crop_kp_dict");
        for (py::handle key : py::iter(entries)) {
            py::object entry = entries[key];
            py::object quad = entry[py::str("kps_orig")];
            if (entry[py::str("kps")].is_none() || quad.is_none()) continue;
            if (kp::check_bbox_overlapping(box1, kp::shrunken_keypoint_box(quad_from(g, quad))))
                entry[py::str("is_anomaly")] = py::int_(1);
        }
    }
}

py::tuple brisca_call(const py::dict &g, const py::object &self, const py::object &img, const py::object &label) {
    py::object img_for_det = self.attr("preprocess_image_for_det")(img.attr("copy")());
    self.attr("load_obj_det_result")(img_for_det);
    self.attr("gen_crop_kp_dict")();
    if (!label.is_none()) mark_from_labels(g, self, img, label);
    py::list crops, crop_orig_xy, crop_is_anomaly;
    py::object entries = self.attr("crop_kp_dict");
    for (py::handle key : py::iter(entries)) {
        py::object entry = entries[key];
        py::object kps = entry[py::str("kps")], kps_orig = entry[py::str("kps_orig")];
        if (kps.is_none() || kps_orig.is_none()) continue;
        crops.append(self.attr("align_crop")(img, entry[py::str("crop")], kps));
        crop_orig_xy.append(kps_orig);
        crop_is_anomaly.append(entry[py::str("is_anomaly")]);
    }
    return py::make_tuple(crops, crop_orig_xy, crop_is_anomaly);
}

}  // namespace

MORVANE_MODULE(brisca, m) {
    m.attr("os") = pf::import_sibling(m, "os");
    m.attr("sys") = pf::import_sibling(m, "sys");
    pf::append_own_dir_to_sys_path(reinterpret_cast<const void *>(&PyInit_brisca));
    m.attr("torch") = pf::import_sibling(m, "torch");
    m.attr("time") = pf::import_sibling(m, "time");
    m.attr("glob") = pf::import_from_sibling(m, "glob", "glob");
    m.attr("cv2") = pf::import_sibling(m, "cv2");
    m.attr("np") = pf::import_sibling(m, "numpy");
    m.attr("plt") = pf::import_sibling(m, "matplotlib.pyplot");
    m.attr("tqdm") = pf::import_from_sibling(m, "tqdm", "tqdm");
    m.attr("defaultdict") = pf::import_from_sibling(m, "collections", "defaultdict");
    m.attr("Pool") = pf::import_from_sibling(m, "multiprocessing.pool", "Pool");
    m.attr("KMeans") = pf::import_from_sibling(m, "sklearn.cluster", "KMeans");
    m.attr("align_img") = pf::import_from_sibling(m, "image", "align_img");

    const py::dict g = m.attr("__dict__");
    m.def("draw_bbox", [g](py::object img, py::object bbox) { draw_bbox(g, img, bbox); }, "img"_a, "bbox"_a);
    m.def("rotate_kps", [g](py::object kp1) { return rotate_kps(g, kp1); }, "kp1"_a);
    m.def("check_bbox_overlapping", &check_bbox_overlapping, "box1"_a, "box2"_a);

    // The equaliser's class is an implementation detail, not a module name.
    if (!pf::reuse_registered_type<Equaliser>(m, "CLAHE")) {
        py::class_<Equaliser>(m, "CLAHE", py::module_local())
            .def("apply", &Equaliser::apply, "src"_a)
            .def("getClipLimit", [](const Equaliser &e) { return e.clahe->getClipLimit(); })
            .def("getTilesGridSize", [](const Equaliser &e) {
                const cv::Size s = e.clahe->getTilesGridSize();
                return py::make_tuple(s.width, s.height);
            });
    }
    // pybind11's registry holds no reference to a type and forgets the type once it is collected,
    // after which Brisca could no longer make its equaliser. Without the module attribute nothing
    // would own it: the reference taken here is never given back, so the type lives for the process.
    py::object equaliser_type = m.attr("CLAHE");
    py::delattr(m, "CLAHE");
    equaliser_type.release();

    if (!pf::reuse_registered_type<BriscaObject>(m, "Brisca")) {
        py::class_<BriscaObject>(m, "Brisca", py::dynamic_attr(), py::module_local())
            .def("__init__",
                 [g](py::detail::value_and_holder &v_h, py::object model_path, py::object anomaly_classes,
                     py::object device, py::object img_size) {
                     brisca_init(v_h, g, model_path, anomaly_classes, device, img_size);
                 },
                 py::detail::is_new_style_constructor(), "model_path"_a, "anomaly_classes"_a = py::none(),
                 "device"_a = "cuda:0", "img_size"_a = 640)
            .def("load_obj_det_result", [](py::object self, py::object img) { load_obj_det_result(self, img); },
                 "img"_a)
            .def("gen_crop_kp_dict", [g](py::object self) { gen_crop_kp_dict(g, self); })
            .def("align_crop", [g](py::object, py::object img, py::object crop_kps, py::object kps) {
                     return align_crop(g, img, crop_kps, kps);
                 },
                 "img"_a, "crop_kps"_a, "kps"_a)
            .def("preprocess_image_for_det", &preprocess_image_for_det, "image"_a)
            .def("__call__", [g](py::object self, py::object img, py::object label) { return brisca_call(g, self, img, label); },
                 "img"_a, "label"_a = py::none());
    }
}
