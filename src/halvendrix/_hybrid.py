"""What a fitted hybrid factorization model is, whichever trainer fitted it: its feature
matrices and parameter arrays, pair scoring, top-k recommendation, users and items from
features, growth, vector export, combination and saving. The trainers (the WARP epochs
of ``Quorvane``, the least-squares iterations of ``QuorvaneALS``) are subclasses that add
their settings, their initialisation and one function per epoch."""

from __future__ import annotations

import functools
import io
import numbers
import secrets
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import scipy.sparse as sp

from . import _persist
from ._base import LoopOptions, ModelBase, _same, broadcast_pairs
from ._cold import (align_columns, check_new_weights, check_unknown, column_names, concat_labels, new_entity_rows,
                    pad, shift_columns, stack_rows, train_in_test)
from ._data import (Interactions, check_choice, check_float, real_array, _kind_class, _labels_array, check_num_threads, check_positive_int, check_rows,
                    empty_csr, identity_csr, labels_like, positives, to_csr32)
from ._evaluate import block_rows, select_topk
from ._index import IndexMixin
from .models.quorvane.Tesslemark import _kern_fit_als, _kern_predict, _kern_types

from ._topk import topk_quorvane

# Rows (and features) per block of every least-squares sum across rows: the blocks' sums
# are added in block order, so a block of rows can be solved anywhere (a Spark task)
# without changing a bit of the model.
LS_BLOCK_ROWS = 4096

__all__ = ["HybridModel"]

# The parameter arrays of the native model record, in its field order.
ARRAY_FIELDS = (
    "item_features", "item_feature_gradients", "item_feature_momentum",
    "item_biases", "item_bias_gradients", "item_bias_momentum",
    "user_features", "user_feature_gradients", "user_feature_momentum",
    "user_biases", "user_bias_gradients", "user_bias_momentum",
)
# The arrays a score reads: the feature embeddings and biases of both sides.
SCORE_FIELDS = ("item_features", "item_biases", "user_features", "user_biases")
# each array of the record -> the parameter array it belongs to
_ACCUMULATED = {f: f"{f.split('_')[0]}_{'biases' if 'bias' in f else 'features'}" for f in ARRAY_FIELDS}
# Feature weights above this are named when training diverges (weights are meant to be about 1).
LARGE_FEATURE_WEIGHT = 100.0


def representations(features: sp.csr_matrix, embeddings: np.ndarray, biases: np.ndarray, scale: float,
                    rows: np.ndarray) -> np.ndarray:
    """(len(rows), d + 1) float32 representations, last column the bias, built exactly as
    the native kernels build them: entries in row order, w = flt(weight * scale),
    out = out + w * embedding with both operations rounded to float32."""
    d = embeddings.shape[1]
    sub = features[rows]
    counts = np.diff(sub.indptr)
    out = np.zeros((len(rows), d + 1), np.float32)
    weights = (sub.data.astype(np.float64) * scale).astype(np.float32)
    for p in range(int(counts.max()) if counts.size else 0):
        have = np.flatnonzero(counts > p)
        pos = sub.indptr[have] + p
        feat = sub.indices[pos]
        w = weights[pos]
        out[have, :d] = out[have, :d] + w[:, None] * embeddings[feat]
        out[have, d] = out[have, d] + w * biases[feat]
    return out



