"""The model file format both model families share: one ``.npz`` archive holding the
arrays, a JSON document of settings, the label maps when labels were used, a format
name and a version. Read with ``allow_pickle=False``: nothing in a file runs code."""

from __future__ import annotations

import json
import os
import zipfile
from typing import Any

import numpy as np
import scipy.sparse as sp

FORMAT_NAME = "halvendrix-model"
FORMAT_VERSION = 1

__all__ = ["load"]


def _describe(file: Any) -> str:
    if isinstance(file, (str, os.PathLike)):
        return repr(os.fspath(file))
    name = getattr(file, "name", None)
    return repr(name) if isinstance(name, str) else f"<{type(file).__name__}>"


def labels_for_file(labels: np.ndarray | None, what: str) -> np.ndarray | None:
    """Labels as an array NumPy stores without pickling (numbers or strings)."""
    if labels is None:
        return None
    if labels.dtype != object:
        return labels
    values = labels.tolist()
    for kind in (str, int, float):
        if all(isinstance(v, kind) and not isinstance(v, bool) for v in values):
            return np.array(values, dtype={str: np.str_, int: np.int64, float: np.float64}[kind])
    raise ValueError(f"{what} labels must all be strings, all integers or all floats to be saved "
                     f"(mixed or other label types cannot be stored without pickle)")


def names_arrays(prefix: str, names: np.ndarray | None) -> dict:
    """Optional display names (str or None each) as UTF-8 bytes and per-name lengths (-1 for None)."""
    if names is None:
        return {}
    encoded = [None if n is None else n.encode("utf-8") for n in names.tolist()]
    lengths = np.array([-1 if b is None else len(b) for b in encoded], np.int64)
    blob = np.frombuffer(b"".join(b for b in encoded if b is not None), np.uint8)
    return {f"{prefix}.utf8": blob, f"{prefix}.lengths": lengths}


def names_from(arrays: dict, prefix: str, n: int) -> np.ndarray | None:
    """The names written by :func:`names_arrays` (None when the file has none)."""
    if f"{prefix}.lengths" not in arrays:
        return None
    lengths, blob = arrays[f"{prefix}.lengths"], arrays[f"{prefix}.utf8"]
    if (lengths.dtype != np.int64 or lengths.shape != (n,) or blob.dtype != np.uint8 or blob.ndim != 1
            or np.any(lengths < -1) or int(np.maximum(lengths, 0).sum()) != len(blob)):
        raise ValueError(f"{prefix} are inconsistent with {n} rows")
    data = blob.tobytes()
    ends = np.cumsum(np.maximum(lengths, 0)).tolist()
    out = np.full(n, None, dtype=object)
    start = 0
    for row, (length, end) in enumerate(zip(lengths.tolist(), ends)):
        if length >= 0:
            try:
                out[row] = data[start:end].decode("utf-8")
            except UnicodeDecodeError:
                raise ValueError(f"{prefix} are not valid UTF-8") from None
        start = end
    return out


def csr_arrays(prefix: str, m: sp.csr_matrix) -> dict:
    return {f"{prefix}.data": m.data, f"{prefix}.indices": m.indices, f"{prefix}.indptr": m.indptr,
            f"{prefix}.shape": np.asarray(m.shape, np.int64)}


def csr_from(arrays: dict, prefix: str) -> sp.csr_matrix:
    shape = tuple(int(x) for x in arrays[f"{prefix}.shape"])
    data = arrays[f"{prefix}.data"]
    indices = arrays[f"{prefix}.indices"]
    indptr = arrays[f"{prefix}.indptr"]
    if (len(shape) != 2 or min(shape) < 0 or data.dtype != np.float32 or indices.dtype != np.int32
            or indptr.dtype != np.int32 or len(indptr) != shape[0] + 1 or len(indices) != len(data)
            or (len(indptr) and (indptr[0] != 0 or indptr[-1] != len(data) or np.any(np.diff(indptr) < 0)))
            or (len(indices) and (indices.min() < 0 or indices.max() >= shape[1]))):
        raise ValueError(f"sparse matrix {prefix!r} is inconsistent")
    m = sp.csr_matrix((data, indices, indptr), shape=shape)
    if not m.has_sorted_indices:
        raise ValueError(f"sparse matrix {prefix!r} has unsorted indices")
    return m


