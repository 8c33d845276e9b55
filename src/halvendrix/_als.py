"""The least-squares trainer of the hybrid factorization model: every unobserved pair
counts as a weak negative, every observed one as a confident positive, and each iteration
solves the users' feature parameters given the items', then the items' given the users'.
Scoring, cold start, growth and saving are the fitted model's (``_hybrid``)."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import scipy.sparse as sp

from ._base import VALIDATION_USERS, make_rng
from ._data import check_choice, check_float, check_positive_int, to_csr32
from . import _hybrid
from ._hybrid import HybridModel, confidences, interaction_weights, packed_params
from .models.quorvane.Tesslemark import _kern_fit_als, _kern_types

__all__ = ["QuorvaneALS"]

_PARAMS = ("no_components", "regularization", "side_regularization", "alpha", "frequency_scaling", "biases",
           "iterations", "solver", "cg_steps", "identity_features", "random_state")


def count_mean(counts: np.ndarray) -> float:
    """The mean of (count + 1) over the rows: their integer sum over the number of rows,
    one correctly rounded division, so any machine that holds the counts gets the same
    value."""
    n = int(np.asarray(counts).shape[0])
    return (int(np.asarray(counts, np.int64).sum()) + n) / n if n else 1.0


def frequency_regularization(regularization: float, counts: np.ndarray, mean: float,
                             exponent: float) -> np.ndarray | None:
    """Each row's identity penalty, ``regularization * ((count + 1) / mean) ** exponent``
    (float64, one per row), or None for exponent 0 (every row takes ``regularization``).
    Each distinct count is raised to the power once, in Python floats: a row's value
    depends on its count alone, wherever and with whichever rows it is computed."""
    if exponent == 0.0:
        return None
    distinct, where = np.unique(np.asarray(counts, np.int64), return_inverse=True)
    table = np.array([regularization * math.pow((c + 1) / mean, exponent) for c in distinct.tolist()], np.float64)
    return np.ascontiguousarray(table[where.reshape(-1)])


def identity_penalties(s: dict, counts: dict, with_identity: dict) -> tuple[dict, dict]:
    """(per side, the mean of count + 1; per side, the identity features' own penalties or
    None) from each side's per-row interaction counts."""
    means = {side: count_mean(c) for side, c in counts.items()}
    penalties = {side: (frequency_regularization(s["regularization"], counts[side], means[side],
                                                 s["frequency_scaling"]) if with_identity[side] else None)
                 for side in counts}
    return means, penalties