class HybridModel(ModelBase, IndexMixin):
    """A hybrid factorization model: a user (item) is the weighted sum of the embeddings and
    biases of its features. Scoring, cold start, growth, export, combination and saving;
    subclasses train it."""

    # why a fit for which _parallel_fit holds writes the parameters without the interpreter lock
    _unlock_reason = "num_threads > 1"
    # the arrays this trainer keeps (the others of ARRAY_FIELDS are bound as empty arrays)
    _param_fields: tuple[str, ...] = ARRAY_FIELDS

    # ------------------------------------------------------------------ features

    def _feature_matrix(self, side: Any, n_rows: int, name: str, identity: bool) -> sp.csr_matrix:
        what = "user" if name.startswith("user") else "item"
        if side is not None:
            side = to_csr32(side, name, weights=False)
            if side.shape[0] != n_rows:
                raise ValueError(f"{name} must have one row per {what} ({n_rows} rows), got {side.shape[0]}")
        if not identity:
            if side is None or side.shape[1] == 0:
                raise ValueError(f"{name} is required when identity_features=False")
            return side
        eye = identity_csr(n_rows)
        if side is None or side.shape[1] == 0:
            return eye
        m = sp.hstack([eye, side], format="csr", dtype=np.float32)
        m.sort_indices()
        return to_csr32(m, name, weights=False)

    @staticmethod
    def _side_inputs(data: Interactions | None, user_features: Any, item_features: Any) -> list:
        """(side features or None, their column names or None) of users and items for a fit call:
        the arguments (columns unnamed) or else those of ``interactions``."""
        out = []
        for given, side in ((user_features, "user"), (item_features, "item")):
            if given is not None:
                out.append((given, None))
            elif data is not None and getattr(data, f"{side}_features") is not None:
                out.append((getattr(data, f"{side}_features"), getattr(data, f"{side}_feature_names")))
            else:
                out.append((None, None))
        return out

    def _features_for(self, data: Interactions | None, user_features: Any, item_features: Any, shape,
                      identity: bool) -> tuple[list, list]:
        """The full (identity + side) feature matrices of a first fit and the side columns' names."""
        matrices, names = [], []
        for (side, side_names), n_rows, name in zip(self._side_inputs(data, user_features, item_features), shape,
                                                    ("user_features", "item_features")):
            m = self._feature_matrix(side, n_rows, name, identity)
            matrices.append(m)
            names.append(column_names(side_names, m.shape[1] - (n_rows if identity else 0)))
        return matrices, names

    def _identity_width(self, side: str) -> int:
        """Number of identity columns leading the side's feature matrix."""
        if not self._fitted_settings["identity_features"]:
            return 0
        return self.n_users_ if side == "user" else self.n_items_

    def _side_part(self, side: str) -> sp.csr_matrix:
        """The side-feature columns of the side's feature matrix (identity columns left out)."""
        full = getattr(self, f"{side}_feature_matrix_")
        offset = self._identity_width(side)
        if offset == 0:
            return full
        sub = full[:, offset:]
        sub.sort_indices()
        return to_csr32(sub, f"{side}_features", weights=False)


    # ------------------------------------------------------------------ state

    def _record_settings(self) -> tuple:
        """(adadelta, learning_rate, rho, epsilon, max_sampled) of the native model record."""
        return 0, 0.0, 0.0, 0.0, 1

    def _fresh_rows(self, s: dict, n: int, rng, side: str) -> dict:
        """The side's parameter rows for n features, initialised as a first fit does."""
        raise NotImplementedError

    def _restore(self, arrays: dict) -> None:
        super()._restore(arrays)
        # the saved parameters are those of a finished epoch, regularised: nothing is pending
        self._record.item_scale = self._record.user_scale = 1.0

    def _bind(self) -> None:
        s = self._fitted_settings
        d = s["no_components"]
        # A trainer without adaptive-step accumulators binds the parameter array in their
        # place: the record checks their shapes, and only the WARP epochs ever read them.
        arrays = [self._arrays[f] if f in self._param_fields
                  else self._arrays[_ACCUMULATED[f]] for f in ARRAY_FIELDS]
        self._record = _kern_types.FastQuorvane(*arrays, d, *self._record_settings())
        self._user_features_rec = _kern_types.CSRMatrix(self.user_feature_matrix_)
        self._item_features_rec = _kern_types.CSRMatrix(self.item_feature_matrix_)
        self._changed()

    # ------------------------------------------------------------------ fitting

    def _parallel_fit(self, num_threads: Any) -> bool:
        """Whether a fit with these threads writes the parameters with the interpreter lock
        released (other threads may then not use the model until it returns)."""
        raise NotImplementedError

    def _init_arrays(self, s: dict, n_user_features: int, n_item_features: int, rng) -> dict:
        raise NotImplementedError

    def _weights(self, sample_weight: Any, interactions: Any, matrix: sp.csr_matrix, s: dict) -> np.ndarray | None:
        """The per-interaction weights of a fit call (None: the trainer's default), checked."""
        raise NotImplementedError

    def _epoch_runner(self, s: dict, matrix: sp.csr_matrix, weights: np.ndarray | None, num_threads: int):
        """A function ``run(report)`` that runs one epoch (iteration) over ``matrix``. It
        calls ``report(done, total)`` between blocks of its work (``done`` of ``total``
        examples, rows, ...): the progress bar moves there and Ctrl-C is taken there, so
        blocks of a fraction of a second keep a long epoch responsive. A runner that never
        reports still works, shown and interrupted once per epoch."""
        raise NotImplementedError

    def _divergence_hint(self, s: dict) -> str:
        """What to change when training ends with non-finite parameters."""
        raise NotImplementedError

    def _check_feature_matrices(self, s: dict, user_features: sp.csr_matrix | None,
                                item_features: sp.csr_matrix | None) -> None:
        """Refuse feature matrices (the full ones a call would set; None: unchanged) this
        trainer cannot train, before anything changes."""

    def _fit(self, interactions, user_features, item_features, sample_weight, epochs, num_threads, validation,
             patience, progress, continuing: bool, unknown_features: str = "raise",
             options: LoopOptions | None = None) -> "HybridModel":
        unlocked = self._unlock_reason if self._parallel_fit(num_threads) else None
        with self._training_call(unlocked):
            return self._fit_unguarded(interactions, user_features, item_features, sample_weight, epochs, num_threads,
                                       validation, patience, progress, continuing, unknown_features,
                                       options or LoopOptions())

    def _fit_unguarded(self, interactions, user_features, item_features, sample_weight, epochs, num_threads,
                       validation, patience, progress, continuing: bool, unknown_features: str,
                       options: LoopOptions) -> "HybridModel":
        # every check runs before any state changes, so a refused call leaves the model as it was
        s = self._fitted_settings if continuing else self._settings()
        epochs, nt, patience, progress = self._check_loop_args(epochs, num_threads, validation, patience, progress)
        unknown = check_unknown(unknown_features)
        growing = continuing and self._grows(interactions)
        matrix, data = self._training_matrix(interactions, continuing and not growing)
        weights = self._weights(sample_weight, interactions, matrix, s)
        valid = self._validation_matrix(validation, matrix, data, continuing, growing)
        self._check_checkpoint_target(options, continuing)

        if not continuing:
            (ufm, ifm), names = self._features_for(data, user_features, item_features, matrix.shape,
                                                   s["identity_features"])
            self._check_feature_matrices(s, ufm, ifm)
            self._seeded = self.random_state is not None
            self.user_feature_matrix_, self.item_feature_matrix_ = ufm, ifm
            self.user_feature_names_, self.item_feature_names_ = names
            self._start(s, matrix, data, lambda rng: self._init_arrays(s, ufm.shape[1], ifm.shape[1], rng))
        else:
            inputs = self._side_inputs(data, user_features, item_features)
            plans = [self._side_plan(side, labels if growing else None, n, given, names, unknown)
                     for side, labels, n, (given, names) in
                     (("user", data.user_labels if growing else None, matrix.shape[0], inputs[0]),
                      ("item", data.item_labels if growing else None, matrix.shape[1], inputs[1]))]
            self._check_feature_matrices(s, plans[0][2], plans[1][2])
            if growing:
                shape = tuple(self._n_known(side) + len(plan[1])
                              for side, plan in zip(("user", "item"), plans))
                matrix, weights = place(matrix, plans[0][0], plans[1][0], shape, weights)
                if valid is not None:
                    valid, _ = place(valid, plans[0][0], plans[1][0], shape, None)
                    self._check_held_out(valid, pad(self.train_matrix_, *shape), matrix)
            self._grow(s, plans, data.item_names if growing else None)
            self._add_seen(matrix)

        run_epoch = self._epoch_runner(s, matrix, weights, nt)

        def run(report):
            run_epoch(report)
            if not self._scores_finite():
                warnings.warn(f"{type(self).__name__} training diverged in epoch {self.epochs_ + 1} (non-finite "
                              f"parameters, or scores beyond float32); {self._large_weights()}"
                              f"{self._divergence_hint(s)}", RuntimeWarning, stacklevel=4)

        self._run_epochs(epochs, run, valid, self.train_matrix_, patience, progress, nt, options)
        return self


    def _grows(self, interactions: Any) -> bool:
        """Labelled interactions whose labels are not exactly the model's: users and items are
        placed by label, and those the model has not seen are added."""
        return (isinstance(interactions, Interactions) and self.user_labels_ is not None
                and interactions.user_labels is not None and interactions.item_labels is not None
                and not self._same_labels(interactions))

    def _n_known(self, side: str) -> int:
        return self.n_users_ if side == "user" else self.n_items_

    def _lookup(self, side: str) -> dict:
        labels = self.user_labels_ if side == "user" else self.item_labels_
        return {x: i for i, x in enumerate(labels.tolist())}

    def _side_plan(self, side: str, labels: np.ndarray | None, n_rows: int, given: Any, names: list | None,
                   unknown: str) -> tuple[np.ndarray | None, list, sp.csr_matrix | None]:
        """What a further fit call does to one side, computed without changing anything:
        (model row of each data row or None when they are the model's rows, the new labels,
        the feature matrix after the call or None when it stays)."""
        n_known = self._n_known(side)
        what = f"{side}_features"
        pos, new = None, []
        if labels is not None:
            # the model's label type, exactly: a label of another type is refused, never added beside
            labels = labels_like(labels, self.user_labels_ if side == "user" else self.item_labels_,
                                 f"the {side} labels of interactions")
            lookup = self._lookup(side)
            pos = np.empty(len(labels), np.int64)
            for r, x in enumerate(labels.tolist()):
                row = lookup.get(x)
                if row is None:
                    row = n_known + len(new)
                    new.append(x)
                pos[r] = row
        if given is None and not new:
            return pos, new, None
        n_total = n_known + len(new)
        old = self._side_part(side)
        model_names = getattr(self, f"{side}_feature_names_")
        if given is not None:
            m = to_csr32(given, what, weights=False)
            if m.shape[0] != n_rows:
                raise ValueError(f"{what} must have one row per {side} ({n_rows} rows), got {m.shape[0]}")
            m = align_columns(m, names, model_names, what, unknown)
        else:
            m = empty_csr(n_rows, len(model_names))
        # a row the call gives features replaces the model's; the others keep theirs
        given_rows = np.flatnonzero(np.diff(m.indptr) > 0)
        select = np.arange(n_total)
        select[(given_rows if pos is None else pos[given_rows])] = n_total + given_rows
        side_after = to_csr32(sp.vstack([pad(old, n_total, old.shape[1]), m], format="csr")[select], what,
                              weights=False)
        identity = self._fitted_settings["identity_features"]
        if not identity and new:
            counts = np.diff(side_after.indptr)[n_known:]
            bare = [x for x, c in zip(new, counts.tolist()) if c == 0]
            if bare:
                raise ValueError(f"{what}: new {side}s without features cannot be represented with "
                                 f"identity_features=False: {bare[:5]!r}")
        full = self._feature_matrix(side_after, n_total, what, identity) if identity else side_after
        return pos, new, full

    def _grow(self, s: dict, plans: list, item_names: np.ndarray | None = None) -> None:
        """Apply the side plans: new labels (and the display names ``item_names`` of the data
        give the new items) appended, new identity rows initialised as a first fit would
        (items first, as there), existing rows untouched, the feature matrices set."""
        identity = s["identity_features"]
        (_, new_users, ufm), (_, new_items, ifm) = plans
        if new_users or new_items:
            arrays = dict(self._arrays)
            for side, new in (("item", new_items), ("user", new_users)):
                if new and identity:
                    arrays = self._with_identity_rows(arrays, side, self._fresh_rows(s, len(new), self._rng, side))
            self._arrays = arrays
            if new_items:
                item_pos = plans[1][0]
                added = None if item_names is None else item_names[item_pos >= self.n_items_]
                self._append_item_names(added, len(new_items))
            self._set_labels(concat_labels(self.user_labels_, new_users), concat_labels(self.item_labels_, new_items))
            self.n_users_ += len(new_users)
            self.n_items_ += len(new_items)
            self.train_matrix_ = pad(self.train_matrix_, self.n_users_, self.n_items_)
        changed = ufm is not None or ifm is not None
        if ufm is not None:
            self.user_feature_matrix_ = ufm
        if ifm is not None:
            self.item_feature_matrix_ = ifm
        if changed:
            self._bind()

    def _with_identity_rows(self, arrays: dict, side: str, rows: dict) -> dict:
        """``arrays`` with the side's new identity rows ``rows`` (per array) placed after its
        known identity rows, before its side features' rows."""
        n_known = self._n_known(side)
        return {f: (np.concatenate([a[:n_known], rows[f], a[n_known:]]) if f in rows else a)
                for f, a in arrays.items()}

    def _append_item_names(self, added: np.ndarray | None, n_new: int) -> None:
        """Display names of items being added (None each when not given)."""
        current = getattr(self, "item_names_", None)
        if current is None and added is None:
            return
        out = np.full(self.n_items_ + n_new, None, dtype=object)
        if current is not None:
            out[:self.n_items_] = current
        if added is not None:
            out[self.n_items_:] = added
        self.item_names_ = out

    # ------------------------------------------------------------------ users and items not in the model

    def _known_lookup(self, side: str) -> dict:
        """Label -> row of one side, built once per set of labels."""
        labels = self.user_labels_ if side == "user" else self.item_labels_
        cached = getattr(self, f"_{side}_lookup", None)
        if cached is None or cached[0] is not labels:
            cached = (labels, {x: i for i, x in enumerate(labels.tolist())})
            setattr(self, f"_{side}_lookup", cached)
        return cached[1]

    def _new_entities(self, side: str, spec: Any, unknown: str) -> tuple[list, sp.csr_matrix | None]:
        """The users (items) ``spec`` describes that the model does not know, as (labels, full
        feature rows: no identity feature, side features by name). A known label may be given
        the features it has; other features for it are refused."""
        if spec is None:
            return [], None
        what = f"{side}_features"
        known_labels = self.user_labels_ if side == "user" else self.item_labels_
        labels, rows = new_entity_rows(spec, getattr(self, f"{side}_feature_names_"), known_labels,
                                       self._n_known(side), what, unknown)
        if known_labels is not None:
            lookup = self._known_lookup(side)
            known = np.array([lookup.get(x, -1) for x in labels], np.int64)
            is_known = known >= 0
            if is_known.any():
                have = self._side_part(side)[known[is_known]]
                differ = np.flatnonzero(np.diff((have != rows[np.flatnonzero(is_known)]).tocsr().indptr) > 0)
                if differ.size:
                    clash = [labels[i] for i in np.flatnonzero(is_known)[differ][:5].tolist()]
                    raise ValueError(f"{what} gives {differ.size} known {side}(s) features other than the model's "
                                     f"({clash!r}); a known {side} keeps the features it was fitted with "
                                     f"(fit_partial changes them)")
                labels = [x for x, k in zip(labels, is_known.tolist()) if not k]
                rows = rows[np.flatnonzero(~is_known)]
        if not labels:
            return [], None
        return labels, shift_columns(rows, self._identity_width(side))

    def _new_sides(self, user_features: Any, item_features: Any, unknown_features: Any) -> tuple:
        """The new users and new items of a scoring call (see :meth:`_new_entities`)."""
        self._check_fitted()
        unknown = check_unknown(unknown_features)
        return self._new_entities("user", user_features, unknown), self._new_entities("item", item_features, unknown)

    def _rows_of(self, side: str, ids: Any, new_labels: list) -> np.ndarray:
        """Rows of known ids, and n_known + j for the j-th new entity."""
        if not new_labels:
            return self._user_rows(ids) if side == "user" else self._item_rows(ids)
        name = f"{side}_ids"
        n_known = self._n_known(side)
        known_labels = self.user_labels_ if side == "user" else self.item_labels_
        if known_labels is None:
            return check_rows(ids, n_known + len(new_labels), name)
        query = _labels_array(ids, name)
        index = {x: n_known + j for j, x in enumerate(new_labels)}
        try:
            # an id of another type is none of the new labels (1.0 is not 1), as it is none of the known
            is_new = np.fromiter((x in index for x in query.tolist()), bool, len(query)) if (
                _kind_class(query) == _kind_class(known_labels)) else np.zeros(len(query), bool)
        except TypeError:
            raise TypeError(f"{name} must hold hashable labels") from None
        rows = np.empty(len(query), np.int32)
        if not is_new.all():
            rows[~is_new] = (self._user_map if side == "user" else self._item_map).rows(query[~is_new], name)
        rows[is_new] = [index[x] for x in query[is_new].tolist()]
        return rows

    def _record_for(self, side: str, rows: np.ndarray, new_rows: sp.csr_matrix | None):
        """(feature record, rows into it) scoring the given rows: the model's own record, the
        new rows alone when every row is new, or both stacked."""
        known = getattr(self, f"_{side}_features_rec")
        if new_rows is None:
            return known, rows
        n_known = self._n_known(side)
        if rows.size and rows.min() >= n_known:
            return _kern_types.CSRMatrix(new_rows), rows - n_known
        return _kern_types.CSRMatrix(stack_rows(getattr(self, f"{side}_feature_matrix_"), new_rows)), rows

    def _labels_out(self, rows: np.ndarray, new_labels: list) -> np.ndarray:
        """Item rows of the catalogue extended by new items, as labels (None for empty slots)."""
        if self.item_labels_ is None or not new_labels:
            return self._item_output(rows)
        labels = concat_labels(self.item_labels_, new_labels)
        empty = rows < 0
        out = labels[np.maximum(rows, 0)]
        if empty.any():
            out = out.astype(object)
            out[empty] = None
        return out

    # ------------------------------------------------------------------ scoring

    def predict(self, user_ids: Any, item_ids: Any, num_threads: int | None = None, *, user_features: Any = None,
                item_features: Any = None, unknown_features: str = "raise") -> np.ndarray:
        """Scores of (user, item) pairs; scalars broadcast against arrays.

        Parameters
        ----------
        user_ids, item_ids : label, row or array-like of them
            Known users (items), or new ones described in ``user_features`` (``item_features``).
        num_threads : int, optional
            Threads that score the pairs; all cores when None. The scores are the same for
            any value.
        user_features, item_features : mapping, (labels, sparse matrix) or sparse matrix, optional
            Users (items) the model has not seen, by their features:
            ``{label: [name, (name, weight), ...]}`` (or ``{label: {name: weight}}``) with the
            model's feature names, a ``(labels, matrix)`` pair over the model's feature columns
            (:attr:`user_feature_names_`), or, for a model fitted without labels, a matrix whose
            row r is user (item) ``n_users_ + r`` (``n_items_ + r``). A new entity is the sum
            of its features: it has no identity feature, and it needs at least one feature of
            positive weight. Weights must be finite and non-negative. A known label may be
            listed with the features it has.
        unknown_features : {"raise", "ignore"}
            Feature names the model does not know: refuse them or leave them out.

        Returns
        -------
        ndarray of float32
            Bit-identical to the score of a known user (item) with the same feature row.

        Examples
        --------
        >>> import halvendrix as hx
        >>> data = hx.Interactions.from_records(["ann", "bob", "bob"], ["x", "y", "x"],
        ...                                     item_features={"x": ["red"], "y": ["blue"]})
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(data, epochs=1)
        >>> model.predict("ann", ["x", "new"], item_features={"new": ["red", ("blue", 0.5)]}).shape
        (2,)
        """
        check_num_threads(num_threads)
        (new_users, user_rows), (new_items, item_rows) = self._new_sides(user_features, item_features,
                                                                         unknown_features)
        users, items = broadcast_pairs(self._rows_of("user", user_ids, new_users),
                                       self._rows_of("item", item_ids, new_items))
        users_rec, users = self._record_for("user", users, user_rows)
        items_rec, items = self._record_for("item", items, item_rows)
        return FeatureScorer(self, users_rec, items_rec, 0, 0)._pair_scores(
            users, items, check_num_threads(num_threads, work=len(users)))

    def _pair_scores(self, users: np.ndarray, items: np.ndarray, num_threads: int) -> np.ndarray:
        """float32 scores of (user row, item row) pairs, as the ranking kernels score them."""
        return FeatureScorer(self, self._user_features_rec, self._item_features_rec, self.n_users_,
                             self.n_items_)._pair_scores(users, items, num_threads)

    def recommend(self, user_ids: Any, k: int = 10, exclude: Any = "train", num_threads: int | None = None, *,
                  user_features: Any = None, item_features: Any = None, unknown_features: str = "raise",
                  index: Any = None) -> tuple[np.ndarray, np.ndarray]:
        """Top-k items for each user, from the catalogue and any new items given.

        Parameters
        ----------
        user_ids : label, row or array-like of them
            Users to recommend for: known ones, or new ones described in ``user_features``.
        k : int
            Number of items per user.
        exclude : "train", None, sparse matrix or Interactions
            Items never recommended to a known user: the training interactions by default.
            A new user has none.
        num_threads : int, optional
            Threads that score the catalogue; all cores when None. The items and scores are
            the same for any value.
        user_features, item_features : optional
            New users, and new items added to the catalogue for this call (after the known
            ones), described as in :meth:`predict`. :meth:`add_items` keeps items for good.
        unknown_features : {"raise", "ignore"}
            Feature names the model does not know: refuse them or leave them out.
        index : ItemIndex, optional
            Serve from an approximate index made by :meth:`build_index` instead of scoring
            the whole catalogue: candidates found by inner product, scored exactly, with the
            excluded items left out (see ``halvendrix.ItemIndex``). Not with
            ``item_features``.

        Returns
        -------
        items, scores : ndarray of shape (n_users, min(k, number of items))
            Items best first (ties by lower item row) and their float32 scores, equal to
            :meth:`predict`'s. When fewer than k items are left, trailing slots hold -1
            (None with labels) and -inf.

        Examples
        --------
        >>> import halvendrix as hx
        >>> data = hx.Interactions.from_records(["ann", "bob", "bob"], ["x", "y", "x"],
        ...                                     user_features={"ann": ["young"], "bob": ["old"]})
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(data, epochs=1)
        >>> items, scores = model.recommend(["ann", "cy"], k=2, user_features={"cy": ["young"]})
        >>> items.shape, scores.dtype
        ((2, 2), dtype('float32'))
        """
        if index is not None:
            from ._index import recommend
            return recommend(self, index, user_ids, k, exclude, num_threads, user_features, item_features,
                             unknown_features)
        if user_features is None and item_features is None:
            check_unknown(unknown_features)
            return super().recommend(user_ids, k, exclude, num_threads)
        k = check_positive_int(k, "k")
        check_num_threads(num_threads)
        (new_users, user_rows), (new_items, item_rows) = self._new_sides(user_features, item_features,
                                                                         unknown_features)
        rows = self._rows_of("user", user_ids, new_users)
        nt = check_num_threads(num_threads, work=len(rows))
        exclude_m = self._exclude_matrix(exclude)
        only_new = user_rows is not None and rows.size > 0 and int(rows.min()) >= self.n_users_
        users_rec, rows = self._record_for("user", rows, user_rows)
        n_catalogue = self.n_items_ + len(new_items)
        items_rec = self._item_features_rec if item_rows is None else _kern_types.CSRMatrix(
            stack_rows(self.item_feature_matrix_, item_rows))
        if exclude_m is not None:
            # new users have nothing to leave out; their rows follow the known users'
            exclude_m = None if only_new else pad(exclude_m, self.n_users_ + len(new_users), n_catalogue)
        # no list is longer than the catalogue: a larger k would only add empty slots
        items, scores = topk_quorvane(self._record, users_rec, items_rec, np.ascontiguousarray(rows, np.int32),
                                      exclude_m, min(k, n_catalogue), nt)
        return self._labels_out(items, new_items), scores

    def _finite_parameters(self) -> bool:
        return all(np.isfinite(self._arrays[f]).all() for f in SCORE_FIELDS)

    def _scores_finite(self) -> bool:
        """Whether every score is finite: finite parameters, and a bound on every score (the sum
        over components of the largest user and item representations, each bounded by its
        features' weighted embeddings, plus the largest biases) within float32. Parameters
        stay finite while huge feature weights make the representations overflow."""
        if not self._finite_parameters():
            return False
        bounds = []
        with np.errstate(over="ignore", invalid="ignore"):
            for side, scale in (("user", self._record.user_scale), ("item", self._record.item_scale)):
                features = abs(getattr(self, f"{side}_feature_matrix_").astype(np.float64)) * scale
                rep = features @ np.abs(self._arrays[f"{side}_features"].astype(np.float64))
                bias = features @ np.abs(self._arrays[f"{side}_biases"].astype(np.float64))
                bounds.append((rep.max(axis=0, initial=0.0), bias.max(initial=0.0)))
            (user_rep, user_bias), (item_rep, item_bias) = bounds
            bound = float(np.sum(user_rep * item_rep)) + user_bias + item_bias
        # a margin for the float32 rounding of the kernels' sums
        return bound < 0.5 * float(np.finfo(np.float32).max)

    def _large_weights(self) -> str:
        """A note naming feature weights far above 1, the usual cause of a diverged fit, or ''."""
        notes = []
        for side in ("user", "item"):
            data = getattr(self, f"{side}_feature_matrix_").data
            top = float(np.abs(data).max()) if data.size else 0.0
            if top > LARGE_FEATURE_WEIGHT:
                notes.append(f"{side} feature weights reach {top:.3g}")
        return (f"{' and '.join(notes)}, the likely cause: scale them to about 1 (as for an unscaled timestamp "
                f"or count); else " if notes else "")

    def _representations(self, side: str, rows: np.ndarray) -> np.ndarray:
        rec = self._record
        if side == "user":
            return representations(self.user_feature_matrix_, self._arrays["user_features"],
                                   self._arrays["user_biases"], rec.user_scale, rows)
        return representations(self.item_feature_matrix_, self._arrays["item_features"],
                               self._arrays["item_biases"], rec.item_scale, rows)

    def user_representations(self) -> tuple[np.ndarray, np.ndarray]:
        """(biases, embeddings) of every user: the sums over the user's features.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(sp.random(20, 10, density=0.3,
        ...                                                                     random_state=0), epochs=1)
        >>> [a.shape for a in model.user_representations()]
        [(20,), (20, 4)]
        """
        self._check_fitted()
        r = self._representations("user", np.arange(self.n_users_, dtype=np.int32))
        return r[:, -1].copy(), np.ascontiguousarray(r[:, :-1])

    def item_representations(self) -> tuple[np.ndarray, np.ndarray]:
        """(biases, embeddings) of every item: the sums over the item's features."""
        self._check_fitted()
        r = self._representations("item", np.arange(self.n_items_, dtype=np.int32))
        return r[:, -1].copy(), np.ascontiguousarray(r[:, :-1])

    def _recommend_rows(self, user_rows: np.ndarray, k: int, exclude: sp.csr_matrix | None,
                        num_threads: int) -> tuple[np.ndarray, np.ndarray]:
        return FeatureScorer(self, self._user_features_rec, self._item_features_rec, self.n_users_,
                             self.n_items_)._recommend_rows(user_rows, k, exclude, num_threads)

    def _ranks(self, test: sp.csr_matrix, train: sp.csr_matrix, num_threads: int) -> np.ndarray:
        return FeatureScorer(self, self._user_features_rec, self._item_features_rec, self.n_users_,
                             self.n_items_)._ranks(test, train, num_threads)

    def similar_items(self, item_ids: Any, k: int = 10, *, item_features: Any = None,
                      unknown_features: str = "raise") -> tuple[np.ndarray, np.ndarray]:
        """The k items most similar to each given item, by cosine of item embeddings.

        Parameters
        ----------
        item_ids : label, row or array-like of them
            Known items, or new ones described in ``item_features``.
        k : int
            Number of neighbours.
        item_features : optional
            New items, described as in :meth:`predict`; they are asked about and are
            candidates along with the catalogue.
        unknown_features : {"raise", "ignore"}
            Feature names the model does not know: refuse them or leave them out.

        Returns
        -------
        items, similarities : ndarray of shape (n, min(k, n_items))
            Best first (ties by lower item row), the item itself left out.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(sp.random(20, 10, density=0.3,
        ...                                                                     random_state=0), epochs=1)
        >>> model.similar_items([0], k=3)[0].shape
        (1, 3)
        """
        k = check_positive_int(k, "k")
        self._check_fitted()
        unknown = check_unknown(unknown_features)
        new_items, item_rows = self._new_entities("item", item_features, unknown)
        rows = self._rows_of("item", item_ids, new_items)
        _, emb = self.item_representations()
        if item_rows is not None:
            new = representations(item_rows, self._arrays["item_features"], self._arrays["item_biases"],
                                  self._record.item_scale, np.arange(len(new_items), dtype=np.int32))
            emb = np.vstack([emb, new[:, :-1]])
        items, similarities = cosine_topk(emb, rows, min(k, len(emb)))
        return self._labels_out(items, new_items), similarities

    def add_items(self, item_features: Any, unknown_features: str = "raise") -> "HybridModel":
        """Add items the model has not seen to the catalogue, described by their features.

        They take part in :meth:`recommend`, :meth:`predict`, :meth:`similar_items` and
        :func:`halvendrix.evaluate` like the fitted items, without retraining; their scores
        are the sums over their features. With ``identity_features`` each gets an identity
        feature whose parameters start at zero, so it contributes nothing until
        :meth:`fit_partial` trains it. Labels are appended (rows ``n_items_`` on for a model
        fitted without labels).

        Parameters
        ----------
        item_features : mapping, (labels, sparse matrix) or sparse matrix
            The new items, as in :meth:`predict`. A label the model knows is refused.
        unknown_features : {"raise", "ignore"}
            Feature names the model does not know: refuse them or leave them out.

        Returns
        -------
        self

        Examples
        --------
        >>> import halvendrix as hx
        >>> data = hx.Interactions.from_records(["ann", "bob", "bob"], ["x", "y", "x"],
        ...                                     item_features={"x": ["red"], "y": ["blue"]})
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(data, epochs=1)
        >>> model.add_items({"z": ["blue", ("red", 0.5)]}).item_labels_.tolist()
        ['x', 'y', 'z']
        >>> bool(model.predict("ann", "z") == model.predict("ann", "w", item_features={"w": {"blue": 1, "red": 0.5}}))
        True
        """
        self._check_fitted()
        self._refuse_while_training("add items")
        unknown = check_unknown(unknown_features)
        labels, side_rows = new_entity_rows(item_features, self.item_feature_names_, self.item_labels_,
                                            self.n_items_, "item_features", unknown)
        if self.item_labels_ is not None:
            lookup = self._known_lookup("item")
            clash = [x for x in labels if x in lookup]
            if clash:
                raise ValueError(f"item_features: {len(clash)} label(s) already in the model ({clash[:5]!r}); "
                                 f"add_items adds new items only")
        s = self._fitted_settings
        n_total = self.n_items_ + len(labels)
        side_after = stack_rows(self._side_part("item"), side_rows)
        full = self._feature_matrix(side_after, n_total, "item_features", True) if s["identity_features"] \
            else side_after
        if s["identity_features"]:
            zero = self._fresh_rows(s, len(labels), np.random.default_rng(0), "item")
            zero["item_features"][:] = 0.0
            self._arrays = self._with_identity_rows(self._arrays, "item", zero)
        self._append_item_names(None, len(labels))
        self._set_labels(self.user_labels_, None if self.item_labels_ is None
                         else concat_labels(self.item_labels_, labels))
        self.n_items_ = n_total
        self.item_feature_matrix_ = full
        self.train_matrix_ = pad(self.train_matrix_, self.n_users_, n_total)
        self._bind()
        return self

    # the least-squares settings of a fold-in into a model that has none of its own
    FOLD_IN_REGULARIZATION = 100.0
    FOLD_IN_ALPHA = 20.0

    def _has_biases(self) -> bool:
        """Whether the model's scores include the user and item biases."""
        return True

    def _fold_in_defaults(self) -> tuple[float, float]:
        """(regularization, alpha) of a fold-in given neither."""
        return self.FOLD_IN_REGULARIZATION, self.FOLD_IN_ALPHA

    def _fold_in_penalties(self, side: str, regularization: float, counts: np.ndarray) -> np.ndarray | None:
        """Per-row penalties of a fold-in with the model's own regularization (None: all
        take ``regularization``)."""
        return None

    def _file_settings(self) -> dict:
        """Settings of a subclass written with the model (read back by ``_load_arrays``)."""
        return {}

    def fold_in(self, interactions: Any, *, side: str = "user", features: Any = None,
                regularization: float | None = None, alpha: float | None = None,
                unknown_features: str = "raise", num_threads: int | None = None) -> "HybridModel":
        """Add users (or items) the model has not seen, described by their interactions.

        Each new user's vector is one exact least-squares solve against the fixed item
        vectors: the vector that scores its items 1 with confidence ``alpha`` times their
        weight and every other item 0 with confidence 1, penalised by ``regularization``
        times its squared length (the objective :class:`QuorvaneALS` trains on; items
        symmetrically). With ``features``, a new user is the sum of its features plus the
        solved part. The vector is kept as the new user's identity feature, so the user is
        then known like any other: ``recommend``, ``predict``, saving and further training
        treat it alike, and its items count as seen. Nothing else changes.

        A least-squares model folds in with its own ``regularization`` and ``alpha`` (scaled
        by ``frequency_scaling`` as in its training, from the new user's number of
        interactions): the new user's vector is what a user-side solve of its training would
        give it. A WARP-trained :class:`Quorvane` takes the same least-squares solve against its own
        item vectors (``regularization`` 100 and ``alpha`` 20 unless given, the best of a
        sweep on MovieLens-100k), a fit to vectors trained for another objective: there,
        for users held out whole and folded in from half their ratings, precision@10 on
        the other half was 0.36 to 0.39 (popularity 0.37) against 0.61 for the
        least-squares model (``benchmarks/bench_cold_quality.py``). Prefer
        :class:`QuorvaneALS` where users arrive after training.

        Parameters
        ----------
        interactions : mapping or sparse matrix
            ``{label: [item, ...]}`` or ``{label: {item: weight}}`` with known items (users
            for ``side="item"``) and new labels; for a model fitted without labels, a sparse
            matrix whose row r is user ``n_users_ + r`` (item ``n_items_ + r``). Weights must
            be finite and positive; every new entity needs at least one interaction.
        side : {"user", "item"}
            What the new entities are.
        features : optional
            Side features of (some of) the new entities, as ``user_features`` in
            :meth:`predict`.
        regularization, alpha : float, optional
            The solve's penalty and confidence scale; see above for the defaults.
        unknown_features : {"raise", "ignore"}
            Feature names the model does not know: refuse them or leave them out.
        num_threads : int, optional
            Threads of the solves; all cores when None. The vectors are the same for any value.

        Returns
        -------
        self

        Examples
        --------
        >>> import halvendrix as hx
        >>> data = hx.datasets.synthetic(n_users=60, n_items=40, n_interactions=600, random_state=0)
        >>> model = hx.QuorvaneALS(no_components=8, iterations=3, random_state=0).fit(data)
        >>> items = data.item_labels[:3].tolist()
        >>> model.fold_in({"someone new": items}).recommend(["someone new"], k=2)[0].shape
        (1, 2)
        """
        self._check_fitted()
        # a fold-in replaces the model's arrays: no fit may run meanwhile, nor start
        with self._training_call(None):
            return self._fold_in(interactions, side, features, regularization, alpha, unknown_features,
                                 num_threads)

    def _fold_in(self, interactions: Any, side: str, features: Any, regularization: float | None,
                 alpha: float | None, unknown_features: str, num_threads: int | None) -> "HybridModel":
        side = check_choice(side, "side", ("user", "item"))
        other = "item" if side == "user" else "user"
        unknown = check_unknown(unknown_features)
        s = self._fitted_settings
        if not s["identity_features"]:
            raise ValueError(f"fold_in keeps each new {side}'s vector as its identity feature, so it needs a model "
                             f"with identity_features=True")
        lam_default, alpha_default = self._fold_in_defaults()
        lam = lam_default if regularization is None else check_float(regularization, "regularization", strict=True)
        own_penalty = regularization is None
        alpha = alpha_default if alpha is None else check_float(alpha, "alpha", strict=True)
        n_known = self._n_known(side)
        known_labels = self.user_labels_ if side == "user" else self.item_labels_
        labels, weights = self._fold_in_interactions(side, other, interactions, known_labels, n_known)
        n_new = weights.shape[0]
        conf = weights.copy()
        conf.data = confidences(alpha, weights.data)
        what = f"{side}_features"
        n_side = len(getattr(self, f"{side}_feature_names_"))
        side_rows = empty_csr(n_new, n_side)
        if features is not None:
            f_labels, rows = new_entity_rows(features, getattr(self, f"{side}_feature_names_"), known_labels, n_known,
                                             what, unknown)
            if labels is None:
                if rows.shape[0] != n_new:
                    raise ValueError(f"features must have one row per new {side} ({n_new}), got {rows.shape[0]}")
                side_rows = rows
            else:
                index = {x: j for j, x in enumerate(labels.tolist())}
                stray = [x for x in f_labels if x not in index]
                if stray:
                    raise ValueError(f"features describes {side}s that interactions does not add: {stray[:5]!r}")
                order = np.full(n_new, rows.shape[0], np.int64)
                order[[index[x] for x in f_labels]] = np.arange(len(f_labels))
                side_rows = to_csr32(sp.vstack([rows, empty_csr(1, n_side)], format="csr")[order], what,
                                     weights=False)
        with_biases = self._has_biases()
        d = s["no_components"]

        def packed(which: str) -> np.ndarray:
            return packed_params(self._arrays[f"{which}_features"], self._arrays[f"{which}_biases"], with_biases)

        own = packed(side)[n_known:]   # the side features' parameters (identity rows first)
        prior = np.ascontiguousarray((side_rows.astype(np.float64) @ own.astype(np.float64)).astype(np.float32))
        solved = np.zeros_like(prior)
        penalties = self._fold_in_penalties(side, lam, np.diff(conf.indptr)) if own_penalty else None
        _kern_fit_als.fold_in_rows(_kern_types.CSRMatrix(conf), getattr(self, f"_{other}_features_rec"),
                                   packed(other), prior, solved, lam, with_biases, LS_BLOCK_ROWS,
                                   check_num_threads(num_threads), row_regularization=penalties)
        # every check and the solve are done: now the model changes
        fresh = self._fresh_rows(s, n_new, np.random.default_rng(0), side)
        fresh[f"{side}_features"][:] = solved[:, :d]
        fresh[f"{side}_biases"][:] = solved[:, d] if with_biases else 0.0
        self._arrays = self._with_identity_rows(self._arrays, side, fresh)
        n_total = n_known + n_new
        full = self._feature_matrix(stack_rows(self._side_part(side), side_rows), n_total, what, True)
        seen = (weights > 0).astype(np.float32)
        if side == "user":
            self._set_labels(None if labels is None else concat_labels(self.user_labels_, labels), self.item_labels_)
            self.train_matrix_ = to_csr32(sp.vstack([self.train_matrix_, seen], format="csr"), "train",
                                          weights=False)
            self.n_users_ = n_total
        else:
            self._append_item_names(None, n_new)
            self._set_labels(self.user_labels_, None if labels is None else concat_labels(self.item_labels_, labels))
            self.train_matrix_ = to_csr32(sp.hstack([self.train_matrix_, seen.T], format="csr"), "train",
                                          weights=False)
            self.n_items_ = n_total
        setattr(self, f"{side}_feature_matrix_", full)
        self._bind()
        return self

    def _fold_in_interactions(self, side: str, other: str, interactions: Any, known_labels: np.ndarray | None,
                              n_known: int) -> tuple[np.ndarray | None, sp.csr_matrix]:
        """(new labels or None, their interactions as a float32 CSR matrix over the other side)."""
        n_other = self._n_known(other)
        if known_labels is None:
            if isinstance(interactions, Mapping):
                raise TypeError(f"interactions given with labels needs a model fitted on labelled Interactions; this "
                                f"one has rows only: pass a sparse matrix whose row r is {side} {n_known} + r")
            if not sp.issparse(interactions):
                raise TypeError(f"interactions must be a sparse matrix for a model fitted without labels, got "
                                f"{type(interactions).__name__}")
            m = to_csr32(interactions, "interactions")
            if m.shape[1] != n_other:
                raise ValueError(f"interactions must have one column per {other} ({n_other}), got {m.shape[1]}")
            labels = None
        else:
            if not isinstance(interactions, Mapping):
                raise TypeError(f"interactions must be a mapping {{{side} label: [{other} label, ...]}}, got "
                                f"{type(interactions).__name__}")
            labels = labels_like(list(interactions), known_labels, "interactions")
            lookup = self._known_lookup(side)
            clash = [x for x in labels.tolist() if x in lookup]
            if clash:
                raise ValueError(f"interactions: {len(clash)} {side}(s) already in the model ({clash[:5]!r}); fold_in "
                                 f"adds new {side}s (fit_partial trains known ones)")
            rows, cols, vals = [], [], []
            for r, key in enumerate(interactions):
                given = interactions[key]
                if isinstance(given, Mapping):
                    keys, ws = list(given), list(given.values())
                elif isinstance(given, (str, bytes)) or not hasattr(given, "__iter__"):
                    raise TypeError(f"interactions[{key!r}] must be a list of {other} labels or a mapping "
                                    f"{{{other}: weight}}, got {type(given).__name__}")
                else:
                    keys = list(given)
                    ws = [1.0] * len(keys)
                found = self._user_rows(keys) if other == "user" else self._item_rows(keys)
                if len(set(found.tolist())) != len(found):
                    raise ValueError(f"interactions[{key!r}] lists an {other} twice")
                rows += [r] * len(found)
                cols += found.tolist()
                try:
                    vals += [float(w) for w in ws]
                except (TypeError, ValueError):
                    raise TypeError(f"interactions[{key!r}]: weights must be real numbers") from None
            m = sp.csr_matrix((np.array(vals, np.float64), (np.array(rows, np.int64), np.array(cols, np.int64))),
                              shape=(len(labels), n_other))
            m.sort_indices()
            m = to_csr32(m, "interactions")
        if m.data.size and (not np.isfinite(m.data).all() or (m.data <= 0).any()):
            raise ValueError("interactions: weights must be finite and positive")
        empty = np.flatnonzero(np.diff(m.indptr) == 0)
        if m.shape[0] == 0 or empty.size:
            raise ValueError(f"interactions: every new {side} needs at least one interaction"
                             + (f" (row {empty[0]} has none)" if empty.size else ""))
        return labels, m

    def export_vectors(self) -> tuple[np.ndarray, np.ndarray]:
        """User and item vectors whose dot products are the model's scores, for a
        maximum-inner-product index.

        A user's vector is its embedding followed by its bias and 1; an item's is its
        embedding followed by 1 and its bias, so ``user_vectors[u] @ item_vectors[i]`` is
        ``predict(u, i)`` up to float rounding: the sum is taken in another order (an index
        or BLAS sums as it likes), so it may differ from the model's float32 score in the
        last bits (a few units of float32 rounding of the largest terms).

        Returns
        -------
        user_vectors : ndarray of float32, shape (n_users, no_components + 2)
        item_vectors : ndarray of float32, shape (n_items, no_components + 2)

        Examples
        --------
        >>> import numpy as np, scipy.sparse as sp, halvendrix as hx
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(sp.random(20, 10, density=0.3,
        ...                                                                     random_state=0), epochs=2)
        >>> users, items = model.export_vectors()
        >>> users.shape, items.shape
        ((20, 6), (10, 6))
        >>> bool(np.allclose(users[3] @ items.T, model.predict(3, np.arange(10)), atol=1e-6))
        True
        """
        self._check_fitted()
        user_biases, user_embeddings = self.user_representations()
        item_biases, item_embeddings = self.item_representations()
        ones_u = np.ones((self.n_users_, 1), np.float32)
        ones_i = np.ones((self.n_items_, 1), np.float32)
        return (np.hstack([user_embeddings, user_biases[:, None], ones_u]),
                np.hstack([item_embeddings, ones_i, item_biases[:, None]]))

    @classmethod
    def combine(cls, models: Sequence["HybridModel"]) -> "HybridModel":
        """One model whose score is the sum of the given models' scores.

        Models trained on the same data with different ``random_state`` make different
        errors; their summed scores rank better than any one of them (on MovieLens-100k,
        three models with genres and cluster features: precision@10 0.418 against 0.407,
        the docs' benchmarks, "Against other libraries"), at the cost of training each.

        Every feature's embedding is the models' embeddings side by side and its bias is
        their sum, so the result is an ordinary ``Quorvane`` with the sum of their
        ``no_components``: it predicts, recommends, saves, serves and takes new users and
        items like any other. Its score equals the sum of the models' scores up to float
        rounding (the dot product runs over all components at once).

        The models must be fitted on the same users, items and features (labels, feature
        matrices and names, item names and the items counted as seen) with the same
        settings apart from ``no_components`` and ``random_state``. Training the result
        further trains it as
        one model: the embeddings keep their own adaptive-step state, the summed biases
        the mean of the models'. It starts from the first model's generator, history and
        epoch count. The models are not changed.

        Examples
        --------
        >>> import numpy as np, scipy.sparse as sp, halvendrix as hx
        >>> X = sp.random(30, 20, density=0.2, random_state=0)
        >>> models = [hx.Quorvane(no_components=4, random_state=s).fit(X, epochs=2) for s in (1, 2)]
        >>> both = hx.Quorvane.combine(models)
        >>> both.no_components
        8
        >>> summed = models[0].predict(0, np.arange(20)) + models[1].predict(0, np.arange(20))
        >>> bool(np.allclose(both.predict(0, np.arange(20)), summed, atol=1e-5))
        True
        """
        if isinstance(models, (str, bytes)) or not isinstance(models, Sequence):
            raise TypeError(f"models must be a list of fitted {cls.__name__} models, got {type(models).__name__}")
        models = list(models)
        if not models:
            raise ValueError(f"models is empty: combine needs at least one fitted {cls.__name__}")
        for n, m in enumerate(models):
            if type(m) is not cls:
                raise TypeError(f"models[{n}] must be a {cls.__name__}, got {type(m).__name__}")
            m._check_fitted()
        first = models[0]
        base = {k: v for k, v in first._fitted_settings.items() if k != "no_components"}
        for n, m in enumerate(models[1:], 1):
            other = {k: v for k, v in m._fitted_settings.items() if k != "no_components"}
            differ = sorted(k for k in base if base[k] != other.get(k))
            if differ:
                raise ValueError(f"models[{n}] differs from models[0] in {differ[0]} ({other[differ[0]]!r} against "
                                 f"{base[differ[0]]!r}); only no_components and random_state may differ")
            for what, same in (
                    ("users", same_labels(first.user_labels_, m.user_labels_)),
                    ("items", same_labels(first.item_labels_, m.item_labels_)),
                    ("user features", _same_matrix(first.user_feature_matrix_, m.user_feature_matrix_)),
                    ("item features", _same_matrix(first.item_feature_matrix_, m.item_feature_matrix_)),
                    ("seen items", _same_matrix(first.train_matrix_, m.train_matrix_)),
                    ("user feature names", first.user_feature_names_ == m.user_feature_names_),
                    ("item feature names", first.item_feature_names_ == m.item_feature_names_),
                    ("item names", same_labels(first.item_names_, m.item_names_))):
                if not same:
                    raise ValueError(f"models[{n}] was fitted on other {what} than models[0]; combine models "
                                     f"fitted on the same data")
        # the first model's whole state by the path every saved model takes, then the sums
        buffer = io.BytesIO()
        first.save(buffer)
        buffer.seek(0)
        out = cls.load(buffer)
        total = sum(m._fitted_settings["no_components"] for m in models)
        out.no_components = total
        out._fitted_settings = {**first._fitted_settings, "no_components": total}
        arrays = {}
        for f in cls._param_fields:
            parts = [m._arrays[f] for m in models]
            if "bias" not in f:
                arrays[f] = np.ascontiguousarray(np.hstack(parts), np.float32)
            elif f.endswith("_biases"):
                arrays[f] = functools.reduce(np.add, parts).astype(np.float32)
            else:
                arrays[f] = (functools.reduce(np.add, [p.astype(np.float64) for p in parts]) / len(parts)
                             ).astype(np.float32)
        out._arrays = arrays
        out._lineage = secrets.token_hex(16)   # a new model: the first one's checkpoints are not its own
        out._bind()
        return out

    def _evaluation_view(self, test: Interactions, train: Any):
        """(scorer, test matrix, train matrix) for test interactions over users or items the
        model has not seen: rows are the test's users, the catalogue is the test's items
        (new ones as the sums of their features), and the training pairs among them are
        left out."""
        if test.user_labels is None or test.item_labels is None or self.user_labels_ is None:
            raise ValueError("test must use the labels the model was fitted on, or be labelled Interactions "
                             "(new users and items are matched by label)")
        users = self._entity_rows("user", test.user_labels, test.user_features, test.user_feature_names)
        items = self._entity_rows("item", test.item_labels, test.item_features, test.item_feature_names)
        shape = test.shape
        train_m = train_in_test(train, test, self.user_labels_, self.item_labels_)
        scorer = FeatureScorer(self, _kern_types.CSRMatrix(users), _kern_types.CSRMatrix(items), *shape)
        return scorer, to_csr32(test.matrix, "test"), train_m

    def _entity_rows(self, side: str, labels: np.ndarray, features: Any, names: list | None) -> sp.csr_matrix:
        """Full feature rows for the given labels: the model's own for known ones, the sums of
        the given features (matched by name) for new ones."""
        # of the model's label type: a label of another type would be taken for a new entity
        labels = labels_like(labels, self.user_labels_ if side == "user" else self.item_labels_,
                             f"the {side} labels of test")
        lookup = self._known_lookup(side)
        known = np.array([lookup.get(x, -1) for x in labels.tolist()], np.int64)
        new = np.flatnonzero(known < 0)
        n_known = self._n_known(side)
        full = getattr(self, f"{side}_feature_matrix_")
        if not new.size:
            return to_csr32(full[known], f"{side}_features", weights=False)
        what = f"{side}_features of the new {side}s"
        if features is None:
            raise ValueError(f"test holds {new.size} {side}(s) the model has not seen ({labels[new[:5]].tolist()!r})"
                             f" but no {side} features to describe them")
        rows = align_columns(to_csr32(features, what, weights=False)[new], names,
                             getattr(self, f"{side}_feature_names_"), what, "raise")
        check_new_weights(rows.data, what)
        bare = new[np.diff(positives(rows).indptr) == 0]
        if bare.size:
            raise ValueError(f"{what}: {bare.size} have no feature of positive weight ({labels[bare[:5]].tolist()!r})"
                             f"; a new {side} is the sum of its features, so it needs at least one")
        select = known.copy()
        select[new] = n_known + np.arange(new.size)
        stacked = stack_rows(full, shift_columns(rows, self._identity_width(side)))
        return to_csr32(stacked[select], f"{side}_features", weights=False)

    # ------------------------------------------------------------------ persistence

    def save(self, file: Any) -> None:
        """Save to a ``.npz`` file (a path or a binary file object).

        Examples
        --------
        >>> import io, scipy.sparse as sp, halvendrix as hx
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(sp.random(20, 10, density=0.3,
        ...                                                                     random_state=0), epochs=1)
        >>> buf = io.BytesIO(); model.save(buf); _ = buf.seek(0)
        >>> loaded = hx.Quorvane.load(buf)
        >>> bool((loaded.predict(0, [1, 2]) == model.predict(0, [1, 2])).all())
        True
        """
        self._check_fitted()
        names = {f"{side}_feature_names": names_for_file(getattr(self, f"{side}_feature_names_"), side)
                 for side in ("user", "item")}
        self._save(file, {"seeded": self._seeded, **names, **self._file_settings()},
                   {"user_feature_matrix": self.user_feature_matrix_,
                    "item_feature_matrix": self.item_feature_matrix_})

    def _load_arrays(self, settings: dict, archive: _persist.ModelFile, n_users: int,
                     n_items: int) -> tuple[sp.csr_matrix, dict]:
        d = self._fitted_settings["no_components"]
        ufm = archive.csr("user_feature_matrix", n_users)
        ifm = archive.csr("item_feature_matrix", n_items)
        train = archive.csr("train_matrix", n_users, n_items)
        params = {}
        for f in self._param_fields:
            n_rows = (ufm if f.startswith("user") else ifm).shape[1]
            params[f] = self._file_array(archive, f, (n_rows,) if "bias" in f else (n_rows, d))
        if not isinstance(settings["seeded"], bool):
            raise ValueError(f"setting 'seeded' must be true or false, got {settings['seeded']!r}")
        self.user_feature_matrix_, self.item_feature_matrix_ = ufm, ifm
        identity = bool(settings["fitted_settings"]["identity_features"])
        for side, m, n in (("user", ufm, n_users), ("item", ifm, n_items)):
            width = m.shape[1] - (n if identity else 0)
            names = settings.get(f"{side}_feature_names")
            # files written before the names were kept: the columns are their numbers
            names = list(range(width)) if names is None else names_from_file(names, side)
            if len(names) != width:
                raise ValueError(f"{side} feature names number {len(names)}, expected {width}")
            setattr(self, f"{side}_feature_names_", names)
        self._seeded = settings["seeded"]
        return train, params


