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

from ._data import item_display

K = 10
TEST_FRACTION = 0.25
# Share of the training part set aside to pick each model's number of epochs.
VALIDATION_FRACTION = 0.15
COLUMNS = ("model", "epochs", "kept", "seconds", "AUC", f"precision@{K}", f"recall@{K}", f"NDCG@{K}")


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
    kept: int | None = None
    seconds: float = 0.0
    metrics: dict = field(default_factory=dict)


def default_entries() -> list[Entry]:
    """The models the demo compares (and ``train`` trains), each with the epoch limit and
    the patience (epochs without a better validation precision@10) that early stopping
    works with. The factorization models peak within about ten epochs on data of this
    size; the two-tower model learns more slowly, with a noisier validation curve, so it
    gets more patience."""
    import halvendrix as hx
    return [
        Entry("WARP", "warp", lambda seed: hx.Quorvane(loss="warp", random_state=seed),
              side_features=False, max_epochs=40, patience=5),
        Entry("WARP + side features", "warp_features",
              lambda seed: hx.Quorvane(loss="warp", random_state=seed),
              side_features=True, max_epochs=40, patience=5),
        Entry("WARP k-OS + side features", "warp_kos",
              lambda seed: hx.Quorvane(loss="warp-kos", random_state=seed),
              side_features=True, max_epochs=40, patience=5),
        Entry("ALS", "als", lambda seed: hx.QuorvaneALS(random_state=seed),
              side_features=False, max_epochs=40, patience=5),
        Entry("ALS + side features", "als_features", lambda seed: hx.QuorvaneALS(random_state=seed),
              side_features=True, max_epochs=40, patience=5),
        Entry("TwoTower", "two_tower", lambda seed: hx.TwoTower(random_state=seed),
              side_features=False, max_epochs=40, patience=10),
    ]


def stopping_rule(model: str, side_features: bool = True) -> Entry:
    """The demo's entry (epoch limit and patience) for a command-line model name
    ("quorvane", "als", "warp-kos" or "two-tower"), so that ``train`` stops as the demo does."""
    slug = {"quorvane": "warp_features" if side_features else "warp", "als": "als_features" if side_features
            else "als", "warp-kos": "warp_kos", "two-tower": "two_tower"}[model]
    return next(entry for entry in default_entries() if entry.slug == slug)


def fit_arguments(model, data, side_features: bool, num_threads: int) -> dict:
    """Extra ``fit`` arguments: the threads (the command line's --threads, for every model),
    and for a factorization model without side features, empty feature matrices, which
    leave each user and item only its own (identity) feature while the labels stay."""
    from ._hybrid import HybridModel
    kwargs = {"num_threads": num_threads}
    if not isinstance(model, HybridModel):
        return kwargs
    if not side_features:
        kwargs["user_features"] = sp.csr_matrix((data.n_users, 0), dtype=np.float32)
        kwargs["item_features"] = sp.csr_matrix((data.n_items, 0), dtype=np.float32)
    return kwargs


def fit_with_validation(model, data, fit_part, validation, *, side_features: bool, max_epochs: int,
                        patience: int, num_threads: int = 1, progress: bool = True,
                        fit_kwargs: dict | None = None) -> tuple[float, int, int]:
    """Fit ``model`` on ``fit_part`` for at most ``max_epochs``, stopping after ``patience``
    epochs without a better validation precision@10 and keeping the best epoch (0: all
    epochs, the last kept); then let it know the validation pairs as seen, so that
    ``recommend`` leaves out every item the user had in the training part, not only
    those of the fit part. ``fit_kwargs`` go to ``fit`` as well. Returns (training
    seconds, epochs run, epoch kept)."""
    # AUC every epoch too: the progress bar and the learning curves show it
    kwargs = {"validation_auc": True, **fit_arguments(model, data, side_features, num_threads), **(fit_kwargs or {})}
    start = time.perf_counter()
    model.fit(fit_part, epochs=max_epochs, validation=validation, patience=patience or None, progress=progress,
              **kwargs)
    seconds = time.perf_counter() - start
    model._add_seen(validation.matrix)
    return seconds, model.epochs_, model.best_epoch_ if patience else model.epochs_


