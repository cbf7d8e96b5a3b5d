// Module functions that pickle by reference and show their signatures.
//
// A pybind11 function is a builtin whose `__self__` is the capsule of its record, and a builtin
// bound to anything but a module reduces to `getattr(self, name)`, which cannot pickle. A
// builtin whose self is a module reduces to its bare name, looked up in `__module__`; so each
// public function becomes a builtin whose self is a small module object holding the pybind11
// function it forwards to.
#include "common/module_functions.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace morvane::py_frame {

namespace {

// ---- the forwarding builtin ----

struct ForwarderState {
    PyObject *target;
};

ForwarderState *state_of(PyObject *forwarder) {
    return static_cast<ForwarderState *>(PyModule_GetState(forwarder));
}

int forwarder_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(state_of(self)->target);
    return 0;
}

int forwarder_clear(PyObject *self) {
    Py_CLEAR(state_of(self)->target);
    return 0;
}

void forwarder_free(void *self) { forwarder_clear(static_cast<PyObject *>(self)); }

// One definition serves every forwarder of this extension: it only sizes their state.
PyModuleDef g_forwarder_def = {
    PyModuleDef_HEAD_INIT, "morvane function", nullptr, sizeof(ForwarderState), nullptr,
    nullptr,               &forwarder_traverse, &forwarder_clear, &forwarder_free};

PyObject *forward_call(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames) {
    return PyObject_Vectorcall(state_of(self)->target, args, static_cast<size_t>(nargs), kwnames);
}

// Name and doc must outlive the function object, which keeps only the PyMethodDef's pointers;
// like the module definitions, they are kept for the life of the process.
struct MethodDefinition {
    std::string name;
    std::string doc;
    PyMethodDef def{};
};

// ---- text signatures from pybind11's record ----

py::detail::function_record *record_of(const py::handle &fn) {
    if (!PyCFunction_Check(fn.ptr())) return nullptr;
    PyObject *self = PyCFunction_GET_SELF(fn.ptr());
    if (self == nullptr || !py::isinstance<py::capsule>(self)) return nullptr;
    auto cap = py::reinterpret_borrow<py::capsule>(self);
    if (!py::detail::is_function_record_capsule(cap)) return nullptr;
    return cap.get_pointer<py::detail::function_record>();
}

// The default as a literal that inspect evaluates back to an equal value of the same type, or
// nothing. Only exact builtin types qualify: their repr is their literal (an infinity is written
// as a float literal that overflows to it).
std::optional<std::string> literal_of(const py::handle &value) {
    PyObject *v = value.ptr();
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) ||
        PyBytes_CheckExact(v))
        return std::string(py::repr(value));
    if (PyFloat_CheckExact(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (std::isnan(d)) return std::nullopt;
        if (std::isinf(d)) return std::string(d > 0 ? "1e999" : "-1e999");
        return std::string(py::repr(value));
    }
    const bool tuple = PyTuple_CheckExact(v);
    if (!tuple && !PyList_CheckExact(v)) return std::nullopt;
    std::string text = tuple ? "(" : "[";
    const auto n = PySequence_Fast_GET_SIZE(v);
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto item = literal_of(PySequence_Fast_GET_ITEM(v, i));
        if (!item) return std::nullopt;
        if (i > 0) text += ", ";
        text += *item;
    }
    if (tuple && n == 1) text += ",";
    return text + (tuple ? ")" : "]");
}

// "(a, b=1, /, *, c=None)" from the record, or nothing when a default has no literal.
std::optional<std::string> parameters_of(const py::detail::function_record &rec) {
    const size_t named = rec.nargs - rec.has_args - rec.has_kwargs;
    std::string text;
    auto add = [&text](const std::string &part) {
        if (!text.empty()) text += ", ";
        text += part;
    };
    for (size_t i = 0; i < named; ++i) {
        if (i == rec.nargs_pos) add(rec.has_args ? "*args" : "*");
        const bool annotated = i < rec.args.size();
        std::string param = annotated && rec.args[i].name ? std::string(rec.args[i].name)
                                                          : "arg" + std::to_string(i);
        if (annotated && rec.args[i].value) {
            auto literal = literal_of(rec.args[i].value);
            if (!literal) return std::nullopt;
            param += "=" + *literal;
        }
        add(param);
        if (i + 1 == rec.nargs_pos_only) add("/");
    }
    if (rec.has_args && rec.nargs_pos == named) add("*args");
    if (rec.has_kwargs) add("**kwargs");
    return "(" + text + ")";
}

