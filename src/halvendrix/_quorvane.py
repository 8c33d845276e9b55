"""The WARP trainer of the hybrid factorization model: its settings, its initialisation and
one native WARP / WARP k-OS epoch per step of the loop. Scoring, cold start, growth and
saving are the fitted model's (``_hybrid``)."""

from __future__ import annotations

from typing import Any

import numpy as np
import scipy.sparse as sp

from ._base import VALIDATION_USERS, RandintAdapter, draw_uint32, make_rng, run_in_blocks, seed_c_rand
from ._data import check_choice, check_float, check_positive_int, to_csr32
from ._hybrid import HybridModel, interaction_weights
from .models.quorvane.Tesslemark import _kern_fit_parallel, _kern_fit_range, _kern_types

__all__ = ["Quorvane"]

_PARAMS = ("no_components", "loss", "learning_schedule", "learning_rate", "rho", "epsilon", "item_alpha",
           "user_alpha", "max_sampled", "k", "n", "identity_features", "random_state")


def warp_examples(matrix: sp.csr_matrix) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The WARP examples of a training matrix: one per stored entry, in row-major order,
    as (user ids, item ids, values)."""
    counts = np.diff(matrix.indptr)
    user_ids = np.repeat(np.arange(matrix.shape[0], dtype=np.int32), counts)
    return user_ids, np.ascontiguousarray(matrix.indices, np.int32), np.ascontiguousarray(matrix.data, np.float32)


def kos_examples(matrix: sp.csr_matrix) -> np.ndarray:
    """The k-OS examples of a training matrix: the user ids an epoch visits, each user
    once per positive interaction, so that an epoch makes as many updates as a WARP epoch
    and active users are visited as often as their data."""
    return np.repeat(np.arange(matrix.shape[0], dtype=np.int32), np.diff(matrix.indptr))


class Quorvane(HybridModel):
    """Hybrid factorization recommender trained with the WARP or WARP k-OS ranking loss.

    A user (item) is the weighted sum of the embeddings and biases of its features. With
    ``identity_features=True`` every user and item also has a feature of its own, so side
    features refine a collaborative model.

    Parameters
    ----------
    no_components : int
        Embedding size.
    loss : {"warp", "warp-kos"}
        WARP over every interaction, or k-OS WARP over users (``k``-th best of ``n`` sampled
        positives), each user visited once per positive interaction in an epoch.
    learning_schedule : {"adagrad", "adadelta"}
    learning_rate : float
        Adagrad base step.
    rho, epsilon : float
        Adadelta decay and smoothing term.
    item_alpha, user_alpha : float
        L2 penalties of item and user parameters.
    max_sampled : int
        Negatives drawn per positive before giving up. More find the rare violating
        negative late in training, which sharpens the top of the list; 30 measured better
        than 10 on MovieLens-100k (see the docs' benchmarks, "Against other libraries").
    k, n : int
        k-OS order statistic and sample size (``loss="warp-kos"`` only).
    identity_features : bool
        Prepend one identity feature per user and per item.
    random_state : None, int, numpy.random.Generator or numpy.random.RandomState
        Initialisation, shuffles and the negatives drawn. With ``num_threads=1`` (the
        default) and an int (or a generator) the C library generator that draws negatives
        is seeded before every epoch, so equal seeds give bit-identical models in any
        process. With None training is not reproducible. The C library generator is
        process-wide: another thread calling ``rand`` during an epoch, or two fits running
        at once in one process, breaks reproducibility (never correctness); run such fits
        one after another or in separate processes. With ``num_threads > 1`` every thread
        draws from a generator of its own, seeded from this random state, but the threads
        interleave their updates differently from run to run, so results vary.

    Attributes
    ----------
    history_ : list of dict
        Per epoch: ``"epoch"``, ``"seconds"`` (training wall time) and, with validation,
        ``"precision@10"``, ``"recall@10"``, ``"ndcg@10"`` (and ``"auc"`` when asked) as
        :func:`halvendrix.evaluate` computes them, on ``"validation_users"`` users.
    best_epoch_ : int or None
        Epoch with the best validation precision@10 (with validation).
    user_labels_, item_labels_ : ndarray or None
        Labels of the rows (None when fitted on a matrix).
    item_names_ : ndarray of object or None
        Display name (str, or None) of each item row when the data had item names; see
        :meth:`describe_items`.

    Examples
    --------
    >>> import scipy.sparse as sp, halvendrix as hx
    >>> data = hx.Interactions.from_matrix(sp.random(50, 40, density=0.1, random_state=0))
    >>> model = hx.Quorvane(no_components=8, random_state=0).fit(data, epochs=3)
    >>> model.predict([0, 1], [3, 4]).dtype
    dtype('float32')
    """

    _kind = "Quorvane"
    _params = _PARAMS

    def __init__(self, no_components: int = 32, loss: str = "warp", learning_schedule: str = "adagrad",
                 learning_rate: float = 0.05, rho: float = 0.95, epsilon: float = 1e-6, item_alpha: float = 0.0,
                 user_alpha: float = 0.0, max_sampled: int = 30, k: int = 5, n: int = 10,
                 identity_features: bool = True, random_state: Any = None):
        self.no_components = no_components
        self.loss = loss
        self.learning_schedule = learning_schedule
        self.learning_rate = learning_rate
        self.rho = rho
        self.epsilon = epsilon
        self.item_alpha = item_alpha
        self.user_alpha = user_alpha
        self.max_sampled = max_sampled
        self.k = k
        self.n = n
        self.identity_features = identity_features
        self.random_state = random_state

    # ------------------------------------------------------------------ settings

    def _settings(self) -> dict:
        s = {
            "no_components": check_positive_int(self.no_components, "no_components"),
            "loss": check_choice(self.loss, "loss", ("warp", "warp-kos")),
            "learning_schedule": check_choice(self.learning_schedule, "learning_schedule", ("adagrad", "adadelta")),
            "learning_rate": check_float(self.learning_rate, "learning_rate", strict=True),
            "rho": check_float(self.rho, "rho"),
            "epsilon": check_float(self.epsilon, "epsilon", strict=True),
            "item_alpha": check_float(self.item_alpha, "item_alpha"),
            "user_alpha": check_float(self.user_alpha, "user_alpha"),
            "max_sampled": check_positive_int(self.max_sampled, "max_sampled"),
            "k": check_positive_int(self.k, "k"),
            "n": check_positive_int(self.n, "n"),
            "identity_features": bool(self.identity_features),
        }
        if not s["rho"] < 1.0:
            raise ValueError(f"rho must be in [0, 1), got {s['rho']!r}")
        make_rng(self.random_state)  # type check only; a given generator is not advanced here
        return s

    # ------------------------------------------------------------------ state

    def _fresh_rows(self, s: dict, n: int, rng, side: str) -> dict:
        """The side's parameter rows for n features, initialised as a first fit does."""
        d = s["no_components"]
        raw = rng.random((n, d)) if isinstance(rng, np.random.Generator) else rng.random_sample((n, d))
        # adagrad divides by the root of the accumulator: start it at 1 so the first
        # step is finite; adadelta's running averages start at 0
        fill = 0.0 if s["learning_schedule"] == "adadelta" else 1.0
        return {f"{side}_features": ((raw - 0.5) / d).astype(np.float32),
                f"{side}_feature_gradients": np.full((n, d), fill, np.float32),
                f"{side}_feature_momentum": np.zeros((n, d), np.float32),
                f"{side}_biases": np.zeros(n, np.float32),
                f"{side}_bias_gradients": np.full(n, fill, np.float32),
                f"{side}_bias_momentum": np.zeros(n, np.float32)}

    def _init_arrays(self, s: dict, n_user_features: int, n_item_features: int, rng) -> dict:
        arrays = self._fresh_rows(s, n_item_features, rng, "item")
        arrays.update(self._fresh_rows(s, n_user_features, rng, "user"))
        return arrays

    # ------------------------------------------------------------------ fitting

    def fit(self, interactions: Any, user_features: Any = None, item_features: Any = None,
            sample_weight: Any = None, epochs: int = 10, num_threads: int = 1, validation: Any = None,
            patience: int | None = None, progress: bool = False, *, validation_users: int | None = VALIDATION_USERS,
            validation_auc: bool = False, checkpoint: Any = None, checkpoint_every: int = 1) -> "Quorvane":
        """Fit from scratch.

        Parameters
        ----------
        interactions : Interactions or scipy.sparse matrix
            Rows users, columns items, values the weights (entries <= 0 are ignored).
        user_features, item_features : scipy.sparse matrix, optional
            Side features, one row per user (item); taken from ``interactions`` when it is an
            ``Interactions`` with features.
        sample_weight : scipy.sparse matrix or 1-D array, optional
            Weights of the interactions (loss="warp" only): a matrix with the same stored
            entries, or one value per stored positive entry in row-major order. By default
            the interaction values are the weights.
        epochs : int
            Training epochs. WARP overfits small real data after about ten epochs, hence
            the default; use ``validation`` with ``patience`` to pick the epoch.
        num_threads : int
            Threads of a training epoch, and of validation scoring. With 1 (the default)
            an epoch runs on one thread and a seeded model is bit-for-bit reproducible.
            With more, an epoch trains on that many threads that update the shared
            parameters without locks, with the same quality but not reproducible from run
            to run, since the threads interleave their updates differently each time and an
            update can be lost. Each thread trains about 30% slower than the one-thread
            epoch (its accesses to the shared parameters are atomic, which keeps them out
            of vector lanes) and the threads add up almost linearly, so two cores train
            about 1.1 to 1.4 times as fast as one, and more cores proportionally more.
            While such a fit runs, other threads cannot use the model.
        validation : Interactions or scipy.sparse matrix, optional
            Held-out interactions evaluated after every epoch: precision, recall and NDCG at
            10 (and AUC with ``validation_auc``) are recorded in ``history_`` with
            ``"validation_users"``, the number of users they were measured on.
        patience : int, optional
            Stop when validation precision@10 has not improved for this many epochs and keep
            the parameters of the best epoch.
        progress : bool
            Show a progress bar: examples trained (examples/s, time left) over all epochs,
            moving a few times a second, with the current validation metrics.
        validation_users : int or None
            Validate on a fixed random sample of this many of the users with validation
            interactions (the same users every epoch; the model's random state is not drawn
            from); None validates on all. Validation ranks the whole catalogue for every
            user, so on large data a sample keeps it a fraction of an epoch.
        validation_auc : bool
            Also compute the AUC every epoch: it ranks every validation item against the
            whole catalogue and about doubles the cost of validation.
        checkpoint : str or os.PathLike, optional
            Save the model to this file after every ``checkpoint_every`` epochs and after
            the last one (written whole, then renamed over the file, so a crash never leaves
            a half-written checkpoint). A killed run continues with
            ``hx.load(checkpoint).fit_partial(...)``, bit for bit as if it had not stopped
            (one thread, a seeded model; early stopping starts over). A file that exists and
            holds anything but an earlier checkpoint of this model (this fit's, or the
            loaded model's that ``fit_partial`` continues) is refused before training and
            left as it is.
        checkpoint_every : int
            Epochs between two checkpoints.

        Returns
        -------
        self

        Notes
        -----
        Ctrl-C (KeyboardInterrupt) is taken within a fraction of a second, also in the middle
        of an epoch, and propagates. An epoch counts whole or not at all: an epoch that has
        not finished, with its validation and its ``history_`` record, is undone (its
        parameters, and the random state, are put back as they were after the last
        completed epoch), so ``epochs_``, ``history_``, ``best_epoch_`` and the parameters
        agree, and ``fit_partial`` continues as the uninterrupted run would have. With
        ``patience`` the parameters are then those of the last completed epoch, not of the
        best one (``best_epoch_`` says which it was). A fit interrupted in its first epoch
        leaves the freshly initialised model (``epochs_`` 0); what ``fit_partial`` added
        before its first epoch (new users and items, interactions counted as seen) stays.
        For this, a fit keeps one copy of the parameters while it runs.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> data = hx.Interactions.from_matrix(sp.random(30, 20, density=0.2, random_state=0))
        >>> train, test = data.split(random_state=0)
        >>> model = hx.Quorvane(no_components=4, random_state=0)
        >>> model.fit(train, epochs=4, validation=test, patience=2) is model
        True
        >>> len(model.history_) >= 1
        True
        """
        options = self._loop_options(checkpoint, checkpoint_every, validation_users, validation_auc)
        return self._fit(interactions, user_features, item_features, sample_weight, epochs, num_threads,
                         validation, patience, progress, continuing=False, options=options)

    def fit_partial(self, interactions: Any, user_features: Any = None, item_features: Any = None,
                    sample_weight: Any = None, epochs: int = 1, num_threads: int = 1, validation: Any = None,
                    patience: int | None = None, progress: bool = False,
                    unknown_features: str = "raise", *, validation_users: int | None = VALIDATION_USERS,
                    validation_auc: bool = False, checkpoint: Any = None,
                    checkpoint_every: int = 1) -> "Quorvane":
        """Continue training from the current state (fits from scratch when not fitted yet).

        The arguments are those of :meth:`fit`. Settings changed on the object since the
        first fit are not applied.

        Feature data is matched to the fitted features by name (a bare matrix's columns are
        taken as the fitted columns in order). A user or item given features here takes them
        in place of its fitted ones; one given none keeps its own.

        Labelled ``Interactions`` may hold users and items the model has not seen: the model
        grows. Their labels are appended, their identity features get parameters initialised
        as a first fit would, every existing parameter keeps its value, and training goes on
        over the interactions given. Interactions without labels must have the fitted shape.

        Parameters
        ----------
        unknown_features : {"raise", "ignore"}
            What to do with feature names the model was not fitted with: refuse the call
            (naming a few), or leave those features out.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> X = sp.random(30, 20, density=0.2, random_state=0)
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(X, epochs=1)
        >>> model.fit_partial(X, epochs=2).epochs_
        3
        >>> data = hx.Interactions.from_records(["ann", "bob"], ["x", "y"])
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(data, epochs=1)
        >>> more = hx.Interactions.from_records(["ann", "cy"], ["y", "z"])
        >>> model.fit_partial(more, epochs=1).user_labels_.tolist(), model.item_labels_.tolist()
        (['ann', 'bob', 'cy'], ['x', 'y', 'z'])
        """
        options = self._loop_options(checkpoint, checkpoint_every, validation_users, validation_auc)
        continuing = getattr(self, "_fitted", False)
        return self._fit(interactions, user_features, item_features, sample_weight, epochs, num_threads,
                         validation, patience, progress, continuing=continuing, unknown_features=unknown_features,
                         options=options)

    def _record_settings(self) -> tuple:
        s = self._fitted_settings
        return (int(s["learning_schedule"] == "adadelta"), s["learning_rate"], s["rho"], s["epsilon"],
                s["max_sampled"])

    def _parallel_fit(self, num_threads: Any) -> bool:
        return check_positive_int(num_threads, "num_threads") > 1

    def _divergence_hint(self, s: dict) -> str:
        return f"lower learning_rate (now {s['learning_rate']}) or scale the feature weights"

    def _weights(self, sample_weight, interactions, matrix: sp.csr_matrix, s: dict):
        if sample_weight is None:
            return None
        if s["loss"] != "warp":
            raise ValueError("sample_weight is only used by loss='warp'; warp-kos weighs every user equally")
        return interaction_weights(sample_weight, matrix)

    def _epoch_runner(self, s: dict, matrix: sp.csr_matrix, weights, num_threads: int):
        """A function ``run(report)`` that runs one epoch in blocks of examples, reporting
        after each; everything it passes is built here, once. One thread trains the exact
        single-threaded epoch as consecutive ranges of its shuffle order, which computes the
        bits of one whole-epoch call; more run the lock-free parallel epoch over the same
        examples, block by block (each block settles its regularisation, as a whole epoch
        does at its end)."""
        rec = self._record
        users_rec, items_rec = self._user_features_rec, self._item_features_rec
        data_rec = _kern_types.CSRMatrix(matrix)
        rng = self._rng
        kernel_rng = RandintAdapter(rng) if isinstance(rng, np.random.Generator) else rng
        seeded = self._seeded
        ia, ua = s["item_alpha"], s["user_alpha"]
        nt = num_threads
        if s["loss"] == "warp":
            user_ids, item_ids, y = warp_examples(matrix)
            w = y if weights is None else weights

            def serial_range(order, start, stop):
                _kern_fit_range.fit_warp_range(items_rec, users_rec, data_rec, user_ids, item_ids, y, w, order, rec,
                                               ia, ua, start, stop, stop == len(order))

            def parallel_block(rows, seed):
                _kern_fit_parallel.fit_warp_parallel(items_rec, users_rec, data_rec, user_ids[rows], item_ids[rows],
                                                     y[rows], w[rows], np.arange(len(rows), dtype=np.int32), rec, ia,
                                                     ua, nt, seed)
        else:
            user_ids = kos_examples(matrix)
            # no user has more positives to sample than its row holds: a larger n only sizes buffers
            k, n = s["k"], min(s["n"], int(np.diff(matrix.indptr).max()))

            def serial_range(order, start, stop):
                _kern_fit_range.fit_warp_kos_range(items_rec, users_rec, data_rec, user_ids, order, rec, ia, ua, k,
                                                   n, start, stop, stop == len(order))

            def parallel_block(rows, seed):
                _kern_fit_parallel.fit_warp_kos_parallel(items_rec, users_rec, data_rec, user_ids[rows],
                                                         np.arange(len(rows), dtype=np.int32), rec, ia, ua, k, n, nt,
                                                         seed)
        n_examples = len(user_ids)

        def serial(order, report):
            if seeded:
                seed_c_rand(draw_uint32(rng))
            # the draw the whole-epoch entry points make of their random state, once per epoch
            kernel_rng.randint(0, np.iinfo(np.int32).max, size=1)
            run_in_blocks(n_examples, lambda start, stop: serial_range(order, start, stop), report)

        def parallel(order, report):
            seed = draw_uint32(rng)
            # a seed per block, so the blocks draw different negatives
            run_in_blocks(n_examples, lambda start, stop: parallel_block(order[start:stop], (seed + start) % 2**64),
                          report)

        train = serial if num_threads == 1 else parallel

        def run(report):
            train(rng.permutation(n_examples).astype(np.int32), report)
        return run
