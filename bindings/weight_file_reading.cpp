// The weight-file check and load behind from_pretrained: one open of the file, which torch.load
// reads only once the check has found it laid out as torch.save lays one out.
#include "weight_file_reading.h"

#include "common/module_frame.h"
#include "common/python_calls.h"

#include <torch/csrc/autograd/python_variable.h>
#include <torch/csrc/utils/pybind.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace morvane::bindings {

namespace {

using namespace pybind11::literals;

// torch.load trusts the sizes a weight file declares, and reads the first of its layouts it meets:
// a storage record shorter than its storage's declared bytes is read past its end, a legacy
// file's storages are allocated at their declared sizes before a byte of them is read, and a file
// that is also a tar archive is read as that archive. So a file reaches torch.load only when it is
// laid out as torch.save lays one out, whatever else torch.load would take. It is taken as
// torch.load takes it, through torch's own archive reader, tar probe and restricted unpickler, so
// the check meets the records and the pickle steps torch meets; the pickle is built over meta
// storages of the declared sizes, which hold no memory, and each storage and each tensor over it
// is held to the bytes the file holds for it.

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

// A storage of `nbytes` bytes of `dtype` that holds no memory, for the pickle to be built over.
py::object meta_storage(const py::object &nbytes, const py::object &dtype) {
    py::module_ torch = py::module_::import("torch");
    return torch.attr("storage").attr("TypedStorage")(
        "wrap_storage"_a = torch.attr("UntypedStorage")(nbytes, "device"_a = "meta"), "dtype"_a = dtype);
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
            check_tensors(unpickler, unpickler.attr("load")());
        } catch (...) {
            pending.attr("clear")();
            throw;
        }
        pending.attr("clear")();
    }

  private:
    // Every tensor the pickle built, wherever it keeps it (in what it gives, or left in the
    // unpickler's memo or stack), must lie within a storage the file declares, as the tensors
    // torch.save writes do: torch would grow a legacy storage under a tensor reaching past it,
    // over memory the file never fills, and a tensor made of a size alone holds whatever memory
    // it is given.
    void check_tensors(const py::object &unpickler, const py::object &result) const {
        const py::object tensor_type = py::module_::import("torch").attr("Tensor");
        std::vector<py::object> pending{result, py::list(unpickler.attr("memo").attr("values")()),
                                        unpickler.attr("stack"), unpickler.attr("metastack")};
        std::vector<py::object> met;  // keeps what was met alive, so no address met is reused
        std::unordered_set<PyObject *> seen;
        while (!pending.empty()) {
            py::object obj = std::move(pending.back());
            pending.pop_back();
            if (!seen.insert(obj.ptr()).second) continue;
            met.push_back(obj);
            if (PyDict_Check(obj.ptr())) {
                for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
                    pending.emplace_back(py::reinterpret_borrow<py::object>(item.first));
                    pending.emplace_back(py::reinterpret_borrow<py::object>(item.second));
                }
                // An OrderedDict takes attributes from the pickle.
                pending.push_back(py::getattr(obj, "__dict__", py::none()));
            } else if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()) || PyAnySet_Check(obj.ptr())) {
                for (auto item : obj) pending.emplace_back(py::reinterpret_borrow<py::object>(item));
            } else if (py::isinstance(obj, tensor_type)) {
                check_tensor(obj);
                pending.push_back(py::getattr(obj, "_backward_hooks", py::none()));
                pending.push_back(py::getattr(obj, "__dict__", py::none()));
            }
        }
    }

    void check_tensor(const py::object &obj) const {
        const at::Tensor t = obj.cast<at::Tensor>();
        py::object key = py::none();
        if (t.layout() == at::kStrided && t.is_meta() && t.has_storage())
            key = keys_by_storage_.attr("get")(
                py::int_(reinterpret_cast<std::uintptr_t>(t.storage().unsafeGetStorageImpl())));
        if (key.is_none())
            py_frame::raise(PyExc_RuntimeError, "a tensor the pickle builds over no storage of the file");
        if (t.numel() == 0) return;
        // The first and last elements it reaches, in Python's integers, which no size overflows.
        py::object first = py::int_(t.storage_offset()), last = first;
        for (int64_t d = 0; d < t.dim(); ++d) {
            const py::object step = py::int_(t.size(d) - 1) * py::int_(t.stride(d));
            if (t.stride(d) < 0)
                first = first + step;
            else
                last = last + step;
        }
        const py::object end = (last + py::int_(1)) * py::int_(t.element_size());
        if (py_frame::compare(first, py::int_(0), Py_LT) || py_frame::compare(end, nbytes_[key], Py_GT))
            py_frame::raise(PyExc_RuntimeError, py::str("a tensor reaches byte {} of storage {}, which declares {}")
                                                    .format(end, key, nbytes_[key]));
    }

    py::dict ids_, numels_, nbytes_, storages_, keys_by_storage_;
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

