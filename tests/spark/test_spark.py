"""Recommendation and evaluation on a real local Spark give the one-machine answers."""

from __future__ import annotations

import doctest
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

pytest.importorskip("pyspark", reason="needs the spark extra: pip install '.[spark]'")
import pyarrow as pa  # noqa: E402

import halvendrix as hx  # noqa: E402
from halvendrix import spark as hx_spark  # noqa: E402

pytestmark = pytest.mark.spark

K = 7


@pytest.fixture(scope="module", autouse=True)
def small_batches_and_blocks(spark):
    """Small Arrow batches and kernel blocks, so users straddle batches and partitions hold
    several blocks even on test-sized data."""
    spark.conf.set("spark.sql.execution.arrow.maxRecordsPerBatch", "300")
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(hx_spark, "BLOCK_USERS", 97)
        yield
    spark.conf.unset("spark.sql.execution.arrow.maxRecordsPerBatch")


def interactions(seed, n_users, n_items, labels):
    rng = np.random.default_rng(seed)
    taste = rng.normal(size=(n_users, 3)) @ rng.normal(size=(3, n_items))
    liked = (taste > 1.5) | (rng.random((n_users, n_items)) < 0.01)
    liked[np.arange(n_users), rng.integers(0, n_items, n_users)] = True
    matrix = sp.csr_matrix(liked.astype(np.float32))
    if not labels:
        return hx.Interactions.from_matrix(matrix)
    coo = matrix.tocoo()
    return hx.Interactions.from_records(np.array([f"u{r:05d}" for r in coo.row]), 10_000 + coo.col)


@pytest.fixture(scope="module")
def fitted():
    """A labelled factorization model and a two-tower model on row ids, each with its split.
    The two-tower catalogue is small, so some users have fewer than K items left."""
    out = {}
    train, test = interactions(1, 2500, 300, labels=True).split(test_fraction=0.25, random_state=1)
    out["quorvane"] = (hx.Quorvane(no_components=8, random_state=1).fit(train, epochs=2), train, test)
    out["als"] = (hx.QuorvaneALS(no_components=8, random_state=1).fit(train, epochs=2), train, test)
    train, test = interactions(2, 1500, 12, labels=False).split(test_fraction=0.25, random_state=2)
    out["two_tower"] = (hx.TwoTower(embedding_dim=8, hidden_dim=8, output_dim=8, random_state=2)
                        .fit(train, epochs=2), train, test)
    return out


def pairs_frame(spark, data, partitions):
    users, items, _ = data.to_pairs()
    kind = "string" if users.dtype.kind in "UO" else "int"
    rows = list(zip(users.tolist(), items.tolist()))
    return spark.createDataFrame(rows, f"user {kind}, item {'long' if kind == 'string' else 'int'}") \
        .repartition(partitions)


def long_format(user_ids, items, scores):
    """(user, item, score bits, rank) rows of a recommend result, empty slots left out."""
    n, k = items.shape
    filled = np.array([x is not None and x != -1 for x in items.ravel()])
    table = np.empty((n * k, 4), dtype=object)
    table[:, 0] = np.repeat(np.asarray(user_ids, dtype=object), k)
    table[:, 1] = items.ravel()
    table[:, 2] = scores.astype(np.float32).view(np.uint32).ravel()
    table[:, 3] = np.tile(np.arange(1, k + 1), n)
    return sorted(map(tuple, table[filled]))


@pytest.mark.parametrize("family, exclude, partitions, threads", [
    ("quorvane", "pairs", 1, 1),
    ("quorvane", "pairs", 4, 2),
    ("quorvane", "train", 3, 1),
    ("quorvane", "default", 2, 1),
    ("quorvane", None, 5, 1),
    ("als", "pairs", 3, 2),
    ("two_tower", "pairs", 3, 1),
    ("two_tower", None, 2, 2),
])
def test_recommend_matches_one_machine(spark, fitted, family, exclude, partitions, threads):
    model, train, _ = fitted[family]
    ids = train.user_labels if train.user_labels is not None else np.arange(train.n_users)
    wanted = np.concatenate([ids, ids[:5]])                    # a user listed twice gets two lists
    kind = "string" if ids.dtype.kind in "UO" else "int"
    users = spark.createDataFrame([(x,) for x in wanted.tolist()], f"user {kind}").repartition(partitions)
    if exclude == "pairs":
        got = hx_spark.recommend(model, users, k=K, exclude=pairs_frame(spark, train, 2), threads_per_task=threads)
        items, scores = model.recommend(wanted, k=K, exclude=train)
    elif exclude == "default":                                 # the same verb, the same defaults
        got = hx_spark.recommend(model, users)
        items, scores = model.recommend(wanted)
    else:
        got = hx_spark.recommend(model, users, k=K, exclude=exclude, threads_per_task=threads)
        items, scores = model.recommend(wanted, k=K, exclude=exclude)
    assert got.columns == ["user", "item", "score", "rank"]
    rows = got.toPandas()
    actual = sorted(zip(rows["user"].tolist(), rows["item"].tolist(),
                        rows["score"].to_numpy(np.float32).view(np.uint32).tolist(), rows["rank"].tolist()))
    assert actual == long_format(wanted, items, scores)


