// Python module `image`: registration, heat-map overlays, image files and display, contours and
// masks, array helpers, and the line-segment and blob detectors.
//
// The functions look up the module's own names (np, check_is_gray, remove, plt, ...) at call
// time, so a caller or a test that rebinds one of them changes the next call. Steps whose meaning
// is NumPy's own (views, boolean-mask assignment, dtype promotion) are made through NumPy.
#include "common/module_frame.h"
#include "common/ndarray_mat.h"
#include "common/paths.h"
#include "common/python_calls.h"
#include "image_line_segments.h"

#include "morvane/imaging/contours.h"
#include "morvane/imaging/geometry.h"
#include "morvane/imaging/image_files.h"
#include "morvane/imaging/overlay.h"
#include "morvane/imaging/registration.h"

#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
namespace pf = morvane::py_frame;
namespace imaging = morvane::imaging;

namespace {

using pf::checked;
using pf::compare;
using pf::raise;
using pf::unpack_two;

// np.repeat(a[..., None], repeats=3, axis=-1)
py::object three_equal_channels(const py::object &np, const py::object &a) {
    // The index a[..., None] adds a trailing axis of length one, and the repeat widens it: shape
    // (4, 5) becomes (4, 5, 1), then (4, 5, 3). All three channels hold the same values. np comes
    // from the caller, so a rebound module name is respected here too.
    py::object expanded = a[py::make_tuple(py::ellipsis(), py::none())];
    return np.attr("repeat")(expanded, py::arg("repeats") = 3, py::arg("axis") = -1);
}

int python_ndim(const py::object &a) { return static_cast<int>(py::len(a.attr("shape"))); }

// Reads the rotation centre in steps, each with its own TypeError: first that it is a sequence,
// then that its length is 2, then that each item is a number. The text "ab" passes the first two
// tests and fails at index 0.
cv::Point2f parse_center(const py::object &center) {
    if (!PySequence_Check(center.ptr()))
        raise(PyExc_TypeError, "Can't parse 'center'. Input argument doesn't provide sequence protocol");
    const auto n = py::len(center);
    if (n != 2)
        raise(PyExc_TypeError,
              "Can't parse 'center'. Expected sequence length 2, got " + std::to_string(n));
    float xy[2];
    for (int i = 0; i < 2; ++i) {
        py::object item = center[py::int_(i)];
        if (!PyNumber_Check(item.ptr()) || PyUnicode_Check(item.ptr()))
            raise(PyExc_TypeError, "Can't parse 'center'. Sequence item with index " +
                                       std::to_string(i) + " has a wrong type");
        // The item goes through Python's float conversion and is then narrowed from double to
        // float, so a coordinate keeps only single precision.
        xy[i] = static_cast<float>(checked(PyNumber_Float(item.ptr())).cast<double>());
    }
    return {xy[0], xy[1]};
}

// Takes only a Python str. Another path type, such as pathlib.Path, is refused with a TypeError
// that names its type, so callers must convert it first.
std::string filename_of(const py::object &path) {
    if (!PyUnicode_Check(path.ptr()))
        raise(PyExc_TypeError, "Can't convert object of type '" +
                                   std::string(Py_TYPE(path.ptr())->tp_name) +
                                   "' to 'str' for 'filename'");
    return pf::fs_bytes(path);
}

// Gives each contour its own int array of shape (points, 1, 2), the layout OpenCV's Python
// functions use: four corners make an array of shape (4, 1, 2), with x at index 0 and y at index 1
// of the last axis. No contours give an empty list.
py::list contours_to_python(const imaging::Contours &contours) {
    py::list out;
    for (const auto &contour : contours) {
        py::array_t<int> points({static_cast<py::ssize_t>(contour.size()), py::ssize_t{1},
                                 py::ssize_t{2}});
        auto view = points.mutable_unchecked<3>();
        for (size_t i = 0; i < contour.size(); ++i) {
            view(i, 0, 0) = contour[i].x;
            view(i, 0, 1) = contour[i].y;
        }
        out.append(points);
    }
    return out;
}

// ---- registration and overlay -------------------------------------------------------------

// One item of the (width, height) pair that OpenCV's binding takes as a C int, with its error
// for an item it cannot take.
int dsize_item(const py::object &item, int index) {
    if (auto v = pf::int_within<int>(item)) return *v;
    pf::bad_array_argument("Can't parse 'dsize'. Sequence item with index " + std::to_string(index) +
                           " has a wrong type");
}

// Warps im1 by the point pairs kp1 and kp2, then replaces the zeros of the warp with the values of
// the canvas. The canvas is im2, or an all-zero square of side im2_w when im2 is None.
// canvas_given records which case holds, and decides both the output size and whether a fill is
// needed at all.
py::object align_img(const py::dict &g, const py::object &im1, const py::object &kp1,
                     const py::object &im2_w, const py::object &im2_arg, const py::object &kp2) {
    py::object np = pf::module_attr(g, "np");
    py::object check_is_gray = pf::module_attr(g, "check_is_gray");
    const bool im1_grey = pf::truthy(check_is_gray(im1));
    py::object im2 = im2_arg;
    bool canvas_given = !im2.is_none();
    // The short circuit matters: check_is_gray reads the shape of its argument, which None does
    // not have.
    const bool im2_grey = canvas_given && pf::truthy(check_is_gray(im2));

    const pf::MatView from = pf::to_mat(np.attr("float32")(kp1), "src");
    pf::MatView to;
    if (!kp2.is_none()) {
        to = pf::to_mat(np.attr("float32")(kp2), "dst");
    } else {
        // Without kp2 the target is a square built from im2_w, even when im2 is given. im2_w
        // therefore still affects the result for a caller who passes a canvas but no kp2.
        const imaging::Quad square = imaging::square_quad(static_cast<float>(pf::as_double(im2_w)));
        // The copy flag is needed because square ends with this block while the matrix is used
        // further down. The reshape turns four two-channel points into four rows of two plain
        // floats.
        to = pf::MatView(py::none(), cv::Mat(square, true).reshape(1));  // 4 x 2 float32, as the array form
    }
    if (im2.is_none()) {
        // A default canvas that is empty or beyond an int side is made for real, np.zeros((im2_w,
        // im2_w, 3)): NumPy's own error for a side it cannot hold, NumPy's indexing error at the
        // fill for an empty one; only the usual sides skip the all-zero canvas.
        const py::object side = checked(PyNumber_Index(im2_w.ptr()));
        if (!compare(side, py::int_(0), Py_GT) ||
            compare(side, py::int_(std::numeric_limits<int>::max()), Py_GT)) {
            im2 = np.attr("zeros")(py::make_tuple(side, side, 3));
            canvas_given = true;
        }
    }

    cv::Size size;
    if (!canvas_given) {
        // the default canvas, np.zeros((im2_w, im2_w, 3))
        const int side = pf::arg_as<int>(im2_w);
        size = cv::Size(side, side);
    } else {
        py::object first_two = im2.attr("shape")[py::slice(py::none(), py::int_(2), py::none())];
        // The array shape is (height, width) but cv::Size wants width first: a canvas of shape
        // (480, 640, 3) gives a size of 640 by 480.
        auto [height, width] = unpack_two(first_two);
        size = cv::Size(dsize_item(width, 0), dsize_item(height, 1));
    }

    const pf::MatView source = pf::to_mat(im1, "src");
    cv::Mat warped;
    {
        // Only C++ matrices are touched while the GIL is released. Every conversion from Python
        // objects has to be finished before this block, and from_mat has to wait until after it.
        py::gil_scoped_release unlocked;
        // A grey im1 is warped to three channels so that it can meet a three-channel canvas; any
        // other im1 goes through the plain warp.
        warped = im1_grey ? imaging::warp_grey_to_three(source.mat(), from.mat(), to.mat(), size)
                          : imaging::warp_quad(source.mat(), from.mat(), to.mat(), size);
    }
    py::array result = pf::from_mat(warped);
    if (!canvas_given) {
        if (warped.channels() == 3) return result;  // zeros over zeros
        // A warp of other channels meets the default canvas for real, and NumPy's error at the fill.
        im2 = np.attr("zeros")(py::make_tuple(im2_w, im2_w, 3));
    }

    // A canvas of the warp's dtype and shape (or its grey form) is filled in C++; any other
    // canvas goes through NumPy's boolean-mask assignment, with NumPy's casts and errors. An
    // empty canvas is of another shape: OpenCV warps to the source's size when asked for none.
    const bool same_dtype = py::isinstance<py::array>(im2) &&
                            compare(im2.attr("dtype"), result.dtype(), Py_EQ);
    // An ndim of 0 stands for a canvas of another dtype or one that is not an array. It makes the
    // tests below stop before canvas_dim, which assumes an array that has the requested axis.
    const int canvas_ndim = same_dtype ? python_ndim(im2) : 0;
    const auto canvas_dim = [&](int i) { return py::reinterpret_borrow<py::array>(im2).shape(i); };
    const bool same_layout =
        warped.channels() == 3 &&
        (im2_grey ? canvas_ndim == 2 : canvas_ndim == 3 && canvas_dim(2) == 3) &&
        canvas_dim(0) == warped.rows && canvas_dim(1) == warped.cols;
    if (same_dtype && same_layout) {
        const pf::MatView canvas = pf::to_mat(im2, "canvas");
        py::gil_scoped_release unlocked;
        // The fill writes into warped, yet result, made from it earlier, is what gets returned.
        // This path depends on both using the same pixel memory: if from_mat made a copy, the fill
        // would be lost.
        imaging::fill_zeros_from(warped, canvas.mat());
        return result;
    }
    py::object canvas = im2_grey ? three_equal_channels(np, im2) : im2;
    // The comparison is made per element, not per pixel. A warped pixel (0, 50, 90) takes its
    // first channel from the canvas and keeps the other two.
    py::object zeros = checked(PyObject_RichCompare(result.ptr(), py::int_(0).ptr(), Py_EQ));
    py::object replacement = checked(PyObject_GetItem(canvas.ptr(), zeros.ptr()));
    if (PyObject_SetItem(result.ptr(), zeros.ptr(), replacement.ptr()) < 0)
        throw py::error_already_set();
    return result;
}

py::object overlay_heatmap_on_image(const py::dict &g, const py::object &image,
                                    const py::object &heatmap) {
    py::object np = pf::module_attr(g, "np");
    py::object float64 = np.attr("float64");
    // Both inputs become contiguous float64 arrays, so nested lists work as well as arrays. The
    // image is converted and tested for emptiness before the heat map is looked at, so its error
    // comes first when both are bad.
    py::array image_values = np.attr("ascontiguousarray")(image, float64);
    if (image_values.size() == 0) np.attr("amax")(image_values);  // NumPy's empty-reduction error
    py::array heat_values = np.attr("ascontiguousarray")(heatmap, float64);
    if (heat_values.size() == 0) np.attr("amax")(heat_values);
    const bool image_grey = pf::truthy(pf::module_attr(g, "check_is_gray")(image_values));

    const pf::MatView image_mat = pf::to_mat(image_values, "src2");
    const pf::MatView heat_mat = pf::to_mat(heat_values, "src");
    cv::Mat overlay;
    {
        py::gil_scoped_release unlocked;
        overlay = imaging::overlay_heatmap_on_image(image_mat.mat(), heat_mat.mat(), image_grey);
    }
    return pf::from_mat(overlay);
}

// ---- array helpers ------------------------------------------------------------------------

py::object binarize_image(const py::dict &g, const py::object &image, const py::object &upper_limit) {
    // This test runs before the image is changed, so a failed assertion leaves it untouched. It
    // demands a maximum above 1, which rejects an image scaled to the range 0 to 1.
    if (pf::assertions_enabled()) {
        py::object largest = pf::module_attr(g, "np").attr("amax")(image);
        if (!compare(largest, py::int_(1), Py_GT)) pf::raise_assertion();
    }
    // Values below the limit are set to 0 in the caller's own array, and the inverted image is
    // returned as a new one. With a limit of 100, a uint8 row 40, 100, 250 becomes 0, 100, 250 in
    // place, and the result is 255, 155, 5. The limit itself is kept.
    py::object below = checked(PyObject_RichCompare(image.ptr(), upper_limit.ptr(), Py_LT));
    if (PyObject_SetItem(image.ptr(), below.ptr(), py::int_(0).ptr()) < 0)
        throw py::error_already_set();
    return checked(PyNumber_Subtract(py::int_(255).ptr(), image.ptr()));
}

py::object crop_image(const py::object &image, const py::object &row_id, const py::object &column_id,
                      const py::object &height, const py::object &width) {
    // Only height and width are cut to whole numbers; row_id and column_id are used as given. A
    // row_id of 10 with a height of 20.7 selects rows 10 to 29. NumPy shortens a slice that runs
    // past the edge, so the crop can be smaller than asked, and it is a view on the image.
    py::object row_end = checked(PyNumber_Add(row_id.ptr(), checked(PyNumber_Long(height.ptr())).ptr()));
    py::object column_end =
        checked(PyNumber_Add(column_id.ptr(), checked(PyNumber_Long(width.ptr())).ptr()));
    py::object rows = checked(PySlice_New(row_id.ptr(), row_end.ptr(), nullptr));
    py::object columns = checked(PySlice_New(column_id.ptr(), column_end.ptr(), nullptr));
    return checked(PyObject_GetItem(image.ptr(), py::make_tuple(rows, columns).ptr()));
}

py::object rotate_image(const py::object &image, const py::object &center, const py::object &theta) {
    py::object first_two = image.attr("shape")[py::slice(py::none(), py::int_(2), py::none())];
    // The two values are not used; the call is there for its error on a shape that does not give
    // two. It comes before the centre and the angle are read, which fixes the error reported when
    // several arguments are bad.
    unpack_two(first_two);
    const cv::Point2f pivot = parse_center(center);
    const double angle = pf::as_double(theta);
    const pf::MatView source = pf::to_mat(image, "src");
    cv::Mat rotated;
    {
        py::gil_scoped_release unlocked;
        rotated = imaging::rotate_image_around_center_with_theta(source.mat(), pivot, angle);
    }
    return pf::from_mat(rotated);
}

py::object concatenate_two_image(const py::dict &g, py::object img0, py::object img1,
                                 const py::object &axis) {
    py::object np = pf::module_attr(g, "np");
    const py::object ndim0 = img0.attr("ndim");
    if (compare(ndim0, img1.attr("ndim"), Py_NE)) {
        // When the dimension counts differ, the image that does not have three dimensions is
        // widened: shapes (4, 5, 3) and (4, 5) both become (4, 5, 3), and axis 1 then gives (4,
        // 10, 3). Images with equal counts are passed on unchanged.
        if (compare(ndim0, py::int_(3), Py_EQ)) img1 = three_equal_channels(np, img1);
        else img0 = three_equal_channels(np, img0);
    }
    return np.attr("concatenate")(py::make_tuple(img0, img1), py::arg("axis") = axis);
}

// ---- contours and masks -------------------------------------------------------------------

py::object find_contours(const py::object &img) {
    const pf::MatView binary = pf::to_mat(img, "image");
    imaging::Contours contours;
    {
        py::gil_scoped_release unlocked;
        contours = imaging::find_contours(binary.mat());
    }
    return contours_to_python(contours);
}

py::object mask_from_contours(const py::object &ref_img, const py::object &contours) {
    py::object shape = ref_img.attr("shape");
    // np.zeros(ref_img.shape, dtype='uint8') first, then OpenCV's reading of that array.
    pf::numpy_makes(shape, "uint8");
    const auto ndim = py::len(shape);
    if (ndim < 1 || ndim > 3) pf::bad_array_argument("image has " + std::to_string(ndim) + " dimensions");
    auto side = [&](int k) { return pf::mat_side(pf::arg_as<py::ssize_t>(shape[py::int_(k)]), "image"); };
    // Missing axes count as one: shape (5,) is read as 5 rows, 1 column and 1 channel, and shape
    // (5, 7) as 5 rows, 7 columns and 1 channel.
    const int rows = side(0);
    const int cols = ndim >= 2 ? side(1) : 1;
    const int channels = ndim == 3 ? side(2) : 1;

    // All contours are converted while the GIL is still held, since conversion works on Python
    // objects. views stays in scope beside mats until the drawing is over, so whatever the views
    // own outlives the matrices taken from them.
    std::vector<pf::MatView> views;
    for (py::handle contour : contours) views.push_back(pf::to_mat(contour, "contours"));
    std::vector<cv::Mat> mats;
    for (const auto &view : views) mats.push_back(view.mat());
    cv::Mat mask;
    {
        py::gil_scoped_release unlocked;
        mask = imaging::mask_from_contours(cv::Size(cols, rows), channels, mats);
    }
    return pf::from_mat(mask);
}

// Builds the mask in steps, each working on the mask of the one before: cutout, optional redraw
// from its outlines, optional margin, then matching the channels to img. The steps remove,
// find_contours and mask_from_contours are looked up on the module, so rebinding one changes this
// function too.
py::object foreground_mask(const py::dict &g, const py::object &img, const py::object &margin,
                           const py::object &convex) {
    py::object cutout = pf::module_attr(g, "remove")(img);
    const pf::MatView cutout_mat = pf::to_mat(cutout, "src");
    py::object mask = pf::from_mat(imaging::foreground_from_cutout(cutout_mat.mat()));

    if (pf::truthy(convex)) {
        py::object outlines = pf::module_attr(g, "find_contours")(mask);
        // The redrawn mask takes its shape from img, so for a three-channel img it already has
        // three channels here and needs no widening at the end.
        mask = pf::module_attr(g, "mask_from_contours")(img, outlines);
    }
    // Cuts margin pixels from every side and stretches the rest back to full size. A mask of 100
    // rows by 80 columns with a margin of 10 keeps rows 10 to 89 and columns 10 to 69, and that 80
    // by 60 centre is scaled to 100 by 80. A margin of 0 skips the step.
    if (compare(margin, py::int_(0), Py_GT)) {
        py::object shape = mask.attr("shape");
        py::object height = shape[py::int_(0)];
        py::object width = shape[py::int_(1)];
        py::object rows = checked(PySlice_New(
            margin.ptr(), checked(PyNumber_Subtract(height.ptr(), margin.ptr())).ptr(), nullptr));
        py::object columns = checked(PySlice_New(
            margin.ptr(), checked(PyNumber_Subtract(width.ptr(), margin.ptr())).ptr(), nullptr));
        py::object centre = checked(PyObject_GetItem(mask.ptr(), py::make_tuple(rows, columns).ptr()));
        const pf::MatView centre_mat = pf::to_mat(centre, "src");
        mask = pf::from_mat(imaging::stretch_mask(
            centre_mat.mat(), cv::Size(width.cast<int>(), height.cast<int>())));
    }
    // A two-dimensional mask for a colour img differs in shape and is widened; for a grey img the
    // shapes agree and the mask stays two-dimensional.
    if (compare(mask.attr("shape"), img.attr("shape"), Py_NE))
        mask = three_equal_channels(pf::module_attr(g, "np"), mask);
    return mask;
}

// ---- files and display --------------------------------------------------------------------

py::object load_image(const py::object &path, const py::object &mode) {
    imaging::ReadMode read_mode;
    // The mode is settled before the path is read, so an unknown mode raises NotImplementedError
    // even when the path is bad as well.
    if (compare(mode, py::str("BGR"), Py_EQ)) read_mode = imaging::ReadMode::bgr;
    else if (compare(mode, py::str("grey"), Py_EQ)) read_mode = imaging::ReadMode::grey;
    else {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    }
    const std::string filename = filename_of(path);
    cv::Mat image;
    {
        py::gil_scoped_release unlocked;
        image = imaging::load_image(filename, read_mode);
    }
    // An empty matrix means that no image was read. It is reported as None and not as an
    // exception, so callers must test the result; save_image, in contrast, raises OSError on
    // failure.
    if (image.empty()) return py::none();
    return pf::from_mat(image);
}

py::object save_image(const py::object &path, const py::object &image) {
    // With assertions turned off, a path that is not a str still fails, but as the TypeError of
    // filename_of instead of an AssertionError.
    if (pf::assertions_enabled() && !PyUnicode_Check(path.ptr())) pf::raise_assertion();
    const std::string filename = filename_of(path);
    const pf::MatView pixels = pf::to_mat(image, "img");
    bool written;
    {
        py::gil_scoped_release unlocked;
        written = imaging::save_image(filename, pixels.mat());
    }
    if (!written) raise(PyExc_OSError, "could not write image to '" + filename + "'");
    return py::none();
}

py::object show_image(const py::dict &g, const py::object &image, const py::object &title) {
    pf::module_attr(g, "matplotlib").attr("use")("TkAgg");
    py::object plt = pf::module_attr(g, "plt");
    // The list test comes first because a list has no shape. A list or a four-dimensional array is
    // shown as one row of panels, one for each item; anything else is shown as a single image.
    if (PyList_Check(image.ptr()) || py::len(image.attr("shape")) == 4) {
        py::object figure_and_axes = plt.attr("subplots")(1, py::len(image));
        py::object axs = figure_and_axes[py::int_(1)];
        // one panel comes back as a bare Axes, not as a row of them
        if (!py::isinstance<py::iterable>(axs)) axs = py::make_tuple(axs);
        py::iterator panels = py::iter(axs);
        for (py::handle image_i : image) {
            // Images and panels advance together and the loop ends with the shorter of the two.
            if (panels == py::iterator::sentinel()) break;
            py::object ax = py::reinterpret_borrow<py::object>(*panels);
            ax.attr("imshow")(image_i);
            ax.attr("axis")("off");
            ++panels;
        }
    } else {
        plt.attr("imshow")(image);
        plt.attr("axis")("off");
    }
    // plt.title acts on the current axes, so with several panels the text belongs to one panel and
    // not to the whole figure.
    if (!title.is_none()) plt.attr("title")(title);
    plt.attr("show")();
    plt.attr("close")();
    return py::none();
}

}  // namespace

