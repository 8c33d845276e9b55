"""The demo behind ``halvendrix demo``: train every model family on one split of one data
set, compare them in one table, show a few users' recommendations, and optionally plot the
learning curves and save the models."""

from __future__ import annotations

import os
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, TextIO

import numpy as np
import scipy.sparse as sp

K = 10
TEST_FRACTION = 0.25
# Share of the training part set aside to pick each model's number of epochs.
VALIDATION_FRACTION = 0.15
COLUMNS = ("model", "epochs", "seconds", "AUC", f"precision@{K}", f"recall@{K}", f"NDCG@{K}")


class Popularity:
    """Baseline that recommends the items most users interacted with in training.

    It has the scoring interface :func:`halvendrix.evaluate` reads, so its metrics come
    from the same code as the other models'. Ties in popularity go to the lower item
    row, and count against a test item in its AUC rank, as for every model.
    """

    def fit(self, interactions) -> "Popularity":
        matrix = interactions.matrix
        self.n_users_, self.n_items_ = matrix.shape
        self.user_labels_ = interactions.user_labels
        self.item_labels_ = interactions.item_labels
        self.scores_ = np.bincount(matrix.indices, minlength=self.n_items_).astype(np.float32)
        self.order_ = np.argsort(-self.scores_, kind="stable").astype(np.int32)
        self.history_ = []
        return self

    def _check_fitted(self) -> None:
        if not hasattr(self, "scores_"):
            raise ValueError("Popularity is not fitted")

    def _ranks(self, test: sp.csr_matrix, train: sp.csr_matrix, num_threads: int) -> np.ndarray:
        """Per test entry: the number of other non-train items scoring at least as high."""
        s = self.scores_
        ascending = np.sort(s)
        ranks = np.zeros(test.nnz, np.float32)
        for u in np.flatnonzero(np.diff(test.indptr)):
            lo, hi = test.indptr[u], test.indptr[u + 1]
            items = test.indices[lo:hi]
            seen = train.indices[train.indptr[u]:train.indptr[u + 1]] if u < train.shape[0] else items[:0]
            st = s[items]
            at_least = s.size - np.searchsorted(ascending, st, side="left")
            at_least -= (s[seen][None, :] >= st[:, None]).sum(axis=1)
            at_least -= ~np.isin(items, seen)   # the item itself
            ranks[lo:hi] = at_least
        return ranks

    def _recommend_rows(self, user_rows: np.ndarray, k: int, exclude: sp.csr_matrix | None,
                        num_threads: int) -> tuple[np.ndarray, np.ndarray]:
        items = np.full((len(user_rows), k), -1, np.int32)
        scores = np.full((len(user_rows), k), -np.inf, np.float32)
        for n, u in enumerate(user_rows):
            seen = exclude.indices[exclude.indptr[u]:exclude.indptr[u + 1]] if exclude is not None else []
            head = self.order_[:k + len(seen)]
            top = head[~np.isin(head, seen)][:k]
            items[n, :top.size] = top
            scores[n, :top.size] = self.scores_[top]
        return items, scores

    def recommend(self, user_rows: np.ndarray, k: int, exclude: sp.csr_matrix | None) -> np.ndarray:
        items, _ = self._recommend_rows(np.asarray(user_rows, np.int32), k, exclude, 1)
        return items


@dataclass
class Entry:
    """One model of the demo: how to build and fit it, and what it achieved."""
    name: str
    slug: str
    build: Callable[[int], Any]
    side_features: bool
    max_epochs: int
    patience: int
    model: Any = None
    epochs: int | None = None
    seconds: float = 0.0
    metrics: dict = field(default_factory=dict)


def default_entries() -> list[Entry]:
    """The models the demo compares, each with the epoch limit and the patience (epochs
    without a better validation precision@10) that early stopping works with. WARP peaks
    within about ten epochs on data of this size; WARP k-OS and the two-tower model learn
    more slowly, with noisier validation curves, so they get more patience."""
    import halvendrix as hx
    return [
        Entry("WARP", "warp", lambda seed: hx.Quorvane(loss="warp", random_state=seed),
              side_features=False, max_epochs=40, patience=5),
        Entry("WARP + side features", "warp_features",
              lambda seed: hx.Quorvane(loss="warp", random_state=seed),
              side_features=True, max_epochs=40, patience=5),
        Entry("WARP k-OS + side features", "warp_kos",
              lambda seed: hx.Quorvane(loss="warp-kos", random_state=seed),
              side_features=True, max_epochs=100, patience=10),
        Entry("TwoTower", "two_tower", lambda seed: hx.TwoTower(random_state=seed),
              side_features=False, max_epochs=40, patience=10),
    ]


