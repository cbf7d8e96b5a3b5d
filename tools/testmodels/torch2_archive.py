"""Rewrites a zip archive that torch 1.13's torch.save wrote as torch 2.x's torch.save lays one out.

torch 2.x writes, under the archive's folder: data.pkl, .format_version ("1"), .storage_alignment
("64"), byteorder, then data/<key> for each storage in the numeric order of the keys, then the
version record and .data/serialization_id (40 decimal digits); every record is stored, its data
starting on a multiple of 64 bytes (a padding extra field, "FB", filled with "Z"). The tensors'
bytes are not changed, so a byteorder of "big" makes a file whose bytes mean other values.
From Python: rewrite_as_torch2(path, byteorder="little", version_record="version").
"""
import io
import zipfile
import zlib

ALIGNMENT = 64
LOCAL_HEADER = 30  # bytes of a zip local file header before its name


def _serialization_id(records):
    """40 decimal digits taken from the records' names and data, as torch takes its own."""
    names = zlib.crc32("".join(name for name, _ in records).encode())
    data = 0
    for _, value in records:
        data = zlib.crc32(value, data)
    return f"{names:020d}{data:020d}".encode()


def _padded(name, cursor):
    """The entry for `name` at file offset `cursor`, with the extra field that aligns its data."""
    info = zipfile.ZipInfo(name)
    start = cursor + LOCAL_HEADER + len(name.encode()) + 4  # the extra field's own tag and length
    pad = -start % ALIGNMENT
    info.extra = b"FB" + pad.to_bytes(2, "little") + b"Z" * pad
    return info


def rewrite_as_torch2(path, byteorder="little", version_record="version"):
    """Rewrites the torch.save zip archive at `path` in place, its records as torch 2.x writes them."""
    with zipfile.ZipFile(path) as z:
        folder = z.infolist()[0].filename.split("/", 1)[0]
        records = {info.filename.split("/", 1)[1]: z.read(info) for info in z.infolist()}
    storages = sorted((name for name in records if name.startswith("data/")), key=lambda name: int(name[5:]))
    ordered = ([("data.pkl", records["data.pkl"]), (".format_version", b"1"), (".storage_alignment", b"64"),
                ("byteorder", byteorder.encode())] + [(name, records[name]) for name in storages] +
               [(version_record, records["version"])])
    ordered.append((".data/serialization_id", _serialization_id(ordered)))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for name, data in ordered:
            z.writestr(_padded(f"{folder}/{name}", out.tell()), data)
    with open(path, "wb") as f:
        f.write(out.getvalue())
    return path
