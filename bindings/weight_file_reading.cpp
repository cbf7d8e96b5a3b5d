// The weight-file check and load behind from_pretrained: the file read once into memory, and those
// bytes handed to torch.load only once the check has found them laid out as torch.save lays one out.
#include "weight_file_reading.h"

#include "common/module_frame.h"
#include "common/python_calls.h"

#include <torch/csrc/autograd/python_variable.h>
#include <torch/csrc/utils/pybind.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace morvane::bindings {

namespace {

using namespace pybind11::literals;

// torch.load trusts the sizes a weight file declares, and reads the first of its layouts it meets:
// a storage record shorter than its storage's declared bytes is read past its end, a legacy
// file's storages are allocated at their declared sizes before a byte of them is read, and a file
// that is also a tar archive is read as that archive. So the file is read into memory once, and
// those bytes reach torch.load only when they are laid out as torch.save lays one out, whatever
// else torch.load would take: a writer changing the file meanwhile changes nothing that is read.
// The bytes are taken as torch.load takes them, through torch's own archive reader, tar probe and
// restricted unpickler, so the check meets the records and the pickle steps torch meets; the
// pickle is built over meta storages of the declared sizes, which hold no memory, and each storage
// and each tensor over it is held to the bytes the file holds for it.

// A refusal in the package's own terms rather than a fault of the file's layout, raised where the
// check meets it, inside torch's unpickler too, and given to the caller as RuntimeError "the
// weight file <path> <what>".
PyObject *refusal_type() {
    // Made once and kept for the process, as a module's own exception types are.
    static PyObject *const type = PyErr_NewException("morvane.WeightFileRefusal", PyExc_Exception, nullptr);
    if (type == nullptr) throw py::error_already_set();
    return type;
}

[[noreturn]] void refuse(const py::handle &what) { py_frame::raise(refusal_type(), what); }

[[noreturn]] void raise_not_a_state_dict() {
    py_frame::raise(PyExc_TypeError, "the weight file does not hold a state dict");
}

// A pickle protocol torch.save writes that torch's restricted unpickler cannot read: protocols 4
// and 5 put their opcodes in frames, and it knows no FRAME.
struct UnreadableProtocol {
    int protocol;
};

// Each pickle torch.save writes opens with the mark of its protocol, and torch's restricted
// unpickler reads protocols 2 and 3 alone.
void expect_protocol_mark(const py::object &file) {
    const py::bytes mark = file.attr("read")(2);
    file.attr("seek")(-static_cast<py::ssize_t>(py::len(mark)), 1);
    const std::string opening = mark;
    if (opening.size() == 2 && opening[0] == '\x80') {
        if (opening[1] == 2 || opening[1] == 3) return;
        if (opening[1] == 4 || opening[1] == 5) throw UnreadableProtocol{opening[1]};
    }
    py_frame::raise(PyExc_RuntimeError, py::str("a pickle opens with {!r}, not with the mark of protocol 2 or 3 "
                                                "that torch.save writes").format(mark));
}

// Whether `dtype` is one of torch's quantized element types, which a meta storage cannot take.
bool is_quantized(const py::handle &dtype) {
    py::module_ torch = py::module_::import("torch");
    for (const char *name : {"qint8", "quint8", "qint32", "quint4x2", "quint2x4"})
        if (py::hasattr(torch, name) && dtype.is(torch.attr(name))) return true;
    return false;
}

// A storage of `nbytes` bytes of `dtype` that holds no memory, for the pickle to be built over.
py::object meta_storage(const py::object &nbytes, const py::object &dtype) {
    py::module_ torch = py::module_::import("torch");
    return torch.attr("storage").attr("TypedStorage")(
        "wrap_storage"_a = torch.attr("UntypedStorage")(nbytes, "device"_a = "meta"), "dtype"_a = dtype);
}

// Each of torch's tensor rebuilds, seen through the check: a tensor given a negative stride, which
// torch.load refuses as it unpickles, is noted in `negative` with the stride, since a tensor over a
// meta storage takes contiguous strides in its place.
py::cpp_function noting_negative_strides(const py::object &rebuild, const py::dict &negative) {
    return py::cpp_function([rebuild, negative](const py::args &args) -> py::object {
        py::object built = rebuild(*args);
        if (args.size() < 4 || !THPVariable_Check(built.ptr())) return built;
        const auto stride = py::cast<std::vector<int64_t>>(args[3]);
        for (std::size_t d = 0; d < stride.size(); ++d)
            if (stride[d] < 0) {
                negative[built] = py::str("the negative stride {} in dimension {}").format(stride[d], d);
                break;
            }
        return built;
    });
}

// torch's restricted unpickler, run as torch.load runs it, over `unpickler`: the callables a
// pickle may name are torch's own, but the rebuilds note negative strides in `negative`, a sparse
// tensor is refused where it is rebuilt (the network takes none), and a legacy tensor
// constructor, which torch.save never calls, is refused where it is called: over no storage it
// holds whatever memory it is given, and over a storage the check would meet its own placeholder.
py::object run_restricted_unpickler(const py::object &unpickler, const py::dict &negative) {
    py::module_ unpickling = py::module_::import("torch._weights_only_unpickler");
    py::module_ torch = py::module_::import("torch");
    py::dict allowed(unpickling.attr("_get_allowed_globals")());
    for (const char *name : {"torch._utils._rebuild_tensor", "torch._utils._rebuild_tensor_v2"})
        allowed[name] = noting_negative_strides(allowed[name], negative);
    // A parameter over a noted tensor is noted as that tensor.
    allowed["torch._utils._rebuild_parameter"] =
        py::cpp_function([rebuild = py::object(allowed["torch._utils._rebuild_parameter"]), negative](
                             const py::args &args) -> py::object {
            py::object built = rebuild(*args);
            if (!args.empty() && negative.contains(args[0])) negative[built] = negative[args[0]];
            return built;
        });
    for (const char *name : {"torch._utils._rebuild_sparse_tensor", "torch._utils._rebuild_sparse_csr_tensor"})
        allowed[name] = py::cpp_function([](const py::args &args) -> py::object {
            refuse(py::str("holds a sparse tensor ({}): sparse tensors cannot be loaded into the network")
                       .format(args.empty() ? py::object(py::none()) : py::object(args[0])));
        });
    py::list constructors(torch.attr("_tensor_classes"));
    constructors.append(torch.attr("Tensor"));
    const py::tuple storage_types = py::make_tuple(torch.attr("storage").attr("TypedStorage"), torch.attr("UntypedStorage"));
    for (auto constructor : constructors) {
        const py::str name = py::str("{}.{}").format(constructor.attr("__module__"), constructor.attr("__name__"));
        allowed[name] = py::cpp_function([name, storage_types](const py::args &args) -> py::object {
            for (auto arg : args)
                if (py::isinstance(arg, storage_types))
                    py_frame::raise(PyExc_RuntimeError,
                                    py::str("a tensor the pickle builds by calling {} over a storage, which "
                                            "torch.save never does").format(name));
            py_frame::raise(PyExc_RuntimeError, "a tensor the pickle builds over no storage of the file");
        });
    }
    py::dict names(unpickling.attr("__dict__"));
    names["_get_allowed_globals"] = py::cpp_function([allowed] { return allowed; });
    py::function load = unpickling.attr("Unpickler").attr("load");
    return py::module_::import("types").attr("FunctionType")(load.attr("__code__"), names)(unpickler);
}

// The `count` fields after 'storage' of a storage id, where torch's persistent_load unpacks them.
py::tuple storage_fields(const py::object &pid, std::size_t count) {
    py::object decode = py::module_::import("torch.serialization").attr("_maybe_decode_ascii");
    if (!PyTuple_Check(pid.ptr()) || py::len(pid) != count + 1 ||
        !decode(pid[py::int_(0)]).equal(py::str("storage")))
        py_frame::raise(PyExc_RuntimeError,
                        "a persistent id that is no storage id of " + std::to_string(count + 1) + " items");
    return py::reinterpret_borrow<py::tuple>(pid);
}

// `numel` elements of `dtype` in bytes, reckoned as torch reckons a storage's size.
py::object storage_bytes(const py::object &numel, const py::object &dtype) {
    return numel * py::module_::import("torch._utils").attr("_element_size")(dtype);
}

// The storages a pickle declares, by key: each a meta storage of its declared bytes, which holds
// no memory, for the pickle to be built over as torch.load builds it over the file's own.
class DeclaredStorages {
  public:
    // The storage the persistent id `id` names as `key`, of `numel` elements of `dtype`: made at
    // the key's first id, which every later id of the key repeats in what torch.save writes.
    py::object take(const py::object &key, const py::tuple &id, const py::object &numel, const py::object &dtype) {
        if (ids_.contains(key)) {
            if (!id.equal(ids_[key]))
                py_frame::raise(PyExc_RuntimeError,
                                py::str("storage {} is declared as {}, then as {}").format(key, ids_[key], id));
            return storages_[key];
        }
        if (is_quantized(dtype))
            py_frame::raise(PyExc_RuntimeError,
                            py::str("storage {} is of the quantized type {}, which torch.save writes only for "
                                    "quantized tensors, and torch.load(weights_only=True) rebuilds none")
                                .format(key, dtype));
        ids_[key] = id;
        numels_[key] = numel;
        nbytes_[key] = storage_bytes(numel, dtype);
        py::object storage = meta_storage(nbytes_[key], dtype);
        keys_by_storage_[storage.attr("_cdata")] = key;
        storages_[key] = storage;
        return storage;
    }
    bool contains(const py::handle &key) const { return ids_.contains(key); }
    py::object numel(const py::handle &key) const { return numels_[key]; }
    py::object nbytes(const py::handle &key) const { return nbytes_[key]; }
    py::list keys() const { return py::list(ids_); }

