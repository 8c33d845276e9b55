"""The least-squares half-step of :class:`QuorvaneALS` taken apart by blocks of rows.

The one-machine kernel sums across rows (and features) in fixed blocks of
``LS_BLOCK_ROWS``, each block's sum added in block order. Here every block of a side's
rows is a separate record holding its interactions, its features and its share of the
conjugate-gradient vectors; each pass over the records (a task per block on a cluster)
returns the block's terms, and the driver adds them in block order and does the
arithmetic of the few side features. Every operation is the kernel's own, on the same
numbers in the same order, so the result is the same bits as ``fit_als_side``.

What a block record holds (all NumPy, so that it pickles): ``block`` (its number),
``start``, ``n`` (rows), ``conf`` and ``feat`` (CSR parts, see :func:`csr_parts`),
``feat_t`` (the transpose of ``feat``), ``touched`` (the side features its rows use,
ascending), ``n_id`` (its identity features: ``n`` or 0), ``params`` (the identity
rows' parameters, float32) and ``lam`` (its identity rows' own penalties, float64, or None
when they all take the side's regularization). During a half-step it also holds the
vectors ``x``, ``r``, ``d``, ``p`` and ``q`` of its identity features.

``feat`` has local columns: the block's identity features first (column r for row r),
then its touched side features in order; the entries of a row keep the global order, so
every sum over a row's features runs as in the kernel.
"""

from __future__ import annotations

from typing import Any, Callable, Sequence

import numpy as np
import scipy.sparse as sp

from .models.quorvane.Tesslemark import _kern_fit_als as _ka
from .models.quorvane.Tesslemark import _kern_types as _kt


def csr_parts(m: sp.csr_matrix) -> tuple:
    """(indptr, indices, data, shape) of a canonical float32 CSR matrix."""
    return (np.ascontiguousarray(m.indptr, np.int32), np.ascontiguousarray(m.indices, np.int32),
            np.ascontiguousarray(m.data, np.float32), tuple(int(x) for x in m.shape))


def csr_of(parts: tuple) -> sp.csr_matrix:
    indptr, indices, data, shape = parts
    m = sp.csr_matrix((data, indices, indptr), shape=shape)
    m.has_sorted_indices = True
    return m


def _record(parts: tuple) -> Any:
    return _kt.CSRMatrix(csr_of(parts))


def make_block(block: int, start: int, conf: sp.csr_matrix, features: sp.csr_matrix, n_identity: int,
               params: np.ndarray) -> dict:
    """The record of rows [start, start + n): their confidences (n x m), their rows of the
    side's feature matrix (n x F, global columns: identity columns first when n_identity
    is the side's row count) and the parameters of their identity features (n x width,
    or 0 rows without identity features)."""
    n = conf.shape[0]
    features = sp.csr_matrix(features)
    features.sort_indices()
    cols = features.indices
    rows = np.repeat(np.arange(n), np.diff(features.indptr))
    identity = cols < n_identity
    if n_identity:
        if np.any(cols[identity] != rows[identity] + start) or np.any(np.bincount(rows[identity], minlength=n) != 1):
            raise ValueError("every row needs exactly its own identity feature")
    touched = np.unique(cols[~identity] - n_identity).astype(np.int64)
    n_id = n if n_identity else 0
    local = np.where(identity, cols - start, n_id + np.searchsorted(touched, cols - n_identity)).astype(np.int32)
    feat = sp.csr_matrix((features.data.astype(np.float32), local, features.indptr), shape=(n, n_id + touched.size))
    feat.has_sorted_indices = True
    feat_t = sp.csr_matrix(feat.T)   # scipy's transpose keeps rows ascending within each column
    feat_t.sort_indices()
    return {"block": block, "start": start, "n": n, "n_id": n_id, "touched": touched,
            "conf": csr_parts(sp.csr_matrix(conf, dtype=np.float32)), "feat": csr_parts(feat),
            "feat_t": csr_parts(feat_t), "params": np.ascontiguousarray(params, np.float32)}


def blocks_of(conf: sp.csr_matrix, features: sp.csr_matrix, n_identity: int, params: np.ndarray,
              block_rows: int, penalties: np.ndarray | None = None) -> list[dict]:
    """The records of a whole side (one machine: the local engine and tests); ``penalties``:
    the identity rows' own penalties, or None."""
    n = conf.shape[0]
    out = []
    for b, start in enumerate(range(0, n, block_rows)):
        stop = min(n, start + block_rows)
        own = params[start:stop] if n_identity else params[:0]
        out.append(make_block(b, start, conf[start:stop], features[start:stop], n_identity, own))
        out[-1]["lam"] = penalties[start:stop] if penalties is not None and n_identity else None
    return out


