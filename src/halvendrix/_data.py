"""Interaction data: id maps, float32 CSR matrices with sorted indices, feature
matrices, per-user splits and the input checks every model method shares."""

from __future__ import annotations

import numbers
import os
import sys
import threading
from collections.abc import Hashable, Mapping
from typing import Any

import numpy as np
import scipy.sparse as sp

__all__ = ["Interactions"]

_INT32_MAX = np.iinfo(np.int32).max


# ----------------------------------------------------------------------------- checks


def check_positive_int(value: Any, name: str, minimum: int = 1) -> int:
    """``value`` as a Python int >= minimum, or a TypeError/ValueError naming ``name``."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer >= {minimum}, got {type(value).__name__} {value!r}")
    value = int(value)
    if value < minimum or value > _INT32_MAX:
        raise ValueError(f"{name} must be an integer in [{minimum}, {_INT32_MAX}], got {value}")
    return value


def available_cores() -> int:
    """Cores this process may run on (its CPU affinity where the OS tells it)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def check_num_threads(value: Any, name: str = "num_threads", work: int | None = None) -> int:
    """A thread count for the native loops: None means every available core; an int >= 1
    is capped at the available cores and at ``work`` (the number of work items), so the
    OpenMP runtime is never asked for threads that could not help (and may not start)."""
    n = available_cores() if value is None else check_positive_int(value, name)
    n = min(n, available_cores())
    if work is not None:
        n = min(n, max(1, int(work)))
    _check_threads_start(n, name)
    return n


# The OpenMP runtime ends the whole process when the OS refuses one of a team's threads
# (an address-space or process limit). Before a calling thread first asks for a team of n,
# n - 1 threads with the default stack are started here and held until all run, so a
# refusal is a Python error instead. The runtime keeps a calling thread's team threads
# alive between parallel regions, so each calling thread pays this once per new size.
_team_sizes = threading.local()


def _check_threads_start(n: int, name: str = "num_threads") -> None:
    if n <= getattr(_team_sizes, "largest", 1):
        return
    release = threading.Event()
    started: list[threading.Thread] = []
    try:
        for _ in range(n - 1):
            thread = threading.Thread(target=release.wait, daemon=True)
            thread.start()
            started.append(thread)
    except (RuntimeError, MemoryError) as exc:
        raise RuntimeError(f"{name}: the system refused to start {n} threads ({exc}); "
                           f"pass a smaller {name}") from None
    finally:
        release.set()
        for thread in started:
            thread.join()
    _team_sizes.largest = n


def check_float(value: Any, name: str, minimum: float = 0.0, strict: bool = False) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__} {value!r}")
    value = float(value)
    bad = not np.isfinite(value) or (value <= minimum if strict else value < minimum)
    if bad:
        relation = ">" if strict else ">="
        raise ValueError(f"{name} must be a finite number {relation} {minimum}, got {value!r}")
    return value


def check_choice(value: Any, name: str, choices: tuple[str, ...]) -> str:
    if not isinstance(value, str) or value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(repr(c) for c in choices)}, got {value!r}")
    return value


def _check_weights(data: np.ndarray, name: str) -> None:
    if data.size and not np.all(np.isfinite(data)):
        raise ValueError(f"{name} must hold finite weights; found NaN or infinite values")
    if data.size and np.any(data < 0):
        raise ValueError(f"{name} must hold non-negative weights; found {int(np.sum(data < 0))} negative values")


def to_csr32(matrix: Any, name: str, weights: bool = True) -> sp.csr_matrix:
    """Any SciPy sparse matrix (or array) as a canonical float32 CSR matrix: int32 indices,
    sorted, duplicates summed. ``weights`` also refuses negative, NaN and infinite values."""
    if not (sp.issparse(matrix)):
        raise TypeError(f"{name} must be a SciPy sparse matrix or an Interactions object, "
                        f"got {type(matrix).__name__}")
    if matrix.ndim != 2:
        raise ValueError(f"{name} must be two-dimensional, got {matrix.ndim} dimensions")
    n_rows, n_cols = matrix.shape
    if n_rows > _INT32_MAX or n_cols > _INT32_MAX or matrix.nnz > _INT32_MAX:
        raise ValueError(f"{name} is too large: shape {matrix.shape} with {matrix.nnz} entries exceeds int32")
    if matrix.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {matrix.dtype}")
    if matrix.dtype.kind in "biu":
        # duplicates are summed on conversion, in the matrix's own type: an integer type
        # would wrap (uint8 200 + 100) or turn positive sums negative
        matrix = matrix.astype(np.float64)
    m = sp.csr_matrix(matrix, dtype=np.float32, copy=True)
    m.sum_duplicates()  # also sorts the indices
    m.sort_indices()
    m.indices = m.indices.astype(np.int32, copy=False)
    m.indptr = m.indptr.astype(np.int32, copy=False)
    if weights:
        _check_weights(m.data, name)
    elif m.data.size and not np.all(np.isfinite(m.data)):
        raise ValueError(f"{name} must hold finite values; found NaN or infinite values")
    return m


def empty_csr(n_rows: int, n_cols: int) -> sp.csr_matrix:
    return sp.csr_matrix((np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(n_rows + 1, np.int32)),
                         shape=(n_rows, n_cols))


def identity_csr(n: int) -> sp.csr_matrix:
    return sp.csr_matrix((np.ones(n, np.float32), np.arange(n, dtype=np.int32), np.arange(n + 1, dtype=np.int32)),
                         shape=(n, n))


def positives(matrix: sp.csr_matrix) -> sp.csr_matrix:
    """The stored entries with a value > 0 (explicit zeros are not interactions)."""
    if matrix.nnz and np.any(matrix.data <= 0):
        matrix = matrix.copy()
        matrix.data[matrix.data <= 0] = 0
        matrix.eliminate_zeros()
    return matrix


# ----------------------------------------------------------------------------- labels


def _label_kind_of_type(t: type) -> str:
    if issubclass(t, (bool, np.bool_)):
        return "bool"
    if issubclass(t, numbers.Integral):
        return "int"
    if issubclass(t, numbers.Real):
        return "float"
    if issubclass(t, str):
        return "str"
    if issubclass(t, bytes):
        return "bytes"
    return t.__name__


def _label_kinds(values: list) -> set[str]:
    """The kinds of labels in ``values`` (each type classified once)."""
    return {_label_kind_of_type(t) for t in set(map(type, values))}


def _label_kinds_exact(values: list, cls: type) -> bool:
    return set(map(type, values)) == {cls}


