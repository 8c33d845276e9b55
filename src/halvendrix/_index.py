"""Approximate top-k serving: an index of a fitted model's item vectors on a well-kept
nearest-neighbour library (faiss or hnswlib, both optional extras), searched for the
largest inner products, whose candidates the model then scores exactly.

The largest inner products are found as nearest neighbours: each item vector gets one
more component that brings every item to the same length R (the longest item's), and a
query gets a zero there, so ``|q - x|^2 = |q|^2 + R^2 - 2 q.x`` ranks items by ``q.x``.
Both libraries cluster and link by distance, which suits these equal-length vectors far
better than the raw ones, whose lengths vary with popularity.

An index answers for one state of one model. It keeps a fingerprint of the item vectors
it holds; a model counts every change of its parameters or catalogue (fit, fit_partial,
add_items, fold_in, load), so a use after such a change re-checks the fingerprint and
refuses an index whose vectors are no longer the model's, rather than serve stale
candidates."""

from __future__ import annotations

import copy
import hashlib
import math
import os
import tempfile
import threading
import weakref
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import scipy.sparse as sp

from . import _persist
from ._data import check_num_threads, check_positive_int

__all__ = ["ItemIndex", "IndexMixin"]

BACKENDS = ("faiss", "hnswlib")
_KIND = "ItemIndex"
# What the pip extra of each backend is called, for the message when it is missing.
_EXTRA = {"faiss": "faiss", "hnswlib": "hnswlib"}
# Build and search settings of each backend with their defaults (None: chosen from the
# catalogue size, or for faiss's n_probe from a sample of the model's users); the last one
# names the search width, which can change after building.
_DEFAULTS = {"faiss": {"n_lists": None, "n_probe": None}, "hnswlib": {"M": 16, "ef_construction": 200, "ef": 160}}
# The faiss search width chosen at build: the first of these (up to the number of lists)
# whose candidates give _TUNE_USERS of the model's users, their training items excluded,
# recall@_TUNE_K of _TUNE_RECALL or more against exact top-k.
_N_PROBE_LADDER = (8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512)
_TUNE_USERS = 256
_TUNE_K = 10
_TUNE_RECALL = 0.98
_SEARCH_PARAM = {"faiss": "n_probe", "hnswlib": "ef"}
# Items a k-means list is trained on, per list: enough for stable centroids, far fewer
# than the catalogue at a million items.
_TRAIN_PER_LIST = 40
# A user whose request (k plus the items left out for them) exceeds this share of the
# catalogue is scored exactly: an approximate search that deep saves little.
_EXACT_SHARE = 4
# Candidates the model scores exactly per user: the first 2k + _RESCORE_MARGIN the index
# ranks best among those not left out. The index's order is the true one up to float
# rounding (of distances of a few units), so an item further down is never among the k
# best but by a near tie.
_RESCORE_MARGIN = 8
# The first search asks for _FIRST_FETCH times the candidates scored (rounded up to a
# power of two). The users the filter leaves short are searched again: by faiss at once
# for their whole request (a list scan costs about the same however many it keeps), by
# hnswlib _GROWTH times wider each time (its search costs grow with the width).
_FIRST_FETCH = {"faiss": 4, "hnswlib": 2}
_GROWTH = 4
# Queries whose nearest faiss lists are found in one product (a block x n_lists table).
_QUERY_BLOCK = 2048
# Rows of a block whose nearest lists one thread picks at a time.
_SELECT_ROWS = 256
# A faiss index keeps half-precision copies of the vectors in its lists (scanned faster
# than floats, in little more than half the memory; the candidates are scored exactly
# anyway), their width a multiple of this (zeros appended) for faiss's widest SIMD code.
_CODE_WIDTH = 16
# k-means iterations of the faiss lists: coarse lists serve as well as converged ones.
_KMEANS_ITERATIONS = 10


def _backend_module(backend: str):
    try:
        if backend == "faiss":
            import faiss
            return faiss
        import hnswlib
        return hnswlib
    except ImportError:
        raise ImportError(f"the {backend!r} index backend needs the {backend} package: "
                          f"pip install 'halvendrix[{_EXTRA[backend]}]'") from None


def available_backends() -> list[str]:
    """The backends whose library is installed."""
    out = []
    for backend in BACKENDS:
        try:
            _backend_module(backend)
        except ImportError:
            continue
        out.append(backend)
    return out


# ----------------------------------------------------------------------------- model side


def _model_kind(model: Any) -> str:
    """"hybrid" or "two-tower"; TypeError for a model without item vectors."""
    from ._hybrid import HybridModel
    from ._two_tower import TwoTower

    if isinstance(model, HybridModel):
        return "hybrid"
    if isinstance(model, TwoTower):
        return "two-tower"
    raise TypeError(f"an item index needs a model with user and item vectors (Quorvane or TwoTower), "
                    f"got {type(model).__name__}")


def item_vectors(model: Any) -> np.ndarray:
    """The model's item vectors: a hybrid model's embedding followed by 1 and the bias
    (as ``export_vectors``), a two-tower model's item tower outputs."""
    model._check_fitted()
    if _model_kind(model) == "two-tower":
        return np.ascontiguousarray(model._all_vectors()[1])
    biases, embeddings = model.item_representations()
    out = np.empty((len(biases), embeddings.shape[1] + 2), np.float32)
    out[:, :-2], out[:, -2], out[:, -1] = embeddings, 1.0, biases
    return out