// Zip format: the pickle data.pkl names storages whose bytes are the records data/<key>, each of
// which torch takes as its storage's data, whatever its size. torch.save writes data.pkl, version
// and one data/<key> for each storage, each once, under one folder and holding exactly its
// storage's bytes: a record torch's reader would find under another spelling, a second copy, a
// record the pickle names no storage for, or one that Python's zipfile lists otherwise than
// torch's reader, is no archive torch.save wrote. Returns false for a TorchScript archive, which
// torch.load hands to torch.jit.load: that runs the archive's own code and gives no state dict.
bool check_zip_weight_file(const py::object &f) {
    py::module_ torch = py::module_::import("torch");
    const py::list directory = zip_directory(f);
    // torch's reader reads the version record as it opens the archive.
    for (auto entry : directory)
        if (py::str("version").equal(record_name(entry))) require_stored(entry);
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
        const bool written = py::str("data.pkl").equal(record) || py::str("version").equal(record) ||
                             py_frame::truthy(record.attr("startswith")("data/"));
        if (!written)
            py_frame::raise(PyExc_RuntimeError,
                            py::str("the archive holds record {}, which torch.save does not write").format(record));
        names.add(record);
    }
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
void check_legacy_weight_file(const py::object &f) {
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
    const py::object size = py::module_::import("os").attr("fstat")(f.attr("fileno")()).attr("st_size");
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

// Raises RuntimeError naming the file as damaged, with what stopped the check as its cause, when
// the file is laid out otherwise than torch.save lays one out or the check cannot take it as
// torch.load would, and RuntimeError saying how to save it again when it is pickled with a
// protocol torch's restricted unpickler cannot read; torch.load then never reads the file. A
// TorchScript archive is the TypeError of a file without a state dict. An interruption, an exit
// or exhausted memory is no word on the file and reaches the caller unchanged, the file unread by
// torch.
void check_weight_file(const py::object &f, const py::object &path) {
    bool state_dict = true;
    try {
        if (py_frame::truthy(py::module_::import("torch.serialization").attr("_is_zipfile")(f)))
            state_dict = check_zip_weight_file(f);
        else {
            refuse_tar_layout(f);
            check_legacy_weight_file(f);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        py_frame::raise_from(py::module_::import("builtins").attr("RuntimeError")(
                                 py::str("the weight file {} is damaged: {}").format(path, e.value())),
                             e);
    } catch (const UnreadableProtocol &e) {
        py_frame::raise(PyExc_RuntimeError,
                        py::str("the weight file {} is pickled with protocol {}, which torch.load(weights_only=True) "
                                "cannot read: save it again with torch.save(state_dict, file, pickle_protocol=2), "
                                "torch's default").format(path, e.protocol));
    }
    if (!state_dict) raise_not_a_state_dict();
}

// The file object `f` checked, then loaded by torch.load from that very object: a file put under
// the name after the check is never the one loaded.
WeightFileEntries check_and_load(const py::object &f, const py::object &path) {
    const ClosedAtEnd closing{f};
    f.attr("seek")(0);
    check_weight_file(f, path);
    f.attr("seek")(0);
    py::object sd = py::module_::import("torch").attr("load")(f, "map_location"_a = "cpu", "weights_only"_a = true);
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
    return check_and_load(py::module_::import("builtins").attr("open")(path, "rb"), path);
}

WeightFileEntries load_weight_file(int fd, const py::object &path) {
    py::module_ os = py::module_::import("os");
    const py::object own = os.attr("dup")(fd);
    py::object f;
    try {
        f = py::module_::import("builtins").attr("open")(own, "rb");
    } catch (py::error_already_set &) {
        os.attr("close")(own);
        throw;
    }
    return check_and_load(f, path);
}

}  // namespace morvane::bindings