def _labels_array(values: Any, name: str) -> np.ndarray:
    """Labels as a 1-D array that keeps every label distinct: numbers of one kind as a
    NumPy number array, strings as an object array of Python strings (a fixed-width
    string array would pad every label to the longest one and drop trailing NULs).
    Labels mixing kinds (1 and "1"), NaN and integers beyond 64 bits are refused: they
    would merge or could not be stored."""
    if isinstance(values, np.ndarray) and values.dtype != object:
        arr = values.reshape(1) if values.ndim == 0 else values
        if arr.ndim != 1:
            raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
        if arr.dtype.kind in "US":
            return _labels_array(arr.tolist(), name)
        if arr.dtype.kind == "f" and np.isnan(arr).any():
            raise ValueError(f"{name} holds NaN, which is not a usable label")
        if arr.dtype.kind not in "biuf":
            raise TypeError(f"{name} must hold numbers or strings, got dtype {arr.dtype}")
        return arr
    if hasattr(values, "__array__") and not isinstance(values, np.ndarray):  # a pandas column, say
        arr = np.asarray(values)
        if arr.dtype != object:
            return _labels_array(arr, name)
        values = arr
    if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        values = [values]
    elif isinstance(values, np.ndarray) and values.ndim == 0:
        values = [values[()]]
    try:
        arr = np.fromiter(iter(values), dtype=object)
    except TypeError as exc:
        raise TypeError(f"{name} must be a one-dimensional array-like of labels ({exc})") from None
    if arr.size == 0:
        return arr
    items = arr.tolist()
    kinds = _label_kinds(items)
    if len(kinds) > 1:
        raise TypeError(f"{name} mixes label types ({', '.join(sorted(kinds))}); labels of different types "
                        f"could merge (1 and 1.0) or look alike (1 and '1'): give labels of one type")
    kind = kinds.pop()
    if kind == "int":
        for dtype in (np.int64, np.uint64):
            try:
                return np.array(items, dtype=dtype)
            except OverflowError:
                pass
        raise ValueError(f"{name} holds integer labels beyond 64 bits (all must fit int64 or all uint64)")
    if kind == "float":
        out = np.array(items, dtype=np.float64)
        if np.isnan(out).any():
            raise ValueError(f"{name} holds NaN, which is not a usable label")
        return out
    if kind == "bool":
        return np.array(items, dtype=bool)
    if kind in ("str", "bytes"):
        # plain str/bytes (not NumPy scalars) so equal labels hash and compare alike
        cast = str if kind == "str" else bytes
        out = np.empty(len(items), dtype=object)
        out[:] = items if _label_kinds_exact(items, cast) else [cast(x) for x in items]
        return out
    return arr


def _kind_class(a: np.ndarray) -> str:
    """Labels of one class can equal each other: bool, integer, float or other (object)."""
    return {"i": "iu", "u": "iu", "U": "O", "S": "O"}.get(a.dtype.kind, a.dtype.kind)


def labels_like(values: Any, known: np.ndarray, name: str) -> np.ndarray:
    """``values`` as labels of the type of ``known`` (a model's labels), each held exactly:
    numbers in ``known``'s dtype, strings (bytes, ...) as objects like them. Labels of another
    kind (1 for "1", 1.0 for 1, None or a tuple for a string) are refused with TypeError, and
    numbers the dtype cannot hold exactly (-1 or 2**40 for uint32) with ValueError: a model's
    labels stay of one type, or every label it knows would become unknown."""
    new = _labels_array(values, name)
    if known.dtype != object:
        if new.size and _kind_class(new) != _kind_class(known):
            raise TypeError(f"{name}: labels must be of the model's label type ({known.dtype}), got "
                            f"{', '.join(sorted(_label_kinds(new.tolist())))} labels")
        out = new.astype(known.dtype)
        if _kind_class(known) == "iu":
            info = np.iinfo(known.dtype)
            bad = [x for x in new.tolist() if not info.min <= x <= info.max]
        else:
            bad = [x for x, y in zip(new.tolist(), out.tolist()) if x != y]
        if bad:
            raise ValueError(f"{name}: labels the model's label type ({known.dtype}) cannot hold exactly: "
                             f"{', '.join(repr(x) for x in bad[:5])}{', ...' if len(bad) > 5 else ''}")
        return out
    # a model's labels are of one kind: the first tells it
    kinds, want = _label_kinds(new.tolist()), _label_kinds(known[:1].tolist())
    if new.size and kinds != want:
        raise TypeError(f"{name}: labels must be of the model's label type ({', '.join(sorted(want))}), got "
                        f"{', '.join(sorted(kinds))}")
    return new


def _same_int_type(arrays: list[np.ndarray]) -> list[np.ndarray]:
    """Integer label arrays in one type (int64, else uint64) holding every value exactly;
    other arrays as they are. Concatenating int64 with uint64 would give float64."""
    if len({a.dtype for a in arrays}) == 1 or _kind_class(arrays[0]) != "iu":
        return arrays
    lo = min(int(a.min()) for a in arrays if a.size)
    hi = max(int(a.max()) for a in arrays if a.size)
    for dtype in (np.int64, np.uint64):
        if np.iinfo(dtype).min <= lo and hi <= np.iinfo(dtype).max:
            return [a.astype(dtype) for a in arrays]
    raise ValueError("integer labels must all fit int64 or all fit uint64")


def _unique_labels(*arrays: np.ndarray) -> np.ndarray:
    """Sorted unique labels when the labels sort, else first-appearance order."""
    arrays = [a for a in arrays if a.size]
    if not arrays:
        return np.zeros(0, dtype=np.int64)
    classes = {_kind_class(a) for a in arrays}
    if len(classes) > 1:
        raise TypeError("labels mix types (e.g. integers and floats, or numbers and strings), which could "
                        "merge or look alike: give labels of one type")
    if classes != {"O"}:
        return np.unique(np.concatenate(_same_int_type(arrays)) if len(arrays) > 1 else arrays[0])
    seen: dict = {}
    for a in arrays:
        for x in a.tolist():
            seen.setdefault(x, None)
    keys = list(seen)
    if len(_label_kinds(keys)) > 1:
        raise TypeError("labels mix types, which could merge or look alike: give labels of one type")
    try:
        keys.sort()
    except TypeError:
        pass
    out = np.empty(len(keys), dtype=object)
    out[:] = keys
    return out


def _factorize(values: np.ndarray, extra: np.ndarray, name: str) -> tuple[np.ndarray, np.ndarray]:
    """(the labels of ``values`` and ``extra`` as :func:`_unique_labels` orders them, the
    row of each of ``values``), without a Python object per value for number labels:
    integers spanning a modest range are placed by counting, other numbers by one sort."""
    numeric = values.dtype.kind in "iuf" and (extra.size == 0 or _kind_class(extra) == _kind_class(values))
    if not numeric and values.dtype == object and extra.dtype == object and "pandas" in sys.modules:
        found = _factorize_objects(values, extra)
        if found is not None:
            return found
    if not numeric or values.size == 0:
        labels = _unique_labels(values, extra)
        return labels, LabelMap(labels).rows(values, name)
    arrays = _same_int_type([values, extra]) if extra.size else [values]
    values = arrays[0]
    if values.dtype.kind in "iu":
        lo = min(int(a.min()) for a in arrays if a.size)
        hi = max(int(a.max()) for a in arrays if a.size)
        if hi - lo < 4 * sum(a.size for a in arrays) + (1 << 20):
            base = values.dtype.type(lo)
            present = np.zeros(hi - lo + 1, bool)
            for a in arrays:
                present[a - base] = True
            row_of = np.cumsum(present, dtype=np.int64) - 1
            labels = (np.flatnonzero(present) + lo).astype(values.dtype)
            return labels, row_of[values - base].astype(np.int32)
    every = np.concatenate(arrays) if extra.size else values
    labels, inverse = np.unique(every, return_inverse=True)
    return labels, inverse[:values.size].astype(np.int32)


