"""Training :class:`QuorvaneALS` on Spark: ``halvendrix.spark.fit_als``.

Each half-step solves one side's rows given the other side, and every sum across rows
is taken in fixed blocks of rows whose sums are added in block order (see
``_als_blocks``). Here a block of rows is one record of a cached RDD: its interactions
(both sides are blocked, users by user rows and items by item rows), its feature rows
and its share of the conjugate-gradient vectors. Per half-step:

- broadcast: the parameters of both sides (float32), from which each Python worker
  computes the other side's vectors once and keeps them for the half-step's tasks;
- one job over the other side's blocks returns their Gramian terms, which the driver adds
  in block order and broadcasts (width x width);
- a few jobs over the side's blocks (two per conjugate-gradient step) return each block's
  sums (two numbers) and its terms for the side features it uses; the driver adds them in
  block order and does the side features' arithmetic;
- the last job returns the solved parameters of the blocks' rows.

Nothing of the size of the interactions reaches the driver; no interaction is shuffled
after the blocks are built once. The model is the same bits as one machine's.
"""

from __future__ import annotations

import math
import os
import pickle
import shutil
import tempfile
import time
import types
import uuid
from collections import OrderedDict
from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa
import scipy.sparse as sp
from pyspark import StorageLevel
from pyspark.sql import DataFrame
from pyspark.sql import functions as F
from pyspark.sql import types as T

from . import _als_blocks as blocks
from . import _hybrid
from ._als import QuorvaneALS, identity_penalties
from ._cold import column_names
from ._data import check_positive_int
from ._hybrid import confidences, packed_params

_INT_TYPES = (T.ByteType, T.ShortType, T.IntegerType, T.LongType)
_NUMBER_TYPES = _INT_TYPES + (T.FloatType, T.DoubleType, T.DecimalType)


# ----------------------------------------------------------------------------- checks before any job


def _frame(df: Any, name: str, columns: list[str]) -> None:
    if not isinstance(df, DataFrame):
        raise TypeError(f"{name} must be a Spark DataFrame, got {type(df).__name__}")
    missing = [c for c in columns if c not in df.columns]
    if missing:
        raise ValueError(f"{name} has no column {', '.join(repr(c) for c in missing)}; its columns are {df.columns}")


def _id_kind(df: DataFrame, name: str, column: str) -> str:
    dtype = df.schema[column].dataType
    if isinstance(dtype, _INT_TYPES):
        return "int"
    if isinstance(dtype, T.StringType):
        return "str"
    raise TypeError(f"{name} column {column!r} has type {dtype.simpleString()}; ids must be integers or strings")


def _number_column(df: DataFrame, name: str, column: str) -> None:
    dtype = df.schema[column].dataType
    if not isinstance(dtype, _NUMBER_TYPES):
        raise TypeError(f"{name} column {column!r} has type {dtype.simpleString()}; expected numbers")


def _check_values(df: DataFrame, name: str, ids: list[str], value: str | None, positive: bool) -> None:
    """One job: the frame is not empty, no id is null, every value is finite (and > 0)."""
    checks = [F.count(F.lit(1)).alias("rows")]
    checks += [F.sum(F.col(c).isNull().cast("long")).alias(f"null_{k}") for k, c in enumerate(ids)]
    if value is not None:
        v = F.col(value).cast("double")
        bad = v.isNull() | F.isnan(v) | (F.abs(v) == float("inf"))
        if positive:
            bad = bad | (v <= 0)
        checks.append(F.sum(bad.cast("long")).alias("bad"))
    row = df.agg(*checks).collect()[0]
    if not row["rows"]:
        raise ValueError(f"{name} is empty")
    for k, c in enumerate(ids):
        if row[f"null_{k}"]:
            raise ValueError(f"{name} column {c!r} has {row[f'null_{k}']} null value(s)")
    if value is not None and row["bad"]:
        what = "positive and finite" if positive else "finite"
        raise ValueError(f"{name} column {value!r} has {row['bad']} value(s) that are not {what} (null, NaN, "
                         f"infinite{', zero or negative' if positive else ''})")