@pytest.mark.parametrize("family, train_as, partitions", [
    ("quorvane", "frame", 1),
    ("quorvane", "frame", 6),
    ("quorvane", None, 3),
    ("quorvane", "model", 2),
    ("two_tower", "frame", 4),
    ("two_tower", "model", 3),
])
def test_evaluate_matches_one_machine(spark, fitted, family, train_as, partitions):
    model, train, test = fitted[family]
    if train_as == "model":     # the default on both sides: the pairs the model was fitted on
        expected = hx.evaluate(model, test, k=K)
        got = hx_spark.evaluate(model, pairs_frame(spark, test, partitions), k=K)
        assert got == pytest.approx(hx.evaluate(model, test, train, k=K), rel=1e-12, abs=0)
    else:
        expected = hx.evaluate(model, test, train if train_as else None, k=K)
        got = hx_spark.evaluate(model, pairs_frame(spark, test, partitions),
                                pairs_frame(spark, train, 2) if train_as else None, k=K)
    assert got == pytest.approx(expected, rel=1e-12, abs=0)


def test_unknown_users(spark, fitted):
    model, train, test = fitted["quorvane"]
    known = train.user_labels[:40].tolist()
    users = spark.createDataFrame([(x,) for x in known + ["nobody", "nobody", "ghost"]], "user string")
    with pytest.raises(Exception, match=r"users holds 3 user ids unknown to the model \(e.g. 'nobody'"):
        hx_spark.recommend(model, users, k=K).collect()

    skipped = spark.sparkContext.accumulator(0)
    got = hx_spark.recommend(model, users, k=K, unknown_users="skip", skipped=skipped).toPandas()
    assert set(got["user"]) == set(known) and skipped.value == 3

    strangers = spark.createDataFrame([("nobody", 10_000), ("nobody", 10_001), ("ghost", 10_000)],
                                      "user string, item long")
    test_frame = pairs_frame(spark, test, 2).unionByName(strangers)
    with pytest.raises(ValueError, match=r"test holds 2 user ids unknown to the model"):
        hx_spark.evaluate(model, test_frame, k=K)
    skipped = spark.sparkContext.accumulator(0)
    assert hx_spark.evaluate(model, test_frame, k=K, unknown_users="skip", skipped=skipped) == \
        pytest.approx(hx.evaluate(model, test, k=K), rel=1e-12)
    assert skipped.value == 2

    new_item = spark.createDataFrame([(known[0], 99_999)], "user string, item long")
    with pytest.raises(ValueError, match=r"test holds 1 pairs whose item is unknown to the model \(e.g. 99999\)"):
        hx_spark.evaluate(model, pairs_frame(spark, test, 2).unionByName(new_item), k=K, unknown_users="skip")


def test_model_is_loaded_once_per_worker_process(spark, fitted):
    model = fitted["quorvane"][0]
    shipped = hx_spark._ship(spark.sparkContext, model)

    def report(batches):
        import os
        for batch in batches:
            loaded = hx_spark._worker_model(shipped)
            yield pa.RecordBatch.from_arrays([pa.array([os.getpid()]), pa.array([id(loaded)])],
                                             names=["pid", "model"])

    seen = spark.range(3000, numPartitions=8).mapInArrow(report, "pid long, model long").collect()
    assert len(seen) >= 16                                      # several batches in several tasks
    per_process = {}
    for row in seen:
        per_process.setdefault(row.pid, set()).add(row.model)
    assert all(len(models) == 1 for models in per_process.values())
    shipped.destroy()


def test_workers_run_this_interpreter(spark):
    def where(batches):
        for batch in batches:
            yield pa.RecordBatch.from_arrays([pa.array([sys.executable] * batch.num_rows)], names=["python"])

    seen = {r.python for r in spark.range(8, numPartitions=2).mapInArrow(where, "python string").collect()}
    assert seen == {sys.executable}