def _hybrid_queries(model: Any, matrix: sp.csr_matrix, rows: np.ndarray) -> np.ndarray:
    """Query vectors (embedding, bias, 1) of the given rows of a user feature matrix."""
    from ._hybrid import representations

    r = representations(matrix, model._arrays["user_features"], model._arrays["user_biases"],
                        model._record.user_scale, rows)
    return np.hstack([r, np.ones((len(rows), 1), np.float32)])


def _fingerprint(vectors: np.ndarray) -> str:
    h = hashlib.blake2b(digest_size=16)
    h.update(repr(vectors.shape).encode())
    h.update(np.ascontiguousarray(vectors).data)
    return h.hexdigest()


# model -> (its change count, fingerprint of its item vectors): a model's vectors are
# hashed once per state, however many calls check an index against it
_FINGERPRINTS: "weakref.WeakKeyDictionary[Any, tuple[int, str]]" = weakref.WeakKeyDictionary()


def model_fingerprint(model: Any) -> str:
    version = getattr(model, "_version", 0)
    cached = _FINGERPRINTS.get(model)
    if cached is None or cached[0] != version:
        cached = (version, _fingerprint(item_vectors(model)))
        _FINGERPRINTS[model] = cached
    return cached[1]


# ----------------------------------------------------------------------------- the index