def _labels(frames: list[tuple[DataFrame, str]], kind: str) -> np.ndarray:
    """The distinct ids of the frames' columns, sorted: the model's labels."""
    ids = None
    for df, column in frames:
        one = df.select(F.col(column).alias("id"))
        ids = one if ids is None else ids.unionByName(one)
    values = ids.distinct().toPandas()["id"].to_numpy()
    if kind == "int":
        return np.sort(values.astype(np.int64))
    out = np.empty(len(values), dtype=object)
    out[:] = sorted(values.tolist())
    return out


def _feature_table(df: DataFrame, id_col: str, feature_col: str, value_col: str | None, labels: np.ndarray,
                   name: str) -> tuple[sp.csr_matrix, list]:
    """The side features as a float32 CSR matrix (rows: the labels; columns: the sorted
    feature names) and the names. Repeated (id, feature) pairs are summed."""
    value = F.col(value_col).cast("double") if value_col else F.lit(1.0)
    pdf = df.select(F.col(id_col).alias("id"), F.col(feature_col).cast("string").alias("feature"),
                    value.alias("value")).toPandas()
    if pdf["feature"].isna().any():
        raise ValueError(f"{name} column {feature_col!r} has null feature names")
    names = sorted(pdf["feature"].unique().tolist())
    rows = pd.Index(labels).get_indexer(pdf["id"].to_numpy())
    cols = pd.Index(names).get_indexer(pdf["feature"].to_numpy())
    return _summed_csr(rows, cols, pdf["value"].to_numpy(np.float64), (len(labels), len(names))), names


def _summed_csr(rows: np.ndarray, cols: np.ndarray, values: np.ndarray, shape: tuple) -> sp.csr_matrix:
    """float32 CSR of the entries, repeated (row, col) entries summed whatever their order:
    sorted by (row, col, value), summed in float64, rounded once."""
    order = np.lexsort((values, cols, rows))
    rows, cols, values = rows[order], cols[order], values[order]
    first = np.ones(len(rows), bool)
    first[1:] = (rows[1:] != rows[:-1]) | (cols[1:] != cols[:-1])
    starts = np.flatnonzero(first)
    summed = np.add.reduceat(values, starts) if len(values) else values
    rows, cols = rows[starts], cols[starts]
    indptr = np.zeros(shape[0] + 1, np.int64)
    np.add.at(indptr, rows + 1, 1)
    m = sp.csr_matrix((summed.astype(np.float32), cols.astype(np.int32), np.cumsum(indptr).astype(np.int32)),
                      shape=shape)
    m.has_sorted_indices = True
    return m


# ----------------------------------------------------------------------------- worker side


def _index_batches(batches, bc_labels, user_col: str, item_col: str, weight_col: str | None):
    """(u, i, w) rows of the interactions: the labels' rows and the weight as float64."""
    users, items = (pd.Index(x) for x in bc_labels.value)
    for batch in batches:
        u = users.get_indexer(batch.column(user_col).to_numpy(zero_copy_only=False)).astype(np.int32)
        i = items.get_indexer(batch.column(item_col).to_numpy(zero_copy_only=False)).astype(np.int32)
        if weight_col is None:
            w = np.ones(len(u))
        else:
            w = batch.column(weight_col).cast(pa.float64()).to_numpy(zero_copy_only=False)
        yield pa.RecordBatch.from_arrays([pa.array(u), pa.array(i), pa.array(w)], names=["u", "i", "w"])


