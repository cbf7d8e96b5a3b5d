// Writer and restricted reader of the train feature file.
#include "train_feature_file_binding.h"

#include "common/paths.h"
#include "common/module_frame.h"
#include "common/python_calls.h"
#include "morvane/common/atomic_file.h"

#include <torch/csrc/utils/pybind.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace morvane::bindings {

namespace {

using namespace pybind11::literals;

// What NumPy's own pickling of arrays needs (NumPy 1.x and 2.x spellings), and the two calls
// through which protocols 0 to 2 write bytes: encode(text, 'latin1') for data, bytes() for none
// (its module spelt with and without fix_imports). Lists and tuples need no globals.
const std::set<std::pair<std::string, std::string>> kAllowedGlobals = {
    {"numpy.core.multiarray", "_reconstruct"}, {"numpy.core.multiarray", "scalar"},
    {"numpy.core.numeric", "_frombuffer"},     {"numpy._core.multiarray", "_reconstruct"},
    {"numpy._core.multiarray", "scalar"},      {"numpy._core.numeric", "_frombuffer"},
    {"numpy", "ndarray"},                      {"numpy", "dtype"},
    {"_codecs", "encode"},                     {"__builtin__", "bytes"},
    {"builtins", "bytes"}};

[[noreturn]] void refuse(const py::str &message) {
    py_frame::raise(py::module_::import("pickle").attr("UnpicklingError").ptr(), message);
}

// Only plain numbers reach the tensor library: a void, text, object or structured item (or one
// of item size 0, on which the library divides) is refused while the file is read.
py::object numeric_dtype(const py::handle &spec) {
    py::object dtype = py::module_::import("numpy").attr("dtype")(spec);
    const std::string kind = py::str(dtype.attr("kind"));
    const auto itemsize = dtype.attr("itemsize").cast<std::int64_t>();
    if (kind.size() != 1 || std::string("biufc").find(kind[0]) == std::string::npos || itemsize <= 0 ||
        py_frame::truthy(dtype.attr("hasobject")) || !dtype.attr("fields").is_none() ||
        !dtype.attr("subdtype").is_none())
        py_frame::raise(PyExc_TypeError, "a train feature file holds numeric arrays only, not dtype " +
                                             py::repr(dtype).cast<std::string>() + " (item size " +
                                             std::to_string(itemsize) + ")");
    return dtype;
}

// The bytes an array of `shape` and `dtype` declares, counted without overflow.
std::uint64_t declared_bytes(const py::handle &shape, const py::handle &dtype) {
    unsigned __int128 bytes = dtype.attr("itemsize").cast<std::uint64_t>();
    py::tuple dims = py::isinstance<py::tuple>(shape) ? py::reinterpret_borrow<py::tuple>(shape)
                                                      : py::make_tuple(shape);
    for (auto dim : dims) {
        const py::object n = py_frame::checked(PyNumber_Index(dim.ptr()));
        if (py_frame::compare(n, py::int_(0), Py_LT)) refuse("a negative array size in a train feature file");
        if (py_frame::compare(n, py::int_(std::numeric_limits<std::int64_t>::max()), Py_GT) ||
            (bytes *= n.cast<std::uint64_t>()) > std::numeric_limits<std::int64_t>::max())
            refuse("an array larger than any file in a train feature file");
    }
    return std::uint64_t(bytes);
}

std::uint64_t data_bytes(const py::handle &data) {
    if (!PyBytes_Check(data.ptr()) && !PyByteArray_Check(data.ptr()))
        refuse("array data of type " + std::string(Py_TYPE(data.ptr())->tp_name) + " in a train feature file");
    return std::uint64_t(py::len(data));
}

void check_data_size(std::uint64_t declared, std::uint64_t given) {
    if (declared != given)
        refuse("an array of " + std::to_string(declared) + " bytes over " + std::to_string(given) +
               " bytes of data in a train feature file");
}

// The admitted globals, each checking its arguments before NumPy allocates anything. `ndarray`
// itself is no constructor here (it would allocate a declared size without data): it stands
// only for the subtype argument of _reconstruct.
py::object guarded_global(const py::object &unpickler, const std::string &name, py::object real) {
    static py::object *ndarray_token = new py::object(py::cpp_function(
        [](py::args) -> py::object { refuse("numpy.ndarray is not callable in a train feature file"); },
        py::name("ndarray")));
    if (name == "ndarray") return *ndarray_token;
    if (name == "dtype")
        // Always a copy: a state applied later must never change NumPy's shared dtypes.
        return py::cpp_function(
            [real](const py::object &spec, const py::object &align, const py::object &) {
                return numeric_dtype(real(spec, align, true));
            },
            py::name("dtype"), py::arg("obj"), py::arg("align") = false, py::arg("copy") = false);
    if (name == "_reconstruct")
        return py::cpp_function(
            [real](const py::object &subtype, const py::object &shape, const py::object &dtype) {
                if (!subtype.is(*ndarray_token)) refuse("an array subtype other than numpy.ndarray");
                check_data_size(declared_bytes(shape, numeric_dtype(dtype)), 0);
                return real(py::module_::import("numpy").attr("ndarray"), shape, dtype);
            },
            py::name("_reconstruct"));
    if (name == "_frombuffer")
        return py::cpp_function(
            [real](const py::object &buf, const py::object &dtype, const py::object &shape, const py::object &order) {
                check_data_size(declared_bytes(shape, numeric_dtype(dtype)), data_bytes(buf));
                return real(buf, dtype, shape, order);
            },
            py::name("_frombuffer"));
    if (name == "encode")
        // Only the text form: any other codec makes bytes from bytes, twice as many at each call
        // on its own output. The text is the file's own, and all calls together may make no
        // more bytes than the file holds, however often one memoised text is passed again.
        return py::cpp_function(
            [real, owner = py::weakref(unpickler)](const py::args &args) -> py::object {
                if (args.size() != 2 || !PyUnicode_CheckExact(args[0].ptr()) ||
                    PyUnicode_KIND(args[0].ptr()) != PyUnicode_1BYTE_KIND || !PyUnicode_CheckExact(args[1].ptr()) ||
                    !py_frame::compare(args[1], py::str("latin1"), Py_EQ))
                    refuse("a _codecs.encode call other than encode(text, 'latin1') in a train feature file");
                py::object self = owner();
                const auto left = self.attr("_encodable_bytes").cast<std::uint64_t>();
                const auto n = std::uint64_t(py::len(args[0]));
                if (n > left) refuse("more encoded bytes than the file holds in a train feature file");
                self.attr("_encodable_bytes") = left - n;
                return real(args[0], args[1]);
            },
            py::name("encode"));
    if (name == "bytes")
        // Protocols 0 to 2 write the empty bytes object as bytes(); any argument would make
        // bytes the file does not hold.
        return py::cpp_function(
            [real](const py::args &args) -> py::object {
                if (args.size() != 0) refuse("bytes() with arguments in a train feature file");
                return real();
            },
            py::name("bytes"));
    if (name == "scalar")
        return py::cpp_function(
            [real](const py::object &dtype, const py::object &data) {
                check_data_size(declared_bytes(py::tuple(), numeric_dtype(dtype)), data_bytes(data));
                return real(dtype, data);
            },
            py::name("scalar"));
    return real;
}

// BUILD applies a state to an object already made. NumPy trusts that state (an object list
// shorter than the shape or dtype flags turned to "holds objects" corrupt memory), so only the
// states NumPy itself writes for numeric arrays and dtypes are passed on.
void check_build_state(const py::handle &inst, const py::handle &state) {
    py::module_ np = py::module_::import("numpy");
    if (!PyTuple_Check(state.ptr())) refuse("a non-tuple state in a train feature file");
    const auto st = py::reinterpret_borrow<py::tuple>(state);
    if (Py_TYPE(inst.ptr()) == reinterpret_cast<PyTypeObject *>(np.attr("ndarray").ptr())) {
        // (version, shape, dtype, is_fortran, data) or the version-less four items.
        if (st.size() != 5 && st.size() != 4) refuse("an array state of " + std::to_string(st.size()) + " items");
        const std::size_t at = st.size() - 4;
        if (!py::isinstance(st[at + 1], np.attr("dtype"))) refuse("an array state without a dtype");
        check_data_size(declared_bytes(st[at], numeric_dtype(st[at + 1])), data_bytes(st[at + 3]));
        return;
    }
    if (py::isinstance(inst, np.attr("dtype"))) {
        // (3, byte order, subarray, names, fields, item size, alignment, flags): a plain number keeps
        // its own size, alignment and flags (-1 stands for "the type's own").
        const auto own = [&](std::size_t i, const char *attr) {
            return py_frame::compare(st[i], py::int_(-1), Py_EQ) || py_frame::compare(st[i], inst.attr(attr), Py_EQ);
        };
        const bool plain = st.size() == 8 && py_frame::compare(st[0], py::int_(3), Py_EQ) &&
                           py::isinstance<py::str>(st[1]) && std::string("<>|=").find(py::str(st[1])) != std::string::npos &&
                           py::len(st[1]) == 1 && st[2].is_none() && st[3].is_none() && st[4].is_none() &&
                           own(5, "itemsize") && own(6, "alignment") && py_frame::compare(st[7], inst.attr("flags"), Py_EQ);
        if (!plain) refuse("a dtype state other than a plain number's in a train feature file");
        return;
    }
    refuse("state for a " + std::string(Py_TYPE(inst.ptr())->tp_name) + " in a train feature file");
}

py::object restricted_unpickler_type() {
    // Leaked on purpose: one class for the whole process, never torn down before exit.
    // The pure-Python unpickler, because the C one offers no hook between BUILD and __setstate__.
    static py::object *type = [] {
        py::module_ pickle = py::module_::import("pickle");
        py::object base = pickle.attr("_Unpickler");
        // A copy: the base's own table serves every other user of pickle's pure-Python unpickler.
        py::dict dispatch = base.attr("dispatch").attr("copy")();
        dispatch[py::int_(py::bytes(pickle.attr("BUILD"))[py::int_(0)])] = py::cpp_function(
            [](py::object self) {
                py::list stack = self.attr("stack");
                py::object state = stack.attr("pop")();
                py::object inst = stack[py::int_(-1)];
                check_build_state(inst, state);
                inst.attr("__setstate__")(state);
            },
            py::name("load_build"));
        // A declared length beyond the file's own size cannot be in the file; refused before the
        // zero-filled buffer of that length is made.
        dispatch[py::int_(py::bytes(pickle.attr("BYTEARRAY8"))[py::int_(0)])] = py::cpp_function(
            [](py::object self) {
                const std::string raw = py::bytes(self.attr("read")(8));
                if (raw.size() != 8) refuse("pickle data was truncated");
                std::uint64_t n = 0;
                for (int i = 7; i >= 0; --i) n = (n << 8) | std::uint8_t(raw[std::size_t(i)]);
                if (n > self.attr("_file_size").cast<std::uint64_t>())
                    refuse("a byte array of " + std::to_string(n) + " bytes in a smaller train feature file");
                py::object buf = py_frame::checked(PyByteArray_FromStringAndSize(nullptr, Py_ssize_t(n)));
                if (self.attr("_unframer").attr("current_frame").is_none()) {
                    // Outside a frame (where the pickler puts large arrays) the data goes from the
                    // file straight into the array's buffer, without the copy the unframer makes.
                    py::object view = py::module_::import("builtins").attr("memoryview")(buf);
                    std::uint64_t got = 0;
                    while (got < n) {
                        py::object k = self.attr("_file").attr("readinto")(view[py::slice(Py_ssize_t(got), Py_ssize_t(n), 1)]);
                        if (k.is_none() || k.cast<std::uint64_t>() == 0) break;
                        got += k.cast<std::uint64_t>();
                    }
                    view.attr("release")();
                    check_data_size(n, got);
                } else {
                    self.attr("readinto")(buf);
                    check_data_size(n, std::uint64_t(py::len(buf)));
                }
                self.attr("append")(buf);
            },
            py::name("load_bytearray8"));
        py::dict ns;
        ns["dispatch"] = dispatch;
        py::object cls = py::module_::import("builtins").attr("type")("TrainFeatureUnpickler", py::make_tuple(base), ns);
        cls.attr("find_class") = py::reinterpret_steal<py::object>(PyInstanceMethod_New(py::cpp_function(
            [base](py::object self, py::object module, py::object name) -> py::object {
                const auto key = std::make_pair(py_frame::name_to_match(module), py_frame::name_to_match(name));
                if (!kAllowedGlobals.count(key))
                    refuse(py::str("global '{}.{}' is forbidden in a train feature file").format(module, name));
                return guarded_global(self, key.second, base.attr("find_class")(self, module, name));
            },
            py::name("find_class"), py::arg("self"), py::arg("module"), py::arg("name")).ptr()));
        return new py::object(cls);
    }();
    return *type;
}

// The pure-Python unpickler meets malformed input with the errors of its own steps (a missing
// opcode or memo key, an empty stack, a short length field); they become the UnpicklingError
// that the C unpickler gives, with the original as its cause.
py::object load_as_the_c_unpickler_fails(const py::object &unpickler) {
    try {
        return unpickler.attr("load")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_IndexError) &&
            !e.matches(py::module_::import("struct").attr("error")))
            throw;
        py_frame::raise_from(py::module_::import("pickle").attr("UnpicklingError")(
                                 py::str("malformed train feature file ({})").format(e.value())),
                             e);
    }
}

}  // namespace