// The doc of a builtin named `name`: "name(...)\n--\n\n" and the bound doc. A doc that already
// begins with its function's text signature keeps it.
std::string doc_with_signature(const std::string &name, const py::handle &target) {
    const py::detail::function_record *rec = record_of(target);
    if (rec == nullptr || rec->next != nullptr) {
        // Not a pybind11 function, or overloads, which no single signature describes.
        py::object doc = py::getattr(target, "__doc__", py::none());
        return doc.is_none() ? std::string() : std::string(py::str(doc));
    }
    const std::string doc = rec->doc ? rec->doc : "";
    const std::string own = std::string(rec->name) + "(";
    if (doc.compare(0, own.size(), own) == 0 && doc.find(")\n--\n\n") != std::string::npos)
        return name + doc.substr(own.size() - 1);
    const auto parameters = parameters_of(*rec);
    if (!parameters) return doc;
    return name + *parameters + "\n--\n\n" + doc;
}

}  // namespace

py::object module_function(const py::module_ &m, const char *name, const py::handle &target) {
    auto *method = new MethodDefinition;
    method->name = name;
    method->doc = doc_with_signature(method->name, target);
    method->def.ml_name = method->name.c_str();
    method->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward_call));
    method->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    method->def.ml_doc = method->doc.empty() ? nullptr : method->doc.c_str();

    auto forwarder = py::reinterpret_steal<py::object>(PyModule_Create(&g_forwarder_def));
    if (!forwarder) throw py::error_already_set();
    forwarder.attr("__name__") = py::str(m.attr("__name__")) + py::str(".") + py::str(name);
    state_of(forwarder.ptr())->target = py::reinterpret_borrow<py::object>(target).release().ptr();

    py::object module_name = m.attr("__name__");
    PyObject *fn = PyCFunction_NewEx(&method->def, forwarder.ptr(), module_name.ptr());
    if (fn == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

void expose_module_functions(const py::module_ &m) {
    py::dict namespace_ = m.attr("__dict__");
    py::object module_name = m.attr("__name__");
    py::list own;
    for (auto [key, value] : namespace_) {
        if (!PyUnicode_Check(key.ptr()) || std::string(py::str(key)).rfind('_', 0) == 0) continue;
        if (record_of(value) == nullptr) continue;
        if (!py::getattr(value, "__module__", py::none()).equal(module_name)) continue;
        own.append(py::make_tuple(key, value));
    }
    for (auto item : own) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        const std::string name = py::str(pair[0]);
        namespace_[pair[0]] = module_function(m, name.c_str(), pair[1]);
    }
}

py::object function_with_defaults(const py::module_ &m, const py::cpp_function &impl,
                                  const py::tuple &defaults, const py::dict &annotations) {
    const std::string name = py::str(impl.attr("__name__"));
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = py::none();
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        "function_with_defaults", py::make_tuple(py::module_::import("builtins").attr("object")), ns);
    cls.attr("__call__") = py::cpp_function(
        [](py::object self, py::args args, py::kwargs kwargs) {
            return self.attr("__wrapped__")(*args, **kwargs);
        },
        py::name("__call__"), py::is_method(cls));
    // A descriptor that binds to an instance, as a function is: inspect then counts it a routine,
    // so help() documents it as a function, with its signature, instead of as a data value.
    cls.attr("__get__") = py::cpp_function(
        [](py::object self, py::object instance, py::object) -> py::object {
            if (instance.is_none()) return self;
            return py::module_::import("types").attr("MethodType")(self, instance);
        },
        py::name("__get__"), py::is_method(cls), py::arg("instance"), py::arg("owner") = py::none());
    // By reference, as pickle takes a function: its module and its name.
    cls.attr("__reduce__") = py::cpp_function(
        [](py::object self) { return self.attr("__name__"); }, py::name("__reduce__"),
        py::is_method(cls));
    py::object fn = cls();
    fn.attr("__wrapped__") = module_function(m, name.c_str(), impl);
    fn.attr("__name__") = name;
    fn.attr("__qualname__") = name;
    fn.attr("__module__") = m.attr("__name__");
    fn.attr("__doc__") = fn.attr("__wrapped__").attr("__doc__");
    fn.attr("__defaults__") = defaults;
    fn.attr("__kwdefaults__") = py::none();
    fn.attr("__annotations__") = annotations;
    return fn;
}

}  // namespace morvane::py_frame
