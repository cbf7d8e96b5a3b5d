// NumPy array <-> cv::Mat at the module boundary, with the conversion rules of OpenCV's own
// Python binding, so that OpenCV raises the same errors for the same inputs.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace morvane::py_frame {

namespace py = pybind11;

// A Mat viewing an array's data, or a copy of it made for a dtype cast or for contiguity; `keep`
// holds the array the Mat points into. The Mat is reachable only through a named view: taken
// from a temporary it would outlive the copy it points into, so that form does not compile.
class MatView {
public:
    MatView() = default;
    MatView(py::object keep, cv::Mat mat) : keep_(std::move(keep)), mat_(std::move(mat)) {}

    cv::Mat &mat() & { return mat_; }
    const cv::Mat &mat() const & { return mat_; }
    cv::Mat mat() && = delete;
    cv::Mat mat() const && = delete;

private:
    py::object keep_;
    cv::Mat mat_;
};

// Raises OpenCV's bad-argument error, as the Python binding of OpenCV does for an array it
// cannot take.
[[noreturn]] inline void bad_array_argument(const std::string &what) {
    throw cv::Exception(cv::Error::StsBadArg, what, "", "", -1);
}

// A side of an array as a Mat side. OpenCV's own binding casts the side to int, so that 2**31
// fails its size assertion and 2**32 + 1 silently becomes 1; here every side beyond int is
// refused with its bad-argument error.
inline int mat_side(py::ssize_t side, const char *name) {
    if (side > std::numeric_limits<int>::max())
        bad_array_argument(std::string(name) + " has a side of " + std::to_string(side) +
                           ", beyond the int sides of cv::Mat");
    return static_cast<int>(side);
}

// dtype -> Mat depth: uint8, int8, uint16, int16, int32, float32 and float64 map directly;
// int64 and uint64 are read as int32 (as OpenCV's binding casts them); -1 for any other.
inline int mat_depth_of(const py::dtype &dtype) {
    const char kind = dtype.kind();
    const auto itemsize = dtype.itemsize();
    if (kind == 'u' && itemsize == 1) return CV_8U;
    if (kind == 'i' && itemsize == 1) return CV_8S;
    if (kind == 'u' && itemsize == 2) return CV_16U;
    if (kind == 'i' && itemsize == 2) return CV_16S;
    if (kind == 'i' && itemsize == 4) return CV_32S;
    if (kind == 'f' && itemsize == 4) return CV_32F;
    if (kind == 'f' && itemsize == 8) return CV_64F;
    if ((kind == 'i' || kind == 'u') && itemsize == 8) return CV_32S;
    return -1;
}

// The array in the layout OpenCV's binding reads in place: C-contiguous, 64-bit integers cast to
// int32. OpenCV's binding makes that cast or copy itself but goes on with a null array when it
// cannot (and crashes); made here, a copy that cannot be made is NumPy's MemoryError. An array of
// a type OpenCV refuses is returned as it is, for OpenCV to refuse before any copy.
inline py::array in_opencv_layout(py::array arr) {
    const int depth = mat_depth_of(arr.dtype());
    if (depth < 0) return arr;
    if (arr.dtype().itemsize() == 8 && depth == CV_32S)
        return py::module_::import("numpy").attr("ascontiguousarray")(arr, "int32");
    if (!(arr.flags() & py::array::c_style)) return py::module_::import("numpy").attr("ascontiguousarray")(arr);
    return arr;
}

// (H, W) and (H, W, 1) both become one channel, (H, W, C) becomes C channels, (N,) becomes N x 1;
// (H, W, 0) is refused, and so is a type OpenCV does not read.
inline MatView to_mat(const py::handle &obj, const char *name = "src") {
    if (!py::isinstance<py::array>(obj))
        bad_array_argument(std::string(name) + " is not a numpy array, neither a scalar");
    const auto given = py::reinterpret_borrow<py::array>(obj);
    const int depth = mat_depth_of(given.dtype());
    if (depth < 0)
        bad_array_argument(std::string(name) + " data type = " +
                           std::to_string(given.dtype().num()) + " is not supported");
    const py::array arr = in_opencv_layout(given);

    const auto ndim = arr.ndim();
    // A channel count of 0 would wrap into OpenCV's largest one and read far past the data.
    if (ndim == 3 && arr.shape(2) == 0) bad_array_argument(std::string(name) + " has no channels");
    const auto elem = static_cast<size_t>(arr.itemsize());
    cv::Mat mat;
    void *data = const_cast<void *>(arr.data());
    if (ndim == 0) {
        mat = cv::Mat(1, 1, CV_MAKETYPE(depth, 1), data);
    } else if (ndim == 1) {
        mat = cv::Mat(mat_side(arr.shape(0), name), 1, CV_MAKETYPE(depth, 1), data);
    } else if (ndim == 2 || (ndim == 3 && arr.shape(2) <= CV_CN_MAX)) {
        const int channels = ndim == 3 ? static_cast<int>(arr.shape(2)) : 1;
        mat = cv::Mat(mat_side(arr.shape(0), name), mat_side(arr.shape(1), name),
                           CV_MAKETYPE(depth, channels), data,
                           static_cast<size_t>(arr.shape(1)) * channels * elem);
    } else {
        std::vector<int> sizes;
        for (py::ssize_t i = 0; i < ndim; ++i) sizes.push_back(mat_side(arr.shape(i), name));
        mat = cv::Mat(static_cast<int>(ndim), sizes.data(), CV_MAKETYPE(depth, 1), data);
    }
    return MatView(arr, std::move(mat));
}

inline const char *numpy_dtype_of_depth(int depth) {
    switch (depth) {
        case CV_8U: return "uint8";
        case CV_8S: return "int8";
        case CV_16U: return "uint16";
        case CV_16S: return "int16";
        case CV_32S: return "int32";
        case CV_32F: return "float32";
        case CV_64F: return "float64";
        default: bad_array_argument("unsupported Mat depth " + std::to_string(depth));
    }
}

// A one-channel 2-D Mat gives a 2-D array, a C-channel one (H, W, C). The array owns the Mat
// (no copy of the pixels).
inline py::array from_mat(const cv::Mat &mat) {
    CV_Assert(mat.dims <= 2);
    auto *owned = new cv::Mat(mat);
    py::capsule base(owned, [](void *p) { delete static_cast<cv::Mat *>(p); });
    const auto elem = static_cast<py::ssize_t>(mat.elemSize1());
    const int channels = mat.channels();
    py::dtype dtype(numpy_dtype_of_depth(mat.depth()));
    std::vector<py::ssize_t> shape{mat.rows, mat.cols};
    std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(mat.step[0]),
                                     static_cast<py::ssize_t>(mat.step[1])};
    if (channels > 1) {
        shape.push_back(channels);
        strides.push_back(elem);
    }
    return py::array(dtype, shape, strides, owned->data, base);
}

}  // namespace morvane::py_frame