    // Runs torch's restricted unpickler over `file`, decoding text as torch.load does, with
    // `persistent_load` taking the storage ids in place of torch.load's own, then checks the
    // tensors it built.
    void unpickle(const py::object &file, const py::cpp_function &persistent_load) const {
        expect_protocol_mark(file);
        py::object unpickler =
            py::module_::import("torch._weights_only_unpickler").attr("Unpickler")(file, "encoding"_a = "utf-8");
        unpickler.attr("persistent_load") = persistent_load;
        // The sparse tensors built over meta storages join the list torch.load validates when it
        // ends; they hold no indices to validate, and torch.load builds its own.
        py::object pending = py::module_::import("torch._utils").attr("_sparse_tensors_to_validate");
        try {
            const py::object result = run_restricted_unpickler(unpickler, negative_strides_);
            check_keys(result);
            check_tensors(unpickler, result);
            // A noted tensor that nothing the pickle keeps holds.
            for (auto noted : negative_strides_)
                py_frame::raise(PyExc_RuntimeError, negative_stride_message(py::none(), noted.second));
        } catch (...) {
            pending.attr("clear")();
            throw;
        }
        pending.attr("clear")();
    }

  private:
    // The network takes its tensors by name: a state dict keyed otherwise is refused by its key.
    static void check_keys(const py::object &result) {
        if (!PyDict_Check(result.ptr())) return;
        for (auto item : py::reinterpret_borrow<py::dict>(result))
            if (!PyUnicode_Check(item.first.ptr()))
                refuse(py::str("holds the key {!r}, a {}, where a state dict names each entry by text")
                           .format(item.first, py::type::of(item.first).attr("__name__")));
    }