MORVANE_MODULE(image, m) {
    m.attr("sys") = pf::import_sibling(m, "sys");
    m.attr("os") = pf::import_sibling(m, "os");
    // Placed before the remaining imports, so that they already see the extended sys.path.
    pf::append_own_dir_to_sys_path(reinterpret_cast<const void *>(&PyInit_image));
    m.attr("np") = pf::import_sibling(m, "numpy");
    m.attr("cv2") = pf::import_sibling(m, "cv2");
    m.attr("ctypes") = pf::import_sibling(m, "ctypes");
    m.attr("NamedTemporaryFile") = pf::import_from_sibling(m, "tempfile", "NamedTemporaryFile");
    m.attr("plt") = pf::import_sibling(m, "matplotlib.pyplot");
    m.attr("matplotlib") = pf::import_sibling(m, "matplotlib");
    // Binds only the function remove, which foreground_mask looks up on each call. The package's
    // own name stays free for the function pellisar defined further down.
    m.attr("remove") = pf::import_from_sibling(m, "pellisar", "remove");

    morvane::bindings::bind_line_segment_detector(m);
    morvane::bindings::bind_blob_detector(m);

    py::options options;
    options.disable_function_signatures();
    // This is the module's live namespace, not a snapshot. The lambdas below capture it, which is
    // how a name rebound later reaches the next call.
    const py::dict g = m.attr("__dict__");

    // Grey means exactly two dimensions: an image of shape (480, 640, 1) does not count as grey.
    m.def("check_is_gray", [](py::object image) { return py::len(image.attr("shape")) == 2; },
          py::arg("image"));
    m.def("overlay_heatmap_on_image",
          [g](py::object image, py::object heatmap) { return overlay_heatmap_on_image(g, image, heatmap); },
          py::arg("image"), py::arg("heatmap"));
    m.def("binarize_image",
          [g](py::object image, py::object upper_limit) { return binarize_image(g, image, upper_limit); },
          py::arg("image"), py::arg("upper_limit"));
    m.def("crop_image", &crop_image, py::arg("image"), py::arg("row_id"), py::arg("column_id"),
          py::arg("height"), py::arg("width"));
    m.def("rotate_image_around_center_with_theta", &rotate_image,
          "Rotates an OpenCV image around center with angle theta (in degrees) then crops the image "
          "according to width and height.",
          py::arg("image"), py::arg("center"), py::arg("theta"));
    m.def("find_contours", &find_contours, py::arg("img"));
    m.def("mask_from_contours", &mask_from_contours, py::arg("ref_img"), py::arg("contours"));
    m.def("pellisar",
          [g](py::object img, py::object margin, py::object convex) {
              return foreground_mask(g, img, margin, convex);
          },
          py::arg("img"), py::arg("margin") = 0, py::arg("convex") = false);
    m.def("concatenate_two_image",
          [g](py::object img0, py::object img1, py::object axis) {
              return concatenate_two_image(g, img0, img1, axis);
          },
          py::arg("img0"), py::arg("img1"), py::arg("axis"));
    m.def("load_image", &load_image, py::arg("path"), py::arg("mode") = "BGR");
    m.def("save_image", &save_image, py::arg("path"), py::arg("image"));
    m.def("show_image",
          [g](py::object image, py::object title) { return show_image(g, image, title); },
          py::arg("image"), py::arg("title") = py::none());
    m.def("align_img",
          [g](py::object im1, py::object kp1, py::object im2_w, py::object im2, py::object kp2) {
              return align_img(g, im1, kp1, im2_w, im2, kp2);
          },
          py::arg("im1"), py::arg("kp1"), py::arg("im2_w") = 128, py::arg("im2") = py::none(),
          py::arg("kp2") = py::none());
}