def _block_records(batches, side: str, bc_static, block_rows: int, alpha: float):
    """The records of the blocks of rows whose interactions this partition holds."""
    static = bc_static.value
    n_rows, n_other = static["n"][side], static["n"][_OTHER[side]]
    key, col = ("u", "i") if side == "user" else ("i", "u")
    parts = [b for b in batches if b.num_rows]
    if not parts:
        return
    table = pa.Table.from_batches(parts)
    rows = table.column(key).to_numpy().astype(np.int64)
    cols = table.column(col).to_numpy().astype(np.int64)
    weights = table.column("w").to_numpy()
    features = blocks.csr_of(static["features"][side])
    n_identity = static["n_identity"][side]
    which = rows // block_rows
    order = np.argsort(which, kind="stable")
    which, rows, cols, weights = which[order], rows[order], cols[order], weights[order]
    bounds = np.flatnonzero(np.r_[True, which[1:] != which[:-1], True])
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        b = int(which[lo])
        start = b * block_rows
        stop = min(n_rows, start + block_rows)
        summed = _summed_csr(rows[lo:hi] - start, cols[lo:hi], weights[lo:hi], (stop - start, n_other))
        conf = sp.csr_matrix((confidences(alpha, summed.data), summed.indices, summed.indptr), shape=summed.shape)
        record = blocks.make_block(b, start, conf, features[start:stop], n_identity, np.zeros((0, 1), np.float32))
        yield pa.RecordBatch.from_arrays([pa.array([b], pa.int32()), pa.array([pickle.dumps(record)], pa.binary())],
                                         names=["block", "record"])


_OTHER = {"user": "item", "item": "user"}

# The other side's vectors of the running half-step in this Python worker, by token
_CONTEXTS: OrderedDict[str, dict] = OrderedDict()


def _context(bc_static, bc_step, bc_gram=None) -> dict:
    token, side, params, biases, threads, _ = bc_step.value
    ctx = _CONTEXTS.get(token)
    if ctx is None:
        other = _OTHER[side]
        ctx = blocks.other_side(blocks.csr_of(bc_static.value["features"][other]), params[other], biases, threads)
        _CONTEXTS[token] = ctx
        while len(_CONTEXTS) > 2:
            _CONTEXTS.popitem(last=False)
    if bc_gram is not None and "gram" not in ctx:
        ctx["gram"], ctx["g"] = bc_gram.value
    return ctx


def _attach(record: dict, bc_step) -> dict:
    """The record with its identity rows' current parameters and penalties."""
    _, side, params, _, _, penalties = bc_step.value
    own = params[side]
    rows = slice(record["start"], record["start"] + record["n"])
    record["params"] = (np.array(own[rows]) if record["n_id"] else np.zeros((0, own.shape[1]), np.float32))
    record["lam"] = penalties[rows] if penalties is not None and record["n_id"] else None
    return record


# Where the workers keep their blocks' solver vectors between the jobs of a half-step: a
# folder per fit in the worker machine's temporary folder, one file per block, replaced
# whole after each job. A block whose file is missing or behind (another machine ran its
# last task, or the file was lost) replays the half-step's earlier steps from its record:
# every step is deterministic, so the replay reaches the same bits.
_VECTORS = ("x", "r", "d", "p", "q", "params")


def _folder(fit: str) -> str:
    """This machine's folder of the fit's block files."""
    return os.path.join(tempfile.gettempdir(), f"halvendrix-als-{fit}")


def _state_path(folder: str, block: int) -> str:
    return os.path.join(folder, f"block-{block}.pkl")


def _load_state(folder: str, token: str, block: int, version: int) -> dict | None:
    try:
        with open(_state_path(folder, block), "rb") as f:
            saved = pickle.load(f)
    except (OSError, EOFError, pickle.UnpicklingError):
        return None
    if saved.get("token") != token or saved.get("version") != version:
        return None
    return saved["vectors"]


def _save_state(folder: str, token: str, block: int, version: int, record: dict) -> None:
    os.makedirs(folder, exist_ok=True)
    path = _state_path(folder, block)
    part = f"{path}.{os.getpid()}.{uuid.uuid4().hex}"
    try:
        with open(part, "wb") as f:
            pickle.dump({"token": token, "version": version,
                         "vectors": {k: record[k] for k in _VECTORS if k in record}}, f, protocol=5)
        os.replace(part, path)   # a reader sees the old file or the new one, never a part
    except OSError:
        try:
            os.remove(part)
        except OSError:
            pass   # a missing file only costs a replay