def _penalty(st: dict, lam: float):
    """The block's identity penalties as a column to scale its rows by, or the side's one."""
    own = st.get("lam")
    return lam if own is None else own[:, None]


# ----------------------------------------------------------------------------- the other side


def other_side(other_features: sp.csr_matrix, other_params: np.ndarray, biases: bool, num_threads: int) -> dict:
    """z and offsets of the other side (every half-step's first step)."""
    m, w = other_features.shape[0], other_params.shape[1]
    z = np.empty((m, w))
    offsets = np.empty(m)
    _ka.als_vectors(_kt.CSRMatrix(other_features), np.ascontiguousarray(other_params, np.float32), biases, z,
                    offsets, num_threads)
    return {"z": z, "offsets": offsets, "biases": biases, "threads": num_threads}


def gramian_term(ctx: dict, block: int, block_rows: int) -> tuple[np.ndarray, np.ndarray]:
    """The Gramian and g terms of the other side's rows of block ``block``."""
    z = ctx["z"]
    w = z.shape[1]
    gram, g = np.empty((w, w)), np.empty(w)
    start = block * block_rows
    _ka.als_gramian_rows(z, ctx["offsets"], start, min(z.shape[0], start + block_rows), ctx["biases"], gram, g)
    return gram, g


def add_terms(terms: Sequence[tuple[np.ndarray, np.ndarray]], w: int) -> tuple[np.ndarray, np.ndarray]:
    """The blocks' Gramian and g terms added in block order, from zero."""
    gram, g = np.zeros((w, w)), np.zeros(w)
    for term_gram, term_g in terms:
        gram += term_gram
        g += term_g
    return gram, g


# ----------------------------------------------------------------------------- one block's steps


def _sequential_dot(a: np.ndarray, b: np.ndarray) -> float:
    """The sum of the rows' dot8 values left to right from zero."""
    values = np.empty(a.shape[0])
    _ka.als_dot_rows(a, b, values)
    total = 0.0
    for v in values.tolist():
        total += v
    return total


def _sums(st: dict, rows: np.ndarray, squared: bool = False) -> np.ndarray:
    out = np.empty((st["n_id"] + st["touched"].size, rows.shape[1]))
    _ka.als_column_sums(_record(st["feat_t"]), rows, squared, out)
    return out


def _apply(st: dict, ctx: dict, v: np.ndarray) -> np.ndarray:
    rows = np.empty((st["n"], v.shape[1]))
    _ka.als_block_apply(_record(st["feat"]), _record(st["conf"]), ctx["z"], ctx["offsets"], ctx["g"], ctx["gram"],
                        v, rows, ctx["threads"])
    return rows


def block_start(st: dict, ctx: dict, side_x: np.ndarray, lam: float) -> dict:
    """Right-hand sides, preconditioner, residual and first direction of the block's
    identity features; the side features' terms of H(x), A^T B and the preconditioner."""
    n, n_id, w = st["n"], st["n_id"], ctx["z"].shape[1]
    rhs, diag = np.empty((n, w)), np.empty((n, w))
    _ka.als_block_rhs_diag(_record(st["conf"]), ctx["z"], ctx["offsets"], ctx["g"], ctx["gram"], ctx["biases"], rhs,
                           diag, ctx["threads"])
    x = st["params"].astype(np.float64)
    q = _sums(st, _apply(st, ctx, np.vstack([x, side_x[st["touched"]]])))
    b = _sums(st, rhs)
    d = _sums(st, diag, squared=True)
    lam = _penalty(st, lam)
    qi = q[:n_id] + lam * x
    st["d"] = d[:n_id] + lam
    st["r"] = b[:n_id] - qi
    st["p"] = st["r"] / st["d"]
    st["x"] = x
    return {"q": q[n_id:], "b": b[n_id:], "d": d[n_id:], "sum": _sequential_dot(st["r"], st["p"])}


def block_apply(st: dict, ctx: dict, side_p: np.ndarray, beta: float | None, lam: float) -> dict:
    """The next direction (p = z + beta p, z kept in q) and H(p) of the block's identity
    features; the side features' terms of H(p)."""
    n_id = st["n_id"]
    if beta is not None:
        st["p"] = st["q"] + beta * st["p"]
    q = _sums(st, _apply(st, ctx, np.vstack([st["p"], side_p[st["touched"]]])))
    st["q"] = q[:n_id] + _penalty(st, lam) * st["p"]
    return {"q": q[n_id:], "sum": _sequential_dot(st["p"], st["q"])}


