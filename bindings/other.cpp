// Python module `other`: folder and file helpers and the confusion-matrix report.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/module_frame.h"
#include "common/paths.h"
#include "common/python_calls.h"
#include "morvane/evaluation/file_helpers.h"

namespace py = pybind11;
namespace ev = morvane::evaluation;
using namespace pybind11::literals;

namespace {

// Path-like arguments as the interpreter's file functions take them (str, bytes, os.PathLike).
std::filesystem::path to_path(const py::object &path) { return morvane::py_frame::fs_path(path); }

// Runs a file-system step and raises what the interpreter's own file functions would: OSError
// with errno (so FileExistsError, NotADirectoryError, ...), shutil.SameFileError,
// shutil.SpecialFileError, and the refusal to remove a tree through a symbolic link.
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
    } catch (const ev::SpecialFileError &e) {
        py::object special = py::module_::import("shutil").attr("SpecialFileError");
        PyErr_SetObject(special.ptr(),
                        special(py::str("`{}` is a named pipe").format(morvane::py_frame::fs_text(e.path()))).ptr());
        throw py::error_already_set();
    } catch (const ev::RootFolderError &e) {
        py::object exc = py::module_::import("builtins").attr("OSError")(
            EPERM, "refusing to remove the root folder", morvane::py_frame::fs_text(e.path()));
        PyErr_SetObject(exc.get_type().ptr(), exc.ptr());
        throw py::error_already_set();
    } catch (const ev::SymlinkTreeError &) {
        PyErr_SetString(PyExc_OSError, "Cannot call rmtree on a symbolic link");
        throw py::error_already_set();
    }
}

// Items of `labels` equal to `value` by Python's own comparison, over any iterable, so arrays
// count as lists do (list.count compares the same way).
std::size_t count_equal(const py::object &labels, const py::object &value) {
    std::size_t n = 0;
    for (py::handle item : py::iter(labels)) n += morvane::py_frame::compare(item, value, Py_EQ);
    return n;
}

// The figure is pyplot's own: matrix cells, their counts, labels and title, saved and left open.
void draw_matrix_figure(const py::object &plt, const py::object &conf_matrix) {
    const py::tuple shape = conf_matrix.attr("shape");
    const auto rows = shape[0].cast<py::ssize_t>(), cols = shape[1].cast<py::ssize_t>();
    py::tuple fig_ax = plt.attr("subplots")("figsize"_a = py::make_tuple(5, 5));
    py::object ax = fig_ax[1];
    ax.attr("matshow")(conf_matrix, "cmap"_a = plt.attr("cm").attr("Oranges"), "alpha"_a = 0.3);
    for (py::ssize_t i = 0; i < rows; ++i)
        for (py::ssize_t j = 0; j < cols; ++j)
            ax.attr("text")("x"_a = j, "y"_a = i, "s"_a = conf_matrix[py::make_tuple(i, j)],
                            "va"_a = "center", "ha"_a = "center", "size"_a = "xx-large");
    plt.attr("xlabel")("Predictions", "fontsize"_a = 18);
    plt.attr("ylabel")("Actuals", "fontsize"_a = 18);
    plt.attr("title")("Confusion Matrix", "fontsize"_a = 18);
    plt.attr("savefig")("confusion_matrix.png");
}

// Counting and scoring are scikit-learn's, so every label it accepts or refuses, its warnings
// and its arithmetic are its own; each score is computed right before its line is printed.
void draw_confusion_matrix(const py::module_ &m, const py::object &y_pred,
                           const py::object &y_true) {
    namespace frame = morvane::py_frame;
    // Imported by the call, so loading the module never needs scikit-learn.
    const py::module_ metrics = py::module_::import("sklearn.metrics");
    py::object confusion_matrix = metrics.attr("confusion_matrix");
    py::object precision_score = metrics.attr("precision_score"), recall_score = metrics.attr("recall_score"),
               f1_score = metrics.attr("f1_score"), accuracy_score = metrics.attr("accuracy_score");

    py::object conf_matrix = confusion_matrix("y_true"_a = y_true, "y_pred"_a = y_pred);
    draw_matrix_figure(frame::module_attr(m.attr("__dict__"), "plt"), conf_matrix);

    frame::print(frame::percent("Num. of Obj.: %.3d", py::int_(py::len(y_true))));
    frame::print(py::str("Num. Pos./ Num. Neg.: {}/{}")
                     .format(count_equal(y_true, py::int_(1)), count_equal(y_true, py::int_(0))));
    auto report = [&](const char *line, const py::object &score) {
        frame::print(frame::percent(line, score(y_true, y_pred)));
    };
    report("Precision: %.3f", precision_score);
    report("Recall: %.3f", recall_score);
    report("Accuracy: %.3f", accuracy_score);
    report("F1 Score: %.3f", f1_score);
}

}  // namespace

MORVANE_MODULE(other, m) {
    namespace frame = morvane::py_frame;
    m.attr("os") = frame::import_sibling(m, "os");
    m.attr("sys") = frame::import_sibling(m, "sys");
    m.attr("shutil") = frame::import_sibling(m, "shutil");
    m.attr("plt") = frame::import_sibling(m, "matplotlib.pyplot");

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
        [m](const py::object &y_pred, const py::object &y_true) {
            draw_confusion_matrix(m, y_pred, y_true);
        },
        "y_pred"_a, "y_true"_a,
        "Saves the confusion matrix as confusion_matrix.png in the working folder (figure left "
        "open) and prints counts, precision, recall, accuracy and F1.");
}
