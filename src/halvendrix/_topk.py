"""Top-k recommendation over the whole catalogue, without a users x items score matrix.

Thin wrappers over the native top-k kernel: they check and convert the arguments,
allocate the outputs and return them as ``(n_users, k)`` arrays. The order is
descending score with ties broken by the lower item index; NaN scores and excluded
items are never returned; when fewer than ``k`` items remain the trailing slots hold
item ``-1`` and score ``-inf``. Results do not depend on ``num_threads``.
"""

from __future__ import annotations

import operator

import numpy as np

from halvendrix.models.quorvane.Tesslemark import _kern_topk
from halvendrix.models.quorvane.Tesslemark._kern_types import CSRMatrix, FastQuorvane

__all__ = ["topk_quorvane", "topk_dense"]

_INT32_MAX = np.iinfo(np.int32).max


def topk_quorvane(model_record: FastQuorvane, user_features: CSRMatrix, item_features: CSRMatrix,
                  user_rows: np.ndarray, exclude: CSRMatrix | None, k: int,
                  num_threads: int) -> tuple[np.ndarray, np.ndarray]:
    """Best ``k`` items of a factorization model for each listed user.

    Every row of ``item_features`` is a catalogue item. Each returned score is
    bit-identical to the one ``predict_quorvane`` gives for the same user and item.

    Parameters
    ----------
    model_record : FastQuorvane
        The model's parameter record; only read.
    user_features, item_features : CSRMatrix
        Feature matrices: row ``r`` lists the features of user (item) ``r``.
    user_rows : array of int
        Rows of ``user_features`` to recommend for (1-D; repeats allowed).
    exclude : CSRMatrix, SciPy sparse matrix or None
        Row ``u`` lists the items never recommended to user ``u`` (for instance the
        training interactions); needs a row for every listed user.
    k : int
        Items per user, at least 1.
    num_threads : int
        OpenMP threads; 0 means all available.

    Returns
    -------
    items : ndarray of int32, shape (len(user_rows), k)
        Item rows, best first; ``-1`` in slots left empty.
    scores : ndarray of float32, shape (len(user_rows), k)
        Their scores; ``-inf`` in slots left empty.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp
    >>> from halvendrix.models.quorvane.Tesslemark._kern_types import CSRMatrix, FastQuorvane
    >>> rng = np.random.default_rng(0)
    >>> def side(n):  # embeddings, their accumulators, biases, theirs
    ...     return [rng.random((n, 4), dtype=np.float32), np.ones((n, 4), np.float32),
    ...             np.zeros((n, 4), np.float32), np.zeros(n, np.float32), np.ones(n, np.float32),
    ...             np.zeros(n, np.float32)]
    >>> record = FastQuorvane(*side(5), *side(3), 4, 0, 0.05, 0.95, 1e-6, 10)  # 5 items, 3 users
    >>> users = CSRMatrix(sp.identity(3, np.float32, format="csr"))
    >>> items = CSRMatrix(sp.identity(5, np.float32, format="csr"))
    >>> seen = sp.csr_matrix(np.array([[1, 0, 0, 0, 0]] * 3, np.float32))
    >>> best, scores = topk_quorvane(record, users, items, np.array([0, 2]), seen, 6, 1)
    >>> best.shape, 0 in best, int(best[0, -1]), float(scores[0, -1])
    ((2, 6), False, -1, -inf)
    """
    _require(model_record, FastQuorvane, "model_record")
    _require(user_features, CSRMatrix, "user_features")
    _require(item_features, CSRMatrix, "item_features")
    rows, exclude, k, num_threads = _common(user_rows, exclude, k, num_threads)
    items, scores = _outputs(len(rows), k)
    _kern_topk.recommend_quorvane(item_features, user_features, rows, exclude, model_record, k, items, scores,
                                  num_threads)
    return items.reshape(len(rows), k), scores.reshape(len(rows), k)