def _factorize_objects(values: np.ndarray, extra: np.ndarray) -> tuple[np.ndarray, np.ndarray] | None:
    """:func:`_factorize` of string (or other object) labels by pandas' hash table, when
    pandas is already imported (a DataFrame's labels, say); None to leave it to the
    dictionary. The distinct labels are ordered as :func:`_unique_labels` orders them."""
    pd = sys.modules["pandas"]
    every = np.concatenate([values, extra]) if extra.size else values
    codes, uniques = pd.factorize(every)
    if codes.size and codes.min() < 0:   # None or NaN, which pandas takes as missing
        return None
    keys = list(uniques)
    # pandas compares strings as C strings ("a" and "a\0" would merge): every label must
    # equal the one it was given
    found = np.empty(len(keys), dtype=object)
    found[:] = keys
    try:
        if not np.asarray(found[codes] == every, dtype=bool).all():
            return None
    except (TypeError, ValueError):
        return None
    if len(_label_kinds(keys)) > 1:
        return None   # (refused there)
    try:
        order = sorted(range(len(keys)), key=keys.__getitem__)
    except TypeError:
        order = list(range(len(keys)))
    labels = np.empty(len(keys), dtype=object)
    labels[:] = [keys[k] for k in order]
    rank = np.empty(len(keys), np.int32)
    rank[order] = np.arange(len(keys), dtype=np.int32)
    return labels, rank[codes[:values.size]]


# Bits of a non-negative int64 that can hold a record's position and number together.
_PACKED_BITS = 63