def fit_arguments(model, data, side_features: bool, num_threads: int) -> dict:
    """Extra ``fit`` arguments: threads for the factorization model's validation scoring
    (the two-tower model keeps its single-thread default), and for a factorization model
    without side features, empty feature matrices, which leave each user and item only its
    own (identity) feature while the labels stay."""
    import halvendrix as hx
    if not isinstance(model, hx.Quorvane):
        return {}
    kwargs = {"num_threads": num_threads}
    if not side_features:
        kwargs["user_features"] = sp.csr_matrix((data.n_users, 0), dtype=np.float32)
        kwargs["item_features"] = sp.csr_matrix((data.n_items, 0), dtype=np.float32)
    return kwargs


def run(data, *, max_epochs: int | None = None, plot: str | None = None, save: str | None = None,
        num_threads: int = 2, seed: int = 42, data_name: str = "synthetic",
        out: TextIO | None = None) -> list[Entry]:
    """Train, evaluate and show every model on ``data``; returns the entries with results."""
    import halvendrix as hx
    out = out or sys.stdout

    def say(text: str = "") -> None:
        print(text, file=out, flush=True)

    say(f"data: {data_name}: {data.n_users} users, {data.n_items} items, {data.nnz} interactions"
        + _feature_summary(data))
    if data.user_features is None and data.item_features is None:
        say("(no side features in this data: the side-feature models have identity features only)")
    train, test = data.split(test_fraction=TEST_FRACTION, random_state=seed)
    fit_part, validation = train.split(test_fraction=VALIDATION_FRACTION, random_state=seed + 1)
    say(f"split per user: {train.nnz} train ({fit_part.nnz} to fit, {validation.nnz} to choose "
        f"epochs), {test.nnz} test")
    say()

    start = time.perf_counter()
    baseline = Popularity().fit(train)
    baseline_seconds = time.perf_counter() - start
    baseline_metrics = hx.evaluate(baseline, test, train=train, k=K, num_threads=num_threads)
    baseline_validation = hx.evaluate(Popularity().fit(fit_part), validation, train=fit_part, k=K,
                                      num_threads=num_threads)

    entries = default_entries()
    for entry in entries:
        epochs = max_epochs if max_epochs is not None else entry.max_epochs
        model = entry.build(seed)
        kwargs = fit_arguments(model, data, entry.side_features, num_threads)
        say(f"training {entry.name}")
        start = time.perf_counter()
        model.fit(fit_part, epochs=epochs, validation=validation, patience=entry.patience, progress=True,
                  **kwargs)
        entry.seconds = time.perf_counter() - start
        entry.model = model
        entry.epochs = len(model.history_)
        entry.metrics = hx.evaluate(model, test, train=train, k=K, num_threads=num_threads)

    say()
    say(format_table([("popularity", "-", baseline_seconds, baseline_metrics)]
                     + [(e.name, e.epochs, e.seconds, e.metrics) for e in entries]))
    say()
    _show_examples(say, data, train, test, baseline, entries, seed, num_threads)

    if save is not None:
        os.makedirs(save, exist_ok=True)
        for entry in entries:
            path = os.path.join(save, entry.slug + ".npz")
            entry.model.save(path)
        say(f"saved {len(entries)} models to {save}/")
    if plot is not None:
        plot_curves(plot, entries, baseline_validation)
        say(f"learning curves written to {plot}")
    return entries


def _feature_summary(data) -> str:
    parts = []
    if data.item_features is not None:
        parts.append(f"{data.item_features.shape[1]} item features")
    if data.user_features is not None:
        parts.append(f"{data.user_features.shape[1]} user features")
    return "; " + ", ".join(parts) if parts else ""


def format_table(rows: list[tuple[str, Any, float, dict]]) -> str:
    """One line per model under a header; columns separated by at least two blanks."""
    width = max(len(COLUMNS[0]), *(len(r[0]) for r in rows))
    header = f"{COLUMNS[0]:<{width}}  {COLUMNS[1]:>6}  {COLUMNS[2]:>7}  " + "  ".join(
        f"{c:>{max(6, len(c))}}" for c in COLUMNS[3:])
    lines = [header, "-" * len(header)]
    keys = ("auc", f"precision@{K}", f"recall@{K}", f"ndcg@{K}")
    for name, epochs, seconds, metrics in rows:
        values = "  ".join(f"{metrics[key]:>{max(6, len(col))}.4f}" for key, col in zip(keys, COLUMNS[3:]))
        lines.append(f"{name:<{width}}  {epochs!s:>6}  {seconds:>7.1f}  {values}")
    return "\n".join(lines)