def run(data, *, max_epochs: int | None = None, plot: str | None = None, save: str | None = None,
        num_threads: int = 1, seed: int = 42, data_name: str = "synthetic",
        out: TextIO | None = None) -> list[Entry]:
    """Train, evaluate and show every model on ``data``; returns the entries with results.

    Each part is printed as it completes; the models' table, the saved models and the plot
    come right after the models train and cover those that finished, even when a later
    model fails or the run is interrupted (the error then propagates)."""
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
    baseline = hx.Popularity().fit(train)
    baseline_seconds = time.perf_counter() - start
    baseline_metrics = hx.evaluate(baseline, test, train=train, k=K, num_threads=num_threads)
    baseline_validation = hx.evaluate(hx.Popularity().fit(fit_part), validation, train=fit_part, k=K,
                                      num_threads=num_threads)

    entries = default_entries()
    finished: list[Entry] = []
    try:
        for entry in entries:
            say(f"training {entry.name}")
            entry.model = entry.build(seed)
            entry.seconds, entry.epochs, entry.kept = fit_with_validation(
                entry.model, data, fit_part, validation, side_features=entry.side_features,
                max_epochs=max_epochs or entry.max_epochs, patience=entry.patience, num_threads=num_threads)
            entry.metrics = hx.evaluate(entry.model, test, train=train, k=K, num_threads=num_threads)
            finished.append(entry)
    finally:
        # what finished is shown and kept even when a later model fails or is interrupted
        _show_results(say, finished, len(entries), baseline_seconds, baseline_metrics, baseline_validation,
                      save, plot, data_name)
    _show_examples(say, data, train, test, baseline, finished, seed, num_threads)
    _show_cold_start(say, data, max_epochs, seed, num_threads)
    return finished


def _show_results(say, finished: list[Entry], n_entries: int, baseline_seconds: float, baseline_metrics: dict,
                  baseline_validation: dict, save: str | None, plot: str | None, data_name: str) -> None:
    """The models' table, then the saved models and the plot, for the models that finished."""
    say()
    say(format_table([("popularity", "-", "-", baseline_seconds, baseline_metrics)]
                     + [(e.name, e.epochs, e.kept, e.seconds, e.metrics) for e in finished]))
    say("(epochs: epochs run until validation precision@10 stopped improving; kept: the best one, "
        "whose parameters the model keeps)")
    if len(finished) < n_entries:
        say(f"(only {len(finished)} of the {n_entries} models finished)")
    say()
    if save is not None and finished:
        os.makedirs(save, exist_ok=True)
        for entry in finished:
            entry.model.save(os.path.join(save, entry.slug + ".npz"))
        say(f"saved {len(finished)} models to {save}/")
    if plot is not None and finished:
        plot_curves(plot, finished, baseline_validation, data_name)
        say(f"learning curves written to {plot}")
    if (save is not None or plot is not None) and finished:
        say()


def _show_cold_start(say, data, max_epochs: int | None, seed: int, num_threads: int) -> None:
    """The cold-start table: users and items held out whole, scored from their features."""
    from ._cold_demo import COLD_EPOCHS, COLD_FRACTION, cold_start_rows
    epochs = COLD_EPOCHS if max_epochs is None else min(max_epochs, COLD_EPOCHS)
    rows, notes = cold_start_rows(data, seed=seed, num_threads=num_threads, epochs=epochs)
    if rows:
        say(f"cold start: {COLD_FRACTION:.0%} of the items (users) kept out of training whole, scored from their "
            f"features; AUC among the held-out items (over the catalogue for new users)")
        say(format_table(rows))
        for note in notes:
            say(f"({note})")
        say()


def _feature_summary(data) -> str:
    parts = []
    if data.item_features is not None:
        parts.append(f"{data.item_features.shape[1]} item features")
    if data.user_features is not None:
        parts.append(f"{data.user_features.shape[1]} user features")
    return "; " + ", ".join(parts) if parts else ""


