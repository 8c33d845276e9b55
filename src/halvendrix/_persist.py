"""The model file format both model families share: one ``.npz`` archive holding the
arrays, a JSON document of settings, the label maps when labels were used, a format
name and a version. Nothing in a file runs code (no pickles), and the reader reads only
the members a model asks for, after checking their declared sizes. This module knows
arrays, settings and the format; which class a file rebuilds is decided in ``_load``."""

from __future__ import annotations

import errno
import io
import json
import os
import secrets
import zipfile
from typing import Any

import numpy as np
import scipy.sparse as sp

FORMAT_NAME = "halvendrix-model"
FORMAT_VERSION = 1

# Largest JSON settings document read (the history grows by one small record per epoch).
MAX_SETTINGS_BYTES = 64 << 20
_HEADER_MEMBERS = ("__format__", "__version__", "__class__", "__settings__", "__members__")


def _describe(file: Any) -> str:
    if isinstance(file, (str, os.PathLike)):
        return repr(os.fspath(file))
    name = getattr(file, "name", None)
    return repr(name) if isinstance(name, str) else f"<{type(file).__name__}>"


def labels_for_file(labels: np.ndarray | None, what: str) -> dict:
    """The arrays that store one side's labels without pickling: ``<what>_labels`` for
    numbers; for strings their UTF-8 bytes with offsets (a fixed-width string array would
    pad every label to the longest one and drop trailing NULs)."""
    if labels is None:
        return {}
    name = f"{what}_labels"
    if labels.dtype.kind in "US":
        labels = np.array(labels.tolist() + [None], dtype=object)[:-1]
    if labels.dtype != object:
        if labels.dtype.kind not in "biuf":
            raise ValueError(f"{what} labels of dtype {labels.dtype} cannot be saved")
        return {name: labels}
    values = labels.tolist()
    for kind in (str, bytes):
        if all(type(v) is kind for v in values):
            encoded = [v.encode("utf-8", "surrogatepass") if kind is str else v for v in values]
            offsets = np.zeros(len(encoded) + 1, np.int64)
            np.cumsum([len(b) for b in encoded], out=offsets[1:])
            return {f"{name}.{'utf8' if kind is str else 'bytes'}": np.frombuffer(b"".join(encoded), np.uint8),
                    f"{name}.offsets": offsets}
    raise ValueError(f"{what} labels must all be strings, all bytes or all numbers to be saved "
                     f"(other label types cannot be stored without pickle)")


def names_arrays(prefix: str, names: np.ndarray | None) -> dict:
    """Optional display names (str or None each) as UTF-8 bytes and per-name lengths (-1 for None),
    encoded as string labels are (a lone surrogate, as a file name decoded by the system may
    hold, is kept)."""
    if names is None:
        return {}
    encoded = [None if n is None else n.encode("utf-8", "surrogatepass") for n in names.tolist()]
    lengths = np.array([-1 if b is None else len(b) for b in encoded], np.int64)
    blob = np.frombuffer(b"".join(b for b in encoded if b is not None), np.uint8)
    return {f"{prefix}.utf8": blob, f"{prefix}.lengths": lengths}


def names_from(archive: "ModelFile", prefix: str, n: int) -> np.ndarray | None:
    """The names written by :func:`names_arrays` (None when the file has none)."""
    if f"{prefix}.lengths" not in archive:
        return None
    lengths = archive.array(f"{prefix}.lengths", "i", (n,))
    if lengths.dtype != np.int64 or np.any(lengths < -1):
        raise ValueError(f"{prefix} are inconsistent with {n} rows")
    blob = archive.array(f"{prefix}.utf8", "u", (int(np.maximum(lengths, 0).sum()),))
    if blob.dtype != np.uint8:
        raise ValueError(f"{prefix} are inconsistent with {n} rows")
    data = blob.tobytes()
    ends = np.cumsum(np.maximum(lengths, 0)).tolist()
    out = np.full(n, None, dtype=object)
    start = 0
    for row, (length, end) in enumerate(zip(lengths.tolist(), ends)):
        if length >= 0:
            try:
                out[row] = data[start:end].decode("utf-8", "surrogatepass")
            except UnicodeDecodeError:
                raise ValueError(f"{prefix} are not valid UTF-8") from None
        start = end
    return out