def _remove_states(folder: str) -> None:
    shutil.rmtree(folder, ignore_errors=True)


class _Runner:
    """``run`` of ``blocks.solve_side`` over an RDD of (block, record): each call is one
    job; the blocks' vectors stay with the workers (see ``_save_state``), only each
    block's results travel to the driver."""

    def __init__(self, records, bc_static, bc_step, bc_gram, fit: str):
        self.records = records
        self.handles = (bc_static, bc_step, bc_gram)
        self.fit = fit
        self.token = uuid.uuid4().hex
        self.history: list = []

    def __call__(self, step, *args):
        self.history.append((step, args))
        history, handles, fit, token = list(self.history), self.handles, self.fit, self.token

        def task(kv):
            b, record = kv
            ctx = _context(*handles)
            folder = _folder(fit)
            version = len(history) - 1
            vectors = _load_state(folder, token, b, version) if version else {}
            if vectors is None:   # replay the steps this block's file does not hold
                for earlier, earlier_args in history[:-1]:
                    earlier(record, ctx, *earlier_args)
            else:
                record.update(vectors)
            result = step(record, ctx, *args)
            _save_state(folder, token, b, version + 1, record)
            return b, result

        results = sorted(self.records.map(task).collect(), key=lambda t: t[0])
        return [r for _, r in results]


# ----------------------------------------------------------------------------- the trainer