class FeatureScorer:
    """A model's parameters with a given pair of user and item feature records: what
    :func:`halvendrix.evaluate` ranks and recommends with."""

    def __init__(self, model: HybridModel, users, items, n_users: int, n_items: int):
        self._model = model
        self._record = model._record
        self._users, self._items = users, items
        self.n_users_, self.n_items_ = n_users, n_items

    def _pair_scores(self, users: np.ndarray, items: np.ndarray, num_threads: int) -> np.ndarray:
        """float32 scores of (user row, item row) pairs, as the ranking kernels score them."""
        out = np.zeros(len(users), np.float32)
        if len(out):
            _kern_predict.predict_quorvane(self._items, self._users, np.ascontiguousarray(users, np.int32),
                                           np.ascontiguousarray(items, np.int32), out, self._record, num_threads)
        return out

    def _finite_parameters(self) -> bool:
        return self._model._finite_parameters()

    def _recommend_rows(self, user_rows: np.ndarray, k: int, exclude: sp.csr_matrix | None,
                        num_threads: int) -> tuple[np.ndarray, np.ndarray]:
        ex = _kern_types.CSRMatrix(exclude) if exclude is not None else None
        return topk_quorvane(self._record, self._users, self._items, np.ascontiguousarray(user_rows, np.int32), ex, k,
                             num_threads)

    def _ranks(self, test: sp.csr_matrix, train: sp.csr_matrix, num_threads: int) -> np.ndarray:
        ranks = np.zeros(test.nnz, np.float32)
        _kern_predict.predict_ranks(self._items, self._users, _kern_types.CSRMatrix(test),
                                    _kern_types.CSRMatrix(train), ranks, self._record, num_threads)
        return ranks