    // Every tensor the pickle built, wherever it keeps it (in what it gives, or left in the
    // unpickler's memo or stack), must lie within a storage the file declares, as the tensors
    // torch.save writes do: torch would grow a legacy storage under a tensor reaching past it,
    // over memory the file never fills, and a tensor made of a size alone holds whatever memory
    // it is given. The state dict is walked first, so a tensor it holds is met under its name.
    void check_tensors(const py::object &unpickler, const py::object &result) const {
        const py::object tensor_type = py::module_::import("torch").attr("Tensor");
        std::vector<std::pair<py::object, py::object>> pending{
            {unpickler.attr("metastack"), py::none()},
            {unpickler.attr("stack"), py::none()},
            {py::list(unpickler.attr("memo").attr("values")()), py::none()},
            {result, py::none()}};
        std::vector<py::object> met;  // keeps what was met alive, so no address met is reused
        std::unordered_set<PyObject *> seen;
        while (!pending.empty()) {
            auto [obj, name] = std::move(pending.back());
            pending.pop_back();
            if (!seen.insert(obj.ptr()).second) continue;
            met.push_back(obj);
            if (PyDict_Check(obj.ptr())) {
                for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
                    pending.emplace_back(py::reinterpret_borrow<py::object>(item.first), py::none());
                    pending.emplace_back(py::reinterpret_borrow<py::object>(item.second),
                                         py::reinterpret_borrow<py::object>(item.first));
                }
                // An OrderedDict takes attributes from the pickle.
                pending.emplace_back(py::getattr(obj, "__dict__", py::none()), py::none());
            } else if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()) || PyAnySet_Check(obj.ptr())) {
                for (auto item : obj) pending.emplace_back(py::reinterpret_borrow<py::object>(item), py::none());
            } else if (py::isinstance(obj, tensor_type)) {
                check_tensor(obj, name);
                pending.emplace_back(py::getattr(obj, "_backward_hooks", py::none()), py::none());
                pending.emplace_back(py::getattr(obj, "__dict__", py::none()), py::none());
            }
        }
    }

    static py::str negative_stride_message(const py::handle &name, const py::handle &stride) {
        return py::str("{} has {}, which no tensor torch.save writes has, and torch.load cannot build")
            .format(name.is_none() ? py::str("a tensor") : py::str("tensor {}").format(name), stride);
    }

    // `name` is the tensor's key in the state dict, or None for a tensor met elsewhere.
    void check_tensor(const py::object &obj, const py::object &name) const {
        const at::Tensor t = obj.cast<at::Tensor>();
        py::object key = py::none();
        if (t.layout() == at::kStrided && t.is_meta() && t.has_storage())
            key = keys_by_storage_.attr("get")(
                py::int_(reinterpret_cast<std::uintptr_t>(t.storage().unsafeGetStorageImpl())));
        if (negative_strides_.contains(obj))
            py_frame::raise(PyExc_RuntimeError, negative_stride_message(name, negative_strides_[obj]));
        if (key.is_none())
            py_frame::raise(PyExc_RuntimeError, "a tensor the pickle builds over no storage of the file");
        if (t.numel() == 0) return;
        // The last element it reaches, in Python's integers, which no size overflows.
        py::object last = py::int_(t.storage_offset());
        for (int64_t d = 0; d < t.dim(); ++d) last = last + py::int_(t.size(d) - 1) * py::int_(t.stride(d));
        const py::object end = (last + py::int_(1)) * py::int_(t.element_size());
        if (py_frame::compare(end, nbytes_[key], Py_GT))
            py_frame::raise(PyExc_RuntimeError, py::str("a tensor reaches byte {} of storage {}, which declares {}")
                                                    .format(end, key, nbytes_[key]));
    }

    py::dict ids_, numels_, nbytes_, storages_, keys_by_storage_;
    py::dict negative_strides_;  // the tensors rebuilt with a negative stride, with the stride
};