def fit_als(interactions: DataFrame, user_features: DataFrame | None = None, item_features: DataFrame | None = None,
            *, model: QuorvaneALS | None = None, epochs: int | None = None, user_col: str = "user",
            item_col: str = "item", weight_col: str | None = None, feature_col: str = "feature",
            value_col: str | None = None, num_partitions: int | None = None, threads_per_task: int = 1,
            progress: bool = False, checkpoint: Any = None, checkpoint_every: int = 1,
            keep_interactions: bool = False, **settings: Any) -> QuorvaneALS:
    """Train a :class:`~halvendrix.QuorvaneALS` on Spark DataFrames.

    The model is the one :meth:`QuorvaneALS.fit` trains on the same data with the same
    settings and ``random_state``, bit for bit, whatever the partitioning and the number
    of executors: each block of rows is solved in a task by the same native kernels, and
    every sum across rows is added in a fixed block order. It comes back as an ordinary
    model (predict, recommend, cold start from features, save/load, Spark scoring).

    Parameters
    ----------
    interactions : pyspark.sql.DataFrame
        One row per interaction: ``user_col``, ``item_col`` (integers or strings) and,
        with ``weight_col``, a positive finite weight. Repeated (user, item) rows are
        summed, as :meth:`Interactions.from_records` does.
    user_features, item_features : pyspark.sql.DataFrame, optional
        Side features in long form: one row per (id, feature) with the id in
        ``user_col`` (``item_col``), the feature's name in ``feature_col`` and, with
        ``value_col``, its weight (1.0 otherwise). Feature columns are the names in sorted
        order. Ids found only here become users (items) without interactions.
    model : QuorvaneALS, optional
        The settings to train with (an unfitted model), or a fitted model to train further
        on the same users, items and features (a checkpoint read back with
        :func:`halvendrix.load`: the iterations continue where it stopped, bit for bit).
    epochs : int, optional
        Iterations to run; the model's ``iterations`` when None.
    user_col, item_col, weight_col, feature_col, value_col : str
        Column names.
    num_partitions : int, optional
        Partitions of the blocks of rows (Spark's default parallelism when None).
    threads_per_task : int
        Native threads in each task.
    progress : bool
        A progress bar on the driver (rows solved, per iteration).
    checkpoint : str or os.PathLike, optional
        A model file written after every ``checkpoint_every`` iterations (and the last),
        as :meth:`QuorvaneALS.fit` writes it. If the driver fails, ``hx.load(path)`` passed
        as ``model`` resumes from the last finished iteration.
    keep_interactions : bool
        Collect the interactions to the driver as the model's ``train_matrix_`` (what
        ``recommend`` leaves out as seen, and what a one-machine fit keeps). Off by
        default: the model then knows no training interactions, and seen items are left
        out by passing them to :func:`halvendrix.spark.recommend` as ``exclude``.
    **settings
        :class:`QuorvaneALS` settings (``no_components``, ``regularization``, ...) when no
        ``model`` is given.

    Returns
    -------
    QuorvaneALS

    Examples
    --------
    >>> from halvendrix import spark as hx_spark
    >>> from pyspark.sql import SparkSession
    >>> session = SparkSession.builder.getOrCreate()
    >>> df = session.createDataFrame([("a", "x"), ("a", "y"), ("b", "x"), ("c", "z")], "user string, item string")
    >>> genres = session.createDataFrame([("x", "drama"), ("y", "comedy"), ("z", "drama")],
    ...                                  "item string, feature string")
    >>> model = hx_spark.fit_als(df, item_features=genres, no_components=4, iterations=3, random_state=0)
    >>> model.item_feature_names_, model.epochs_
    (['comedy', 'drama'], 3)
    >>> model.recommend(["b"], k=2, exclude=None)[0].shape   # no seen items: they stayed in Spark
    (1, 2)
    """
    _frame(interactions, "interactions", [user_col, item_col] + ([weight_col] if weight_col else []))
    kind = _id_kind(interactions, "interactions", user_col)
    item_kind = _id_kind(interactions, "interactions", item_col)
    feature_frames = {"user": (user_features, user_col, kind), "item": (item_features, item_col, item_kind)}
    for side, (df, col, want) in feature_frames.items():
        if df is None:
            continue
        name = f"{side}_features"
        _frame(df, name, [col, feature_col] + ([value_col] if value_col else []))
        got = _id_kind(df, name, col)
        if got != want:
            raise TypeError(f"{name} column {col!r} holds {got} ids but interactions column {col!r} holds {want} "
                            f"ids; ids of one side must be of one type")
        if value_col:
            _number_column(df, name, value_col)
    if weight_col:
        _number_column(interactions, "interactions", weight_col)
    if model is None:
        model = QuorvaneALS(**settings)
    elif settings:
        raise TypeError(f"give the settings either as a model or as keywords, not both (got model and "
                        f"{', '.join(sorted(settings))})")
    if not isinstance(model, QuorvaneALS):
        raise TypeError(f"model must be a halvendrix QuorvaneALS, got {type(model).__name__}")
    with model._training_call("its solves releasing the interpreter lock"):
        continuing = getattr(model, "_fitted", False)
        s = model._fitted_settings if continuing else model._settings()
        epochs = s["iterations"] if epochs is None else epochs
        epochs, _, _, progress = model._check_loop_args(epochs, 1, None, None, progress)
        threads = check_positive_int(threads_per_task, "threads_per_task")
        options = model._loop_options(checkpoint, checkpoint_every, None, False)
        model._check_checkpoint_target(options, continuing)
        if num_partitions is not None and (isinstance(num_partitions, bool) or not isinstance(num_partitions, int)
                                           or num_partitions < 1):
            raise ValueError(f"num_partitions must be a positive integer or None, got {num_partitions!r}")

        _check_values(interactions, "interactions", [user_col, item_col], weight_col, positive=True)
        for side, (df, col, _) in feature_frames.items():
            if df is not None:
                _check_values(df, f"{side}_features", [col, feature_col], value_col, positive=False)

        spark = interactions.sparkSession
        sc = spark.sparkContext
        labels = {side: _labels([(interactions, col)] + ([(df, col)] if df is not None else []), k)
                  for side, (df, col, k) in feature_frames.items()}
        side_tables = {side: (_feature_table(df, col, feature_col, value_col, labels[side], f"{side}_features")
                              if df is not None else (None, None))
                       for side, (df, col, _) in feature_frames.items()}
        n = {side: len(labels[side]) for side in ("user", "item")}
        full = {side: model._feature_matrix(side_tables[side][0], n[side], f"{side}_features", s["identity_features"])
                for side in ("user", "item")}
        model._check_feature_matrices(s, full["user"], full["item"])
        block_rows = _hybrid.LS_BLOCK_ROWS
        partitions = num_partitions or sc.defaultParallelism

        bc_labels = sc.broadcast((labels["user"], labels["item"]))
        indexed = interactions.select(user_col, item_col, *([weight_col] if weight_col else [])).mapInArrow(
            lambda it: _index_batches(it, bc_labels, user_col, item_col, weight_col), "u int, i int, w double")

        if continuing:
            _check_same_data(model, labels, full, side_tables)
        else:
            train = _collect_matrix(indexed, n) if keep_interactions else sp.csr_matrix((n["user"], n["item"]),
                                                                                         dtype=np.float32)
            model._seeded = model.random_state is not None
            model.user_feature_matrix_, model.item_feature_matrix_ = full["user"], full["item"]
            model.user_feature_names_ = column_names(side_tables["user"][1], full["user"].shape[1] -
                                                     (n["user"] if s["identity_features"] else 0))
            model.item_feature_names_ = column_names(side_tables["item"][1], full["item"].shape[1] -
                                                     (n["item"] if s["identity_features"] else 0))
            data = types.SimpleNamespace(user_labels=labels["user"], item_labels=labels["item"], item_names=None)
            shapes = (full["user"].shape[1], full["item"].shape[1])
            model._start(s, train, data, lambda rng: model._init_arrays(s, *shapes, rng))

        n_identity = {side: (n[side] if s["identity_features"] else 0) for side in ("user", "item")}
        bc_static = sc.broadcast({"features": {side: blocks.csr_parts(full[side]) for side in full}, "n": n,
                                  "n_identity": n_identity})
        alpha = s["alpha"]
        fit = uuid.uuid4().hex
        base, touched, counts = {}, {}, {}
        try:
            for side in ("user", "item"):
                key = "u" if side == "user" else "i"
                built = indexed.withColumn("block", (F.col(key) / F.lit(block_rows)).cast("int")).repartition(
                    partitions, "block").mapInArrow(
                    lambda it, side=side: _block_records(it, side, bc_static, block_rows, alpha),
                    "block int, record binary")
                rdd = built.rdd.map(lambda r: (r[0], pickle.loads(r[1])))
                present = set(rdd.keys().collect())
                missing = [b for b in range(math.ceil(n[side] / block_rows)) if b not in present]
                if missing:   # rows with features but no interactions
                    empty = [(b, _empty_block(b, side, full, n, n_identity, block_rows)) for b in missing]
                    rdd = rdd.union(sc.parallelize(empty, max(1, min(len(empty), partitions))))
                base[side] = rdd.persist(StorageLevel.MEMORY_AND_DISK)
                described = sorted(base[side].mapValues(lambda r: (r["touched"], np.diff(r["conf"][0]))).collect(),
                                   key=lambda x: x[0])
                touched[side] = [t for _, (t, _) in described]
                counts[side] = np.concatenate([c for _, (_, c) in described])

            # each identity feature's penalty, from its row's interactions, as one process computes it
            means, penalties = identity_penalties(s, counts, n_identity)

            def run_epoch(report):
                _half_step(model, s, "user", base, touched, bc_static, n_identity, threads, block_rows, sc,
                           partitions, n, fit, penalties["user"])
                report(n["user"], n["user"] + n["item"])
                _half_step(model, s, "item", base, touched, bc_static, n_identity, threads, block_rows, sc,
                           partitions, n, fit, penalties["item"])
                model._count_means = means
                report(n["user"] + n["item"], n["user"] + n["item"])

            model._run_epochs(epochs, run_epoch, None, model.train_matrix_, None, progress, threads, options)
        finally:
            # the block files: this machine's, then (best effort) every worker machine's
            _remove_states(_folder(fit))
            sweeps = 2 * max(partitions, sc.defaultParallelism)
            try:
                sc.parallelize(range(sweeps), sweeps).foreach(lambda _: _remove_states(_folder(fit)))
            except Exception:   # noqa: BLE001 - cleaning up must not hide the fit's own error
                pass
            for rdd in base.values():
                rdd.unpersist()
            for bc in (bc_labels, bc_static):
                bc.unpersist()
        return model


