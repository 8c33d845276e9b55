"""Batch recommendation and offline evaluation on Apache Spark.

Both jobs are independent per user, so they split across executors without changing a
bit of the answer: each partition gathers its users into blocks and runs the same native
top-k, rank and AUC kernels as :meth:`Quorvane.recommend` and :func:`halvendrix.evaluate`.

The model travels once per job: it is written in the ``.npz`` format of ``save`` into
memory, broadcast, and loaded lazily once per Python worker process, where it stays
cached for the following tasks and batches. An item index for approximate top-k travels
with it the same way, in the format of ``ItemIndex.save``. Data moves as Arrow record batches
(``mapInArrow``) in both directions; per-row work happens only in NumPy, pandas and the
native kernels.

Needs the ``spark`` extra: ``pip install halvendrix[spark]``.
"""

from __future__ import annotations

import functools
import io
import math
import uuid
from collections import OrderedDict
from typing import Any, Iterator

try:
    import pyarrow as pa
    import pyspark
    from pyspark.sql import DataFrame
    from pyspark.sql import functions as F
    from pyspark.sql import types as T
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError("halvendrix.spark needs PySpark and pyarrow: pip install 'halvendrix[spark]'") from exc

import numpy as np
import pandas as pd
import scipy.sparse as sp

from ._data import check_num_threads
from ._index import ItemIndex, recommend_rows
from ._spark_als import fit_als

__all__ = ["recommend", "evaluate", "fit_als"]

# Users per kernel call. Large enough that the per-call cost (one row pointer array of the
# model's user count for the block's sparse matrices) stays small against the scoring.
BLOCK_USERS = 4096

_UNKNOWN_POLICIES = ("raise", "skip")


# ----------------------------------------------------------------------------- driver-side checks


def _check_model(model: Any) -> None:
    from . import TwoTower
    from ._hybrid import HybridModel

    if not isinstance(model, (HybridModel, TwoTower)):
        raise TypeError(f"model must be a fitted halvendrix Quorvane, QuorvaneALS or TwoTower model, got "
                        f"{type(model).__name__}")
    model._check_fitted()