def _check_params(backend: Any, params: dict, n_items: int) -> dict:
    if not isinstance(backend, str) or backend not in BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(map(repr, BACKENDS))}, got {backend!r}")
    allowed = _DEFAULTS[backend]
    unknown = sorted(set(params) - set(allowed))
    if unknown:
        raise TypeError(f"{unknown[0]!r} is not a setting of the {backend} index; its settings are "
                        f"{', '.join(allowed)}")
    out = {**allowed, **params}
    for name, value in out.items():
        if value is not None or name not in ("n_lists", "n_probe"):
            out[name] = check_positive_int(value, name)
    if backend == "faiss":
        if out["n_lists"] is None:
            # about 4 sqrt(n) lists, each trained on at least _TRAIN_PER_LIST items
            out["n_lists"] = max(1, min(int(4 * math.sqrt(n_items)), n_items // _TRAIN_PER_LIST))
        elif out["n_lists"] > n_items:
            raise ValueError(f"n_lists must be at most the number of items ({n_items}), got {out['n_lists']}")
    return out


class ItemIndex:
    """An approximate nearest-neighbour index of a fitted model's item vectors, made by
    ``model.build_index`` and passed to ``model.recommend(..., index=index)``.

    It holds the item vectors of one state of one model. When the model changes (``fit``,
    ``fit_partial``, ``add_items``, ``fold_in``) the index is refused until :meth:`update`
    brings it up to date; an index of another model is refused too. A copy of the model in the same
    state (saved and loaded, say) is served.

    How a list is made: the search asks for 4(2k + 8) items with faiss, 2(2k + 8) with
    hnswlib (rounded up to a power of two), the excluded ones are dropped, and the model
    scores the best 2k + 8 that remain (in the index's order) exactly; the best k are
    returned with the model's own scores (equal to ``predict``'s), ties by lower item row.
    A user for whom fewer than 2k + 8 remain is searched again, so that excluded items
    never crowd out the ones the index ranks next: for k plus the number of items excluded
    at once with faiss, four times wider each time up to that with hnswlib. Wherever the
    search found the true best items, the list is the exact one (but for near ties, which
    the index's rounding may order otherwise). A user for whom fewer than k candidates
    remain after the widest search, or whose request (k plus excluded items) exceeds a
    quarter of the catalogue, is scored exactly over the whole catalogue instead: lists
    are never left short by the search, and are padded (-1, -inf) only where exact top-k
    pads them.

    Searches of one hnswlib index run one call at a time (its search width is shared
    state); faiss searches run side by side.

    Attributes
    ----------
    backend : str
        ``"faiss"`` (an inverted-file index: half-precision copies of the item vectors in
        ``n_lists`` k-means lists, a query scans the ``n_probe`` nearest lists) or
        ``"hnswlib"`` (a navigable small-world graph: ``M`` links per item, ``ef``
        candidates kept while searching).
    params : dict
        The settings it was built with (faiss: with the ``n_probe`` it chose, when none
        was given).
    chosen_search_ : bool
        Whether the search width was chosen at build (faiss without ``n_probe``): it is
        chosen again when :meth:`update` rebuilds, and no longer once
        :meth:`set_search` sets one.
    random_state : int
        The seed it was built (and is rebuilt by :meth:`update`) with.
    n_items_ : int
        Items it holds (the model's catalogue when it was built or updated).
    """

    def __init__(self, backend: str, params: dict, n_items: int, dim: int, fingerprint: str, native: Any,
                 kind: str, radius: float, random_state: int, chosen_search: bool = False):
        self.backend = backend
        self.params = dict(params)
        self.chosen_search_ = chosen_search
        self.random_state = random_state
        self.n_items_ = n_items
        self.dim_ = dim
        self.fingerprint_ = fingerprint
        self._native = native
        self._kind = kind
        self._radius = radius          # the common length of the indexed vectors
        self._owner: Any = None        # weak reference to the model last checked against
        self._owner_version = None     # and its change count then
        self._lock = threading.Lock()  # hnswlib's search width is index-wide state
        self._coarse: tuple[Any, np.ndarray] | None = None   # (faiss index, its list table)

    def __repr__(self) -> str:
        settings = ", ".join(f"{k}={v}" for k, v in self.params.items())
        return f"ItemIndex(backend={self.backend!r}, n_items={self.n_items_}, {settings})"

    # -- building

    @classmethod
    def _build(cls, model: Any, backend: str, params: dict, num_threads: int, random_state: int) -> "ItemIndex":
        vectors = item_vectors(model)
        native, radius = _new_native(backend, params, vectors, num_threads, random_state)
        choose = backend == "faiss" and params["n_probe"] is None
        index = cls(backend, params, len(vectors), vectors.shape[1], _fingerprint(vectors), native,
                    _model_kind(model), radius, random_state, chosen_search=choose)
        if choose:
            index.params["n_probe"] = _choose_n_probe(index, model, num_threads)
        index._bind(model)
        return index

    def _bind(self, model: Any) -> None:
        self._owner = weakref.ref(model)
        self._owner_version = getattr(model, "_version", 0)

    def update(self, model: Any, num_threads: int | None = None) -> "ItemIndex":
        """Bring the index up to date with ``model`` after it changed.

        Items the model gained with ``add_items`` or ``fold_in`` (while every earlier item
        vector stayed the same) are added to the index; after any other change
        (``fit_partial`` or ``fit`` moved the vectors) the index is built anew with its
        settings. The index is
        replaced whole: a failed update leaves it as it was.

        Parameters
        ----------
        model : Quorvane or TwoTower
            The model the index was built for (or any model of the same kind and vector
            width: the index then holds its vectors).
        num_threads : int, optional
            Threads that build; all cores when None.

        Returns
        -------
        self

        Examples
        --------
        >>> import halvendrix as hx
        >>> films = {"alien": ["sf"], "heat": ["crime"], "fargo": ["crime"]}
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(hx.Interactions.from_records(
        ...     ["ann", "ann", "bob"], ["alien", "heat", "fargo"], item_features=films), epochs=1)
        >>> index = model.build_index(hx.ItemIndex.backends()[0])
        >>> _ = model.add_items({"solaris": ["sf"]})
        >>> index.update(model).n_items_
        4
        """
        kind = _model_kind(model)
        nt = check_num_threads(num_threads)
        vectors = item_vectors(model)
        if kind != self._kind or vectors.shape[1] != self.dim_:
            raise ValueError(f"the index holds {self.dim_}-wide vectors of a {self._kind} model; this model's "
                             f"are {vectors.shape[1]}-wide ({kind}): build an index with model.build_index()")
        fingerprint = _fingerprint(vectors)
        if fingerprint != self.fingerprint_:
            n, radius = self.n_items_, self._radius
            if (len(vectors) > n and _fingerprint(vectors[:n]) == self.fingerprint_
                    and _lengths(vectors[n:]).max() <= radius):
                native = _extend_native(self.backend, self._native, _augmented(vectors[n:], radius), n, nt)
            else:
                # retrained, or new items longer than the indexed ones: all anew
                native, radius = _new_native(self.backend, self.params, vectors, nt, self.random_state)
            # the new state is made whole on a copy (the search width is chosen by searching
            # it), then taken over: a failure on the way leaves this index as it was
            new = copy.copy(self)
            new._native, new.n_items_, new.fingerprint_, new._radius = native, len(vectors), fingerprint, radius
            new.params, new._coarse = dict(self.params), None
            if self.chosen_search_:
                new.params["n_probe"] = _choose_n_probe(new, model, nt)
            vars(self).update(vars(new))
        self._bind(model)
        return self

    def set_search(self, width: int) -> "ItemIndex":
        """Set the search width (faiss ``n_probe``, hnswlib ``ef``): wider finds more of
        the true top items and answers more slowly.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(sp.random(30, 40, density=0.2,
        ...                                                                     random_state=0), epochs=1)
        >>> index = model.build_index("hnswlib" if "hnswlib" in hx.ItemIndex.backends() else "faiss")
        >>> index.set_search(64).params[{"hnswlib": "ef", "faiss": "n_probe"}[index.backend]]
        64
        """
        self.params[_SEARCH_PARAM[self.backend]] = check_positive_int(width, "width")
        self.chosen_search_ = False
        return self

    @staticmethod
    def backends() -> list[str]:
        """The backends installed here (``"faiss"``, ``"hnswlib"``, both or neither)."""
        return available_backends()

    # -- checks

    def _check(self, model: Any) -> None:
        """Refuse to serve ``model`` unless the index holds exactly its item vectors."""
        kind = _model_kind(model)
        model._check_fitted()
        owner = self._owner() if self._owner is not None else None
        version = getattr(model, "_version", 0)
        if owner is model and self._owner_version == version:
            return
        if kind == self._kind and model.n_items_ == self.n_items_ and model_fingerprint(model) == self.fingerprint_:
            self._bind(model)
            return
        if owner is model:
            grown = (f" (it holds {self.n_items_} items, the model now has {model.n_items_})"
                     if model.n_items_ != self.n_items_ else "")
            raise ValueError(f"the index is stale: the model changed since it was built (fit, fit_partial, "
                             f"add_items or fold_in){grown}, so its item vectors are no longer the model's; "
                             f"call index.update(model) (adds new items, rebuilds after training) or build a "
                             f"new index with model.build_index()")
        raise ValueError(f"the index was built for another model (it holds {self.n_items_} item vectors that "
                         f"are not this {type(model).__name__}'s {model.n_items_}); build one for this model "
                         f"with model.build_index()")

    # -- searching

    def _search(self, queries: np.ndarray, k: int, num_threads: int) -> np.ndarray:
        """(len(queries), k) int64 item rows by descending inner product; -1 where the
        search found fewer than k."""
        if self.backend == "faiss":
            queries = _pad(queries, self._native.d)
            return self._search_lists(queries, k, num_threads)
        queries = _pad(queries, self.dim_ + 1)
        with self._lock:
            self._native.set_ef(max(self.params["ef"], k))
            try:
                found, _ = self._native.knn_query(queries, k=k, num_threads=num_threads)
            except RuntimeError:
                # the graph could not give k neighbours to every query: those users are
                # scored exactly
                return np.full((len(queries), k), -1, np.int64)
        return found.astype(np.int64)

    def _assign(self, queries: np.ndarray, num_threads: int) -> tuple[np.ndarray, np.ndarray]:
        """faiss: the ``n_probe`` nearest lists of each (augmented) query, nearest first,
        and the squared distances to their centroids, as faiss's scan of them wants."""
        native, cached = self._native, self._coarse
        if cached is None or cached[0] is not native:
            cached = self._coarse = (native, _list_table(native))
        lists, near = _nearest_lists(queries, cached[1], min(self.params["n_probe"], native.nlist), num_threads)
        return lists, np.ascontiguousarray(np.einsum("ij,ij->i", queries, queries)[:, None] - 2 * near, np.float32)

    def _search_lists(self, queries: np.ndarray, k: int, num_threads: int) -> np.ndarray:
        """faiss: the nearest lists of each query found by NumPy (:func:`_nearest_lists`),
        then those lists scanned by faiss, nearest first."""
        import faiss

        native = self._native
        params = faiss.SearchParametersIVF(nprobe=min(self.params["n_probe"], native.nlist))
        faiss.omp_set_num_threads(num_threads)
        found = np.empty((len(queries), k), np.int64)
        distances = np.empty((len(queries), k), np.float32)
        for start in range(0, len(queries), _QUERY_BLOCK):
            q = np.ascontiguousarray(queries[start:start + _QUERY_BLOCK], np.float32)
            lists, coarse = self._assign(q, num_threads)
            native.search_preassigned_c(len(q), faiss.swig_ptr(q), k, faiss.swig_ptr(lists),
                                        faiss.swig_ptr(coarse), faiss.swig_ptr(distances[start:]),
                                        faiss.swig_ptr(found[start:]), False, params)
        return found

    # -- saving

    def save(self, file: Any) -> None:
        """Save to a file (a path or a binary file object), e.g. beside the model's.

        The file holds the backend's own index and the fingerprint of the model state it
        answers for; :meth:`load` checks it against the model it is loaded for.

        Examples
        --------
        >>> import io, scipy.sparse as sp, halvendrix as hx
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(sp.random(30, 40, density=0.2,
        ...                                                                     random_state=0), epochs=1)
        >>> index = model.build_index(hx.ItemIndex.backends()[0])
        >>> model_file, index_file = io.BytesIO(), io.BytesIO()
        >>> model.save(model_file); index.save(index_file)
        >>> _ = model_file.seek(0); _ = index_file.seek(0)
        >>> hx.ItemIndex.load(index_file, hx.load(model_file)).n_items_
        40
        """
        settings = {"backend": self.backend, "params": self.params, "n_items": self.n_items_, "dim": self.dim_,
                    "fingerprint": self.fingerprint_, "model_kind": self._kind, "radius": self._radius,
                    "random_state": self.random_state, "chosen_search": self.chosen_search_}
        _persist.save(file, _KIND, settings, {"index": _serialize(self.backend, self._native)})

    @classmethod
    def load(cls, file: Any, model: Any) -> "ItemIndex":
        """Load an index saved with :meth:`save` for ``model``; ValueError when the file is
        not an index file or the index does not hold this model's item vectors (another
        model, or the model changed since the index was saved).

        The backend's library reads the index part of the file, as its own loader does:
        load index files you trust, as you would the library's.
        """
        _model_kind(model)
        model._check_fitted()
        kind, settings, archive = _persist.read(file)
        where = _persist._describe(file)
        if kind != _KIND:
            raise ValueError(f"file {where} holds a {kind}, not an item index")

        def build():
            backend = settings["backend"]
            params = settings["params"]
            if backend not in BACKENDS or not isinstance(params, dict):
                raise ValueError(f"unknown index backend {backend!r}")
            n_items = check_positive_int(settings["n_items"], "n_items", minimum=0)
            dim = check_positive_int(settings["dim"], "dim")
            fingerprint, radius = settings["fingerprint"], settings["radius"]
            if (not isinstance(fingerprint, str) or settings["model_kind"] not in ("hybrid", "two-tower")
                    or not isinstance(radius, float) or not np.isfinite(radius) or radius <= 0):
                raise ValueError("the index settings are not a record of an index")
            params = _check_params(backend, params, max(n_items, 1))
            if _SEARCH_PARAM[backend] not in params or params[_SEARCH_PARAM[backend]] is None:
                raise ValueError("the index settings are not a record of an index")
            seed = check_positive_int(settings["random_state"], "random_state", minimum=0)
            chosen = settings.get("chosen_search", False)   # files of earlier versions lack it
            if not isinstance(chosen, bool):
                raise ValueError("the index settings are not a record of an index")
            blob = archive.array("index", "u", ndim=1)
            return cls(backend, params, n_items, dim, fingerprint, None, settings["model_kind"], radius, seed,
                       chosen), blob

        index, blob = _persist.build_checked(file, build)
        if index._kind != _model_kind(model) or index.n_items_ != model.n_items_ \
                or model_fingerprint(model) != index.fingerprint_:
            raise ValueError(f"index file {where} was built for another model, or for this model before it last "
                             f"changed (it holds {index.n_items_} item vectors that are not this model's); "
                             f"build a new index with model.build_index()")
        native = _deserialize(index.backend, blob, index.n_items_, index.dim_)
        n_native, width = _native_size(index.backend, native)
        if n_native != index.n_items_ or width not in (index.dim_ + 1, _code_width(index.dim_ + 1)):
            raise ValueError(f"index file {where} is inconsistent: its index does not hold {index.n_items_} "
                             f"vectors of width {index.dim_}")
        index._native = native
        index._bind(model)
        return index


# ----------------------------------------------------------------------------- backends


def _lengths(vectors: np.ndarray) -> np.ndarray:
    return np.sqrt(np.einsum("ij,ij->i", vectors, vectors, dtype=np.float64))


def _augmented(vectors: np.ndarray, radius: float) -> np.ndarray:
    """The vectors with a last component that brings each to length ``radius``."""
    fill = np.sqrt(np.maximum(radius * radius - _lengths(vectors) ** 2, 0.0))
    return np.hstack([vectors, fill[:, None].astype(np.float32)])


def _code_width(width: int) -> int:
    return -(-width // _CODE_WIDTH) * _CODE_WIDTH


def _pad(vectors: np.ndarray, width: int) -> np.ndarray:
    """``vectors`` with zeros appended up to ``width`` components (C-contiguous float32):
    queries for the vectors :func:`_augmented` made."""
    out = np.zeros((len(vectors), width), np.float32)
    out[:, :vectors.shape[1]] = vectors
    return out


def _list_table(native: Any) -> np.ndarray:
    """The centroids of a faiss index's lists as a ``(width + 1, n_lists)`` table: a
    vector ``x`` times all rows but the last, plus the last, is ``x.c - |c|^2 / 2`` for
    each centroid ``c``, larger for nearer lists."""
    centroids = native.quantizer.reconstruct_n(0, native.nlist).astype(np.float64)
    table = np.vstack([centroids.T, -0.5 * np.einsum("ij,ij->i", centroids, centroids)])
    return np.ascontiguousarray(table, np.float32)


def _nearest_lists(x: np.ndarray, table: np.ndarray, n: int,
                   num_threads: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """The ``n`` nearest lists of each row of ``x`` (int64, nearest first) and their
    ``x.c - |c|^2 / 2``: a product with the centroid table, far faster than faiss's own
    flat search of the centroids with the BLAS it ships, then a partial sort of each row.
    Blocks of rows are shared among ``num_threads`` threads (NumPy's products and sorts
    release the GIL), each product on one BLAS thread: a BLAS thread pool waiting beside
    faiss's threads on busy cores costs more than it saves."""
    from ._clusters import one_blas_thread

    nlist = table.shape[1]
    lists = np.empty((len(x), min(n, nlist)), np.int64)
    best = np.empty((len(x), min(n, nlist)), np.float32)

    def select(part: slice) -> None:
        near = x[part] @ table[:-1] + table[-1]
        if n >= nlist:
            chosen = np.broadcast_to(np.arange(nlist), near.shape)
        elif n == 1:
            chosen = np.argmax(near, axis=1)[:, None]
        else:
            chosen = np.argpartition(near, -n, axis=1)[:, -n:]
        lists[part], best[part] = _by_nearness(near, chosen)

    parts = [slice(i, i + _SELECT_ROWS) for i in range(0, len(x), _SELECT_ROWS)]
    with one_blas_thread():
        if num_threads > 1 and len(parts) > 1:
            with ThreadPoolExecutor(num_threads) as pool:
                list(pool.map(select, parts))
        else:
            for part in parts:
                select(part)
    return lists, best


def _by_nearness(near: np.ndarray, lists: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    near = np.take_along_axis(near, lists, axis=1)
    order = np.argsort(-near, axis=1, kind="stable")
    return (np.ascontiguousarray(np.take_along_axis(lists, order, axis=1), np.int64),
            np.take_along_axis(near, order, axis=1))


def _add_to_lists(native: Any, vectors: np.ndarray, num_threads: int) -> None:
    """Add (augmented) item vectors to a trained faiss index, each to its nearest list."""
    import faiss

    table = _list_table(native)
    for start in range(0, len(vectors), _QUERY_BLOCK):
        x = _pad(vectors[start:start + _QUERY_BLOCK], native.d)
        lists = np.ascontiguousarray(_nearest_lists(x, table, 1, num_threads)[0][:, 0])
        native.add_core(len(x), faiss.swig_ptr(x), None, faiss.swig_ptr(lists))


def _new_native(backend: str, params: dict, vectors: np.ndarray, num_threads: int,
                random_state: int) -> tuple[Any, float]:
    """The backend's index of ``vectors`` (augmented to a common length) and that length."""
    lib = _backend_module(backend)
    lengths = _lengths(vectors)
    radius = float(lengths.max()) if len(lengths) and lengths.max() > 0 else 1.0
    vectors = _augmented(vectors, radius)
    n, dim = vectors.shape
    if backend == "faiss":
        lib.omp_set_num_threads(num_threads)
        n_lists = min(params["n_lists"], max(n, 1))
        width = _code_width(dim)
        # codes of the vectors themselves, not of their offsets from their list's centroid:
        # a list's scan needs no set-up of its own
        native = lib.IndexIVFScalarQuantizer(lib.IndexFlatL2(width), width, n_lists, lib.ScalarQuantizer.QT_fp16,
                                             lib.METRIC_L2, False)
        native.cp.seed = random_state
        native.cp.niter = _KMEANS_ITERATIONS
        native.cp.verbose = False
        rng = np.random.default_rng(random_state)
        sample = vectors if n <= n_lists * _TRAIN_PER_LIST else vectors[
            np.sort(rng.choice(n, n_lists * _TRAIN_PER_LIST, replace=False))]
        # the sample is the training set: no further subsampling, no warning about its size
        native.cp.max_points_per_centroid = len(sample) // n_lists + 1
        native.cp.min_points_per_centroid = 1
        native.train(_pad(sample, width))
        _add_to_lists(native, vectors, num_threads)
        return native, radius
    native = lib.Index(space="l2", dim=dim)
    native.init_index(max_elements=max(n, 1), M=params["M"], ef_construction=params["ef_construction"],
                      random_seed=random_state)
    if n:
        native.add_items(vectors, np.arange(n), num_threads=num_threads)
    return native, radius


def _extend_native(backend: str, native: Any, new: np.ndarray, start: int, num_threads: int) -> Any:
    """A copy of ``native`` with the (augmented) rows ``new`` added as items start,
    start + 1, ...; the index in use is left as it was until the caller swaps the copy in."""
    copy = _deserialize(backend, _serialize(backend, native), start, new.shape[1] - 1)
    if backend == "faiss":
        import faiss

        faiss.omp_set_num_threads(num_threads)
        _add_to_lists(copy, new, num_threads)
        return copy
    copy.resize_index(start + len(new))
    copy.add_items(new, np.arange(start, start + len(new)), num_threads=num_threads)
    return copy


def _serialize(backend: str, native: Any) -> np.ndarray:
    if backend == "faiss":
        import faiss

        return faiss.serialize_index(native)
    # hnswlib writes its index to a path only
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "index.bin")
        native.save_index(path)
        with open(path, "rb") as f:
            return np.frombuffer(f.read(), np.uint8)


def _deserialize(backend: str, blob: np.ndarray, n_items: int, dim: int) -> Any:
    """The backend's index from its bytes; ``dim`` is the width of the model's vectors."""
    lib = _backend_module(backend)
    if backend == "faiss":
        return lib.deserialize_index(np.ascontiguousarray(blob, np.uint8))
    native = lib.Index(space="l2", dim=dim + 1)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "index.bin")
        with open(path, "wb") as f:
            f.write(np.ascontiguousarray(blob, np.uint8).tobytes())
        native.load_index(path, max_elements=max(n_items, 1))
    return native


def _native_size(backend: str, native: Any) -> tuple[int, int]:
    if backend == "faiss":
        return int(native.ntotal), int(native.d)
    return int(native.get_current_count()), int(native.dim)


# ----------------------------------------------------------------------------- serving


def _excluded(exclude: sp.csr_matrix | None, users: np.ndarray, items: np.ndarray, n_items: int) -> np.ndarray:
    """Whether each (user row, item row) pair is in ``exclude``."""
    if exclude is None or not len(users):
        return np.zeros(len(users), bool)
    rows = np.unique(users)
    sub = exclude[rows]
    if not sub.has_sorted_indices:
        sub = sub.sorted_indices()
    sub = sub.tocoo()
    # the keys of sorted rows with sorted columns are sorted: a binary search each
    keys = rows[sub.row].astype(np.int64) * n_items + sub.col
    if not len(keys):
        return np.zeros(len(users), bool)
    query = users.astype(np.int64) * n_items + items
    return keys[np.minimum(np.searchsorted(keys, query), len(keys) - 1)] == query


def _pow2(x: np.ndarray) -> np.ndarray:
    return 2 ** np.ceil(np.log2(np.maximum(x, 1))).astype(np.int64)


def _candidates(index: ItemIndex, queries: np.ndarray, rows: np.ndarray, sel: np.ndarray, width: int,
                exclude: sp.csr_matrix | None, n_items: int, keep: int,
                num_threads: int) -> tuple[np.ndarray, np.ndarray]:
    """The search's ``width`` best items of the users ``sel`` and which of them are kept:
    not left out, and among the first ``keep`` such in the index's order."""
    cand = index._search(queries[sel], width, num_threads)
    users = np.repeat(rows[sel], width)
    flat = cand.ravel()
    valid = (flat >= 0) & (flat < n_items)
    valid[valid] = ~_excluded(exclude, users[valid], flat[valid], n_items)
    valid = valid.reshape(cand.shape)
    valid &= np.cumsum(valid, axis=1) <= keep
    return cand, valid


def serve(index: ItemIndex, scorer: Any, queries: np.ndarray, rows: np.ndarray, exclude: sp.csr_matrix | None,
          k: int, n_items: int, num_threads: int) -> tuple[np.ndarray, np.ndarray]:
    """Top-k items of the given user rows from the index's candidates, scored exactly.

    The model scores exactly the best 2k + 8 candidates (in the index's order) that are
    not left out. A first search asks for four (faiss) or two (hnswlib) times that many;
    a user for whom fewer remain after the filter is searched again for k plus the number
    of items left out (faiss at once, hnswlib four times wider each time up to that), so
    the true top k survive the filter whenever the search found the true nearest ones.
    Every search is one call per width for all the users it serves. Users for
    whom fewer than k candidates remain then, and users whose request covers a large
    share of the catalogue, are scored exactly over the whole catalogue by ``scorer``."""
    n = len(rows)
    k = min(k, n_items)
    keep = 2 * k + _RESCORE_MARGIN
    items = np.full((n, k), -1, np.int32)
    scores = np.full((n, k), -np.inf, np.float32)
    left_out = np.zeros(n, np.int64) if exclude is None else np.diff(exclude.indptr)[rows].astype(np.int64)
    need = k + left_out
    exact = need * _EXACT_SHARE > n_items
    # widths rounded up to powers of two: one search per width
    fetch = np.minimum(_pow2(need), n_items)
    # a first search for a few times the candidates scored; the users it leaves short, if
    # any, are searched again up to their full request: at once (faiss) or ever wider (hnswlib)
    width = min(int(_pow2(np.array([_FIRST_FETCH[index.backend] * keep]))[0]), n_items)
    growth = n_items if index.backend == "faiss" else _GROWTH
    pending = np.flatnonzero(~exact)
    found = []
    while len(pending):
        widths = np.minimum(fetch[pending], width)
        retry = [np.zeros(0, np.int64)]
        for w in np.unique(widths).tolist():
            sel = pending[widths == w]
            cand, valid = _candidates(index, queries, rows, sel, w, exclude, n_items, keep, num_threads)
            short = (valid.sum(axis=1) < keep) & (fetch[sel] > w)
            found.append((sel[~short], cand[~short], valid[~short]))
            retry.append(sel[short])
        pending = np.concatenate(retry)
        width = min(width * growth, n_items)
    # one exact scoring call for every kept candidate (a call costs a fixed setup besides its pairs)
    if found:
        pair_scores = scorer._pair_scores(
            np.concatenate([np.broadcast_to(rows[sel][:, None], c.shape)[v] for sel, c, v in found]),
            np.concatenate([c[v] for _, c, v in found]).astype(np.int32), num_threads)
    start = 0
    for sel, cand, valid in found:
        s = np.full(cand.shape, -np.inf, np.float32)
        n_valid = int(valid.sum())
        s[valid] = pair_scores[start:start + n_valid]
        start += n_valid
        # best first, ties by lower item row; invalid slots last
        order = np.lexsort((np.where(valid, cand, n_items), ~valid, -s), axis=1)[:, :k]
        enough = valid.sum(axis=1) >= k
        take = np.take_along_axis
        items[sel[enough]] = take(cand, order, axis=1)[enough]
        scores[sel[enough]] = take(s, order, axis=1)[enough]
        exact[sel[~enough]] = True
    if exact.any():
        items[exact], scores[exact] = scorer._recommend_rows(rows[exact], k, exclude, num_threads)
    return items, scores


def recommend(model: Any, index: Any, user_ids: Any, k: Any, exclude: Any, num_threads: Any,
              user_features: Any = None, item_features: Any = None,
              unknown_features: str = "raise") -> tuple[np.ndarray, np.ndarray]:
    """``model.recommend(..., index=index)``: the arguments checked as for an exact
    recommend, the index checked against the model, then :func:`serve`."""
    from ._cold import check_unknown, pad, stack_rows

    if not isinstance(index, ItemIndex):
        raise TypeError(f"index must be an ItemIndex made by model.build_index(), got {type(index).__name__}")
    kind = _model_kind(model)
    model._check_fitted()
    k = check_positive_int(k, "k")
    check_num_threads(num_threads)
    if item_features is not None:
        raise ValueError("item_features cannot be used with an index: items given for one call are not in it; "
                         "add them with model.add_items and index.update(model), or recommend without index")
    if kind == "two-tower":
        rows = model._user_rows(user_ids)
        exclude_m = model._exclude_matrix(exclude)
        index._check(model)
        nt = check_num_threads(num_threads, work=len(rows))
        queries = model._all_vectors(nt)[0][rows]
        items, scores = serve(index, model, queries, rows, exclude_m, k, model.n_items_, nt)
        return model._item_output(items), scores

    from ._hybrid import FeatureScorer

    unknown = check_unknown(unknown_features)
    new_users, new_rows = model._new_entities("user", user_features, unknown)
    rows = model._rows_of("user", user_ids, new_users)
    exclude_m = model._exclude_matrix(exclude)
    index._check(model)
    nt = check_num_threads(num_threads, work=len(rows))
    n_users = model.n_users_
    matrix = model.user_feature_matrix_
    if new_rows is not None:
        only_new = rows.size > 0 and int(rows.min()) >= n_users
        if exclude_m is not None:
            # new users have nothing to leave out; their rows follow the known users'
            exclude_m = None if only_new else pad(exclude_m, n_users + len(new_users), model.n_items_)
        matrix = stack_rows(matrix, new_rows)
    queries = _hybrid_queries(model, matrix, rows)
    users_rec, rec_rows = model._record_for("user", rows, new_rows)
    scorer = FeatureScorer(model, users_rec, model._item_features_rec, len(rows), model.n_items_)
    items, scores = serve(index, scorer, queries, rec_rows, exclude_m, k, model.n_items_, nt)
    return model._item_output(items), scores


def _choose_n_probe(index: ItemIndex, model: Any, num_threads: int) -> int:
    """The faiss search width for ``model``'s users: the first width of the ladder whose
    lists give a sample of its users (the index's seed picks them; their training items
    excluded, as ``recommend`` excludes them) recall@10 of 0.98 or more against exact
    top-k, or all lists when none does. Recall depends on how the vectors lie (a model
    trained well clusters them; one barely trained leaves them spread), so it is measured
    rather than assumed."""
    n_lists = int(index._native.nlist)
    ladder = [w for w in _N_PROBE_LADDER if w < n_lists] + [n_lists]
    if model.n_users_ == 0 or len(ladder) == 1:
        return ladder[0]
    rng = np.random.default_rng(index.random_state)
    rows = np.sort(rng.choice(model.n_users_, min(_TUNE_USERS, model.n_users_), replace=False)).astype(np.int32)
    exclude = model._exclude_matrix("train")
    k = min(_TUNE_K, model.n_items_)
    truth = model._recommend_rows(rows, k, exclude, num_threads)[0]
    wanted = truth >= 0
    if not wanted.any():
        return ladder[0]
    queries = _known_queries(model, rows, num_threads)
    for width in ladder:
        index.params["n_probe"] = width
        found = serve(index, model, queries, rows, exclude, k, model.n_items_, num_threads)[0]
        hits = sum(len(np.intersect1d(f[f >= 0], t[t >= 0])) for f, t in zip(found, truth))
        if hits >= _TUNE_RECALL * wanted.sum():
            return width
    return n_lists


def recommend_rows(model: Any, index: ItemIndex, rows: np.ndarray, k: int, exclude: sp.csr_matrix | None,
                   num_threads: int) -> tuple[np.ndarray, np.ndarray]:
    """Known user rows, already checked (the batch path of the Spark jobs)."""
    return serve(index, model, _known_queries(model, rows, num_threads), rows, exclude, k, model.n_items_,
                 num_threads)


def _known_queries(model: Any, rows: np.ndarray, num_threads: int) -> np.ndarray:
    """Query vectors of known user rows."""
    if _model_kind(model) == "two-tower":
        return model._all_vectors(num_threads)[0][rows]
    return _hybrid_queries(model, model.user_feature_matrix_, rows)


class IndexMixin:
    """``build_index`` for the models with user and item vectors."""

    def build_index(self, backend: str = "faiss", *, num_threads: int | None = None, random_state: int = 0,
                    **params: Any) -> ItemIndex:
        """An approximate nearest-neighbour index of the item vectors, for fast top-k
        serving with ``recommend(..., index=index)``.

        Exact top-k scores every item for every user; an index searches a small part of
        the catalogue by inner product and the model scores those candidates exactly, so
        the scores are the model's and the lists are exact wherever the search found the
        true best items. Worth it for large catalogues (hundreds of thousands of items and
        up); below ~50,000 items exact serving is fast enough and always exact.

        Parameters
        ----------
        backend : {"faiss", "hnswlib"}
            The library: ``pip install 'halvendrix[faiss]'`` or ``'halvendrix[hnswlib]'``.
        num_threads : int, optional
            Threads that build; all cores when None.
        random_state : int
            Seed of the k-means training sample (faiss) or of the graph's levels (hnswlib).
        **params
            faiss: ``n_lists`` (k-means lists, default ~4 sqrt(n_items)), ``n_probe``
            (lists a query scans; by default chosen at build, see below). hnswlib: ``M``
            (links per item, default 16),
            ``ef_construction`` (default 200), ``ef`` (candidates kept while searching,
            default 160). A larger ``n_probe`` or ``ef`` finds more of the true top items
            and answers more slowly; :meth:`ItemIndex.set_search` changes it later.

        Notes
        -----
        Without ``n_probe`` the faiss index chooses its search width at build: the
        fewest lists (8, 12, 16, 24, 32, 48, ... up to all of them) whose candidates give
        256 of the model's users (chosen by ``random_state``, their training items
        excluded) recall@10 of 0.98 or more against exact top-10. How many lists that
        takes depends on how the vectors lie: on generated data
        (``benchmarks/bench_ann.py``, 1,000,000 items, 64 components, training items
        excluded, two threads, exact top-k measured in the same run on an idle machine),
        a model trained for 5 epochs on 5,000,000 interactions got ``n_probe`` 12:
        recall@10 0.984 at 17,800 users/s, 22x exact top-k (users with the longest
        histories: 0.975 at 18x); one trained for 1 epoch on 1,000,000 interactions,
        most of its item vectors still spread as initialised, got 96: 0.986 at 6x, where
        32 would have given 0.931. Building took about 20 s at a million items, choosing
        the width included; below ~50,000 items the index gains little over exact
        serving (1.6x).

        Returns
        -------
        ItemIndex
            Tied to this state of the model: after ``fit``, ``fit_partial``, ``add_items``
            or ``fold_in`` it is refused until ``index.update(model)``.

        Examples
        --------
        >>> import numpy as np, scipy.sparse as sp, halvendrix as hx
        >>> model = hx.Quorvane(no_components=8, random_state=0).fit(sp.random(50, 300, density=0.05,
        ...                                                                     random_state=0), epochs=2)
        >>> index = model.build_index(hx.ItemIndex.backends()[0])
        >>> items, scores = model.recommend([0, 1], k=5, index=index)
        >>> bool(np.array_equal(scores, model.recommend([0, 1], k=5)[1]))
        True
        """
        self._check_fitted()
        _model_kind(self)
        if not isinstance(backend, str) or backend not in BACKENDS:
            raise ValueError(f"backend must be one of {', '.join(map(repr, BACKENDS))}, got {backend!r}")
        checked = _check_params(backend, params, max(self.n_items_, 1))
        nt = check_num_threads(num_threads)
        seed = check_positive_int(random_state, "random_state", minimum=0)
        _backend_module(backend)
        return ItemIndex._build(self, backend, checked, nt, seed)