def _half_step(model, s, side, base, touched, bc_static, n_identity, threads, block_rows, sc, partitions, n, fit,
               penalties):
    other = _OTHER[side]
    with_biases = s["biases"]
    arrays = model._arrays
    packed = {x: packed_params(arrays[f"{x}_features"], arrays[f"{x}_biases"], with_biases) for x in ("user", "item")}
    token = uuid.uuid4().hex
    bc_step = sc.broadcast((token, side, packed, with_biases, threads, penalties))
    bc_gram = None
    try:
        n_other_blocks = math.ceil(n[other] / block_rows)
        terms = sc.parallelize(range(n_other_blocks), max(1, min(n_other_blocks, partitions))).map(
            lambda c: blocks.gramian_term(_context(bc_static, bc_step), c, block_rows)).collect()
        bc_gram = sc.broadcast(blocks.add_terms(terms, packed[side].shape[1]))
        records = base[side].map(lambda kv: (kv[0], _attach(kv[1], bc_step)))
        runner = _Runner(records, bc_static, bc_step, bc_gram, fit)
        n_id = n_identity[side]
        side_params, identity = blocks.solve_side(runner, touched[side], packed[side][n_id:], n_id,
                                                  s["regularization"], s["side_regularization"], s["cg_steps"],
                                                  block_rows, s["solver"] == "exact")
    finally:
        for bc in (bc_step, bc_gram):
            if bc is not None:
                bc.unpersist()
    solved = np.vstack(identity + [side_params]) if identity else side_params
    # in place: the native model record keeps viewing these arrays
    if with_biases:
        np.copyto(arrays[f"{side}_features"], solved[:, :-1])
        np.copyto(arrays[f"{side}_biases"], solved[:, -1])
    else:
        np.copyto(arrays[f"{side}_features"], solved)