// Closes a file (or an archive over one) however the reading ends.
struct ClosedAtEnd {
    py::object file;
    ~ClosedAtEnd() {
        try {
            file.attr("close")();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable(__func__);
        }
    }
};

// The entries of a zip archive as Python's zipfile reads its directory.
py::list zip_directory(const py::object &f) {
    const ClosedAtEnd archive{py::module_::import("zipfile").attr("ZipFile")(f)};
    return archive.file.attr("infolist")();
}

// The record an entry of zipfile's holds, named as torch's reader names it: without the folder.
py::object record_name(const py::handle &entry) {
    return entry.attr("filename").attr("partition")("/")[py::int_(2)];
}

// torch's reader finds records by name but tells nothing of how each is stored, and it inflates a
// compressed one to the size the archive claims for it before a byte of it can be compared;
// torch.save stores every record as it is.
void require_stored(const py::handle &entry) {
    const py::object name = record_name(entry);
    if (py_frame::compare(entry.attr("compress_type"), py::module_::import("zipfile").attr("ZIP_STORED"), Py_NE))
        py_frame::raise(PyExc_RuntimeError, py::str("record {} is compressed").format(name));
    if (py_frame::truthy(py::object(entry.attr("flag_bits")) & py::int_(1)))
        py_frame::raise(PyExc_RuntimeError, py::str("record {} is encrypted").format(name));
}