def _check_int(value: Any, name: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer >= 1, got {type(value).__name__} {value!r}")
    if not 1 <= int(value) <= np.iinfo(np.int32).max:
        raise ValueError(f"{name} must be an integer >= 1, got {value}")
    return int(value)


def _check_frame(df: Any, name: str, columns: tuple[str, ...]) -> None:
    if not isinstance(df, DataFrame):
        raise TypeError(f"{name} must be a Spark DataFrame, got {type(df).__name__}")
    missing = [c for c in columns if c not in df.columns]
    if missing:
        raise ValueError(f"{name} has no column {', '.join(repr(c) for c in missing)}; "
                         f"its columns are {df.columns}")


def _check_policy(value: Any) -> str:
    if value not in _UNKNOWN_POLICIES:
        raise ValueError(f"unknown_users must be 'raise' or 'skip', got {value!r}")
    return value


def _label_kind(labels: np.ndarray | None) -> str:
    """What the model's labels are, as Spark must hold them: "row" (fitted on a matrix, so
    ids are integer rows), "int", "str" or "float"."""
    if labels is None:
        return "row"
    kind = labels.dtype.kind
    if kind in "iu":
        return "int"
    if kind in "US":
        return "str"
    if kind == "f":
        return "float"
    values = labels.tolist()
    for name, cls in (("str", str), ("int", int), ("float", float)):
        if all(isinstance(v, cls) and not isinstance(v, bool) for v in values):
            return name
    raise TypeError("the model's labels mix types; Spark columns hold one type, so fit the model on "
                    "labels that are all strings, all integers or all floats")


_KIND_OF_SPARK_TYPE = (
    ((T.ByteType, T.ShortType, T.IntegerType, T.LongType), ("row", "int")),
    ((T.StringType,), ("str",)),
    # only doubles: a 32-bit float id is the label rounded, and would never match it
    ((T.DoubleType,), ("float",)),
)


def _check_column_type(df: DataFrame, name: str, column: str, kind: str, what: str) -> None:
    dtype = df.schema[column].dataType
    for spark_types, kinds in _KIND_OF_SPARK_TYPE:
        if isinstance(dtype, spark_types) and kind in kinds:
            return
    expected = {"row": "integer row ids (the model was fitted on a matrix)", "int": "integer labels",
                "str": "string labels", "float": "floating-point labels (double)"}[kind]
    raise TypeError(f"{name} column {column!r} has type {dtype.simpleString()}, but the model's {what} "
                    f"ids are {expected}")


_SPARK_TYPE_OF_KIND = {"row": T.IntegerType(), "int": T.LongType(), "str": T.StringType(), "float": T.DoubleType()}


# ----------------------------------------------------------------------------- shipping the model


def _ship(spark_context: Any, model: Any, index: Any = None) -> Any:
    """Broadcast the saved model (and item index) with a token that names this copy in
    worker caches."""
    buffer = io.BytesIO()
    model.save(buffer)
    index_bytes = None
    if index is not None:
        index_buffer = io.BytesIO()
        index.save(index_buffer)
        index_bytes = index_buffer.getvalue()
    return spark_context.broadcast((uuid.uuid4().hex, buffer.getvalue(), index_bytes))


class _Loaded:
    """A model (and its item index) loaded in a worker, with vectorised label lookups built once."""

    def __init__(self, payload: bytes, index_payload: bytes | None = None):
        from . import load

        self.model = load(io.BytesIO(payload))
        self.index = None if index_payload is None else ItemIndex.load(io.BytesIO(index_payload), self.model)
        self.n_users = self.model.n_users_
        self.n_items = self.model.n_items_
        self.user_labels = self.model.user_labels_
        self.item_labels = self.model.item_labels_
        self._user_index = None if self.user_labels is None else pd.Index(self.user_labels)
        self._item_index = None if self.item_labels is None else pd.Index(self.item_labels)

    def user_rows(self, values: pa.Array) -> np.ndarray:
        return _lookup(values, self._user_index, self.n_users)

    def item_rows(self, values: pa.Array) -> np.ndarray:
        return _lookup(values, self._item_index, self.n_items)


def _lookup(values: pa.Array, index: pd.Index | None, n: int) -> np.ndarray:
    """int32 rows of the ids in ``values``; -1 for ids the model does not know (and nulls)."""
    if values.null_count:
        valid = np.asarray(values.is_valid().to_numpy(zero_copy_only=False), bool)
        out = np.full(len(values), -1, np.int32)
        out[valid] = _lookup(values.drop_null(), index, n)
        return out
    ids = values.to_numpy(zero_copy_only=False)
    if index is None:
        ids = ids.astype(np.int64, copy=False)
        return np.where((ids >= 0) & (ids < n), ids, -1).astype(np.int32)
    return index.get_indexer(ids).astype(np.int32)


# Models loaded in this Python worker process, by shipping token. Spark reuses worker
# processes across tasks, so a model is read once per process, not once per task or batch.
_LOADED: OrderedDict[str, _Loaded] = OrderedDict()
_LOADED_KEEP = 2


def _worker_model(shipped: Any) -> _Loaded:
    token, payload, index_payload = shipped.value
    loaded = _LOADED.get(token)
    if loaded is None:
        loaded = _Loaded(payload, index_payload)
        _LOADED[token] = loaded
        while len(_LOADED) > _LOADED_KEEP:
            _LOADED.popitem(last=False)
    return loaded


# ----------------------------------------------------------------------------- worker side

_ARROW_TYPE = {T.ByteType: pa.int8(), T.ShortType: pa.int16(), T.IntegerType: pa.int32(),
               T.LongType: pa.int64(), T.StringType: pa.string(), T.FloatType: pa.float32(),
               T.DoubleType: pa.float64()}

_NOTHING = object()


class _Unknown:
    """Ids the model does not know, met in one partition: how many, and the first few.

    With ``distinct`` the ids arrive sorted, so a repeated id is a neighbour (possibly
    across two batches) and is counted once; otherwise every occurrence counts."""

    def __init__(self, distinct: bool):
        self.distinct = distinct
        self.count = 0
        self.examples: list = []
        self._last: Any = _NOTHING

    def add(self, ids: pa.Array) -> None:
        if not len(ids):
            return
        values = np.empty(len(ids), dtype=object)
        values[:] = ids.to_pylist()
        fresh = np.ones(len(values), bool)
        if self.distinct:
            fresh[1:] = values[1:] != values[:-1]
            fresh[0] = self._last is _NOTHING or values[0] != self._last
            self._last = values[-1]
        self.count += int(fresh.sum())
        if len(self.examples) < 5:
            self.examples.extend(values[fresh][: 5 - len(self.examples)].tolist())

    def shown(self) -> str:
        return ", ".join(repr(x) for x in self.examples)


def _unknown_users_message(name: str, count: int, shown: str) -> str:
    return (f"{name} holds {count} user ids unknown to the model (e.g. {shown}); "
            f"pass unknown_users='skip' to leave them out")


def _mask(values: pa.Array, keep: np.ndarray) -> pa.Array:
    return values.filter(pa.array(keep))


def _sorted_blocks(batches: Iterator[pa.RecordBatch], loaded: _Loaded, unknown: _Unknown, block_users: int,
                   unknown_items: _Unknown | None = None) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """Blocks of whole users from a partition sorted by user id.

    Every batch has the columns (user id, item id, flag). Yields (user rows, item rows,
    flags) of the known users' pairs, ``block_users`` users at a time (fewer in the last
    block); a user's pairs never straddle two blocks. Pairs with flag 0 whose user the model
    does not know go to ``unknown``; other pairs of unknown users are dropped. With
    ``unknown_items``, pairs with flag 0 of a known user and an unknown item go there.
    """
    rows = np.zeros(0, np.int32)
    items = np.zeros(0, np.int32)
    flags = np.zeros(0, np.int8)
    for batch in batches:
        b_rows = loaded.user_rows(batch.column(0))
        b_items = loaded.item_rows(batch.column(1))
        b_flags = batch.column(2).to_numpy(zero_copy_only=False).astype(np.int8, copy=False)
        known = b_rows >= 0
        if not known.all():
            unknown.add(_mask(batch.column(0), ~known & (b_flags == 0)))
            b_rows, b_items, b_flags = b_rows[known], b_items[known], b_flags[known]
        if unknown_items is not None:
            bad = (b_items < 0) & (b_flags == 0)
            if bad.any():
                unknown_items.add(_mask(_mask(batch.column(1), known), bad))
                b_rows, b_items, b_flags = b_rows[~bad], b_items[~bad], b_flags[~bad]
        rows = np.concatenate([rows, b_rows])
        items = np.concatenate([items, b_items])
        flags = np.concatenate([flags, b_flags])
        # starts[j]: first pair of user j + 1; the last user may continue in the next batch
        starts = np.flatnonzero(rows[1:] != rows[:-1]) + 1
        n_blocks = len(starts) // block_users
        lo = 0
        for b in range(n_blocks):
            hi = starts[(b + 1) * block_users - 1]
            yield rows[lo:hi], items[lo:hi], flags[lo:hi]
            lo = hi
        if lo:
            rows, items, flags = rows[lo:], items[lo:], flags[lo:]
    if len(rows):
        yield rows, items, flags


def _pairs_csr(rows: np.ndarray, items: np.ndarray, n_rows: int, n_items: int) -> sp.csr_matrix:
    """Canonical float32 CSR (sorted indices, duplicates merged, values 1) of the pairs."""
    m = sp.csr_matrix((np.ones(len(rows), np.float32), (rows, items)), shape=(n_rows, n_items))
    m.sum_duplicates()
    m.data[:] = 1.0
    return m


def _recommend_batch(loaded: _Loaded, rows: np.ndarray, exclude: sp.csr_matrix | None, k: int,
                     threads: int, out: tuple) -> pa.RecordBatch:
    """One output batch (user, item, score, rank) for a block of user rows."""
    k = min(k, loaded.n_items)  # no list is longer than the catalogue
    threads = check_num_threads(threads, work=len(rows))
    if loaded.index is None:
        items, scores = loaded.model._recommend_rows(rows, k, exclude, threads)
    else:
        items, scores = recommend_rows(loaded.model, loaded.index, rows, k, exclude, threads)
    filled = items >= 0                      # missing slots only ever trail a user's list
    users = rows if loaded.user_labels is None else loaded.user_labels[rows]
    out_users = np.repeat(users, k).reshape(len(rows), k)[filled]
    out_items = items[filled] if loaded.item_labels is None else loaded.item_labels[items[filled]]
    ranks = np.broadcast_to(np.arange(1, k + 1, dtype=np.int32), items.shape)[filled]
    user_col, user_type, item_col, item_type = out
    return pa.RecordBatch.from_arrays(
        [pa.array(out_users, type=user_type), pa.array(out_items, type=item_type),
         pa.array(scores[filled], type=pa.float32()), pa.array(ranks, type=pa.int32())],
        names=[user_col, item_col, "score", "rank"])


def _recommend_users(shipped: Any, k: int, threads: int, policy: str, exclude_train: bool,
                     out: tuple, skipped: Any, block_users: int,
                     batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
    """Partition function when no exclusion pairs travel with the users: each Arrow batch
    is cut into blocks of users as it comes."""
    loaded = _worker_model(shipped)
    exclude = loaded.model._exclude_matrix("train") if exclude_train else None
    for batch in batches:
        ids = batch.column(0)
        rows = loaded.user_rows(ids)
        known = rows >= 0
        if not known.all():
            unknown = _Unknown(distinct=False)
            unknown.add(_mask(ids, ~known))
            if policy == "raise":
                raise ValueError(_unknown_users_message("users", unknown.count, unknown.shown()))
            if skipped is not None:
                skipped.add(unknown.count)
            rows = rows[known]
        for lo in range(0, len(rows), block_users):
            yield _recommend_batch(loaded, rows[lo:lo + block_users], exclude, k, threads, out)


def _recommend_grouped(shipped: Any, k: int, threads: int, policy: str, out: tuple, skipped: Any, block_users: int,
                       batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
    """Partition function for users (flag 0) sorted together with their exclusion pairs
    (flag 1): each block of whole users gets the sparse matrix of its own exclusions."""
    loaded = _worker_model(shipped)
    unknown = _Unknown(distinct=False)
    for rows, items, flags in _sorted_blocks(batches, loaded, unknown, block_users):
        if policy == "raise" and unknown.count:
            break
        request = flags == 0
        if not request.any():
            continue
        pairs = ~request & (items >= 0)
        exclude = (_pairs_csr(rows[pairs], items[pairs], loaded.n_users, loaded.n_items)
                   if pairs.any() else None)
        yield _recommend_batch(loaded, rows[request], exclude, k, threads, out)
    if unknown.count:
        if policy == "raise":
            raise ValueError(_unknown_users_message("users", unknown.count, unknown.shown()))
        if skipped is not None:
            skipped.add(unknown.count)


_EVALUATE_SCHEMA = ("users long, auc double, precision double, recall double, ndcg double, "
                    "unknown_users long, unknown_items long, user_examples string, item_examples string")


def _evaluate_grouped(shipped: Any, k: int, threads: int, block_users: int, seen: bool,
                      batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
    """Partition function for test pairs (flag 0) sorted together with train pairs (flag 1):
    one row of metric sums per block of whole users, and a last row with what the model
    did not know. With ``seen`` the model's own training pairs are the train pairs."""
    from ._evaluate import per_user_metrics

    loaded = _worker_model(shipped)
    threads = check_num_threads(threads)  # never more than this worker's cores
    keys = ("auc", f"precision@{k}", f"recall@{k}", f"ndcg@{k}")
    unknown_users = _Unknown(distinct=True)
    unknown_items = _Unknown(distinct=False)
    sums: list[list] = [[] for _ in range(len(keys) + 1)]
    for rows, items, flags in _sorted_blocks(batches, loaded, unknown_users, block_users, unknown_items):
        test = flags == 0
        if not test.any():
            continue
        n_rows = int(rows[test].max()) + 1
        train = (flags == 1) & (items >= 0) & (rows < n_rows)
        train_rows, train_items = rows[train], items[train]
        if seen:
            users = np.unique(rows[test])
            had = loaded.model.train_matrix_[users]
            train_rows, train_items = np.repeat(users, np.diff(had.indptr)), had.indices
        per = per_user_metrics(loaded.model, _pairs_csr(rows[test], items[test], n_rows, loaded.n_items),
                               _pairs_csr(train_rows, train_items, n_rows, loaded.n_items), k, threads)
        sums[0].append(len(per["user"]))
        for j, key in enumerate(keys):
            sums[j + 1].append(float(np.sum(per[key], dtype=np.float64)))
    n_blocks = len(sums[0])
    yield pa.RecordBatch.from_arrays(
        [pa.array(sums[0] + [0], pa.int64())]
        + [pa.array(column + [0.0], pa.float64()) for column in sums[1:]]
        + [pa.array([0] * n_blocks + [unknown_users.count], pa.int64()),
           pa.array([0] * n_blocks + [unknown_items.count], pa.int64()),
           pa.array([""] * n_blocks + [unknown_users.shown()], pa.string()),
           pa.array([""] * n_blocks + [unknown_items.shown()], pa.string())],
        names=["users", "auc", "precision", "recall", "ndcg", "unknown_users", "unknown_items",
               "user_examples", "item_examples"])


# ----------------------------------------------------------------------------- public functions


def _check_skipped(skipped: Any) -> None:
    if skipped is not None and not isinstance(skipped, pyspark.Accumulator):
        raise TypeError(f"skipped must be a Spark accumulator (spark.sparkContext.accumulator(0)) or None, "
                        f"got {type(skipped).__name__}")


def _check_job(k: Any, threads_per_task: Any, unknown_users: Any, skipped: Any,
               num_partitions: Any) -> tuple[int, int, str, int | None]:
    """The job arguments both entry points take, checked: k, threads, policy, partitions."""
    k = _check_int(k, "k")
    threads = _check_int(threads_per_task, "threads_per_task")
    policy = _check_policy(unknown_users)
    _check_skipped(skipped)
    if num_partitions is not None:
        num_partitions = _check_int(num_partitions, "num_partitions")
    return k, threads, policy, num_partitions


def _id_column(df: DataFrame, column: str, alias: str, like: T.DataType | None = None) -> Any:
    col = F.col(column)
    if like is not None and df.schema[column].dataType != like:
        col = col.cast(like)
    return col.alias(alias)


def _partitions(df: DataFrame, num_partitions: int | None) -> int:
    # an empty DataFrame may have no partitions; a job needs at least one
    return num_partitions if num_partitions is not None else max(1, df.rdd.getNumPartitions())


def recommend(model: Any, users: DataFrame, k: int = 10, exclude: DataFrame | str | None = "train",
              user_col: str = "user", item_col: str = "item", threads_per_task: int = 1,
              unknown_users: str = "raise", skipped: Any = None,
              num_partitions: int | None = None, index: ItemIndex | None = None) -> DataFrame:
    """Top-``k`` recommendations for every user of a Spark DataFrame.

    The same items and bit-identical scores as ``model.recommend`` on one machine (with
    the same ``index``, if any), whatever the partitioning. The job is lazy like any
    DataFrame transformation; it runs when the result is written or collected.

    Parameters
    ----------
    model : Quorvane or TwoTower
        A fitted model. It is saved into memory, broadcast, and loaded once per Python
        worker process.
    users : pyspark.sql.DataFrame
        One row per recommendation list wanted, with the ids in ``user_col``: labels when
        the model was fitted on labelled interactions, integer rows otherwise. A user
        listed twice gets two lists.
    k : int
        Length of each list. Users with fewer than ``k`` candidate items get shorter lists.
    exclude : pyspark.sql.DataFrame, "train" or None
        Items never to recommend to a user: ``"train"`` (the default, as for
        ``model.recommend``) for the training interactions the model keeps, a DataFrame of
        (``user_col``, ``item_col``) pairs (pairs with ids the model does not know are
        ignored; they are shuffled to their users' partitions), or None for none.
    user_col, item_col : str
        Column names, in the inputs and in the result.
    threads_per_task : int
        Threads of the native kernel in each Spark task; match ``spark.task.cpus``.
    unknown_users : {"raise", "skip"}
        What to do with user ids the model does not know. ``"raise"`` (the default: an
        unknown id usually means the users and the model come from different data) fails
        the job with a ValueError naming a few of them. ``"skip"`` leaves those rows out.
    skipped : pyspark.Accumulator, optional
        With ``unknown_users="skip"``, receives the number of skipped rows of ``users``
        once the job has run (counted again if the result is computed again).
    num_partitions : int, optional
        Partitions of the job; by default those of ``users``.
    index : ItemIndex, optional
        Approximate top-k from this index of the model's items (``model.build_index``),
        as ``model.recommend(..., index=index)``. It is checked against the model here,
        then broadcast with it; each worker process loads it once and checks it again.
        Needs the index's library (faiss or hnswlib) on the workers.

    Returns
    -------
    pyspark.sql.DataFrame
        Columns ``user_col`` (type of the input), ``item_col`` (the model's item labels, or
        int rows), ``score`` (float) and ``rank`` (int, 1 for the best item).

    Examples
    --------
    >>> import halvendrix as hx
    >>> from halvendrix import spark as hx_spark
    >>> from pyspark.sql import SparkSession
    >>> session = SparkSession.builder.getOrCreate()
    >>> data = hx.Interactions.from_records(["a", "a", "b"], ["x", "y", "x"])
    >>> model = hx.Quorvane(no_components=4, random_state=1).fit(data, epochs=2)
    >>> users = session.createDataFrame([("a",), ("b",)], "user string")
    >>> hx_spark.recommend(model, users, k=2, exclude=None).count()
    4
    >>> hx_spark.recommend(model, users, k=2).collect()[0]["item"]  # "b" has not seen "y"
    'y'
    """
    _check_model(model)
    _check_frame(users, "users", (user_col,))
    k, threads, policy, num_partitions = _check_job(k, threads_per_task, unknown_users, skipped, num_partitions)
    if index is not None:
        if not isinstance(index, ItemIndex):
            raise TypeError(f"index must be an ItemIndex made by model.build_index(), got {type(index).__name__}")
        index._check(model)
    user_kind, item_kind = _label_kind(model.user_labels_), _label_kind(model.item_labels_)
    _check_column_type(users, "users", user_col, user_kind, "user")
    if isinstance(exclude, str):
        if exclude != "train":
            raise ValueError(f"exclude must be a DataFrame of (user, item) pairs, 'train' or None, got {exclude!r}")
    elif exclude is not None:
        _check_frame(exclude, "exclude", (user_col, item_col))
        _check_column_type(exclude, "exclude", user_col, user_kind, "user")
        _check_column_type(exclude, "exclude", item_col, item_kind, "item")

    user_spark_type = users.schema[user_col].dataType
    item_spark_type = _SPARK_TYPE_OF_KIND[item_kind]
    out = (user_col, _ARROW_TYPE[type(user_spark_type)], item_col, _ARROW_TYPE[type(item_spark_type)])
    schema = T.StructType([T.StructField(user_col, user_spark_type), T.StructField(item_col, item_spark_type),
                           T.StructField("score", T.FloatType()), T.StructField("rank", T.IntegerType())])
    shipped = _ship(users.sparkSession.sparkContext, model, index)

    if exclude is None or isinstance(exclude, str):
        frame = users.select(F.col(user_col))
        if num_partitions is not None:
            frame = frame.repartition(num_partitions)
        job = functools.partial(_recommend_users, shipped, k, threads, policy, exclude == "train", out, skipped,
                                BLOCK_USERS)
        return frame.mapInArrow(job, schema)

    item_type = exclude.schema[item_col].dataType
    pairs = users.select(_id_column(users, user_col, "u"), F.lit(None).cast(item_type).alias("i"),
                         F.lit(0).cast("byte").alias("f")).unionByName(
        exclude.select(_id_column(exclude, user_col, "u", user_spark_type), F.col(item_col).alias("i"),
                       F.lit(1).cast("byte").alias("f")))
    grouped = pairs.repartition(_partitions(users, num_partitions), "u").sortWithinPartitions("u")
    job = functools.partial(_recommend_grouped, shipped, k, threads, policy, out, skipped, BLOCK_USERS)
    return grouped.mapInArrow(job, schema)


def evaluate(model: Any, test: DataFrame, train: Any = "model", k: int = 10, user_col: str = "user",
             item_col: str = "item", threads_per_task: int = 1, unknown_users: str = "raise",
             skipped: Any = None, num_partitions: int | None = None) -> dict:
    """Ranking quality of a fitted model on held-out pairs, computed on Spark executors.

    Returns the dict of :func:`halvendrix.evaluate` (AUC, precision, recall and NDCG at
    ``k``, means over users with test items). Each partition computes the per-user metrics
    of its users with the same kernels; the driver adds the per-block sums, so the result
    equals the one-machine figures up to the order of the final floating-point mean.

    Parameters
    ----------
    model : Quorvane or TwoTower
        A fitted model, broadcast once and loaded once per Python worker process.
    test : pyspark.sql.DataFrame
        Held-out (``user_col``, ``item_col``) pairs. Every item must be known to the model.
    train : "model", None or pyspark.sql.DataFrame
        Pairs left out of every user's ranking: ``"model"`` (default) those the model was
        fitted on, as :func:`halvendrix.evaluate` leaves them out; None nothing; or the pairs
        of a DataFrame (pairs with ids the model does not know are ignored).
    k : int
        Cut-off of the top-k metrics.
    user_col, item_col : str
        Column names of both DataFrames.
    threads_per_task : int
        Threads of the native kernels in each Spark task; match ``spark.task.cpus``.
    unknown_users : {"raise", "skip"}
        Test users the model does not know: ``"raise"`` (default) raises a ValueError naming
        a few of them after the job; ``"skip"`` leaves them out of every mean.
    skipped : pyspark.Accumulator, optional
        With ``unknown_users="skip"``, receives the number of distinct test users skipped.
    num_partitions : int, optional
        Partitions of the job; by default those of ``test``.

    Returns
    -------
    dict
        ``{"auc", f"precision@{k}", f"recall@{k}", f"ndcg@{k}"}`` as floats (NaN when no user
        has test items).

    Examples
    --------
    >>> import halvendrix as hx
    >>> from halvendrix import spark as hx_spark
    >>> from pyspark.sql import SparkSession
    >>> session = SparkSession.builder.getOrCreate()
    >>> data = hx.Interactions.from_records(["a", "a", "b"], ["x", "y", "x"])
    >>> model = hx.Quorvane(no_components=4, random_state=1).fit(data, epochs=2)
    >>> test = session.createDataFrame([("b", "y")], "user string, item string")
    >>> sorted(hx_spark.evaluate(model, test, k=1))
    ['auc', 'ndcg@1', 'precision@1', 'recall@1']
    """
    _check_model(model)
    _check_frame(test, "test", (user_col, item_col))
    seen = isinstance(train, str)
    if seen and train != "model":
        raise ValueError(f"train must be 'model', None or a Spark DataFrame, got {train!r}")
    train = None if seen else train
    if train is not None:
        _check_frame(train, "train", (user_col, item_col))
    k, threads, policy, num_partitions = _check_job(k, threads_per_task, unknown_users, skipped, num_partitions)
    user_kind, item_kind = _label_kind(model.user_labels_), _label_kind(model.item_labels_)
    for name, frame in (("test", test), ("train", train)):
        if frame is not None:
            _check_column_type(frame, name, user_col, user_kind, "user")
            _check_column_type(frame, name, item_col, item_kind, "item")

    user_type, item_type = test.schema[user_col].dataType, test.schema[item_col].dataType
    pairs = test.select(_id_column(test, user_col, "u"), _id_column(test, item_col, "i"),
                        F.lit(0).cast("byte").alias("f"))
    if train is not None:
        pairs = pairs.unionByName(train.select(_id_column(train, user_col, "u", user_type),
                                               _id_column(train, item_col, "i", item_type),
                                               F.lit(1).cast("byte").alias("f")))
    grouped = pairs.repartition(_partitions(test, num_partitions), "u").sortWithinPartitions("u")
    shipped = _ship(test.sparkSession.sparkContext, model)
    try:
        rows = grouped.mapInArrow(functools.partial(_evaluate_grouped, shipped, k, threads, BLOCK_USERS, seen),
                                  _EVALUATE_SCHEMA).collect()
    finally:
        shipped.destroy()

    unknown_items = sum(r.unknown_items for r in rows)
    if unknown_items:
        shown = ", ".join(r.item_examples for r in rows if r.item_examples)
        raise ValueError(f"test holds {unknown_items} pairs whose item is unknown to the model (e.g. {shown}); "
                         f"keep only the model's items in test")
    unknown = sum(r.unknown_users for r in rows)
    if unknown:
        if policy == "raise":
            shown = ", ".join(r.user_examples for r in rows if r.user_examples)
            raise ValueError(_unknown_users_message("test", unknown, shown))
        if skipped is not None:
            skipped.add(unknown)
    n = sum(r.users for r in rows)
    keys = ("auc", f"precision@{k}", f"recall@{k}", f"ndcg@{k}")
    columns = ("auc", "precision", "recall", "ndcg")
    return {key: math.fsum(r[col] for r in rows) / n if n else float("nan") for key, col in zip(keys, columns)}