def interaction_weights(sample_weight: Any, matrix: sp.csr_matrix) -> np.ndarray:
    """One float32 weight per stored positive interaction of ``matrix`` (row-major order),
    from a sparse matrix with a stored weight at each of them or from a 1-D array; finite
    and not negative."""
    if sp.issparse(sample_weight):
        w = to_csr32(sample_weight, "sample_weight")
        if w.shape != matrix.shape:
            raise ValueError(f"sample_weight must have the shape of interactions {matrix.shape}, got {w.shape}")
        # the stored weight of every positive interaction, by position (a stored 0 is a weight)
        n_cols = np.int64(matrix.shape[1])
        keys = np.repeat(np.arange(matrix.shape[0], dtype=np.int64), np.diff(matrix.indptr)) * n_cols \
            + matrix.indices
        w_keys = np.repeat(np.arange(w.shape[0], dtype=np.int64), np.diff(w.indptr)) * n_cols + w.indices
        pos = np.minimum(np.searchsorted(w_keys, keys), max(len(w_keys) - 1, 0))
        if len(keys) and (len(w_keys) == 0 or not np.array_equal(w_keys[pos], keys)):
            raise ValueError("sample_weight must have a stored weight for every positive interaction")
        return np.ascontiguousarray(w.data[pos], np.float32)
    w = real_array(sample_weight, "sample_weight")
    if w.ndim != 1 or len(w) != matrix.nnz:
        raise ValueError(f"sample_weight must be a sparse matrix or a 1-D array with one weight per positive "
                         f"interaction ({matrix.nnz}), got shape {w.shape}")
    if not np.all(np.isfinite(w)) or np.any(w < 0):
        raise ValueError("sample_weight must hold finite, non-negative weights")
    return w.astype(np.float32)