py::object train_feature_dir(const py::object &root, const py::object &model_name) {
    return py::module_::import("os").attr("path").attr("join")(root, py_frame::percent("model_pkl_%s", model_name));
}

py::object train_feature_filepath(const py::object &root, const py::object &model_name,
                                  const py::object &class_name) {
    return py::module_::import("os").attr("path").attr("join")(train_feature_dir(root, model_name),
                                                              py_frame::percent("train_%s.pkl", class_name));
}

void write_train_feature_file(const py::object &path, const at::Tensor &mean, const at::Tensor &cov_inv) {
    py::module_ pickle = py::module_::import("pickle");
    py::list items;
    items.append(py::cast(mean.detach().cpu().contiguous()).attr("numpy")());
    items.append(py::cast(cov_inv.detach().cpu().contiguous()).attr("numpy")());
    const std::string target = py_frame::fs_bytes(path);
    const auto replace = py_frame::raising_os_error(path, [&] { return std::make_unique<AtomicFileReplace>(target); });
    // Written through the descriptor that created the temporary file, never reopened by name.
    py::object f = py::module_::import("builtins").attr("open")(replace->fd(), "wb", "closefd"_a = false);
    try {
        pickle.attr("dump")(items, f, "protocol"_a = pickle.attr("HIGHEST_PROTOCOL"));
        f.attr("flush")();
    } catch (...) {
        f.attr("close")();
        throw;  // `replace` removes the temporary file
    }
    f.attr("close")();
    py_frame::raising_os_error(path, [&] { replace->commit(); });
}

py::object read_train_feature_file(const py::object &path) {
    py::object f = py::module_::import("builtins").attr("open")(path, "rb");
    try {
        py::object unpickler = restricted_unpickler_type()(f);
        unpickler.attr("_file") = f;
        unpickler.attr("_file_size") = py::module_::import("os").attr("fstat")(f.attr("fileno")()).attr("st_size");
        unpickler.attr("_encodable_bytes") = unpickler.attr("_file_size");
        py::object obj = load_as_the_c_unpickler_fails(unpickler);
        f.attr("close")();
        return obj;
    } catch (...) {
        f.attr("close")();
        throw;
    }
}

}  // namespace morvane::bindings