def csr_arrays(prefix: str, m: sp.csr_matrix) -> dict:
    return {f"{prefix}.data": m.data, f"{prefix}.indices": m.indices, f"{prefix}.indptr": m.indptr,
            f"{prefix}.shape": np.asarray(m.shape, np.int64)}


def _json_ready(value: Any) -> Any:
    """Settings with NumPy scalars as Python numbers, so they can be written as JSON."""
    if isinstance(value, dict):
        return {k: _json_ready(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_ready(v) for v in value]
    if isinstance(value, np.ndarray):
        return _json_ready(value.tolist())
    if isinstance(value, np.generic):
        return value.item()
    return value


def save(file: Any, kind: str, settings: dict, arrays: dict) -> None:
    """Write one model archive to a path or a binary file object.

    A path is written through a new temporary file in the same folder, renamed over the
    target when complete: concurrent saves to one path each leave a whole file, and a
    failed save leaves the target as it was and no temporary file behind."""
    payload = {"__format__": np.array(FORMAT_NAME), "__version__": np.array(FORMAT_VERSION, np.int64),
               "__class__": np.array(kind),
               "__settings__": np.array(json.dumps(_json_ready(settings), allow_nan=True))}
    for name, value in arrays.items():
        if value is not None:
            payload[name] = np.asarray(value)
    # every array the file holds, so that a reader can tell a missing or renamed one
    payload["__members__"] = np.array(json.dumps(sorted(set(payload) - set(_HEADER_MEMBERS))))
    if not isinstance(file, (str, os.PathLike)):
        np.savez(file, **payload)
        return
    path = os.fspath(file)
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, "is a folder, not a model file", path)
    folder, base = os.path.split(os.path.abspath(path))
    while True:
        tmp = os.path.join(folder, f".{base}.{secrets.token_hex(8)}.tmp")
        try:
            # O_EXCL: a name no other save uses; mode 0o666 leaves the permissions to the umask
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "wb") as f:
            np.savez(f, **payload)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