def packed_params(embeddings: np.ndarray, biases: np.ndarray, with_biases: bool) -> np.ndarray:
    """A side's parameters as the least-squares kernels take them: the embeddings (the array
    itself, so a solve can write it in place), with the bias as one more column when the
    model has biases (a copy)."""
    if not with_biases:
        return embeddings
    return np.ascontiguousarray(np.hstack([embeddings, biases[:, None]]), np.float32)


def confidences(alpha: float, weights: np.ndarray) -> np.ndarray:
    """float32 confidences alpha * weight, refused when one overflows."""
    with np.errstate(over="ignore"):
        out = (np.float64(alpha) * np.asarray(weights, np.float64)).astype(np.float32)
    if not np.isfinite(out).all():
        raise ValueError(f"alpha ({alpha}) times the interaction weights overflows float32; scale the weights or "
                         f"alpha down")
    return out


def same_labels(a: np.ndarray | None, b: np.ndarray | None) -> bool:
    """Equal label (or item name) arrays, value and type, or both None."""
    return _same(a, b, a is None and b is None)


def _same_matrix(a: sp.csr_matrix, b: sp.csr_matrix) -> bool:
    """Equal canonical CSR matrices: the same entries with the same values."""
    return (a.shape == b.shape and np.array_equal(a.indptr, b.indptr) and np.array_equal(a.indices, b.indices)
            and np.array_equal(a.data, b.data))


