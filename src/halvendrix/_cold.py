"""Feature data matched by name, and users or items a model has not seen described by their
features: the rows such an entity contributes to a model's feature matrix.

A fitted model knows the names of its side-feature columns (those of ``Interactions``, or the
column numbers for a bare matrix). New feature data is lined up with those columns by name.
A never-seen user or item is the sum over the features it has: its row holds no identity
feature, so nothing untrained enters its representation."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
import scipy.sparse as sp

from ._data import (_labels_array, as_matrix, check_choice, feature_pairs, feature_weight, labels_like, positives,
                    to_csr32)

UNKNOWN_CHOICES = ("raise", "ignore")


def column_names(names: list | None, n_cols: int) -> list:
    """The names of a side-feature matrix's columns: the given ones, or the column numbers."""
    return list(range(n_cols)) if names is None else list(names)


def check_unknown(unknown_features: Any) -> str:
    return check_choice(unknown_features, "unknown_features", UNKNOWN_CHOICES)


def name_index(names: list) -> dict:
    return {name: j for j, name in enumerate(names)}


def _refuse_unknown(unknown: list, what: str) -> None:
    shown = ", ".join(repr(v) for v in unknown[:5])
    more = ", ..." if len(unknown) > 5 else ""
    raise ValueError(f"{what} holds {len(unknown)} feature name(s) the model does not know: [{shown}{more}]; "
                     f"pass unknown_features='ignore' to leave them out")


def align_columns(matrix: sp.csr_matrix, names: list | None, model_names: list, what: str,
                  unknown_features: str) -> sp.csr_matrix:
    """``matrix`` with its columns moved to the model's columns of the same name.

    ``names`` None means the columns already are the model's (a bare matrix): then the
    number of columns must agree. Columns with names the model does not know are refused,
    or dropped with ``unknown_features="ignore"``."""
    if names is None:
        if matrix.shape[1] != len(model_names):
            raise ValueError(f"{what} must have {len(model_names)} columns, one per feature the model was fitted "
                             f"with, got {matrix.shape[1]}")
        return matrix
    if list(names) == list(model_names):
        return matrix
    index = name_index(model_names)
    target = np.array([index.get(n, -1) for n in names], np.int64)
    unknown = [n for n, t in zip(names, target.tolist()) if t < 0]
    if unknown and unknown_features == "raise":
        # only names that are actually used count: a column without entries changes nothing
        used = np.zeros(len(names), bool)
        used[np.unique(matrix.indices)] = True
        unknown = [n for n, t, u in zip(names, target.tolist(), used.tolist()) if t < 0 and u]
        if unknown:
            _refuse_unknown(unknown, what)
    coo = matrix.tocoo()
    keep = target[coo.col] >= 0
    out = sp.coo_matrix((coo.data[keep], (coo.row[keep], target[coo.col[keep]])),
                        shape=(matrix.shape[0], len(model_names)))
    return to_csr32(out, what, weights=False)


def check_new_weights(data: np.ndarray, what: str) -> None:
    if data.size and not np.all(np.isfinite(data)):
        raise ValueError(f"{what} must hold finite feature weights; found NaN or infinite values")
    if data.size and np.any(data < 0):
        raise ValueError(f"{what} must hold non-negative feature weights; found {int(np.sum(data < 0))} negative")


def new_entity_rows(spec: Any, model_names: list, known: np.ndarray | None, n_known: int, what: str,
                    unknown_features: str) -> tuple[list, sp.csr_matrix]:
    """New entities as (labels, side-feature rows over the model's columns).

    ``spec`` is a mapping ``{label: features}`` or a ``(labels, matrix)`` pair (models with
    labels ``known``: the labels are converted to their type exactly), or a bare sparse
    matrix whose row r is entity ``n_known + r`` (models fitted without labels, which have
    no labels to give). Refuses NaN, infinite or negative weights, unknown names (unless
    ignored) and entities left without any feature of positive weight."""
    labelled = known is not None
    if not labelled and (isinstance(spec, Mapping) or isinstance(spec, tuple)):
        # a label would be read as a row number, and a known row taken for the new entity
        raise TypeError(f"{what} given with labels needs a model fitted on labelled Interactions; this one has "
                        f"rows only: pass a sparse matrix whose row r is {what.split('_')[0]} {n_known} + r")
    if isinstance(spec, Mapping):
        index = name_index(model_names)
        labels = list(spec)
        r_idx, c_idx, vals, unknown = [], [], [], []
        for row, key in enumerate(labels):
            for feat, weight in feature_pairs(spec[key]):
                w = feature_weight(weight, f"{what}[{key!r}][{feat!r}]")
                try:
                    col = index.get(feat)
                except TypeError:
                    col = None
                if col is None:
                    unknown.append(feat)
                    continue
                r_idx.append(row), c_idx.append(col), vals.append(w)
        if unknown and unknown_features == "raise":
            _refuse_unknown(list(dict.fromkeys(unknown)), what)
        vals_arr = np.asarray(vals, np.float64)
        check_new_weights(vals_arr, what)
        m = sp.coo_matrix((vals_arr.astype(np.float32), (np.asarray(r_idx, np.int64), np.asarray(c_idx, np.int64))),
                          shape=(len(labels), len(model_names)))
        rows = to_csr32(m, what, weights=False)
    else:
        if isinstance(spec, tuple) and len(spec) == 2 and sp.issparse(spec[1]):
            labels, matrix = list(_labels_array(spec[0], f"{what} labels").tolist()), spec[1]
        elif sp.issparse(spec):
            if labelled:
                raise TypeError(f"{what} as a bare sparse matrix has no labels; pass a mapping "
                                f"{{label: features}} or a (labels, matrix) pair")
            matrix = spec
            labels = list(range(n_known, n_known + spec.shape[0]))
        else:
            raise TypeError(f"{what} must be a mapping {{label: feature names}}, a (labels, sparse matrix) pair "
                            f"or a sparse matrix, got {type(spec).__name__}")
        rows = to_csr32(matrix, what, weights=False)
        check_new_weights(rows.data, what)
        if rows.shape[0] != len(labels):
            raise ValueError(f"{what} has {rows.shape[0]} rows for {len(labels)} labels")
        if rows.shape[1] != len(model_names):
            raise ValueError(f"{what} must have {len(model_names)} columns, one per feature the model was fitted "
                             f"with, got {rows.shape[1]}")
    if labelled:
        labels = labels_like(labels, known, f"{what} labels").tolist()
    if len(set(_hashable(labels))) != len(labels):
        raise ValueError(f"{what} names an entity twice")
    empty = np.flatnonzero(np.diff(positives(rows).indptr) == 0)
    if empty.size:
        shown = ", ".join(repr(labels[i]) for i in empty[:5].tolist())
        raise ValueError(f"{what}: {empty.size} new entit{'y has' if empty.size == 1 else 'ies have'} no feature "
                         f"of positive weight the model knows ([{shown}{', ...' if empty.size > 5 else ''}]); a new "
                         f"entity is the sum of its features, so it needs at least one")
    return labels, rows