def test_bad_arguments_are_refused_before_any_job(spark, fitted):
    model, train, _ = fitted["quorvane"]
    users = spark.createDataFrame([("u00001",)], "user string")
    numbers = spark.createDataFrame([(1,)], "user long")
    cases = [
        (dict(model="not a model"), TypeError, "model must be a fitted halvendrix"),
        (dict(model=hx.Quorvane()), RuntimeError, "not fitted"),
        (dict(users=train), TypeError, "users must be a Spark DataFrame"),
        (dict(user_col="customer"), ValueError, r"users has no column 'customer'; its columns are \['user'\]"),
        (dict(users=numbers), TypeError, "users column 'user' has type bigint, but the model's user ids are string"),
        (dict(k=0), ValueError, "k must be an integer >= 1"),
        (dict(threads_per_task=1.5), TypeError, "threads_per_task must be an integer"),
        (dict(unknown_users="ignore"), ValueError, "unknown_users must be 'raise' or 'skip'"),
        (dict(exclude="everything"), ValueError, "exclude must be a DataFrame"),
        (dict(exclude=users), ValueError, "exclude has no column 'item'"),
        (dict(skipped=0), TypeError, "skipped must be a Spark accumulator"),
    ]
    for change, error, message in cases:
        args = dict(model=model, users=users) | change
        with pytest.raises(error, match=message):
            hx_spark.recommend(**args)
    with pytest.raises(ValueError, match="test has no column 'item'"):
        hx_spark.evaluate(model, users)
    with pytest.raises(TypeError, match="train column 'item' has type string, but the model's item ids are integer"):
        hx_spark.evaluate(model, spark.createDataFrame([("u00001", 10_000)], "user string, item long"),
                          spark.createDataFrame([("u00001", "x")], "user string, item string"))


def test_empty_frames_and_float_ids(spark):
    model, _, _ = _float_model()
    empty = spark.createDataFrame([], "user double, item long")
    out = hx_spark.evaluate(model, empty)
    assert all(np.isnan(v) for v in out.values())   # as the local evaluate on no test items
    assert hx_spark.recommend(model, empty.select("user")).count() == 0
    # a 32-bit float column holds the labels rounded: it would never match, so it is refused
    floats = spark.createDataFrame([(0.1,)], "user float")
    with pytest.raises(TypeError, match="double"):
        hx_spark.recommend(model, floats)
    doubles = spark.createDataFrame([(0.1,)], "user double")
    assert hx_spark.recommend(model, doubles, k=2, exclude=None).count() == 2


def _float_model():
    users = [0.1, 0.1, 0.2, 0.3]
    data = hx.Interactions.from_records(users, [1, 2, 3, 1])
    return hx.Quorvane(no_components=2, random_state=0).fit(data, epochs=1), data, None


def test_docstring_examples_run(spark):
    runner = doctest.DocTestRunner()
    for function in (hx_spark.recommend, hx_spark.evaluate, hx_spark.fit_als):
        for example in doctest.DocTestFinder().find(function):
            runner.run(example)
    summary = runner.summarize(verbose=False)
    assert summary.attempted and not summary.failed


@pytest.mark.parametrize("version_line, found", [(None, "no java found"),
                                                 ('java version "1.8.0_292"', "found Java 8")])
def test_spark_tests_without_java_17_fail_with_one_line(tmp_path, version_line, found):
    (tmp_path / "bin").mkdir()
    if version_line is not None:
        java = tmp_path / "bin" / "java"
        java.write_text(f"#!/bin/sh\necho '{version_line}' >&2\n")
        java.chmod(0o755)
    root = pathlib.Path(__file__).resolve().parents[2]
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          f"{__file__}::test_workers_run_this_interpreter"],
                         cwd=root, env=os.environ | {"JAVA_HOME": str(tmp_path)}, capture_output=True, text=True)
    assert run.returncode != 0
    assert f"the Spark tests need Java 17 or newer on PATH or in JAVA_HOME ({found})" in run.stdout
    assert "Traceback" not in run.stdout and "py4j" not in run.stdout


@pytest.mark.parametrize("family, exclude, backend", [
    ("quorvane", "train", "faiss"), ("quorvane", "pairs", "hnswlib"), ("two_tower", "pairs", "faiss")])
def test_recommend_with_an_index_matches_one_machine(spark, fitted, family, exclude, backend):
    if backend not in hx.ItemIndex.backends():
        pytest.skip(f"needs {backend}: pip install '.[{backend}]'")
    model, train, _ = fitted[family]
    index = model.build_index(backend)
    ids = train.user_labels if train.user_labels is not None else np.arange(train.n_users)
    kind = "string" if ids.dtype.kind in "UO" else "int"
    users = spark.createDataFrame([(x,) for x in ids.tolist()], f"user {kind}").repartition(3)
    frame = pairs_frame(spark, train, 2) if exclude == "pairs" else "train"
    rows = hx_spark.recommend(model, users, k=3, exclude=frame, index=index).toPandas()
    items, scores = model.recommend(ids, k=3, exclude=train if exclude == "pairs" else "train", index=index)
    actual = sorted(zip(rows["user"].tolist(), rows["item"].tolist(),
                        rows["score"].to_numpy(np.float32).view(np.uint32).tolist(), rows["rank"].tolist()))
    assert actual == long_format(ids, items, scores)

    stale = hx.TwoTower(embedding_dim=8, hidden_dim=8, output_dim=8, random_state=3).fit(train, epochs=1)
    with pytest.raises(ValueError, match="another model"):
        hx_spark.recommend(stale, users, k=3, index=index)
    with pytest.raises(TypeError, match="index must be an ItemIndex"):
        hx_spark.recommend(model, users, index="index")