def names_for_file(names: list, side: str) -> list:
    """Feature names as JSON keeps them exactly: strings and integers only."""
    bad = [n for n in names
           if not (isinstance(n, str) or (isinstance(n, numbers.Integral) and not isinstance(n, (bool, np.bool_))))]
    if bad:
        raise ValueError(f"{side} feature names must be strings or integers to be saved, got {bad[0]!r} "
                         f"({type(bad[0]).__name__})")
    return [n if isinstance(n, str) else int(n) for n in names]


def names_from_file(names: Any, side: str) -> list:
    if not isinstance(names, list) or not all(isinstance(n, (str, int)) and not isinstance(n, bool) for n in names):
        raise ValueError(f"{side} feature names in the file are not a list of strings and integers")
    if len(set(names)) != len(names):
        raise ValueError(f"{side} feature names in the file repeat a name")
    return names


def place(matrix: sp.csr_matrix, user_pos: np.ndarray | None, item_pos: np.ndarray | None, shape: tuple[int, int],
          weights: np.ndarray | None) -> tuple[sp.csr_matrix, np.ndarray | None]:
    """``matrix`` with row r moved to row user_pos[r] and column c to item_pos[c] of a matrix
    of ``shape`` (None keeps the rows or columns), and the per-entry weights in its order."""
    coo = matrix.tocoo()
    rows = coo.row.astype(np.int64) if user_pos is None else user_pos[coo.row]
    cols = coo.col.astype(np.int64) if item_pos is None else item_pos[coo.col]
    order = np.lexsort((cols, rows))
    indptr = np.concatenate(([0], np.cumsum(np.bincount(rows, minlength=shape[0])))).astype(np.int32)
    out = sp.csr_matrix((coo.data[order], cols[order].astype(np.int32), indptr), shape=shape)
    # tocoo walks the CSR entries in order, so the weights (given in that order) follow the same permutation
    return out, None if weights is None else weights[order]


def cosine_topk(embeddings: np.ndarray, rows: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    """Top-k cosine neighbours of the given rows among all rows, the row itself excluded."""
    norms = np.linalg.norm(embeddings, axis=1)
    unit = embeddings / np.where(norms > 0, norms, 1.0)[:, None]
    n = len(embeddings)
    items = np.empty((len(rows), k), np.int32)
    scores = np.empty((len(rows), k), np.float32)
    step = block_rows(n)
    for start in range(0, len(rows), step):
        block_rows_ = rows[start:start + step]
        sims = unit[block_rows_] @ unit.T
        self_ex = sp.csr_matrix((np.ones(len(block_rows_), np.float32), block_rows_.astype(np.int32),
                                 np.arange(len(block_rows_) + 1, dtype=np.int32)), shape=(len(block_rows_), n))
        items[start:start + step], scores[start:start + step] = select_topk(
            sims, k, self_ex, np.arange(len(block_rows_)))
    return items, scores