def topk_dense(user_vectors: np.ndarray, item_vectors: np.ndarray, user_rows: np.ndarray,
               exclude: CSRMatrix | None, k: int, num_threads: int) -> tuple[np.ndarray, np.ndarray]:
    """Best ``k`` items for each listed user from dense user and item vectors.

    The score of user ``u`` with item ``i`` is the dot product of their rows, summed
    left to right from zero in float32: bit-identical to the two-tower kernels' dot
    product. Every row of ``item_vectors`` is a catalogue item.

    Parameters
    ----------
    user_vectors : ndarray of float32, shape (n_users, d)
    item_vectors : ndarray of float32, shape (n_items, d)
    user_rows : array of int
        Rows of ``user_vectors`` to recommend for (1-D; repeats allowed).
    exclude : CSRMatrix, SciPy sparse matrix or None
        Row ``u`` lists the items never recommended to user ``u``.
    k : int
        Items per user, at least 1.
    num_threads : int
        OpenMP threads; 0 means all available.

    Returns
    -------
    items : ndarray of int32, shape (len(user_rows), k)
        Item rows, best first; ``-1`` in slots left empty.
    scores : ndarray of float32, shape (len(user_rows), k)
        Their scores; ``-inf`` in slots left empty.

    Examples
    --------
    >>> import numpy as np
    >>> users = np.array([[1, 0], [0, 1]], np.float32)
    >>> items = np.array([[3, 0], [1, 1], [0, 2], [3, 0]], np.float32)
    >>> best, scores = topk_dense(users, items, np.array([0, 1]), None, 3, 1)
    >>> best.tolist(), scores.tolist()
    ([[0, 3, 1], [2, 1, 0]], [[3.0, 3.0, 1.0], [2.0, 1.0, 0.0]])
    """
    user_vectors = _vectors(user_vectors, "user_vectors")
    item_vectors = _vectors(item_vectors, "item_vectors")
    if user_vectors.shape[1] != item_vectors.shape[1]:
        raise ValueError(f"item_vectors has {item_vectors.shape[1]} columns, expected as many as user_vectors "
                         f"({user_vectors.shape[1]})")
    rows, exclude, k, num_threads = _common(user_rows, exclude, k, num_threads)
    items, scores = _outputs(len(rows), k)
    _kern_topk.recommend_dense(user_vectors, item_vectors, rows, exclude, k, items, scores, num_threads)
    return items.reshape(len(rows), k), scores.reshape(len(rows), k)


def _require(value, cls, name):
    if not isinstance(value, cls):
        raise TypeError(f"{name} must be a {cls.__name__}, not {type(value).__name__}")


def _common(user_rows, exclude, k, num_threads):
    """user_rows as a writable int32 vector, exclude as a CSRMatrix with ascending
    rows (or None), k and num_threads as ints; refuses what cannot be converted."""
    rows = np.asarray(user_rows)
    if rows.dtype.kind not in "iu" and not (rows.size == 0 and rows.dtype.kind == "f"):
        raise TypeError(f"user_rows must hold integers, not {rows.dtype}")
    if rows.ndim != 1:
        raise ValueError(f"user_rows must be one-dimensional, got shape {rows.shape}")
    if rows.size and (rows.min() < 0 or rows.max() > _INT32_MAX):
        raise ValueError(f"user_rows must be non-negative rows, got values in [{rows.min()}, {rows.max()}]")
    rows = np.require(rows, np.int32, ["C", "W"])
    if exclude is not None and not isinstance(exclude, CSRMatrix):
        if not hasattr(exclude, "tocsr"):
            raise TypeError(f"exclude must be a CSRMatrix, a SciPy sparse matrix or None, "
                            f"not {type(exclude).__name__}")
        csr = exclude.tocsr()
        if not csr.has_sorted_indices:
            csr = csr.sorted_indices()
        exclude = CSRMatrix(csr)
    try:
        k = operator.index(k)
    except TypeError:
        raise TypeError(f"k must be an integer, not {type(k).__name__}") from None
    if not 1 <= k <= _INT32_MAX:
        raise ValueError(f"k must be at least 1 (and fit 32 bits), got {k}")
    try:
        num_threads = operator.index(num_threads)
    except TypeError:
        raise TypeError(f"num_threads must be an integer, not {type(num_threads).__name__}") from None
    if num_threads < 0:
        raise ValueError(f"num_threads must not be negative, got {num_threads}")
    return rows, exclude, k, num_threads


def _vectors(value, name):
    array = np.asarray(value)
    if array.dtype != np.float32:
        raise TypeError(f"{name} must be a float32 array, not {array.dtype}")
    if array.ndim != 2:
        raise ValueError(f"{name} must be two-dimensional, got shape {array.shape}")
    return np.require(array, np.float32, ["C", "W"])


def _outputs(n, k):
    return np.empty(n * k, np.int32), np.empty(n * k, np.float32)