def parse_table(text: str) -> dict[str, dict[str, float | str]]:
    """Read back the table :func:`format_table` prints (used by tests and scripts)."""
    lines = text.splitlines()
    start = next(n for n, line in enumerate(lines) if line.startswith(COLUMNS[0] + " "))
    table = {}
    for line in lines[start + 2:]:
        if not line.strip():
            break
        fields = line.rsplit(None, 6)
        name, values = fields[0].strip(), fields[1:]
        table[name] = {"epochs": values[0], "seconds": float(values[1]),
                       **{col: float(v) for col, v in zip(COLUMNS[3:], values[2:])}}
    return table


def _show_examples(say, data, train, test, baseline, entries, seed: int, num_threads: int) -> None:
    """Three users with a handful of held-out items: those items and each model's top 5."""
    n_test = np.diff(test.matrix.indptr)
    candidates = np.flatnonzero((n_test >= 3) & (n_test <= 12))
    if candidates.size < 3:
        candidates = np.flatnonzero(n_test > 0)
    rng = np.random.default_rng(seed)
    users = np.sort(rng.choice(candidates, size=min(3, candidates.size), replace=False))
    users_label = data.user_labels if data.user_labels is not None else np.arange(data.n_users)
    items_label = data.item_labels if data.item_labels is not None else np.arange(data.n_items)
    exclude = train.matrix
    width = max(len("popularity"), *(len(e.name) for e in entries))
    tops = [("popularity", baseline.recommend(users, 5, exclude))]
    for entry in entries:
        rows, _ = entry.model._recommend_rows(users.astype(np.int32), 5, exclude, num_threads)
        tops.append((entry.name, rows))
    say("example users (top 5 recommendations; * = a held-out item)")
    for n, u in enumerate(users):
        held = test.matrix.indices[test.matrix.indptr[u]:test.matrix.indptr[u + 1]]
        profile = ""
        if data.user_features is not None and data.user_feature_names is not None:
            feats = data.user_features.indices[data.user_features.indptr[u]:data.user_features.indptr[u + 1]]
            profile = " (" + ", ".join(str(data.user_feature_names[f]) for f in feats) + ")"
        say(f"{users_label[u]}{profile}: {np.diff(train.matrix.indptr)[u]} items in training")
        say(f"  {'held out':<{width}}  " + ", ".join(str(items_label[i]) for i in held))
        held_set = set(held.tolist())
        for name, rows in tops:
            shown = [f"{items_label[i]}{'*' if i in held_set else ''}" for i in rows[n] if i >= 0]
            say(f"  {name:<{width}}  " + ", ".join(shown))
    say()


def check_plot_target(path: str) -> None:
    """Refuse a --plot target before training: no such folder, or matplotlib missing."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise ValueError(f"--plot {path}: folder {folder} does not exist")
    if os.path.isdir(path) or not path.lower().endswith(".png"):
        # the image is written to exactly this path, so it must be a .png file name
        raise ValueError(f"--plot {path}: expected a file name ending in .png")
    if not os.access(folder, os.W_OK):
        raise ValueError(f"--plot {path}: folder {folder} is not writable")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise ImportError("--plot needs matplotlib: pip install 'halvendrix[plot]'") from None


def plot_curves(path: str, entries: list[Entry], baseline: dict) -> None:
    """Validation precision@10 and AUC per epoch of every model; popularity as a line."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), constrained_layout=True)
    for ax, key, title in ((axes[0], f"precision@{K}", f"precision@{K}"), (axes[1], "auc", "AUC")):
        for entry in entries:
            history = [h for h in entry.model.history_ if key in h]
            ax.plot([h["epoch"] for h in history], [h[key] for h in history], marker="o",
                    markersize=3, label=entry.name)
        ax.axhline(baseline[key], color="grey", linestyle="--", label="popularity")
        ax.set_xlabel("epoch")
        ax.set_title(f"validation {title}")
        ax.grid(alpha=0.3)
    axes[0].legend(fontsize="small")
    fig.savefig(path, dpi=110)
    plt.close(fig)