def _entries(key: np.ndarray, shape: tuple[int, int], weights: np.ndarray | None,
             ts: np.ndarray | None) -> tuple[sp.csr_matrix, np.ndarray | None]:
    """The canonical float32 CSR matrix of records at positions ``key`` (row * n_cols + col)
    with ``weights`` (float32; None for ones) summed per entry, and the latest record time
    of each entry, from one sort of the records. Equal to converting the COO matrix
    (:func:`_entries_by_coo`), which still sums repeated weighted records: their float32
    sum depends on the order of addition. Arrays passed in no other reference are freed
    as soon as they are used."""
    n_rows, n_cols = shape
    n = key.size
    if (n > _INT32_MAX or n_rows > _INT32_MAX or n_cols > _INT32_MAX
            or (ts is not None and np.any(np.signbit(ts) & (ts == 0)))):
        # too large (refused there), or -0.0 and 0.0 times, which tie: the last one's sign is kept
        return _entries_by_coo(key, shape, weights, ts)
    original = key if weights is not None else None
    order = None
    if n > 1 and not np.all(key[1:] >= key[:-1]):
        bits = (n - 1).bit_length()
        if bits < _PACKED_BITS and int(key.max()) < 1 << (_PACKED_BITS - bits):
            # (position, record) packed in one integer: a plain sort of the values, faster
            # than sorting indices, gives both
            packed = key << bits
            del key
            packed |= np.arange(n, dtype=np.int64)
            packed.sort()
            order = packed & ((1 << bits) - 1)
            packed >>= bits
            key = packed
            del packed
        else:
            order = np.argsort(key)
            key = key[order]
    first = np.ones(n, bool)
    np.not_equal(key[1:], key[:-1], out=first[1:])
    starts = np.flatnonzero(first)
    del first
    repeats = starts.size < n
    if repeats and weights is not None:
        del key, order
        return _entries_by_coo(original, shape, weights, ts)
    del original
    entry_keys = key[starts] if repeats else key
    del key
    indices = (entry_keys % n_cols).astype(np.int32)
    indptr = np.zeros(n_rows + 1, np.int64)
    np.cumsum(np.bincount(entry_keys // n_cols, minlength=n_rows), out=indptr[1:])
    del entry_keys
    if weights is None:
        # a float32 running sum of ones stops growing at 2**24
        data = np.minimum(np.diff(np.append(starts, n)), 1 << 24).astype(np.float32)
    else:
        data = weights if order is None else weights[order]
    matrix = sp.csr_matrix((data, indices, indptr.astype(np.int32)), shape=shape)
    matrix.has_sorted_indices = True
    _check_weights(matrix.data, "weights")
    if ts is None:
        return matrix, None
    if order is not None:
        ts = ts[order]
    return matrix, np.maximum.reduceat(ts, starts) if repeats else ts


def _entries_by_coo(key: np.ndarray, shape: tuple[int, int], weights: np.ndarray | None,
                    ts: np.ndarray | None) -> tuple[sp.csr_matrix, np.ndarray | None]:
    """:func:`_entries` through SciPy's COO conversion, each entry's time by a
    lexicographic sort."""
    rows, cols = np.divmod(key, shape[1])
    m = sp.coo_matrix((weights if weights is not None else np.ones(len(key), np.float32), (rows, cols)), shape=shape)
    matrix = to_csr32(m, "weights")
    return matrix, None if ts is None else _latest_per_entry(ts, rows, cols, matrix)


class LabelMap:
    """Labels <-> rows. ``labels`` is a 1-D array whose position is the row."""

    def __init__(self, labels: np.ndarray):
        self.labels = labels
        self._lookup: dict | None = None
        self._sorted = labels.dtype != object and labels.size > 0 and bool(np.all(labels[1:] > labels[:-1]))

    def rows(self, values: Any, name: str) -> np.ndarray:
        query = _labels_array(values, name)
        if query.size and _kind_class(query) != _kind_class(self.labels):
            # a label of another type is never one of these (1 is not "1", True is not 1)
            examples = ", ".join(repr(x) for x in self.labels[:3].tolist())
            shown = _preview(query.tolist()).rsplit(" (", 1)[0]
            raise ValueError(f"{name} must hold {_kind_words(self.labels)} labels like those the data had "
                             f"(e.g. {examples}), got {_kind_words(query)} labels: {shown}")
        if self._sorted and query.dtype != object and query.size:
            try:
                query = _same_int_type([self.labels, query])[1]
            except ValueError:
                query = None  # beyond the labels' integer type: the exact lookup below decides
            if query is not None and query.dtype == self.labels.dtype:
                pos = np.searchsorted(self.labels, query)
                pos = np.minimum(pos, len(self.labels) - 1)
                found = self.labels[pos] == query
                if not np.all(found):
                    raise ValueError(f"{name} holds unknown labels: {_preview(query[~found])}")
                return pos.astype(np.int32)
            query = _labels_array(values, name)
        if self._lookup is None:
            self._lookup = {x: i for i, x in enumerate(self.labels.tolist())}
        values = query.tolist()
        get = self._lookup.get
        try:
            out = np.fromiter((get(x, -1) for x in values), dtype=np.int64, count=len(values))
        except TypeError:  # an unhashable query value
            out = np.array([get(x, -1) if isinstance(x, Hashable) else -1 for x in values], np.int64)
        if np.any(out < 0):
            raise ValueError(f"{name} holds unknown labels: {_preview([values[i] for i in np.flatnonzero(out < 0)])}")
        return out.astype(np.int32)


def _kind_words(labels: np.ndarray) -> str:
    """The type of a label array in words: "integer", "str", ..."""
    kind = _kind_class(labels)
    if kind != "O":
        return {"iu": "integer", "f": "float", "b": "bool"}.get(kind, str(labels.dtype))
    return "/".join(sorted(_label_kinds(labels[:1000].tolist()))) or "object"


def _preview(values: Any) -> str:
    values = [v.item() if isinstance(v, np.generic) else v for v in values]   # 7, not np.int64(7)
    shown = ", ".join(repr(v) for v in values[:5])
    return f"[{shown}{', ...' if len(values) > 5 else ''}] ({len(values)} unknown)"


def check_rows(values: Any, n: int, name: str) -> np.ndarray:
    """Integer row numbers in [0, n) as int32."""
    arr = np.asarray(values)
    if arr.ndim == 0:
        arr = arr.reshape(1)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
    if arr.size == 0:
        return np.zeros(0, np.int32)
    if arr.dtype.kind not in "iu":
        if arr.dtype.kind == "f" and np.all(np.isfinite(arr)) and np.all(arr == np.round(arr)):
            arr = arr.astype(np.int64)
        else:
            raise TypeError(f"{name} must hold integer rows (the model was fitted without labels), "
                            f"got dtype {arr.dtype}")
    bad = (arr < 0) | (arr >= n)
    if np.any(bad):
        raise ValueError(f"{name} must hold rows in [0, {n}); found out-of-range values "
                         f"{arr[bad][:5].tolist()}")
    return arr.astype(np.int32)


# ----------------------------------------------------------------------------- features


def feature_pairs(feats: Any) -> list:
    """One entity's features as (name, weight) pairs: one name, an iterable of names and
    (name, weight) pairs, or a {name: weight} mapping. A pair's weight is any number
    (complex ones too, so that :func:`feature_weight` refuses them rather than the pair
    becoming a feature name)."""
    if isinstance(feats, Mapping):
        return list(feats.items())
    if isinstance(feats, (str, bytes)) or not hasattr(feats, "__iter__"):
        return [(feats, 1.0)]
    return [f if (isinstance(f, tuple) and len(f) == 2 and isinstance(f[1], numbers.Number)
                  and not isinstance(f[1], (bool, np.bool_))) else (f, 1.0) for f in feats]


def feature_weight(weight: Any, where: str) -> float:
    """One feature weight as a float: a real number, never the real part of a complex one."""
    if isinstance(weight, (numbers.Complex, np.complexfloating)) and not isinstance(weight, numbers.Real):
        raise TypeError(f"{where} must be a real number, got {type(weight).__name__} {weight!r}")
    try:
        return float(weight)
    except (TypeError, ValueError):
        raise TypeError(f"{where} must be a number, got {weight!r}") from None


def real_array(values: Any, name: str, what: str = "numbers") -> np.ndarray:
    """``values`` as a float64 array; complex values are refused rather than cast (a cast
    keeps the real part and drops the rest)."""
    try:
        arr = np.asarray(values)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be an array-like of {what}") from None
    if arr.dtype.kind == "c" or (arr.dtype == object and any(
            isinstance(v, numbers.Complex) and not isinstance(v, numbers.Real) for v in arr.ravel().tolist())):
        raise TypeError(f"{name} must hold real numbers, got complex values")
    try:
        return np.asarray(arr, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be an array-like of {what}") from None


def _feature_matrix(mapping: Any, labels: LabelMap | None, n_rows: int, name: str):
    """A label -> features mapping, or a sparse matrix, as (csr float32, names or None)."""
    if mapping is None:
        return None, None
    if sp.issparse(mapping):
        if labels is not None:
            # the rows of a matrix carry no labels: lining them up with the sorted labels
            # would hand one user another's features
            raise TypeError(f"{name} must map labels to features for from_records (a sparse matrix's rows "
                            f"have no labels); use a mapping, or from_matrix with matrix features")
        m = to_csr32(mapping, name, weights=False)
        if m.shape[0] != n_rows:
            raise ValueError(f"{name} must have one row per {'user' if 'user' in name else 'item'} "
                             f"({n_rows} rows), got {m.shape[0]}")
        return m, None
    if not isinstance(mapping, Mapping):
        raise TypeError(f"{name} must map labels to feature names or {{name: weight}} dicts, "
                        f"or be a SciPy sparse matrix; got {type(mapping).__name__}")
    if labels is None:
        raise TypeError(f"{name} given as a mapping needs labelled data; use a sparse matrix with "
                        f"matrix-built interactions")
    keys = list(mapping)
    rows = labels.rows(np.array(keys + [None], dtype=object)[:-1], f"{name} (its keys)") if keys else \
        np.zeros(0, np.int32)
    names: dict = {}
    r_idx, c_idx, vals = [], [], []
    for row, key in zip(rows.tolist(), keys):
        for feat, weight in feature_pairs(mapping[key]):
            col = names.setdefault(feat, len(names))
            w = feature_weight(weight, f"{name}[{key!r}][{feat!r}]")
            if not np.isfinite(w):
                raise ValueError(f"{name}[{key!r}][{feat!r}] must be finite, got {w!r}")
            r_idx.append(row), c_idx.append(col), vals.append(w)
    m = sp.coo_matrix((np.asarray(vals, np.float32), (np.asarray(r_idx, np.int64), np.asarray(c_idx, np.int64))),
                      shape=(n_rows, len(names)))
    return to_csr32(m, name, weights=False), list(names)


# ----------------------------------------------------------------------------- record metadata


def _record_timestamps(timestamps: Any, n: int) -> np.ndarray | None:
    if timestamps is None:
        return None
    if isinstance(timestamps, np.ndarray) or hasattr(timestamps, "__array__"):
        timestamps = np.asarray(timestamps)
        if timestamps.dtype.kind in "mM" and np.isnat(timestamps).any():
            # NaT casts to the smallest integer: the earliest time of all, not a missing one
            raise ValueError(f"timestamps must be known times; found {int(np.isnat(timestamps).sum())} NaT values")
    ts = real_array(timestamps, "timestamps")
    if ts.ndim != 1 or len(ts) != n:
        raise ValueError(f"timestamps must be one-dimensional with one time per record ({n}), got shape {ts.shape}")
    if ts.size and not np.all(np.isfinite(ts)):
        raise ValueError(f"timestamps must be finite; found {int(np.sum(~np.isfinite(ts)))} NaN or infinite values")
    return ts


def _latest_per_entry(ts: np.ndarray, rows: np.ndarray, cols: np.ndarray, matrix: sp.csr_matrix) -> np.ndarray:
    """The latest record time of each stored entry of ``matrix`` (CSR order)."""
    keys = rows.astype(np.int64) * matrix.shape[1] + cols
    order = np.lexsort((ts, keys))
    keys, ts = keys[order], ts[order]
    last = np.ones(len(keys), bool)
    last[:-1] = keys[1:] != keys[:-1]
    entry_keys = np.repeat(np.arange(matrix.shape[0], dtype=np.int64), np.diff(matrix.indptr)) * matrix.shape[1] \
        + matrix.indices
    return ts[last][np.searchsorted(keys[last], entry_keys)]


def _item_names(names: Any, imap: LabelMap, n_items: int) -> np.ndarray | None:
    if names is None:
        return None
    if not isinstance(names, Mapping):
        raise TypeError(f"item_names must map item labels to display names, got {type(names).__name__}")
    keys = list(names)
    out = np.full(n_items, None, dtype=object)
    if not keys:
        return out
    key_arr = np.empty(len(keys), dtype=object)
    key_arr[:] = keys
    rows = imap.rows(key_arr, "item_names (its keys)")
    for row, key in zip(rows.tolist(), keys):
        name = names[key]
        if name is not None and not isinstance(name, str):
            raise TypeError(f"item_names[{key!r}] must be a str or None, got {type(name).__name__} {name!r}")
        out[row] = name
    return out


def _preview_names(names: list) -> str:
    return ", ".join(repr(n) for n in names[:8]) + (", ..." if len(names) > 8 else "")


def _unique_index(labels: Any, name: str) -> None:
    """Refuse a label given twice (one row would silently replace the other)."""
    duplicated = labels[labels.duplicated()]
    if len(duplicated):
        raise ValueError(f"{name} gives these labels more than once: {_preview(list(duplicated))}")


def _frame_features(features: Any, key: Any, name: str) -> Any:
    """A DataFrame of features (one row per label) as a label -> {feature: weight} mapping;
    anything else as it is."""
    if not (hasattr(features, "columns") and hasattr(features, "iloc")):
        return features
    import pandas as pd
    labels = features[key] if key in features.columns else features.index.to_series()
    _unique_index(labels, name)
    out: dict = {label: {} for label in labels.tolist()}
    keys = list(out)
    for column in features.columns:
        if column == key:
            continue
        values = features[column]
        present = values.notna().to_numpy()
        if pd.api.types.is_bool_dtype(values):
            pairs = [(keys[r], str(column), 1.0) for r in np.flatnonzero(present & values.fillna(False).to_numpy(bool))]
        elif pd.api.types.is_numeric_dtype(values):
            pairs = [(keys[r], str(column), v) for r, v in zip(np.flatnonzero(present), values[present].tolist())]
        else:
            pairs = [(keys[r], f"{column}:{v}", 1.0) for r, v in zip(np.flatnonzero(present), values[present].tolist())]
        for label, feature, weight in pairs:
            out[label][feature] = weight
    return out


def _series_mapping(names: Any, name: str) -> Any:
    """A pandas Series (label -> value) as a dict; anything else as it is."""
    if hasattr(names, "index") and hasattr(names, "to_dict") and not isinstance(names, Mapping):
        if getattr(names, "ndim", 1) != 1:
            raise TypeError(f"{name} must map item labels to display names (a Series), got a "
                            f"{type(names).__name__}")
        _unique_index(names.index.to_series(), name)
        return names.to_dict()
    return names


# ----------------------------------------------------------------------------- Interactions


class Interactions:
    """User-item interactions with optional labels and side features.

    Build one with :meth:`from_records` (labels), :meth:`from_pandas` (a DataFrame's
    columns) or :meth:`from_matrix` (rows are users, columns items). ``matrix`` is a float32 CSR matrix with sorted indices whose stored
    values are the interaction weights; duplicate (user, item) records are summed.

    Examples
    --------
    >>> import halvendrix as hx
    >>> data = hx.Interactions.from_records(["ann", "bob", "ann"], ["x", "y", "y"])
    >>> data.shape, data.nnz
    ((2, 2), 3)
    >>> data.user_rows(["bob"]).tolist()
    [1]
    """

    def __init__(self, matrix, user_labels=None, item_labels=None, user_features=None, item_features=None,
                 user_feature_names=None, item_feature_names=None, timestamps=None, item_names=None):
        self.matrix: sp.csr_matrix = matrix
        self.user_labels: np.ndarray | None = user_labels
        self.item_labels: np.ndarray | None = item_labels
        self.user_features: sp.csr_matrix | None = user_features
        self.item_features: sp.csr_matrix | None = item_features
        self.user_feature_names: list | None = user_feature_names
        self.item_feature_names: list | None = item_feature_names
        #: None, or one float64 time per stored entry of ``matrix`` (CSR order)
        self.timestamps: np.ndarray | None = timestamps
        #: None, or one display name (str, or None when unnamed) per item row
        self.item_names: np.ndarray | None = item_names
        self._user_map = LabelMap(user_labels) if user_labels is not None else None
        self._item_map = LabelMap(item_labels) if item_labels is not None else None

    # -- construction

    @classmethod
    def from_records(cls, users: Any, items: Any, weights: Any = None, user_features: Any = None,
                     item_features: Any = None, *, timestamps: Any = None,
                     item_names: Mapping | None = None) -> "Interactions":
        """Interactions from parallel arrays of user labels, item labels and weights.

        Parameters
        ----------
        users, items : array-like
            Parallel sequences of hashable labels (lists, NumPy arrays, pandas columns).
        weights : array-like of float, optional
            Non-negative finite weight of each record; 1.0 when omitted. Records of the same
            (user, item) pair are summed.
        user_features, item_features : mapping, optional
            Label -> feature names (one name, or an iterable of names and ``(name, weight)``
            pairs) or ``{name: weight}`` dict.
            Labels that appear only here become users (items) without interactions.
        timestamps : array-like of float, optional
            Finite time of each record (e.g. seconds since the epoch). Kept in
            ``timestamps``, one per stored entry of ``matrix``; a (user, item) pair
            recorded several times keeps its latest time.
        item_names : mapping, optional
            Item label -> display name (a str), e.g. a film's title. Kept in ``item_names``,
            one per item row, None for items without a name. Every key must be an item of
            the records.

        Returns
        -------
        Interactions

        Examples
        --------
        >>> import halvendrix as hx
        >>> data = hx.Interactions.from_records([1, 2, 2], ["a", "b", "a"], weights=[1.0, 2.0, 0.5],
        ...                                     item_features={"a": ["red"], "b": {"blue": 0.5}})
        >>> data.matrix.toarray().tolist()
        [[1.0, 0.0], [0.5, 2.0]]
        >>> data.item_feature_names
        ['red', 'blue']
        >>> named = hx.Interactions.from_records([1, 1], ["a", "b"], timestamps=[20.0, 10.0],
        ...                                      item_names={"a": "Alien (1979)"})
        >>> named.timestamps.tolist(), named.item_names.tolist()
        ([20.0, 10.0], ['Alien (1979)', None])
        """
        u = _labels_array(users, "users")
        i = _labels_array(items, "items")
        if len(u) != len(i):
            raise ValueError(f"users and items must have the same length, got {len(u)} and {len(i)}")
        if weights is None:
            w = np.ones(len(u), np.float32)
        else:
            w = real_array(weights, "weights")
            if w.ndim != 1 or len(w) != len(u):
                raise ValueError(f"weights must be one-dimensional with one weight per record ({len(u)}), "
                                 f"got shape {w.shape}")
            _check_weights(w, "weights")
        ts = _record_timestamps(timestamps, len(u))
        if ts is not None and np.shares_memory(ts, timestamps):
            ts = ts.copy()   # the entries' times are kept, and must not change with the caller's array
        if len(u) == 0:
            raise ValueError("users and items are empty: at least one interaction is needed")
        extra_u = _labels_array(list(user_features), "user_features") if isinstance(user_features, Mapping) \
            else np.zeros(0, u.dtype)
        extra_i = _labels_array(list(item_features), "item_features") if isinstance(item_features, Mapping) \
            else np.zeros(0, i.dtype)
        columns = {"users": u, "items": i, "weights": None if weights is None else w.astype(np.float32),
                   "timestamps": ts, "extra_users": extra_u, "extra_items": extra_i}
        del u, i, w, ts
        return cls._from_columns(columns, user_features, item_features, item_names)

    @classmethod
    def _from_columns(cls, columns: dict, user_features: Any = None, item_features: Any = None,
                      item_names: Any = None) -> "Interactions":
        """From checked record columns (``users``, ``items``: label arrays; ``weights``: float32
        or None; ``timestamps``: float64 or None; ``extra_users``, ``extra_items``: the labels
        of the feature mappings). The dict is emptied as the columns are used, so that each
        array the caller holds nowhere else is freed once done with."""
        user_labels, rows = _factorize(columns.pop("users"), columns.pop("extra_users"), "users")
        item_labels, cols = _factorize(columns.pop("items"), columns.pop("extra_items"), "items")
        shape = (len(user_labels), len(item_labels))
        columns["key"] = rows.astype(np.int64)
        del rows
        columns["key"] *= shape[1]
        columns["key"] += cols
        del cols
        matrix, entry_ts = _entries(columns.pop("key"), shape, columns.pop("weights"), columns.pop("timestamps"))
        umap, imap = LabelMap(user_labels), LabelMap(item_labels)
        uf, ufn = _feature_matrix(user_features, umap, len(user_labels), "user_features")
        itf, ifn = _feature_matrix(item_features, imap, len(item_labels), "item_features")
        names = _item_names(item_names, imap, len(item_labels))
        return cls(matrix, user_labels, item_labels, uf, itf, ufn, ifn, entry_ts, names)

    @classmethod
    def from_pandas(cls, df: Any, user: str = "user_id", item: str = "item_id", weight: str | None = None,
                    timestamp: str | None = None, *, user_features: Any = None, item_features: Any = None,
                    item_names: Any = None) -> "Interactions":
        """Interactions from a pandas DataFrame with one row per record.

        The same as :meth:`from_records` on the named columns; side features may also
        come as DataFrames.

        Parameters
        ----------
        df : pandas.DataFrame
            The records.
        user, item : str
            Columns of the user and item labels.
        weight : str, optional
            Column of the weights (non-negative, finite); 1.0 for every record when omitted.
        timestamp : str, optional
            Column of the times: numbers, or datetimes (kept as seconds since the epoch,
            UTC for time-zone-aware ones).
        user_features, item_features : mapping or pandas.DataFrame, optional
            A mapping as in :meth:`from_records`, or a DataFrame with one row per user
            (item): its label in the column named as ``user`` (``item``), else in the
            index; every other column a feature. A number column gives the feature named
            after the column, weighted by the row's value; a boolean column that feature
            where True; any other column (strings, categories) the feature
            ``"<column>:<value>"`` of weight 1. Missing values give no feature.
        item_names : mapping or pandas.Series, optional
            Item label -> display name (a Series indexed by item label).

        Returns
        -------
        Interactions

        Examples
        --------
        >>> import pandas as pd, halvendrix as hx
        >>> ratings = pd.DataFrame({"user_id": [1, 1, 2], "item_id": ["a", "b", "a"],
        ...                         "stars": [5.0, 3.0, 4.0]})
        >>> movies = pd.DataFrame({"item_id": ["a", "b"], "genre": ["Drama", "Comedy"], "year": [1979, 1995]})
        >>> data = hx.Interactions.from_pandas(ratings, weight="stars", item_features=movies)
        >>> data.matrix.toarray().tolist(), data.item_feature_names
        ([[5.0, 3.0], [4.0, 0.0]], ['genre:Drama', 'year', 'genre:Comedy'])
        """
        columns = getattr(df, "columns", None)
        if columns is None or not hasattr(df, "iloc"):
            raise TypeError(f"df must be a pandas DataFrame, got {type(df).__name__}")
        picked = {}
        for role, column in (("user", user), ("item", item), ("weight", weight), ("timestamp", timestamp)):
            if column is None and role in ("weight", "timestamp"):
                continue
            if not isinstance(column, str) and not isinstance(column, Hashable):
                raise TypeError(f"{role} must name a column of df, got {column!r}")
            if column not in columns:
                raise ValueError(f"{role}={column!r} is not a column of df (its columns: "
                                 f"{_preview_names(list(columns))})")
            series = df[column]
            if getattr(series, "ndim", 1) != 1:
                raise ValueError(f"{role}={column!r} names more than one column of df")
            missing = int(series.isna().sum())
            if missing:
                raise ValueError(f"column {column!r} ({role}) has {missing} missing values")
            picked[role] = series
        times = picked.get("timestamp")
        if times is not None and str(times.dtype).startswith("datetime64"):
            if getattr(times.dt, "tz", None) is not None:
                times = times.dt.tz_convert("UTC").dt.tz_localize(None)
            times = times.to_numpy().astype("datetime64[ns]").view(np.int64) / 1e9
        return cls.from_records(
            picked["user"].to_numpy(), picked["item"].to_numpy(),
            None if weight is None else picked["weight"].to_numpy(),
            user_features=_frame_features(user_features, user, "user_features"),
            item_features=_frame_features(item_features, item, "item_features"),
            timestamps=None if times is None else np.asarray(times),
            item_names=_series_mapping(item_names, "item_names"))

    @classmethod
    def from_matrix(cls, matrix: Any, user_features: Any = None, item_features: Any = None) -> "Interactions":
        """Interactions from a SciPy sparse matrix (rows users, columns items, values weights).

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> data = hx.Interactions.from_matrix(sp.eye(3, format="coo"))
        >>> data.shape, data.user_labels is None
        ((3, 3), True)
        """
        m = to_csr32(matrix, "matrix")
        uf, _ = _feature_matrix(user_features, None, m.shape[0], "user_features")
        itf, _ = _feature_matrix(item_features, None, m.shape[1], "item_features")
        return cls(m, None, None, uf, itf, None, None)

    def _with_matrix(self, matrix: sp.csr_matrix, timestamps: np.ndarray | None = None) -> "Interactions":
        """This object's labels, features and item names over another matrix of its shape.
        ``timestamps`` must be aligned with the new matrix's entries; without them the
        current ones are kept only when the matrix has the same stored entries."""
        if timestamps is None and self.timestamps is not None and (
                np.array_equal(matrix.indptr, self.matrix.indptr) and np.array_equal(matrix.indices,
                                                                                     self.matrix.indices)):
            timestamps = self.timestamps
        if timestamps is not None and len(timestamps) != matrix.nnz:
            raise ValueError(f"timestamps must hold one time per stored entry ({matrix.nnz}), got {len(timestamps)}")
        return Interactions(matrix, self.user_labels, self.item_labels, self.user_features, self.item_features,
                            self.user_feature_names, self.item_feature_names, timestamps, self.item_names)

    def _select(self, mask: np.ndarray) -> "Interactions":
        """The stored entries where ``mask`` (one bool per entry, CSR order) is True, with
        their timestamps, in an object of this shape."""
        m = self.matrix
        rows = np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))
        out = sp.csr_matrix((m.data[mask], m.indices[mask], np.concatenate(
            ([0], np.cumsum(np.bincount(rows[mask], minlength=m.shape[0]))))), shape=m.shape)
        out.indices = out.indices.astype(np.int32)
        out.indptr = out.indptr.astype(np.int32)
        out.data = out.data.astype(np.float32)
        ts = self.timestamps[mask] if self.timestamps is not None else None
        return self._with_matrix(out, ts)

    # -- properties

    @property
    def shape(self) -> tuple[int, int]:
        return self.matrix.shape

    @property
    def n_users(self) -> int:
        return self.matrix.shape[0]

    @property
    def n_items(self) -> int:
        return self.matrix.shape[1]

    @property
    def nnz(self) -> int:
        return self.matrix.nnz

    def __repr__(self) -> str:
        return f"Interactions(n_users={self.n_users}, n_items={self.n_items}, nnz={self.nnz})"

    # -- label maps

    def user_rows(self, labels: Any) -> np.ndarray:
        """Rows (int32) of the given user labels; integer rows when built from a matrix."""
        if self._user_map is None:
            return check_rows(labels, self.n_users, "users")
        return self._user_map.rows(labels, "users")

    def item_rows(self, labels: Any) -> np.ndarray:
        """Rows (int32) of the given item labels; integer rows when built from a matrix."""
        if self._item_map is None:
            return check_rows(labels, self.n_items, "items")
        return self._item_map.rows(labels, "items")

    # -- conversions

    def to_pairs(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(users, items, weights) of every stored interaction, as labels when there are labels.

        Examples
        --------
        >>> import halvendrix as hx
        >>> u, i, w = hx.Interactions.from_records(["a", "b"], [7, 9]).to_pairs()
        >>> u.tolist(), i.tolist(), w.tolist()
        (['a', 'b'], [7, 9], [1.0, 1.0])
        """
        coo = self.matrix.tocoo()
        rows = coo.row.astype(np.int32)
        cols = coo.col.astype(np.int32)
        users = self.user_labels[rows] if self.user_labels is not None else rows
        items = self.item_labels[cols] if self.item_labels is not None else cols
        return users, items, coo.data.astype(np.float32)

    def split(self, test_fraction: float = 0.25, random_state: Any = 42,
              by: str = "interaction") -> tuple["Interactions", "Interactions"]:
        """Split into (train, test) the way a recommender is to be measured.

        ``by="interaction"`` (per-user stratified): each user with n interactions puts
        round(n * test_fraction) of them, chosen at random, into test, but keeps at least one
        in train. ``by="time"``: the same counts, but each user's latest interactions (by
        ``timestamps``; ties at random) go to test. Both parts have this object's shape,
        labels, features and item names; timestamps go with their entries.

        ``by="user"`` (cold users) or ``by="item"`` (cold items): round(n * test_fraction) of
        the users (items), chosen at random, go to test whole, with their features; train
        keeps the others and every item (user). The parts are labelled Interactions over
        their own users (items), so the test users (items) are new to a model fitted on
        train, and :func:`halvendrix.evaluate` scores them from their features (for cold
        items, ranking among the held-out items). Data built from a matrix is labelled by
        its row and column numbers.

        Parameters
        ----------
        test_fraction : float
            Share of each user's interactions, or of the users or items, held out.
        random_state : None, int or numpy.random.Generator
            Seed of the random choice.
        by : {"interaction", "time", "user", "item"}
            The protocol.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> data = hx.Interactions.from_matrix(sp.random(50, 40, density=0.2, random_state=0))
        >>> train, test = data.split(test_fraction=0.25, random_state=0)
        >>> train.nnz + test.nnz == data.nnz, train.shape == test.shape == data.shape
        (True, True)
        >>> train, test = data.split(test_fraction=0.2, random_state=0, by="item")
        >>> train.n_items, test.n_items, train.nnz + test.nnz == data.nnz
        (32, 8, True)
        """
        f = check_float(test_fraction, "test_fraction")
        if not 0.0 < f < 1.0:
            raise ValueError(f"test_fraction must be between 0 and 1 (exclusive), got {f!r}")
        by = check_choice(by, "by", self._SPLITS)
        rng = random_state if isinstance(random_state, np.random.Generator) else np.random.default_rng(random_state)
        if by in ("user", "item"):
            return self._split_whole(by, f, rng)
        if by == "time" and self.timestamps is None:
            raise ValueError("by='time' needs timestamps: build the data with from_records(..., timestamps=...)")
        m = self.matrix
        counts = np.diff(m.indptr).astype(np.int64)
        rows = np.repeat(np.arange(m.shape[0]), counts)
        keys = rng.random(m.nnz)
        # rank within each user: at random, or latest first (ties at random)
        order = np.lexsort((keys, rows)) if by == "interaction" else np.lexsort((keys, -self.timestamps, rows))
        rank = np.empty(m.nnz, np.int64)
        rank[order] = np.arange(m.nnz) - np.repeat(m.indptr[:-1].astype(np.int64), counts)
        n_test = np.minimum(np.floor(counts * f + 0.5), np.maximum(counts - 1, 0)).astype(np.int64)
        in_test = rank < np.repeat(n_test, counts)
        return self._select(~in_test), self._select(in_test)

    _SPLITS = ("interaction", "time", "user", "item")

    def _split_whole(self, by: str, f: float, rng) -> tuple["Interactions", "Interactions"]:
        n = self.n_users if by == "user" else self.n_items
        n_test = int(np.floor(n * f + 0.5))
        if not 1 <= n_test < n:
            raise ValueError(f"test_fraction={f!r} of {n} {by}s holds out {n_test}; both parts need at least one "
                             f"{by}")
        held = np.zeros(n, bool)
        held[rng.permutation(n)[:n_test]] = True
        every = np.ones(self.n_users if by == "item" else self.n_items, bool)
        if by == "user":
            return self._subset(~held, every), self._subset(held, every)
        return self._subset(every, ~held), self._subset(every, held)

    def _subset(self, users: np.ndarray, items: np.ndarray) -> "Interactions":
        """The given users and items (boolean masks) with their interactions (and their
        timestamps), labels, features and item names, in this object's order; row and
        column numbers become labels when there were none."""
        m = self.matrix
        rows = np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))
        keep = users[rows] & items[m.indices]
        user_index = np.cumsum(users) - 1
        item_index = np.cumsum(items) - 1
        n_u, n_i = int(users.sum()), int(items.sum())
        indptr = np.concatenate(([0], np.cumsum(np.bincount(user_index[rows[keep]], minlength=n_u))))
        matrix = sp.csr_matrix((m.data[keep], item_index[m.indices[keep]].astype(np.int32), indptr.astype(np.int32)),
                               shape=(n_u, n_i))
        user_labels = self.user_labels if self.user_labels is not None else np.arange(self.n_users, dtype=np.int64)
        item_labels = self.item_labels if self.item_labels is not None else np.arange(self.n_items, dtype=np.int64)
        uf = None if self.user_features is None else to_csr32(self.user_features[np.flatnonzero(users)],
                                                              "user_features", weights=False)
        itf = None if self.item_features is None else to_csr32(self.item_features[np.flatnonzero(items)],
                                                               "item_features", weights=False)
        timestamps = None if self.timestamps is None else self.timestamps[keep]
        names = None if self.item_names is None else self.item_names[items]
        return Interactions(matrix, user_labels[users], item_labels[items], uf, itf, self.user_feature_names,
                            self.item_feature_names, timestamps, names)

    def with_cluster_features(self, n_user_clusters: int = 20, n_item_clusters: int = 50, *,
                              n_components: int = 32, random_state: Any = 0) -> "Interactions":
        """This data with one more side feature per user and item: its group of users (items)
        that interacted alike.

        Users are grouped by k-means on their interaction rows (presence, each row scaled to
        unit length, projected on its ``n_components`` leading singular directions); items
        the same way by their columns. Each user gets the feature ``"cluster c"`` (weight 1)
        of its group, appended after its other features; users without interactions get
        none. A hybrid model then learns one embedding per group, which users seen a few
        times share with the rest of their group. On MovieLens-100k, WARP with genres gains
        about 1% in precision@10 and 2% in NDCG@10 this way (the docs' benchmarks, "Against
        other libraries").

        The groups are computed from these interactions alone: call this on the training
        part after :meth:`split`, never before, or the features carry the held-out
        interactions into training and every metric measured on them is inflated.

        Parameters
        ----------
        n_user_clusters, n_item_clusters : int
            Number of groups per side (0: none for that side); fewer when the side has fewer
            users (items) with interactions, one group each then.
        n_components : int
            Singular directions the rows are compared in.
        random_state : None, int or numpy.random.Generator
            Seed of the projection and of the k-means start: the same seed gives the same
            groups.

        Returns
        -------
        Interactions
            The same interactions, labels, timestamps and item names; the feature matrices
            have one more column per group. Feature names, where
            the data has them (or has no features), gain ``"cluster 0"``, ``"cluster 1"``, ...

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> data = hx.Interactions.from_matrix(sp.random(60, 40, density=0.2, random_state=0))
        >>> train, test = data.split(random_state=0)
        >>> train = train.with_cluster_features(n_user_clusters=4, n_item_clusters=3)
        >>> train.user_features.shape, train.item_features.shape, train.item_feature_names
        ((60, 4), (40, 3), ['cluster 0', 'cluster 1', 'cluster 2'])
        >>> model = hx.Quorvane(random_state=0).fit(train, epochs=2)
        """
        from ._clusters import one_hot, row_clusters
        n_user = check_positive_int(n_user_clusters, "n_user_clusters", minimum=0)
        n_item = check_positive_int(n_item_clusters, "n_item_clusters", minimum=0)
        d = check_positive_int(n_components, "n_components")
        if not (random_state is None or isinstance(random_state, np.random.Generator)
                or (isinstance(random_state, numbers.Integral) and not isinstance(random_state, (bool, np.bool_))
                    and random_state >= 0)):
            raise TypeError(f"random_state must be None, a non-negative int or a numpy.random.Generator, "
                            f"got {random_state!r}")
        sides = (("user", n_user, self.user_features, self.user_feature_names),
                 ("item", n_item, self.item_features, self.item_feature_names))
        for side, k, features, names in sides:
            clash = sorted({f"cluster {c}" for c in range(k)} & set(names or ()), key=str)
            if clash:
                raise ValueError(f"the {side} features already have a feature named {clash[0]!r}; "
                                 f"rename it or pass n_{side}_clusters=0")
        rng = random_state if isinstance(random_state, np.random.Generator) else np.random.default_rng(random_state)
        # one generator per side, both always drawn: leaving one side out keeps the other's groups
        side_seeds = rng.integers(0, 2**63, size=2)
        presence = self.matrix.copy()
        presence.data = (presence.data > 0).astype(np.float64)
        presence.eliminate_zeros()
        out = []
        for (side, k, features, names), seed in zip(sides, side_seeds):
            if k == 0:
                out += [features, names]
                continue
            matrix = presence if side == "user" else presence.T.tocsr()
            groups = one_hot(*row_clusters(matrix, k, d, np.random.default_rng(seed)))
            group_names = [f"cluster {c}" for c in range(groups.shape[1])]
            if features is None:
                out += [groups, group_names]
                continue
            combined = sp.hstack([features, groups], format="csr", dtype=np.float32)
            combined.sort_indices()
            out += [to_csr32(combined, f"{side}_features", weights=False),
                    None if names is None else list(names) + group_names]
        uf, ufn, itf, ifn = out
        return Interactions(self.matrix, self.user_labels, self.item_labels, uf, itf, ufn, ifn, self.timestamps,
                            self.item_names)


def item_display(names: np.ndarray | None, labels: np.ndarray | None, rows: np.ndarray) -> list[str]:
    """What to show for item rows: the display name where there is one, else the label
    (or the row number without labels)."""
    out = []
    for row in np.asarray(rows).tolist():
        name = names[row] if names is not None else None
        out.append(name if name is not None else str(labels[row] if labels is not None else row))
    return out


def as_matrix(data: Any, name: str) -> tuple[sp.csr_matrix, Interactions | None]:
    """An Interactions object or sparse matrix as (canonical csr, the Interactions or None)."""
    if isinstance(data, Interactions):
        return data.matrix, data
    if hasattr(data, "columns") and hasattr(data, "iloc"):
        raise TypeError(f"{name} is a pandas DataFrame: build Interactions from it first, e.g. "
                        f"hx.Interactions.from_pandas(df, user='user_id', item='item_id') with its column names")
    return to_csr32(data, name), None