def format_table(rows: list[tuple[str, Any, Any, float, dict]]) -> str:
    """One line per model (name, epochs run, epoch kept, seconds, metrics) under a header;
    columns separated by at least two blanks."""
    width = max(len(COLUMNS[0]), *(len(r[0]) for r in rows))
    header = f"{COLUMNS[0]:<{width}}  {COLUMNS[1]:>6}  {COLUMNS[2]:>4}  {COLUMNS[3]:>7}  " + "  ".join(
        f"{c:>{max(6, len(c))}}" for c in COLUMNS[4:])
    lines = [header, "-" * len(header)]
    keys = ("auc", f"precision@{K}", f"recall@{K}", f"ndcg@{K}")
    for name, epochs, kept, seconds, metrics in rows:
        values = "  ".join(f"{metrics[key]:>{max(6, len(col))}.4f}" for key, col in zip(keys, COLUMNS[4:]))
        lines.append(f"{name:<{width}}  {epochs!s:>6}  {kept!s:>4}  {seconds:>7.1f}  {values}")
    return "\n".join(lines)


def parse_table(text: str) -> dict[str, dict[str, float | str]]:
    """Read back the table :func:`format_table` prints (used by tests and scripts)."""
    lines = text.splitlines()
    start = next(n for n, line in enumerate(lines) if line.startswith(COLUMNS[0] + " "))
    table = {}
    for line in lines[start + 2:]:
        if not line.strip() or line.startswith("("):   # the table ends at a blank line or its note
            break
        fields = line.rsplit(None, 7)
        name, values = fields[0].strip(), fields[1:]
        table[name] = {"epochs": values[0], "kept": values[1], "seconds": float(values[2]),
                       **{col: float(v) for col, v in zip(COLUMNS[4:], values[3:])}}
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
    exclude = train.matrix
    width = max(len("popularity"), *(len(e.name) for e in entries))
    tops = []
    for name, model in [("popularity", baseline), *((e.name, e.model) for e in entries)]:
        rows, _ = model._recommend_rows(users.astype(np.int32), 5, exclude, num_threads)
        tops.append((name, rows))
    say("example users (top 5 recommendations; * = a held-out item)")
    for n, u in enumerate(users):
        held = test.matrix.indices[test.matrix.indptr[u]:test.matrix.indptr[u + 1]]
        profile = ""
        if data.user_features is not None and data.user_feature_names is not None:
            feats = data.user_features.indices[data.user_features.indptr[u]:data.user_features.indptr[u + 1]]
            profile = " (" + ", ".join(str(data.user_feature_names[f]) for f in feats) + ")"
        say(f"{users_label[u]}{profile}: {np.diff(train.matrix.indptr)[u]} items in training")
        say(f"  {'held out':<{width}}  " + "; ".join(item_display(data.item_names, data.item_labels, held)))
        held_set = set(held.tolist())
        for name, rows in tops:
            shown = rows[n][rows[n] >= 0]
            names = item_display(data.item_names, data.item_labels, shown)
            say(f"  {name:<{width}}  " + "; ".join(f"{text}{'*' if i in held_set else ''}"
                                                 for i, text in zip(shown.tolist(), names)))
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


def plot_curves(path: str, entries: list[Entry], baseline: dict, data_name: str = "synthetic") -> None:
    """Validation precision@10 and AUC per epoch of every model, the kept epoch marked;
    popularity as a line; the title names the data set (a path by its last part)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.6), constrained_layout=True)
    for ax, key, title in ((axes[0], f"precision@{K}", f"precision@{K}"), (axes[1], "auc", "AUC")):
        for entry in entries:
            history = [h for h in entry.model.history_ if key in h]
            line, = ax.plot([h["epoch"] for h in history], [h[key] for h in history], marker="o",
                            markersize=3, label=entry.name)
            kept = [h for h in history if h["epoch"] == entry.kept]
            if kept:
                ax.plot([entry.kept], [kept[0][key]], marker="*", markersize=14, color=line.get_color(),
                        markeredgecolor="black", linestyle="none")
        ax.axhline(baseline[key], color="grey", linestyle="--", label="popularity")
        ax.set_xlabel("epoch (★ = the epoch kept)")
        ax.set_ylabel(f"validation {title}")
        ax.set_title(f"{title} on the validation cut")
        ax.grid(alpha=0.3)
    axes[0].legend(fontsize="small")
    shown = os.path.basename(os.path.normpath(data_name)) or data_name
    fig.suptitle(f"Learning curves on {shown}. The validation cut is {VALIDATION_FRACTION:.0%} of each user's training "
                 f"interactions: with fewer held-out items per user than the test part, its precision@{K} "
                 f"sits below the table's test figures.", fontsize="small", wrap=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
