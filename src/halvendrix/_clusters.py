"""Groups of users (items) with similar interactions, as one-hot side features.

A hybrid model learns one embedding per feature; a user's representation is the sum of
the embeddings of its features. Giving every user the feature "cluster c" of a group of
users who interacted with similar items lets rarely seen users borrow what the group
learned, the way genres do for items.

The groups come from the interaction pattern alone: each row of the presence matrix
(1 where a weight is stored and positive) is scaled to unit length, projected on its
leading singular directions (a randomized SVD), scaled to unit length again and grouped
by k-means (k-means++ start, Lloyd steps until no row changes group). Rows without
interactions get no group. Every step is plain float64 NumPy with a seeded generator, so
the same data and seed give the same groups on one machine.

The products and QR factorisations here are of tall, narrow matrices (rows x a few dozen
columns), where a BLAS thread pool spends more time synchronising than computing, and on
a machine whose cores are busy far more (a 9,000-item set: 10 s against 1.3 s with one
thread on two busy cores). The computation runs with BLAS limited to one thread, through
threadpoolctl.
"""

from __future__ import annotations

import contextlib
from typing import ContextManager

import numpy as np
import scipy.sparse as sp

OVERSAMPLING = 10      # extra columns of the randomized range finder
POWER_ITERATIONS = 8   # subspace steps: the spectrum of sparse presence data decays slowly
MAX_STEPS = 100        # Lloyd steps; k-means stops earlier once no row changes group
BLOCK = 65536          # rows per block of the distance computation


def row_clusters(presence: sp.csr_matrix, n_clusters: int, n_components: int, rng: np.random.Generator
                 ) -> tuple[np.ndarray, int]:
    """(the group 0 .. k - 1 of every row of ``presence``, -1 for empty rows; k), with k
    ``n_clusters`` capped at the number of non-empty rows."""
    with one_blas_thread():
        return _row_clusters(presence, n_clusters, n_components, rng)


def one_blas_thread() -> ContextManager:
    """BLAS limited to one thread for the duration of a ``with`` block (the whole process's
    BLAS, which another thread calling it meanwhile shares). Without threadpoolctl the
    block runs as it is: the same results, only slower on a busy machine."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return contextlib.nullcontext()
    return threadpool_limits(limits=1, user_api="blas")


def _row_clusters(presence: sp.csr_matrix, n_clusters: int, n_components: int, rng: np.random.Generator
                  ) -> tuple[np.ndarray, int]:
    labels = np.full(presence.shape[0], -1, np.int64)
    active = np.flatnonzero(np.diff(presence.indptr))
    k = min(n_clusters, len(active))
    if k == 0:
        return labels, 0
    a = presence[active].astype(np.float64)
    a = sp.diags(1.0 / np.sqrt(np.asarray(a.multiply(a).sum(axis=1)).ravel())) @ a
    z = _leading_coordinates(a.tocsr(), n_components, rng)
    norms = np.linalg.norm(z, axis=1, keepdims=True)
    z = np.divide(z, norms, out=np.zeros_like(z), where=norms > 0)
    labels[active] = _kmeans(z, k, rng)
    return labels, k


def _leading_coordinates(a: sp.csr_matrix, n_components: int, rng: np.random.Generator) -> np.ndarray:
    """Rows of ``a`` in the basis of its leading right singular vectors, scaled by the
    singular values (U S of a rank-``n_components`` SVD)."""
    n_rows, n_cols = a.shape
    d = min(n_components, n_rows, n_cols)
    if min(n_rows, n_cols) <= d + OVERSAMPLING:
        u, s, _ = np.linalg.svd(a.toarray(), full_matrices=False)
        return u[:, :d] * s[:d]
    q, _ = np.linalg.qr(a @ rng.standard_normal((n_cols, d + OVERSAMPLING)))
    for _ in range(POWER_ITERATIONS):
        q, _ = np.linalg.qr(a.T @ q)
        q, _ = np.linalg.qr(a @ q)
    u, s, _ = np.linalg.svd((a.T @ q).T, full_matrices=False)
    return (q @ u)[:, :d] * s[:d]


def _kmeans(z: np.ndarray, k: int, rng: np.random.Generator) -> np.ndarray:
    centers = _plus_plus(z, k, rng)
    labels = np.full(len(z), -1, np.int64)
    for _ in range(MAX_STEPS):
        nearest = _nearest(z, centers)
        if np.array_equal(nearest, labels):
            break
        labels = nearest
        counts = np.bincount(labels, minlength=k)
        sums = np.zeros_like(centers)
        np.add.at(sums, labels, z)
        # a group that lost every row keeps its centre
        filled = counts > 0
        centers[filled] = sums[filled] / counts[filled, None]
    return labels


def _plus_plus(z: np.ndarray, k: int, rng: np.random.Generator) -> np.ndarray:
    """k-means++: the first centre uniformly, each next one with probability proportional
    to the squared distance to the nearest chosen centre (uniformly among the rows not yet
    chosen once every row sits on a centre)."""
    centers = np.empty((k, z.shape[1]))
    chosen = np.zeros(len(z), bool)
    first = int(rng.integers(len(z)))
    centers[0], chosen[first] = z[first], True
    d2 = ((z - z[first]) ** 2).sum(axis=1)
    for c in range(1, k):
        weights = np.where(chosen, 0.0, d2)
        total = weights.sum()
        if not total > 0:
            weights, total = (~chosen).astype(np.float64), float((~chosen).sum())
        pick = int(np.searchsorted(np.cumsum(weights), rng.random() * total, side="right"))
        pick = min(pick, len(z) - 1)
        while chosen[pick]:   # rounding at the end of the cumulative sum
            pick -= 1
        centers[c], chosen[pick] = z[pick], True
        d2 = np.minimum(d2, ((z - z[pick]) ** 2).sum(axis=1))
    return centers


def _nearest(z: np.ndarray, centers: np.ndarray) -> np.ndarray:
    """Index of the nearest centre of every row (the lower index on a tie)."""
    half_norms = 0.5 * (centers ** 2).sum(axis=1)
    out = np.empty(len(z), np.int64)
    for start in range(0, len(z), BLOCK):
        out[start:start + BLOCK] = np.argmax(z[start:start + BLOCK] @ centers.T - half_norms, axis=1)
    return out


def one_hot(labels: np.ndarray, n_clusters: int) -> sp.csr_matrix:
    """float32 CSR with a 1 in column labels[r] of row r (no entry where labels[r] is -1)."""
    rows = np.flatnonzero(labels >= 0)
    return sp.csr_matrix((np.ones(len(rows), np.float32), (rows, labels[rows])),
                         shape=(len(labels), n_clusters), dtype=np.float32)
