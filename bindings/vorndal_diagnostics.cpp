// vorndal's seeding and diagnostic functions: create_seed, show_feat_list, denormalize and the
// lazy per-position inverse covariances of calc_covinv.
#include "common/module_frame.h"
#include "common/python_calls.h"
#include "vorndal_parts.h"

#include "morvane/features/transform.h"
#include "morvane/padim/statistics.h"

#include <pybind11/numpy.h>

#include <optional>

namespace morvane::bindings {

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

void create_seed(const py::object & /*filters*/, const py::object &seed, const py::object &use_cuda) {
    py::module_::import("random").attr("seed")(seed);
    const py::module_ torch = py::module_::import("torch");
    torch.attr("manual_seed")(seed);
    if (py_frame::truthy(use_cuda)) torch.attr("cuda").attr("manual_seed_all")(seed);
}

void show_feat_list(const py::object &model, const py::object &size) {
    const py::object sample_inputs = py::module_::import("torch").attr("zeros")(size);
    model.attr("extract_entire_features")(sample_inputs);
}

// The inverse of Normalize for channels on the last axis, in place.
py::object denormalize(const py::object &img) {
    const py::module_ torch = py::module_::import("torch");
    using features::kImageNetMean, features::kImageNetStd;
    const py::object mean = torch.attr("tensor")(py::make_tuple(kImageNetMean[0], kImageNetMean[1], kImageNetMean[2]));
    const py::object std = torch.attr("tensor")(py::make_tuple(kImageNetStd[0], kImageNetStd[1], kImageNetStd[2]));
    img.attr("mul_")(std).attr("add_")(mean);
    return img;
}

// Yields, position by position, inv(np.cov(X_p, rowvar=False) + 0.01 I) as float64 arrays; nothing
// is read before the first step, and a failed step ends the iteration.
class CovInvSteps {
  public:
    CovInvSteps(py::object embedding_vectors, py::object h, py::object w, py::object c)
        : embedding_vectors_(std::move(embedding_vectors)), h_(std::move(h)), w_(std::move(w)),
          c_(std::move(c)) {}

    py::array_t<double> next() {
        if (finished_) throw py::stop_iteration();
        try {
            if (!positions_) {
                const py::object count = h_ * w_;
                positions_ = py::len(py::module_::import("builtins").attr("range")(count));
            }
            if (position_ >= *positions_) throw py::stop_iteration();
            const py::object all = py::slice(py::none(), py::none(), py::none());
            const py::object x = embedding_vectors_[py::make_tuple(all, all, py::int_(position_))].attr("numpy")();
            // NumPy's own error (a MemoryError) for a float64 copy it cannot make.
            const py::array_t<double, py::array::c_style | py::array::forcecast> observations(
                py::module_::import("numpy").attr("atleast_2d")(x));
            if (observations.ndim() != 2) throw py::value_error("m has more than 2 dimensions");
            // np.identity(C): NumPy's errors for a C x C array it cannot make.
            py_frame::numpy_makes(py::make_tuple(c_, c_), "float64");
            const auto channels = py_frame::arg_as<py::ssize_t>(c_);
            const py::ssize_t rows = observations.shape(0), cols = observations.shape(1);
            if (cols != channels)
                throw py::value_error("operands could not be broadcast together with shapes (" +
                                      std::to_string(cols) + "," + std::to_string(cols) + ") (" +
                                      std::to_string(channels) + "," + std::to_string(channels) + ")");
            if (padim::numpy_covariance_degrees_of_freedom(rows, cols) <= 0 &&
                PyErr_WarnEx(PyExc_RuntimeWarning, "Degrees of freedom <= 0 for slice", 1) < 0)
                throw py::error_already_set();
            const Eigen::Map<const padim::RowMatrixXd> view(observations.data(), rows, cols);
            const Eigen::MatrixXd inv = padim::regularised_inverse_covariance(view);
            py::array_t<double> out({channels, channels});
            auto o = out.mutable_unchecked<2>();
            for (py::ssize_t i = 0; i < channels; ++i)
                for (py::ssize_t j = 0; j < channels; ++j) o(i, j) = inv(i, j);
            ++position_;
            return out;
        } catch (...) {
            finished_ = true;
            throw;
        }
    }

  private:
    py::object embedding_vectors_, h_, w_, c_;
    std::optional<py::ssize_t> positions_;
    py::ssize_t position_ = 0;
    bool finished_ = false;
};

}  // namespace

void bind_training_diagnostics(py::module_ &m) {
    // Docstrings carry text signatures that inspect.signature reads.
    py::options options;
    options.disable_function_signatures();
    if (!py_frame::reuse_registered_type<CovInvSteps>(m, "_CovInvSteps")) {
        py::class_<CovInvSteps> cls(m, "_CovInvSteps", py::module_local());
        cls.def("__iter__", [](py::object self) { return self; }).def("__next__", &CovInvSteps::next);
        // pybind11 keeps only a borrowed pointer to the type; it must outlive the module entry.
        cls.inc_ref();
    }
    py::delattr(m, "_CovInvSteps");  // made only by calc_covinv

    m.def("create_seed", &create_seed, "create_seed(filters, seed=0, use_cuda=True)\n--\n\n", "filters"_a,
          "seed"_a = 0, "use_cuda"_a = true);
    m.def("show_feat_list", &show_feat_list, "show_feat_list(model, size=(1, 3, 224, 224))\n--\n\n", "model"_a,
          "size"_a = py::make_tuple(1, 3, 224, 224));
    m.def("denormalize", &denormalize, "denormalize(img, /)\n--\n\n", "img"_a, py::pos_only());
    m.def(
        "calc_covinv",
        [](py::object embedding_vectors, py::object h, py::object w, py::object c) {
            return CovInvSteps(std::move(embedding_vectors), std::move(h), std::move(w), std::move(c));
        },
        "calc_covinv(embedding_vectors, H, W, C)\n--\n\n", "embedding_vectors"_a, "H"_a, "W"_a, "C"_a);
}

}  // namespace morvane::bindings