def _empty_block(b, side, full, n, n_identity, block_rows):
    start = b * block_rows
    stop = min(n[side], start + block_rows)
    conf = sp.csr_matrix((stop - start, n[_OTHER[side]]), dtype=np.float32)
    return blocks.make_block(b, start, conf, full[side][start:stop], n_identity[side], np.zeros((0, 1), np.float32))


def _collect_matrix(indexed: DataFrame, n: dict) -> sp.csr_matrix:
    pdf = indexed.toPandas()
    return _summed_csr(pdf["u"].to_numpy(np.int64), pdf["i"].to_numpy(np.int64), pdf["w"].to_numpy(np.float64),
                       (n["user"], n["item"]))


def _check_same_data(model: QuorvaneALS, labels: dict, full: dict, side_tables: dict) -> None:
    """A fitted model continues only on its own users, items and features."""
    from ._hybrid import _same_matrix, same_labels

    for side in ("user", "item"):
        if not same_labels(getattr(model, f"{side}_labels_"), labels[side]):
            raise ValueError(f"model was fitted on other {side}s than the DataFrames hold; continue a model only on "
                             f"the data it was trained on")
        if not _same_matrix(getattr(model, f"{side}_feature_matrix_"), full[side]):
            raise ValueError(f"model was fitted with other {side} features than the DataFrames hold")