class QuorvaneALS(HybridModel):
    """Hybrid factorization recommender trained by alternating least squares.

    The same model as :class:`Quorvane` (a user or item is the weighted sum of the
    embeddings of its features, so side features and cold start work alike), trained on
    another objective: the weighted squared error over every user-item pair, where an
    observed pair has confidence ``alpha`` times its weight and target 1, and every other
    pair weight 1 and target 0. Counting every unobserved item, rather than a few sampled
    ones, is what ranks best on implicit feedback. Each iteration solves all user-side
    feature parameters given the items', then the item side given the users': one ridge
    regression per side, solved by a few warm-started steps of preconditioned conjugate
    gradient over all its features at once (or exactly, row by row, for a side without
    side features). Training is exact on every core: a seeded model is the same bits for
    every ``num_threads``.

    Parameters
    ----------
    no_components : int
        Embedding size.
    regularization : float
        L2 penalty of the identity features' parameters (the per-user and per-item
        vectors). Tune it together with ``alpha`` along regularization / alpha of about 6.
    side_regularization : float
        L2 penalty of the side features' parameters. At least ten times
        ``regularization`` keeps the side features for what users and items share, which
        is also what scores new items well.
    alpha : float
        Confidence of an observed interaction per unit of weight (the interaction's value,
        or ``sample_weight``); an unobserved pair has confidence 1.
    frequency_scaling : float
        Exponent, from 0 to 1, of each user's (item's) share of the interactions in its own
        penalty: its identity feature is penalised by ``regularization * ((n + 1) / m) **
        frequency_scaling``, with n its number of interactions and m the mean of n + 1 over
        its side in the data being fitted. 0 penalises every user alike; larger values hold
        back the vectors of users and items with few interactions more, and those with many
        less. A new user folded in by :meth:`fold_in` takes the penalty its interactions
        would give it in training.
    biases : bool
        Learn a bias per feature (user and item biases). Off by default: on implicit
        feedback the unobserved pairs already carry popularity.
    iterations : int
        Iterations of :meth:`fit` when it is given no ``epochs`` (an iteration solves each
        side once and counts as one epoch in ``history_``).
    solver : {"cg", "exact"}
        Conjugate gradient over all features of a side (any features), or exact row-by-row
        Cholesky solves (only for a model without side features).
    cg_steps : int
        Conjugate-gradient steps per side and iteration, warm-started from the previous
        solution; each costs about as much as the first. Side features that many users
        share (age, gender, occupation) couple their rows, and the solve then needs more
        steps: on MovieLens-100k with them, 3 steps reached precision@10 0.371 after 15
        iterations and 5 steps 0.415 (item genres alone: 0.422 and 0.424).
    identity_features : bool
        One identity feature per user and per item besides the side features.
    random_state : None, int, numpy.random.Generator or numpy.random.RandomState
        The initial parameters. Training draws nothing else, so an int gives the same
        model in every process and for every ``num_threads``.

    Attributes
    ----------
    history_ : list of dict
        Per iteration: ``"epoch"``, ``"seconds"`` and, with validation, what
        :attr:`Quorvane.history_` records.
    best_epoch_ : int or None
        Iteration with the best validation precision@10 (with validation).
    user_labels_, item_labels_ : ndarray or None
        Labels of the rows (None when fitted on a matrix).

    Examples
    --------
    >>> import halvendrix as hx
    >>> data = hx.datasets.synthetic(n_users=60, n_items=40, n_interactions=600, random_state=0)
    >>> train, test = data.split(random_state=0)
    >>> model = hx.QuorvaneALS(no_components=8, iterations=5, random_state=0).fit(train)
    >>> items, scores = model.recommend(train.user_labels[:2], k=3)
    >>> items.shape
    (2, 3)
    """

    _kind = "QuorvaneALS"
    _params = _PARAMS
    _later_settings = {"frequency_scaling": 0.0}
    _param_fields = ("item_features", "item_biases", "user_features", "user_biases")
    _progress_unit = " rows"
    _unlock_reason = "its solves releasing the interpreter lock"

    def __init__(self, no_components: int = 128, regularization: float = 30.0, side_regularization: float = 300.0,
                 alpha: float = 5.0, frequency_scaling: float = 0.0, biases: bool = False, iterations: int = 15,
                 solver: str = "cg", cg_steps: int = 5, identity_features: bool = True, random_state: Any = None):
        self.no_components = no_components
        self.regularization = regularization
        self.side_regularization = side_regularization
        self.alpha = alpha
        self.frequency_scaling = frequency_scaling
        self.biases = biases
        self.iterations = iterations
        self.solver = solver
        self.cg_steps = cg_steps
        self.identity_features = identity_features
        self.random_state = random_state

    # ------------------------------------------------------------------ settings

    def _settings(self) -> dict:
        s = {
            "no_components": check_positive_int(self.no_components, "no_components"),
            "regularization": check_float(self.regularization, "regularization", strict=True),
            "side_regularization": check_float(self.side_regularization, "side_regularization", strict=True),
            "alpha": check_float(self.alpha, "alpha", strict=True),
            "frequency_scaling": check_float(self.frequency_scaling, "frequency_scaling"),
            "biases": _truth(self.biases, "biases"),
            "iterations": check_positive_int(self.iterations, "iterations"),
            "solver": check_choice(self.solver, "solver", ("cg", "exact")),
            "cg_steps": check_positive_int(self.cg_steps, "cg_steps"),
            "identity_features": _truth(self.identity_features, "identity_features"),
        }
        if s["frequency_scaling"] > 1.0:
            raise ValueError(f"frequency_scaling must be a finite number from 0 to 1, got {s['frequency_scaling']!r}")
        if s["solver"] == "exact" and not s["identity_features"]:
            raise ValueError("solver='exact' solves each user and item on its own and needs identity_features=True")
        make_rng(self.random_state)  # type check only; a given generator is not advanced here
        return s

    # ------------------------------------------------------------------ state

    def _fresh_rows(self, s: dict, n: int, rng, side: str) -> dict:
        d = s["no_components"]
        raw = rng.random((n, d)) if isinstance(rng, np.random.Generator) else rng.random_sample((n, d))
        return {f"{side}_features": ((raw - 0.5) / d).astype(np.float32), f"{side}_biases": np.zeros(n, np.float32)}

    def _init_arrays(self, s: dict, n_user_features: int, n_item_features: int, rng) -> dict:
        arrays = self._fresh_rows(s, n_item_features, rng, "item")
        arrays.update(self._fresh_rows(s, n_user_features, rng, "user"))
        return arrays

    # ------------------------------------------------------------------ fitting

    def fit(self, interactions: Any, user_features: Any = None, item_features: Any = None,
            sample_weight: Any = None, epochs: int | None = None, num_threads: int | None = None,
            validation: Any = None, patience: int | None = None, progress: bool = False, *,
            validation_users: int | None = VALIDATION_USERS, validation_auc: bool = False, checkpoint: Any = None,
            checkpoint_every: int = 1) -> "QuorvaneALS":
        """Fit from scratch.

        Parameters
        ----------
        interactions : Interactions or scipy.sparse matrix
            Rows users, columns items, values the weights (entries <= 0 are ignored).
        user_features, item_features : scipy.sparse matrix, optional
            Side features, one row per user (item); taken from ``interactions`` when it is an
            ``Interactions`` with features.
        sample_weight : scipy.sparse matrix or 1-D array, optional
            Weights of the interactions (a matrix with the same stored entries, or one value
            per stored positive entry in row-major order); the interaction values by default.
            An interaction's confidence is ``alpha`` times its weight.
        epochs : int, optional
            Iterations to run (each solves both sides once); ``iterations`` when None.
        num_threads : int, optional
            Threads of the solves and of validation scoring; all cores when None. The model
            is the same bits for any value.
        validation : Interactions or scipy.sparse matrix, optional
            Held-out interactions evaluated after every iteration (recorded in ``history_``).
        patience : int, optional
            Stop when validation precision@10 has not improved for this many iterations and
            keep the parameters of the best one.
        progress : bool
            Show a progress bar (rows solved, each iteration solving the users then the
            items) with the current validation metric.
        validation_users, validation_auc, checkpoint, checkpoint_every
            As for :meth:`Quorvane.fit`, as is what an interrupted iteration leaves: it is
            undone.

        Returns
        -------
        self

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> data = hx.Interactions.from_matrix(sp.random(30, 20, density=0.2, random_state=0))
        >>> train, test = data.split(random_state=0)
        >>> model = hx.QuorvaneALS(no_components=4, iterations=6, random_state=0)
        >>> model.fit(train, validation=test, patience=2) is model
        True
        """
        epochs = self.iterations if epochs is None else epochs
        options = self._loop_options(checkpoint, checkpoint_every, validation_users, validation_auc)
        return self._fit(interactions, user_features, item_features, sample_weight, epochs, num_threads,
                         validation, patience, progress, continuing=False, options=options)

    def fit_partial(self, interactions: Any, user_features: Any = None, item_features: Any = None,
                    sample_weight: Any = None, epochs: int = 1, num_threads: int | None = None,
                    validation: Any = None, patience: int | None = None, progress: bool = False,
                    unknown_features: str = "raise", *, validation_users: int | None = VALIDATION_USERS,
                    validation_auc: bool = False, checkpoint: Any = None,
                    checkpoint_every: int = 1) -> "QuorvaneALS":
        """Continue training from the current state for ``epochs`` iterations (fits from
        scratch when not fitted yet).

        The arguments are those of :meth:`fit`; growth (users and items the model has not
        seen, matched by label), feature updates and ``unknown_features`` work as in
        :meth:`Quorvane.fit_partial`. The solves see only the interactions given here.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> X = sp.random(30, 20, density=0.2, random_state=0)
        >>> model = hx.QuorvaneALS(no_components=4, iterations=2, random_state=0).fit(X)
        >>> model.fit_partial(X, epochs=3).epochs_
        5
        """
        options = self._loop_options(checkpoint, checkpoint_every, validation_users, validation_auc)
        continuing = getattr(self, "_fitted", False)
        return self._fit(interactions, user_features, item_features, sample_weight, epochs, num_threads,
                         validation, patience, progress, continuing=continuing, unknown_features=unknown_features,
                         options=options)

    def _has_biases(self) -> bool:
        return self._fitted_settings["biases"]

    def _fold_in_defaults(self) -> tuple[float, float]:
        return self._fitted_settings["regularization"], self._fitted_settings["alpha"]

    def _fold_in_penalties(self, side: str, regularization: float, counts: np.ndarray) -> np.ndarray | None:
        means = getattr(self, "_count_means", None)
        return frequency_regularization(regularization, counts, means[side] if means else 1.0,
                                        self._fitted_settings["frequency_scaling"])

    def _file_settings(self) -> dict:
        means = getattr(self, "_count_means", None)
        return {"count_means": [means["user"], means["item"]]} if means else {}

    def _load_arrays(self, settings: dict, archive, n_users: int, n_items: int):
        out = super()._load_arrays(settings, archive, n_users, n_items)
        means = settings.get("count_means")   # files of models trained before it was kept have none
        if means is not None:
            if (not isinstance(means, list) or len(means) != 2 or
                    not all(isinstance(m, float) and math.isfinite(m) and m >= 1.0 for m in means)):
                raise ValueError(f"setting 'count_means' must be two finite numbers of at least 1, got {means!r}")
            self._count_means = {"user": means[0], "item": means[1]}
        elif self._fitted_settings["frequency_scaling"] > 0.0:
            raise ValueError("the model scales its penalties by the interaction counts but the file has no "
                             "'count_means'")
        return out

    def _parallel_fit(self, num_threads: Any) -> bool:
        # the solves release the interpreter lock and write the parameters whatever the threads
        return True

    def _divergence_hint(self, s: dict) -> str:
        return (f"raise regularization (now {s['regularization']}) and side_regularization (now "
                f"{s['side_regularization']}) or scale the feature weights")

    def _weights(self, sample_weight: Any, interactions: Any, matrix: sp.csr_matrix, s: dict) -> np.ndarray:
        """The confidence of every stored interaction: alpha times its weight, finite."""
        weights = matrix.data if sample_weight is None else interaction_weights(sample_weight, matrix)
        return confidences(s["alpha"], weights)

    def _check_feature_matrices(self, s: dict, user_features: sp.csr_matrix | None,
                                item_features: sp.csr_matrix | None) -> None:
        """Refuse, before anything changes, what the solves cannot do: exact solves with side
        features, and rows without any feature when there are no identity features (nothing
        would represent them)."""
        for side, full in (("user", user_features), ("item", item_features)):
            if full is None:
                continue
            n_rows = full.shape[0]
            side_columns = full.shape[1] - (n_rows if s["identity_features"] else 0)
            if s["solver"] == "exact" and side_columns:
                raise ValueError(f"solver='exact' needs a model without side features; {side} features were given: "
                                 f"use solver='cg'")
            if not s["identity_features"]:
                bare = np.flatnonzero(np.diff(full.indptr) == 0)
                if bare.size:
                    raise ValueError(f"{side}_features: {bare.size} {side}(s) have no feature (rows "
                                     f"{bare[:5].tolist()}); with identity_features=False every {side} needs one")

    def _epoch_runner(self, s: dict, matrix: sp.csr_matrix, weights: np.ndarray, num_threads: int):
        # every matrix an iteration reads is built here, once per call
        with_biases = s["biases"]
        exact = s["solver"] == "exact"
        conf_users = sp.csr_matrix((weights, matrix.indices, matrix.indptr), shape=matrix.shape)
        conf_items = to_csr32(conf_users.T.tocsr(), "interactions", weights=False)
        conf_users = to_csr32(conf_users, "interactions", weights=False)
        # per side: its feature matrix, their transpose, its confidences, its identity columns
        records = {}
        for side, conf in (("user", conf_users), ("item", conf_items)):
            full = getattr(self, f"{side}_feature_matrix_")
            records[side] = (_kern_types.CSRMatrix(full),
                             _kern_types.CSRMatrix(to_csr32(full.T.tocsr(), f"{side}_features", weights=False)),
                             _kern_types.CSRMatrix(conf), self._identity_width(side))
        steps = s["cg_steps"]
        # each identity feature's penalty, from its row's interactions in this call's data
        means, penalties = identity_penalties(s, {"user": np.diff(conf_users.indptr),
                                                  "item": np.diff(conf_items.indptr)},
                                              {side: records[side][3] for side in records})

        def solve(side: str, other: str) -> None:
            features, features_t, conf, n_identity = records[side]
            other_features = records[other][0]
            arrays = self._arrays
            other_params = packed_params(arrays[f"{other}_features"], arrays[f"{other}_biases"], with_biases)
            params = packed_params(arrays[f"{side}_features"], arrays[f"{side}_biases"], with_biases)
            _kern_fit_als.fit_als_side(features, features_t, conf, other_features, other_params, params, n_identity,
                                       s["regularization"], s["side_regularization"], with_biases, exact, steps,
                                       _hybrid.LS_BLOCK_ROWS, num_threads, identity_regularization=penalties[side])
            if with_biases:
                # in place: the native model record keeps viewing these arrays
                np.copyto(self._arrays[f"{side}_features"], params[:, :-1])
                np.copyto(self._arrays[f"{side}_biases"], params[:, -1])

        rows = matrix.shape[0] + matrix.shape[1]

        def run(report):
            solve("user", "item")
            report(matrix.shape[0], rows)   # shown, and Ctrl-C taken, between the two halves
            solve("item", "user")
            self._count_means = means   # the counts of the data the model was last trained on
            report(rows, rows)
        return run


def _truth(value: Any, name: str) -> bool:
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise TypeError(f"{name} must be True or False, got {value!r}")