def block_update(st: dict, ctx: dict, alpha: float, last: bool) -> dict:
    """x += alpha p, r -= alpha q, then (unless last) the preconditioned residual."""
    st["x"] = st["x"] + alpha * st["p"]
    st["r"] = st["r"] - alpha * st["q"]
    if last:
        return block_finish(st, ctx)
    st["q"] = st["r"] / st["d"]
    return {"sum": _sequential_dot(st["r"], st["q"])}


def block_finish(st: dict, ctx: dict) -> dict:
    """The solved parameters of the block's identity features (the vectors dropped)."""
    st["params"] = st["x"].astype(np.float32)
    for key in ("x", "r", "d", "p", "q"):
        st.pop(key, None)
    return {"params": st["params"]}


def block_solve(st: dict, ctx: dict, lam: float) -> dict:
    """Exact solves of the block's rows (a side without side features)."""
    solved = np.empty((st["n"], ctx["z"].shape[1]), np.float32)
    _ka.als_block_solve(_record(st["conf"]), ctx["z"], ctx["offsets"], ctx["g"], ctx["gram"], lam, ctx["biases"],
                        solved, ctx["threads"], st.get("lam"))
    st["params"] = solved
    return {"params": solved}


# ----------------------------------------------------------------------------- the driver


def _side_total(results: Sequence[dict], blocks_touched: Sequence[np.ndarray], key: str, shape) -> np.ndarray:
    """A side-feature quantity summed over the blocks in block order, from zero."""
    total = np.zeros(shape)
    for res, touched in zip(results, blocks_touched):
        if touched.size:
            total[touched] += res[key]
    return total


def _feature_sum(block_sums: Sequence[float] | None, side_values: np.ndarray, n_identity: int, n_features: int,
                 block_rows: int) -> float:
    """A sum over all features in blocks of ``block_rows`` features: the identity features'
    share of each block as its row block returned it, continued by the side features."""
    total = 0.0
    for start in range(0, n_features, block_rows):
        fb = start // block_rows
        part = block_sums[fb] if block_sums is not None and start < n_identity else 0.0
        for f in range(max(start, n_identity), min(n_features, start + block_rows)):
            part += float(side_values[f - n_identity])
        total += part
    return total


def _dots(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    values = np.empty(a.shape[0])
    _ka.als_dot_rows(a, b, values)
    return values


def solve_side(run: Callable[..., list], touched: Sequence[np.ndarray], side_params: np.ndarray, n_identity: int,
               regularization: float, side_regularization: float, cg_steps: int, block_rows: int,
               exact: bool) -> tuple[np.ndarray, list[np.ndarray]]:
    """One half-step over the side's blocks: the side features' new parameters and the
    identity features' of each block in block order (float32; also left in the blocks).

    ``run(step, *args)`` applies ``step(record, ctx, *args)`` to every block record (the
    context: the other side's vectors, Gramian and g) and returns the results in block
    order; ``touched`` holds each block's touched side features."""
    if exact:
        final = run(block_solve, regularization)
        return side_params[:0].copy(), [r["params"] for r in final]
    shape = side_params.shape
    xs = side_params.astype(np.float64)
    n_features = n_identity + shape[0]
    lam_s = side_regularization
    with_identity = n_identity > 0
    res = run(block_start, xs, regularization)
    qs = _side_total(res, touched, "q", shape) + lam_s * xs
    ds = _side_total(res, touched, "d", shape) + lam_s
    rs = _side_total(res, touched, "b", shape) - qs
    ps = rs / ds
    rz = _feature_sum([r["sum"] for r in res] if with_identity else None, _dots(rs, ps), n_identity, n_features,
                      block_rows)
    beta = None
    final = None
    for step in range(cg_steps):
        if not rz > 0.0:
            break
        res = run(block_apply, ps, beta, regularization)
        qs = _side_total(res, touched, "q", shape) + lam_s * ps
        pq = _feature_sum([r["sum"] for r in res] if with_identity else None, _dots(ps, qs), n_identity,
                          n_features, block_rows)
        if not pq > 0.0:
            break
        alpha = rz / pq
        last = step + 1 == cg_steps
        res = run(block_update, alpha, last)
        xs = xs + alpha * ps
        rs = rs - alpha * qs
        if last:
            final = res
            break
        zs = rs / ds
        rz_next = _feature_sum([r["sum"] for r in res] if with_identity else None, _dots(rs, zs), n_identity,
                               n_features, block_rows)
        beta = rz_next / rz
        ps = zs + beta * ps
        rz = rz_next
    if final is None:
        final = run(block_finish)
    return xs.astype(np.float32), [r["params"] for r in final]


def local_runner(records: list[dict], ctx: dict) -> Callable[..., list]:
    """``run`` for :func:`solve_side` over records held in this process."""
    def run(step, *args):
        return [step(st, ctx, *args) for st in records]
    return run