def _hashable(labels: list) -> list:
    try:
        for x in labels:
            hash(x)
    except TypeError:
        raise TypeError("labels of new entities must be hashable") from None
    return labels


def shift_columns(side: sp.csr_matrix, offset: int) -> sp.csr_matrix:
    """Side-feature rows placed after ``offset`` (identity) columns left empty."""
    if offset == 0:
        return side
    return sp.csr_matrix((side.data, (side.indices + offset).astype(np.int32), side.indptr),
                         shape=(side.shape[0], side.shape[1] + offset))


def pad(m: sp.csr_matrix, n_rows: int, n_cols: int) -> sp.csr_matrix:
    """``m`` grown to (n_rows, n_cols) with empty rows and columns, int32 indices kept."""
    indptr = np.concatenate([m.indptr, np.full(n_rows - m.shape[0], m.indptr[-1], np.int32)]).astype(np.int32)
    return sp.csr_matrix((m.data, m.indices, indptr), shape=(n_rows, n_cols))


def concat_labels(known: np.ndarray, new: list) -> np.ndarray:
    """Known labels followed by new ones (checked by :func:`labels_like` before any change:
    converted exactly to the known labels' type)."""
    if not len(new):
        return known
    return np.concatenate([known, labels_like(new, known, "labels")])


def stack_rows(top: sp.csr_matrix, bottom: sp.csr_matrix) -> sp.csr_matrix:
    """The rows of ``top`` then those of ``bottom`` (same columns), arrays kept int32/float32."""
    indptr = np.concatenate([top.indptr[:-1], bottom.indptr + top.indptr[-1]]).astype(np.int32)
    return sp.csr_matrix((np.concatenate([top.data, bottom.data]).astype(np.float32, copy=False),
                          np.concatenate([top.indices, bottom.indices]).astype(np.int32, copy=False), indptr),
                         shape=(top.shape[0] + bottom.shape[0], top.shape[1]))


def positions(labels: np.ndarray, targets: np.ndarray) -> np.ndarray:
    """For each label, its position among ``targets`` (-1 when absent)."""
    index = {x: j for j, x in enumerate(targets.tolist())}
    return np.array([index.get(x, -1) for x in labels.tolist()], np.int64)


def train_in_test(train: Any, test: Any, user_labels: np.ndarray, item_labels: np.ndarray) -> sp.csr_matrix | None:
    """The training pairs among the test's users and items, over the test's rows and columns,
    matched by label. ``train`` is labelled Interactions, or a matrix over the model's labels
    (``user_labels`` x ``item_labels``), or None."""
    if train is None:
        return None
    matrix, data = as_matrix(train, "train")
    if data is not None and data.user_labels is not None:
        user_labels, item_labels = data.user_labels, data.item_labels
    elif matrix.shape != (len(user_labels), len(item_labels)):
        raise ValueError(f"train must be labelled Interactions or have shape ({len(user_labels)}, "
                         f"{len(item_labels)}) like the training data, got {matrix.shape}")
    user_pos = positions(user_labels, test.user_labels)
    item_pos = positions(item_labels, test.item_labels)
    coo = matrix.tocoo()
    keep = (user_pos[coo.row] >= 0) & (item_pos[coo.col] >= 0)
    return to_csr32(sp.coo_matrix((coo.data[keep], (user_pos[coo.row[keep]], item_pos[coo.col[keep]])),
                                  shape=test.shape), "train")