class ModelFile:
    """An open model archive: the header, and members read one at a time on request.

    Only members asked for are read. Each must be stored uncompressed (as ``save`` writes
    them), lie within the file, and hold exactly the array its header declares; the
    declared dtype and shape are checked against what the caller expects before any data
    is read, so a crafted header cannot make the reader allocate more than the file holds.
    """

    def __init__(self, zf: zipfile.ZipFile, size: int, where: str):
        self._zip, self._size, self.where = zf, size, where
        self._members = {info.filename.removesuffix(".npy"): info for info in zf.infolist()}
        self._read: set[str] = set()

    def __contains__(self, name: str) -> bool:
        return name in self._members

    def _open(self, name: str):
        info = self._members.get(name)
        if info is None:
            raise KeyError(name)
        if (info.compress_type != zipfile.ZIP_STORED or info.compress_size != info.file_size
                or info.header_offset + info.file_size > self._size):
            raise ValueError(f"member {name!r} is compressed or extends beyond the file")
        self._read.add(name)
        f = self._zip.open(info)
        try:
            version = np.lib.format.read_magic(f)
            if version == (1, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_1_0(f)
            elif version == (2, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_2_0(f)
            else:
                raise ValueError(f"an unsupported array format {version}")
        except Exception as exc:  # a damaged header fails in the parser in many ways (TokenError, say)
            f.close()
            raise ValueError(f"member {name!r} has a damaged array header: {exc}") from None
        if dtype.hasobject or fortran and len(shape) > 1:
            raise ValueError(f"member {name!r} holds objects (model files never hold pickled data) or a "
                             f"Fortran-ordered array")
        if f.tell() + int(np.prod(shape, dtype=object)) * dtype.itemsize != info.file_size:
            raise ValueError(f"member {name!r} declares shape {shape}, which disagrees with its size")
        return f, shape, dtype

    def array(self, name: str, kinds: str, shape: tuple | None = None, ndim: int = 1) -> np.ndarray:
        """Member ``name``: a dtype of one of the ``kinds`` (NumPy kind letters) and, when
        given, exactly ``shape`` (else ``ndim`` dimensions); ValueError otherwise."""
        f, got, dtype = self._open(name)
        with f:
            if dtype.kind not in kinds or (got != tuple(shape) if shape is not None else len(got) != ndim):
                raise ValueError(f"array {name!r} has {dtype} {got}, expected {shape or f'{ndim}-D'} of kind "
                                 f"{kinds!r}")
            data = f.read(int(np.prod(got, dtype=object)) * dtype.itemsize)
        return np.frombuffer(data, dtype).reshape(got).copy()

    def check_all_read(self) -> None:
        """Refuse members the model did not read: a renamed (or foreign) member, whose
        rightful name the model then found missing or took as absent."""
        unread = sorted(set(self._members) - self._read - set(_HEADER_MEMBERS))
        if unread:
            raise ValueError(f"array {unread[0]!r} is not one a model file of this kind holds (a renamed or "
                             f"foreign member)")

    def check_listed(self) -> None:
        """The members the file lists (files written since the list is kept) are exactly those
        it holds."""
        if "__members__" not in self:
            return
        try:
            listed = json.loads(self.text("__members__", MAX_SETTINGS_BYTES))
        except RecursionError:
            listed = None
        if not isinstance(listed, list) or not all(isinstance(n, str) for n in listed):
            raise ValueError("the list of members is not a list of names")
        held = set(self._members) - set(_HEADER_MEMBERS)
        missing, extra = sorted(set(listed) - held), sorted(held - set(listed))
        if missing:
            raise ValueError(f"missing array {missing[0]!r}" + (f"; it holds {extra[0]!r}, which it does not list "
                                                                f"(a renamed member)" if extra else ""))
        if extra:
            raise ValueError(f"array {extra[0]!r} is not one the file lists (a renamed or foreign member)")

    def text(self, name: str, limit: int) -> str:
        f, shape, dtype = self._open(name)
        with f:
            if shape != () or dtype.kind != "U" or dtype.itemsize > limit:
                raise ValueError(f"header member {name!r} is not a short text")
            return str(np.frombuffer(f.read(dtype.itemsize), dtype)[0])

    def csr(self, prefix: str, n_rows: int, n_cols: int | None = None) -> sp.csr_matrix:
        """A float32 CSR matrix with ``n_rows`` rows (and ``n_cols`` columns when given),
        int32 indices sorted within rows, checked before use."""
        shape = tuple(int(x) for x in self.array(f"{prefix}.shape", "iu", (2,)))
        if shape[0] != n_rows or (n_cols is not None and shape[1] != n_cols) or not 0 <= shape[1] <= 2**31 - 1:
            raise ValueError(f"sparse matrix {prefix!r} has shape {shape}, expected ({n_rows}, "
                             f"{'any' if n_cols is None else n_cols})")
        indptr = self.array(f"{prefix}.indptr", "i", (n_rows + 1,))
        if indptr.dtype != np.int32 or indptr[0] != 0 or np.any(np.diff(indptr) < 0):
            raise ValueError(f"sparse matrix {prefix!r} is inconsistent")
        nnz = int(indptr[-1])
        data = self.array(f"{prefix}.data", "f", (nnz,))
        indices = self.array(f"{prefix}.indices", "i", (nnz,))
        if (data.dtype != np.float32 or indices.dtype != np.int32
                or (nnz and (indices.min() < 0 or indices.max() >= shape[1]))):
            raise ValueError(f"sparse matrix {prefix!r} is inconsistent")
        m = sp.csr_matrix((data, indices, indptr), shape=shape)
        if not m.has_sorted_indices:
            raise ValueError(f"sparse matrix {prefix!r} has unsorted indices")
        return m

    def labels(self, what: str, n: int) -> np.ndarray | None:
        """One side's labels (n of them, all distinct), or None when the model has none."""
        name = f"{what}_labels"
        if name in self:
            labels = self.array(name, "biufU", (n,))
            if labels.dtype.kind == "U":  # files of earlier versions stored strings fixed-width
                labels = np.array(labels.tolist() + [None], dtype=object)[:-1]
        elif f"{name}.offsets" in self:
            offsets = self.array(f"{name}.offsets", "i", (n + 1,))
            kind = "utf8" if f"{name}.utf8" in self else "bytes" if f"{name}.bytes" in self else None
            if kind is None:
                raise ValueError(f"missing array '{name}.utf8' (or '{name}.bytes')")
            blob = self.array(f"{name}.{kind}", "u", (int(offsets[-1]),)).tobytes()
            if offsets[0] != 0 or np.any(np.diff(offsets) < 0):
                raise ValueError(f"{what} label offsets are inconsistent")
            parts = [blob[a:b] for a, b in zip(offsets[:-1].tolist(), offsets[1:].tolist())]
            labels = np.empty(n, dtype=object)
            labels[:] = [p.decode("utf-8", "surrogatepass") for p in parts] if kind == "utf8" else parts
        else:
            return None
        if labels.dtype.kind == "f" and np.isnan(labels).any():
            raise ValueError(f"{what} labels hold NaN")
        if len(set(labels.tolist())) != n:
            raise ValueError(f"{what} labels are not distinct")
        return labels


def _starts_like_a_zip(f) -> bool:
    try:
        f.seek(0)
        head = f.read(2)
        return head == b"PK" or len(head) < 2   # a zip archive, or too short to tell (truncated)
    except (OSError, ValueError):
        return True


def read(file: Any) -> tuple[str, dict, ModelFile]:
    """(class name, settings, open archive) of a model file, or ValueError naming the file.
    The archive stays readable while the file (or file object) is open; a path is read
    into memory first."""
    where = _describe(file)
    file_obj = None
    try:
        if isinstance(file, (str, os.PathLike)):
            with open(file, "rb") as f:
                f.seek(0, os.SEEK_END)
                size = f.tell()
                f.seek(0)
                file_obj = io.BytesIO(f.read())
        else:
            file_obj = file
            start = file_obj.tell()
            file_obj.seek(0, os.SEEK_END)
            size = file_obj.tell()
            file_obj.seek(start)
        archive = ModelFile(zipfile.ZipFile(file_obj), size, where)
    except FileNotFoundError:
        raise ValueError(f"model file {where} does not exist") from None
    except IsADirectoryError:
        raise ValueError(f"model file {where} is a folder") from None
    except (zipfile.BadZipFile, EOFError, OSError, ValueError, KeyError, RuntimeError) as exc:
        if isinstance(exc, zipfile.BadZipFile) and not _starts_like_a_zip(file_obj):
            raise ValueError(f"model file {where} is not a halvendrix model (a model file is the .npz "
                             f"archive that save writes)") from None
        raise ValueError(f"model file {where} is not a readable halvendrix model (truncated, corrupt or "
                         f"not a .npz archive): {exc}") from None
    if "__format__" not in archive:
        raise ValueError(f"model file {where} is not a halvendrix model (no format name)")
    try:
        fmt = archive.text("__format__", 4096)
        version = int(archive.array("__version__", "iu", ())[()])
        kind = archive.text("__class__", 4096)
        settings = json.loads(archive.text("__settings__", MAX_SETTINGS_BYTES))
    except (KeyError, ValueError, TypeError, IndexError, RecursionError, zipfile.BadZipFile, EOFError,
            OSError) as exc:
        raise ValueError(f"model file {where} has a damaged header: {exc}") from None
    if fmt != FORMAT_NAME:
        raise ValueError(f"model file {where} is a {fmt!r} file, not a {FORMAT_NAME!r} file")
    if version > FORMAT_VERSION:
        raise ValueError(f"model file {where} has format version {version}, newer than the {FORMAT_VERSION} "
                         f"this version of halvendrix reads; upgrade halvendrix")
    if version < 1 or not isinstance(settings, dict):
        raise ValueError(f"model file {where} has an invalid header (version {version})")
    build_checked(file, archive.check_listed)
    return kind, settings, archive


def build_checked(file: Any, builder) -> Any:
    """Run ``builder()``; any inconsistency it meets becomes a ValueError naming the file."""
    try:
        return builder()
    except (KeyError, ValueError, TypeError, IndexError, OverflowError, AttributeError,
            zipfile.BadZipFile, EOFError) as exc:
        what = f"missing array {exc}" if isinstance(exc, KeyError) else str(exc)
        raise ValueError(f"model file {_describe(file)} is inconsistent: {what}") from None
