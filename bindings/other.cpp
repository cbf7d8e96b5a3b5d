// Python module `other`: folder and file helpers and the confusion-matrix report.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "common/module_frame.h"
#include "common/paths.h"
#include "morvane/evaluation/confusion_report.h"
#include "morvane/evaluation/file_helpers.h"

namespace py = pybind11;
namespace ev = morvane::evaluation;
using namespace pybind11::literals;

namespace {

// Path-like arguments as the interpreter's file functions take them (str, bytes, os.PathLike).
std::filesystem::path to_path(const py::object &path) { return morvane::py_frame::fs_path(path); }

// Runs a file-system step and raises what the interpreter's own file functions would: OSError
// with errno (so FileExistsError, NotADirectoryError, ...), shutil.SameFileError, and the
// refusal to remove a tree through a symbolic link.
template <class Step>
void with_os_errors(Step step) {
    try {
        step();
    } catch (const std::filesystem::filesystem_error &e) {
        const int err = e.code().value();
        py::object os_error = py::module_::import("builtins").attr("OSError");
        py::object exc = e.path2().empty()
                             ? os_error(err, std::strerror(err), morvane::py_frame::fs_text(e.path1()))
                             : os_error(err, std::strerror(err), morvane::py_frame::fs_text(e.path1()),
                                        py::none(), morvane::py_frame::fs_text(e.path2()));
        PyErr_SetObject(exc.get_type().ptr(), exc.ptr());
        throw py::error_already_set();
    } catch (const ev::SameFileError &e) {
        py::object same = py::module_::import("shutil").attr("SameFileError");
        py::str message = py::str("{!r} and {!r} are the same file")
                              .format(morvane::py_frame::fs_text(e.source()),
                                      morvane::py_frame::fs_text(e.target()));
        PyErr_SetObject(same.ptr(), same(message).ptr());
        throw py::error_already_set();
    } catch (const ev::SymlinkTreeError &) {
        PyErr_SetString(PyExc_OSError, "Cannot call rmtree on a symbolic link");
        throw py::error_already_set();
    }
}

// Labels as numbers: booleans count as 1 and 0.
std::vector<double> to_labels(const py::object &seq) {
    auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(seq);
    if (!arr) throw py::error_already_set();
    if (arr.ndim() != 1)
        throw py::value_error("labels must be one-dimensional, got " +
                              std::to_string(arr.ndim()) + " dimensions");
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

void report_score(const char *label, const ev::Score &score) {
    if (!score.undefined_reason.empty() &&
        PyErr_WarnEx(PyExc_UserWarning, score.undefined_reason.c_str(), 1) != 0)
        throw py::error_already_set();  // warnings turned into errors
    morvane::py_frame::print(ev::score_line(label, score.value));
}

// The figure is pyplot's own: matrix cells, their counts, labels and title, saved and left open.
void draw_matrix_figure(const py::object &plt, const ev::ConfusionMatrix &cm) {
    const auto n = static_cast<py::ssize_t>(cm.labels.size());
    py::array_t<std::int64_t> cells({n, n});
    std::copy(cm.counts.begin(), cm.counts.end(), cells.mutable_data());

    py::tuple fig_ax = plt.attr("subplots")("figsize"_a = py::make_tuple(5, 5));
    py::object ax = fig_ax[1];
    ax.attr("matshow")(cells, "cmap"_a = plt.attr("cm").attr("Oranges"), "alpha"_a = 0.3);
    for (py::ssize_t i = 0; i < n; ++i)
        for (py::ssize_t j = 0; j < n; ++j)
            ax.attr("text")("x"_a = j, "y"_a = i, "s"_a = cm.at(i, j), "va"_a = "center",
                            "ha"_a = "center", "size"_a = "xx-large");
    plt.attr("xlabel")("Predictions", "fontsize"_a = 18);
    plt.attr("ylabel")("Actuals", "fontsize"_a = 18);
    plt.attr("title")("Confusion Matrix", "fontsize"_a = 18);
    plt.attr("savefig")("confusion_matrix.png");
}

void draw_confusion_matrix(const py::object &globals, const py::object &y_pred_obj,
                           const py::object &y_true_obj) {
    const std::vector<double> y_pred = to_labels(y_pred_obj);
    const std::vector<double> y_true = to_labels(y_true_obj);
    const ev::ConfusionMatrix cm = ev::confusion_matrix(y_true, y_pred);

    draw_matrix_figure(morvane::py_frame::module_attr(globals, "plt"), cm);

    morvane::py_frame::print(ev::object_count_line(y_true.size()));
    morvane::py_frame::print(
        ev::balance_line(ev::count_equal(y_true, 1.0), ev::count_equal(y_true, 0.0)));
    const ev::BinaryCounts counts = ev::binary_counts(y_true, y_pred);
    report_score("Precision", ev::precision(counts));
    report_score("Recall", ev::recall(counts));
    report_score("Accuracy", ev::accuracy(y_true, y_pred));
    report_score("F1 Score", ev::f1(counts));
}

}  // namespace

MORVANE_MODULE(other, m) {
    namespace frame = morvane::py_frame;
    m.attr("os") = frame::import_sibling(m, "os");
    m.attr("sys") = frame::import_sibling(m, "sys");
    m.attr("shutil") = frame::import_sibling(m, "shutil");
    m.attr("plt") = frame::import_sibling(m, "matplotlib.pyplot");

    py::object globals = m.attr("__dict__");

    m.def(
        "make_path_if_not_exist",
        [](const py::object &path) {
            with_os_errors([&] { ev::make_path_if_not_exist(to_path(path)); });
        },
        "path"_a, "Creates the folder and its missing parents unless something exists there.");
    m.def(
        "remove_make_path",
        [](const py::object &path) {
            with_os_errors([&] { ev::remove_make_path(to_path(path)); });
        },
        "path"_a, "Removes the folder tree at path if there is one, then creates it empty.");
    m.def(
        "copy_move_file",
        [](const py::object &source, const py::object &target) {
            with_os_errors([&] { ev::copy_move_file(to_path(source), to_path(target)); });
        },
        "source"_a, "target"_a,
        "Copies a file (content and permission bits); into a folder under its own name. "
        "The source stays.");
    m.def(
        "draw_confusion_matrix",
        [globals](const py::object &y_pred, const py::object &y_true) {
            draw_confusion_matrix(globals, y_pred, y_true);
        },
        "y_pred"_a, "y_true"_a,
        "Saves the confusion matrix as confusion_matrix.png in the working folder (figure left "
        "open) and prints counts, precision, recall, accuracy and F1.");
}