def save(file: Any, kind: str, settings: dict, arrays: dict) -> None:
    """Write one model archive to a path or a binary file object."""
    payload = {"__format__": np.array(FORMAT_NAME), "__version__": np.array(FORMAT_VERSION, np.int64),
               "__class__": np.array(kind), "__settings__": np.array(json.dumps(settings))}
    for name, value in arrays.items():
        if value is not None:
            payload[name] = np.asarray(value)
    if isinstance(file, (str, os.PathLike)):
        # write next to the target and rename, so a failed save never leaves half a file
        path = os.fspath(file)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            np.savez(f, **payload)
        os.replace(tmp, path)
    else:
        np.savez(file, **payload)


def _read_archive(f) -> dict:
    archive = np.load(f, allow_pickle=False)
    if not isinstance(archive, np.lib.npyio.NpzFile):
        return {}
    with archive:
        return {name: archive[name] for name in archive.files}


def read(file: Any) -> tuple[str, dict, dict]:
    """(class name, settings, arrays) of a model archive, or ValueError naming the file."""
    where = _describe(file)
    try:
        if isinstance(file, (str, os.PathLike)):
            with open(file, "rb") as f:
                arrays = _read_archive(f)
        else:
            arrays = _read_archive(file)
    except FileNotFoundError:
        raise ValueError(f"model file {where} does not exist") from None
    except (zipfile.BadZipFile, EOFError, OSError, ValueError, KeyError, RuntimeError) as exc:
        # NumPy's advice to load pickled data "unsafely" never applies to a model file
        if "contains pickled" in str(exc):      # neither an archive nor an array
            raise ValueError(f"model file {where} is not a halvendrix model (a model file is the .npz "
                             f"archive that save writes)") from None
        if "pickle" in str(exc):                # an archive member holding Python objects
            raise ValueError(f"model file {where} is not a readable halvendrix model: it holds pickled "
                             f"(object) data, which model files never contain") from None
        raise ValueError(f"model file {where} is not a readable halvendrix model (truncated, corrupt or "
                         f"not a .npz archive): {exc}") from None
    if "__format__" not in arrays:
        raise ValueError(f"model file {where} is not a halvendrix model (no format name)")
    try:
        fmt = str(arrays.pop("__format__")[()])
        version = int(arrays.pop("__version__")[()])
        kind = str(arrays.pop("__class__")[()])
        settings = json.loads(str(arrays.pop("__settings__")[()]))
    except (KeyError, ValueError, TypeError, IndexError) as exc:
        raise ValueError(f"model file {where} has a damaged header: {exc}") from None
    if fmt != FORMAT_NAME:
        raise ValueError(f"model file {where} is a {fmt!r} file, not a {FORMAT_NAME!r} file")
    if version > FORMAT_VERSION:
        raise ValueError(f"model file {where} has format version {version}, newer than the {FORMAT_VERSION} "
                         f"this version of halvendrix reads; upgrade halvendrix")
    if version < 1 or not isinstance(settings, dict):
        raise ValueError(f"model file {where} has an invalid header (version {version})")
    return kind, settings, arrays


def load(file: Any) -> Any:
    """Load a model saved with ``model.save``; returns a ``Quorvane``, ``TwoTower`` or ``Popularity``.

    Parameters
    ----------
    file : str, os.PathLike or binary file object
        The ``.npz`` file (or an open binary file, e.g. ``io.BytesIO``).

    Raises
    ------
    ValueError
        When the file is missing, truncated, corrupt, not a model file or of a newer format.

    Examples
    --------
    >>> import io, scipy.sparse as sp, halvendrix as hx
    >>> model = hx.Quorvane(no_components=4, random_state=0).fit(sp.random(20, 10, density=0.3,
    ...                                                                     random_state=0), epochs=1)
    >>> buf = io.BytesIO(); model.save(buf); _ = buf.seek(0)
    >>> type(hx.load(buf)).__name__
    'Quorvane'
    """
    from ._popularity import Popularity
    from ._quorvane import Quorvane
    from ._two_tower import TwoTower

    kind, settings, arrays = read(file)
    classes = {"Quorvane": Quorvane, "TwoTower": TwoTower, "Popularity": Popularity}
    if kind not in classes:
        raise ValueError(f"model file {_describe(file)} holds an unknown model class {kind!r}")
    return classes[kind]._from_file(file, settings, arrays)


def build_checked(file: Any, builder) -> Any:
    """Run ``builder()``; any inconsistency it meets becomes a ValueError naming the file."""
    try:
        return builder()
    except (KeyError, ValueError, TypeError, IndexError) as exc:
        what = f"missing array {exc}" if isinstance(exc, KeyError) else str(exc)
        raise ValueError(f"model file {_describe(file)} is inconsistent: {what}") from None