// The version records torch's reader reads, the first it finds: torch.save writes one of them.
const char *const version_records[] = {".data/version", "version"};

// The records torch 2.x's torch.save writes beside torch 1.13's, with the values it writes; torch
// 1.13's reader reads past them. A serialization id is 40 decimal digits.
struct LaterRecord {
    const char *name;
    const char *value;  // nullptr for the serialization id
};
const LaterRecord later_records[] = {
    {".format_version", "1"}, {".storage_alignment", "64"}, {"byteorder", "little"}, {".data/serialization_id", nullptr}};

// The later records the archive holds must hold what torch.save writes into them. Tensors saved in
// big-endian order are refused as such: torch 1.13 would read their bytes as little-endian.
void check_later_records(const py::object &reader, const py::set &names) {
    for (const LaterRecord &later : later_records) {
        if (!names.contains(later.name)) continue;
        const py::bytes held = reader.attr("get_record")(later.name);
        const std::string value = held;
        const bool digits = value.size() == 40 && std::all_of(value.begin(), value.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        if (later.value ? value == later.value : digits) continue;
        if (std::string(later.name) == "byteorder" && value == "big")
            refuse(py::str("holds its tensors in big-endian byte order (its record byteorder says 'big'), which "
                           "torch here would read as little-endian: load it with torch on a big-endian machine "
                           "and save it again on a little-endian one"));
        py_frame::raise(PyExc_RuntimeError,
                        py::str("record {} holds {!r}, where torch.save writes {}")
                            .format(later.name, held, later.value ? py::str("'{}'").format(later.value)
                                                                  : py::str("40 decimal digits")));
    }
}

// torch's reader takes each record's bytes without the CRC-32 the archive keeps of them, which
// Python's zipfile checks as it reads: a record whose bytes are not those it was written with (a
// file torn by a writer as it was read, or changed on its way) is refused.
void check_checksums(const py::object &f) {
    f.attr("seek")(0);
    const ClosedAtEnd archive{py::module_::import("zipfile").attr("ZipFile")(f)};
    for (auto entry : py::list(archive.file.attr("infolist")())) {
        const ClosedAtEnd record{archive.file.attr("open")(entry)};
        while (py::len(record.file.attr("read")(1 << 20)) > 0) {
        }
    }
}

// Zip format: the pickle data.pkl names storages whose bytes are the records data/<key>, each of
// which torch takes as its storage's data, whatever its size. torch.save writes data.pkl, a version
// record, one data/<key> for each storage and, from torch 2, the later records, each once, under one folder and holding exactly its
// storage's bytes: a record torch's reader would find under another spelling, a second copy, a
// record the pickle names no storage for, or one that Python's zipfile lists otherwise than
// torch's reader, is no archive torch.save wrote. Returns false for a TorchScript archive, which
// torch.load hands to torch.jit.load: that runs the archive's own code and gives no state dict.
bool check_zip_weight_file(const py::object &f) {
    py::module_ torch = py::module_::import("torch");
    const py::list directory = zip_directory(f);
    // torch's reader reads the version record as it opens the archive.
    for (auto entry : directory)
        for (const char *version : version_records)
            if (py::str(version).equal(record_name(entry)))
                require_stored(entry);
    f.attr("seek")(0);
    py::object reader = torch.attr("_C").attr("PyTorchFileReader")(f);
    if (py_frame::truthy(torch.attr("serialization").attr("_is_torchscript_zip")(reader))) return false;
    const py::list records = reader.attr("get_all_records")();
    for (auto entry : directory) require_stored(entry);
    // Both readers must find one directory: the records, their names and their order.
    const py::object folder =
        directory.empty() ? py::str() : directory[0].attr("filename").attr("partition")("/")[py::int_(0)];
    for (std::size_t i = 0; i < std::max(directory.size(), records.size()); ++i) {
        const py::object listed = i < directory.size() ? directory[i].attr("filename") : py::object(py::none());
        const py::object found = i < records.size() ? folder + py::str("/") + records[i] : py::object(py::none());
        if (!listed.equal(found))
            py_frame::raise(PyExc_RuntimeError, py::str("Python's zipfile lists record {} where torch's reader "
                                                        "finds {}").format(listed, found));
    }
    py::set names;
    for (auto record : records) {
        if (names.contains(record))
            py_frame::raise(PyExc_RuntimeError, py::str("the archive holds record {} twice").format(record));
        bool written = py::str("data.pkl").equal(record) || py_frame::truthy(record.attr("startswith")("data/"));
        for (const char *version : version_records) written = written || py::str(version).equal(record);
        for (const LaterRecord &later : later_records) written = written || py::str(later.name).equal(record);
        if (!written)
            py_frame::raise(PyExc_RuntimeError,
                            py::str("the archive holds record {}, which torch.save does not write").format(record));
        names.add(record);
    }
    if (names.contains(version_records[0]) && names.contains(version_records[1]))
        py_frame::raise(PyExc_RuntimeError, py::str("the archive holds both {} and {}, where torch.save writes one")
                                                .format(version_records[0], version_records[1]));
    check_later_records(reader, names);
    check_checksums(f);
    DeclaredStorages storages;
    py::set named;
    storages.unpickle(
        py::module_::import("io").attr("BytesIO")(reader.attr("get_record")("data.pkl")),
        py::cpp_function([torch, reader, names, storages, named](const py::object &pid) mutable -> py::object {
            const py::tuple id = storage_fields(pid, 4);  // storage class, key, location, element count
            const py::object storage_class = id[1], key = id[2];
            const py::object dtype = storage_class.is(torch.attr("UntypedStorage")) ? torch.attr("uint8")
                                                                                   : storage_class.attr("dtype");
            torch.attr("serialization").attr("_maybe_decode_ascii")(id[3]);
            // torch loads each key once, at its first id.
            const bool first = !storages.contains(key);
            py::object storage = storages.take(key, id, id[4], dtype);
            if (first) {
                const py::str name = py::str("data/{}").format(key);
                if (!names.contains(name))
                    py_frame::raise(PyExc_RuntimeError, py::str("the pickle names storage {}, whose record {} the "
                                                                "archive lacks").format(key, name));
                named.add(name);
                const py::int_ held(py::len(reader.attr("get_record")(name)));
                if (py_frame::compare(storages.nbytes(key), held, Py_NE))
                    py_frame::raise(PyExc_RuntimeError, py::str("record {} holds {} bytes, its storage declares {}")
                                                            .format(name, held, storages.nbytes(key)));
            }
            return storage;
        }));
    for (auto record : records)
        if (py_frame::truthy(record.attr("startswith")("data/")) && !named.contains(record))
            py_frame::raise(PyExc_RuntimeError,
                            py::str("record {} holds no storage the pickle names").format(record));
    return true;
}

// Legacy format: pickles of the magic number, the protocol, the system info and the object naming
// its storages, a pickled list of storage keys, then per key an 8-byte element count and the data.
// torch allocates each declared storage before reading it, then reads, for each key the list
// names, the count and as much data as the storage holds by then. torch.save writes each storage
// once, whole, after the count it declared, and no storage views: torch slices a view from its
// root's memory, which a later tensor over the root may reallocate under it.
void check_legacy_weight_file(const py::object &f, const py::object &size) {
    py::module_ serialization = py::module_::import("torch.serialization");
    py::object restricted_load = py::module_::import("torch._weights_only_unpickler").attr("load");
    const auto load = [&] {
        expect_protocol_mark(f);
        return restricted_load(f, "encoding"_a = "utf-8");
    };
    if (py_frame::compare(load(), serialization.attr("MAGIC_NUMBER"), Py_NE))
        py_frame::raise(PyExc_RuntimeError, "Invalid magic number; corrupt file?");
    const py::object protocol = load();
    if (py_frame::compare(protocol, serialization.attr("PROTOCOL_VERSION"), Py_NE))
        py_frame::raise(PyExc_RuntimeError, py_frame::percent("Invalid protocol version: %s", protocol));
    load();  // the system info
    DeclaredStorages storages;
    storages.unpickle(f, py::cpp_function([serialization, storages](const py::object &pid) mutable -> py::object {
        // storage class, root key, location, element count, view (key, offset, element count) or None
        const py::tuple id = storage_fields(pid, 5);
        const py::object key = id[2], view = id[5];
        serialization.attr("_maybe_decode_ascii")(id[3]);
        if (!view.is_none())
            py_frame::raise(PyExc_RuntimeError, py::str("a view {} of storage {}, which torch.save never writes")
                                                    .format(view, key));
        return storages.take(key, id, id[4], id[1].attr("dtype"));
    }));
    const py::object keys = load();
    py::set listed;
    for (auto key : keys) {
        if (!storages.contains(key))
            py_frame::raise(PyExc_RuntimeError,
                            py::str("the key list names storage {}, which the pickle does not").format(key));
        if (listed.contains(key))
            py_frame::raise(PyExc_RuntimeError, py::str("the key list names storage {} twice").format(key));
        listed.add(key);
    }
    // torch reads the data of the listed storages only: one left out would keep what its
    // allocation happened to hold.
    for (auto key : storages.keys())
        if (!listed.contains(key))
            py_frame::raise(PyExc_RuntimeError,
                            py::str("storage {} is declared, but the key list names no data for it").format(key));
    py::object offset = f.attr("tell")();
    const py::int_ count_bytes(8);
    for (auto key : keys) {
        const py::object bytes = storages.nbytes(key);
        if (py_frame::compare(size - offset - count_bytes, bytes, Py_LT))
            py_frame::raise(PyExc_RuntimeError,
                            py::str("storage {} declares {} bytes beyond the file's end").format(key, bytes));
        f.attr("seek")(offset);
        const py::object count =
            py::int_(0).attr("from_bytes")(f.attr("read")(count_bytes), "little", "signed"_a = true);
        if (py_frame::compare(count, storages.numel(key), Py_NE))
            py_frame::raise(PyExc_RuntimeError, py::str("storage {} declares {} elements, its data {}")
                                                    .format(key, storages.numel(key), count));
        offset = offset + count_bytes + bytes;
    }
    if (py_frame::compare(offset, size, Py_NE))
        py_frame::raise(PyExc_RuntimeError, py::str("{} bytes follow the last storage's data").format(size - offset));
}

// torch.load reads a file that is no zip archive as a tar archive of torch's oldest layout
// wherever Python's tarfile opens it, before it looks for the pickle stream; torch.save writes
// no such file, and torch would allocate its storages at sizes that archive declares.
void refuse_tar_layout(const py::object &f) {
    py::module_ tarfile = py::module_::import("tarfile");
    py::object tar;
    try {
        tar = tarfile.attr("open")("fileobj"_a = f, "mode"_a = "r:", "format"_a = tarfile.attr("PAX_FORMAT"));
    } catch (py::error_already_set &e) {
        if (!e.matches(tarfile.attr("TarError"))) throw;
        f.attr("seek")(0);
        return;
    }
    tar.attr("close")();
    py_frame::raise(PyExc_RuntimeError, "it opens as a tar archive, which torch.load would read in place of its "
                                        "pickle stream");
}

// The error `e` that reading the file at `path` met, raised as RuntimeError naming the file as
// damaged, with `e` as its cause; an interruption, an exit or exhausted memory, which is no word on
// the file, goes on unchanged.
[[noreturn]] void raise_damaged(py::error_already_set &e, const py::object &path) {
    if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
    py_frame::raise_from(py::module_::import("builtins").attr("RuntimeError")(
                             py::str("the weight file {} is damaged: {}").format(path, e.value())),
                         e);
}

// Raises RuntimeError naming the file as damaged, with what stopped the check as its cause, when
// the file is laid out otherwise than torch.save lays one out or the check cannot take it as
// torch.load would; RuntimeError saying how to save it again when it is pickled with a protocol
// torch's restricted unpickler cannot read; and RuntimeError saying what is wrong for a file that
// is whole but holds what the network cannot take. torch.load then never reads the file. A
// TorchScript archive is the TypeError of a file without a state dict. An interruption, an exit or
// exhausted memory is no word on the file and reaches the caller unchanged, the file unread by
// torch. `f` reads the file's bytes, `size` of them.
void check_weight_file(const py::object &f, const py::object &size, const py::object &path) {
    bool state_dict = true;
    try {
        if (py_frame::truthy(py::module_::import("torch.serialization").attr("_is_zipfile")(f)))
            state_dict = check_zip_weight_file(f);
        else {
            refuse_tar_layout(f);
            check_legacy_weight_file(f, size);
        }
    } catch (py::error_already_set &e) {
        if (e.matches(refusal_type()))
            py_frame::raise(PyExc_RuntimeError, py::str("the weight file {} {}").format(path, e.value()));
        raise_damaged(e, path);
    } catch (const UnreadableProtocol &e) {
        py_frame::raise(PyExc_RuntimeError,
                        py::str("the weight file {} is pickled with protocol {}, which torch.load(weights_only=True) "
                                "cannot read: save it again with torch.save(state_dict, file, pickle_protocol=2), "
                                "torch's default").format(path, e.protocol));
    }
    if (!state_dict) raise_not_a_state_dict();
}

// The whole of the regular file open as `fd`, from its start, read at once: anything else (a FIFO,
// a device) is refused before a byte of it is read, so no read waits on a writer or never ends. A
// file whose size or times change while it is read is refused, its bytes being no one version of
// it. A folder is open()'s IsADirectoryError.
py::bytes read_whole_file(int fd, const py::object &path) {
    py::module_ os = py::module_::import("os"), stat = py::module_::import("stat");
    const py::object before = os.attr("fstat")(fd);
    const auto mode = before.attr("st_mode");
    if (py_frame::truthy(stat.attr("S_ISDIR")(mode))) {
        errno = EISDIR;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    if (!py_frame::truthy(stat.attr("S_ISREG")(mode)))
        py_frame::raise(PyExc_RuntimeError, py::str("the weight file {} is not a regular file").format(path));
    const py::object file = py::module_::import("io").attr("FileIO")(fd, "closefd"_a = false);
    file.attr("seek")(0);
    const py::bytes data = file.attr("readall")();
    const py::object after = os.attr("fstat")(fd);
    bool same = py_frame::compare(after.attr("st_size"), py::int_(py::len(data)), Py_EQ);
    for (const char *field : {"st_size", "st_mtime_ns", "st_ctime_ns"})
        same = same && py_frame::compare(before.attr(field), after.attr(field), Py_EQ);
    if (!same)
        py_frame::raise(PyExc_RuntimeError, py::str("the weight file {} changed while it was read").format(path));
    return data;
}

// The bytes `data` of the file named `path` checked, then loaded by torch.load from those very
// bytes: whatever happens to the file meanwhile, what is loaded is what was checked. torch.load
// reads them through a view of the one copy, so a load holds the file once beside its tensors.
WeightFileEntries check_and_load(const py::bytes &data, const py::object &path) {
    py::module_ io = py::module_::import("io");
    check_weight_file(io.attr("BytesIO")(data), py::int_(py::len(data)), path);
    py::object sd;
    try {
        sd = py::module_::import("torch").attr("load")(io.attr("BytesIO")(data), "map_location"_a = "cpu",
                                                       "weights_only"_a = true);
    } catch (py::error_already_set &e) {
        // What the check did not foresee is still the file's fault, told as the check tells it.
        raise_damaged(e, path);
    }
    if (!py::hasattr(sd, "items")) raise_not_a_state_dict();
    WeightFileEntries entries;
    for (auto item : sd.attr("items")()) {
        auto kv = item.cast<py::tuple>();
        const std::string name = py_frame::arg_as<std::string>(kv[0]);
        if (THPVariable_Check(kv[1].ptr()))
            entries.tensors[name] = THPVariable_Unpack(kv[1].ptr());
        else
            entries.not_tensors[name] = py::str(py::type::of(kv[1]));
    }
    return entries;
}

}  // namespace

WeightFileEntries load_weight_file(const py::object &path) {
    py::module_ os = py::module_::import("os");
    // Opened without waiting for a writer, which a FIFO's open would do.
    const int fd = os.attr("open")(path, os.attr("O_RDONLY") | os.attr("O_NONBLOCK")).cast<int>();
    py::bytes data;
    try {
        data = read_whole_file(fd, path);
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
    return check_and_load(data, path);
}

WeightFileEntries load_weight_file(int fd, const py::object &path) {
    return check_and_load(read_whole_file(fd, path), path);
}

}  // namespace morvane::bindings
