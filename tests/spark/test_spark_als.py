"""Training the least-squares model on Spark gives the one-machine model, bit for bit."""

from __future__ import annotations

import copy
import shutil
import types

import numpy as np
import pytest
import scipy.sparse as sp

pytest.importorskip("pyspark", reason="needs the spark extra: pip install '.[spark]'")

import halvendrix as hx  # noqa: E402
from halvendrix import _hybrid  # noqa: E402
from halvendrix import spark as hx_spark  # noqa: E402

pytestmark = pytest.mark.spark

GENRES = ["action", "comedy", "drama", "horror"]


@pytest.fixture(autouse=True)
def small_blocks(monkeypatch):
    """Blocks of 7 rows: the sums across rows have many blocks, split over partitions."""
    monkeypatch.setattr(_hybrid, "LS_BLOCK_ROWS", 7)


@pytest.fixture(scope="module")
def records():
    """String users, integer items, integer weights with some (user, item) pairs twice,
    item genres (two items with none), user features for some users, and two users who
    have features but no interactions."""
    rng = np.random.default_rng(5)
    n_users, n_items = 40, 30
    users = np.array([f"u{u:03d}" for u in rng.integers(0, n_users, 400)], dtype=object)
    items = rng.integers(100, 100 + n_items, 400).astype(np.int64)
    weights = rng.integers(1, 4, 400).astype(np.float64)
    item_rows = [(i, str(g), float(rng.integers(1, 3))) for i in range(100, 100 + n_items - 2)
                 for g in rng.choice(GENRES, 2, replace=False)]
    user_rows = [(f"u{u:03d}", f"age{u % 3}", 1.0) for u in range(0, n_users, 2)]
    user_rows += [("zz-new1", "age0", 1.0), ("zz-new2", "age2", 1.0)]
    return users, items, weights, user_rows, item_rows


def one_machine(records, epochs, **settings):
    users, items, weights, user_rows, item_rows = records
    extra_users = sorted({u for u, _, _ in user_rows} - set(users.tolist()))
    data = hx.Interactions.from_records(users, items, weights, user_features={u: [] for u in extra_users})
    side = {}
    for name, rows, labels in (("user", user_rows, data.user_labels), ("item", item_rows, data.item_labels)):
        names = sorted({f for _, f, _ in rows})
        row_of = {x: k for k, x in enumerate(labels.tolist())}
        side[name] = sp.csr_matrix(([v for _, _, v in rows], ([row_of[x] for x, _, _ in rows],
                                                               [names.index(f) for _, f, _ in rows])),
                                   shape=(len(labels), len(names)), dtype=np.float32)
    model = hx.QuorvaneALS(**settings).fit(data, user_features=side["user"], item_features=side["item"],
                                           epochs=epochs, num_threads=2)
    return model, data


def frames(spark, records, partitions=None):
    users, items, weights, user_rows, item_rows = records
    df = spark.createDataFrame(list(zip(users.tolist(), items.tolist(), weights.tolist())), ["user", "item", "w"])
    if partitions:
        df = df.repartition(partitions)
    ufeat = spark.createDataFrame(user_rows, ["user", "feature", "value"])
    ifeat = spark.createDataFrame(item_rows, ["item", "feature", "value"])
    return df, ufeat, ifeat


def same_bits(a, b):
    assert a._arrays.keys() == b._arrays.keys()
    for name in a._arrays:
        x, y = a._arrays[name], b._arrays[name]
        assert x.shape == y.shape and np.array_equal(x.view(np.uint32), y.view(np.uint32)), name


SETTINGS = dict(no_components=6, regularization=3.0, side_regularization=20.0, alpha=4.0, cg_steps=3,
                random_state=3)


@pytest.mark.parametrize("partitions, biases, scaling", [(1, False, 0.0), (3, True, 0.0), (5, False, 0.0),
                                                      (3, True, 0.7)])
def test_the_spark_model_is_the_one_machine_model(spark, records, partitions, biases, scaling):
    # scaling: each user's and item's penalty from its own number of interactions (two
    # users have none), counted by the blocks where the rows are
    expected, data = one_machine(records, 2, biases=biases, frequency_scaling=scaling, **SETTINGS)
    df, ufeat, ifeat = frames(spark, records, partitions)
    got = hx_spark.fit_als(df, ufeat, ifeat, weight_col="w", value_col="value", epochs=2, num_partitions=partitions,
                           keep_interactions=True, biases=biases, frequency_scaling=scaling, **SETTINGS)
    same_bits(got, expected)
    assert got._count_means == expected._count_means
    assert got.user_labels_.tolist() == expected.user_labels_.tolist()
    assert got.item_labels_.tolist() == expected.item_labels_.tolist()
    for side in ("user", "item"):
        assert (getattr(got, f"{side}_feature_matrix_") != getattr(expected, f"{side}_feature_matrix_")).nnz == 0
    assert (got.train_matrix_ != expected.train_matrix_).nnz == 0
    assert got.item_feature_names_ == GENRES and got.epochs_ == 2 and len(got.history_) == 2
    # an ordinary model: scores, recommendations and a new item from its genres
    users = got.user_labels_[:3]
    assert np.array_equal(got.recommend(users, k=4)[0], expected.recommend(users, k=4)[0])
    new = {999: ["drama"]}
    drama = sp.csr_matrix(([1.0], ([0], [GENRES.index("drama")])), shape=(1, len(GENRES)), dtype=np.float32)
    assert np.array_equal(got.predict(users, 999, item_features=new),
                          expected.predict(users, 999, item_features=([999], drama)))


def test_exact_solver_and_ids_only(spark, records):
    users, items, weights, _, _ = records
    expected = hx.QuorvaneALS(solver="exact", **SETTINGS).fit(
        hx.Interactions.from_records(users, items, weights), epochs=2, num_threads=1)
    df = spark.createDataFrame(list(zip(users.tolist(), items.tolist(), weights.tolist())), ["user", "item", "w"])
    got = hx_spark.fit_als(df, weight_col="w", epochs=2, num_partitions=2, solver="exact", **SETTINGS)
    same_bits(got, expected)
    assert got.train_matrix_.nnz == 0   # the interactions stayed in Spark


def test_a_checkpoint_resumes_bit_for_bit(spark, records, tmp_path):
    df, ufeat, ifeat = frames(spark, records)
    path = tmp_path / "als.npz"
    args = dict(weight_col="w", value_col="value", num_partitions=2)
    whole = hx_spark.fit_als(df, ufeat, ifeat, epochs=3, **args, **SETTINGS)
    hx_spark.fit_als(df, ufeat, ifeat, epochs=2, checkpoint=path, **args, **SETTINGS)
    resumed = hx_spark.fit_als(df, ufeat, ifeat, model=hx.load(path), epochs=1, **args)
    same_bits(resumed, whole)
    assert resumed.epochs_ == 3
    with pytest.raises(ValueError, match="other users"):
        hx_spark.fit_als(df.where("user not like 'u03%'"), ufeat, ifeat, model=hx.load(path), **args)


def _bad(spark, change):
    rows = [("a", 1, 1.0), ("a", 2, 2.0), ("b", 2, 1.0)]
    return change(spark, rows)


@pytest.mark.parametrize("change, error, match", [
    (lambda s, r: (s.createDataFrame(r + [(None, 3, 1.0)], "user string, item long, w double"), {}),
     ValueError, "null"),
    (lambda s, r: (s.createDataFrame(r + [("c", 3, 0.0)], ["user", "item", "w"]), {}), ValueError, "positive"),
    (lambda s, r: (s.createDataFrame(r + [("c", 3, float("nan"))], ["user", "item", "w"]), {}), ValueError,
     "positive"),
    (lambda s, r: (s.createDataFrame([], "user string, item long, w double"), {}), ValueError, "empty"),
    (lambda s, r: (s.createDataFrame(r, ["user", "item", "w"]),
                   {"user_features": s.createDataFrame([(1, "x")], ["user", "feature"])}), TypeError, "one type"),
    (lambda s, r: (s.createDataFrame(r, ["user", "item", "w"]), {"model": hx.QuorvaneALS(), "alpha": 2.0}),
     TypeError, "either"),
    (lambda s, r: (s.createDataFrame(r, ["user", "item", "w"]), {"weight_col": "nope"}), ValueError, "nope"),
    (lambda s, r: (s.createDataFrame([(1.5, 1, 1.0)], ["user", "item", "w"]), {}), TypeError, "integers or strings"),
    (lambda s, r: (s.createDataFrame(r, ["user", "item", "w"]), {"num_partitions": 0}), ValueError,
     "num_partitions"),
])
def test_bad_input_is_refused_before_training(spark, change, error, match):
    df, kwargs = _bad(spark, change)
    kwargs.setdefault("weight_col", "w")
    model = kwargs.get("model")
    with pytest.raises(error, match=match):
        hx_spark.fit_als(df, epochs=1, no_components=4, **kwargs) if model is None else \
            hx_spark.fit_als(df, epochs=1, **kwargs)
    if model is not None:
        assert not getattr(model, "_fitted", False)


class _InProcess:
    """The little of an RDD the runner uses, each task on a fresh copy of its record (as a
    Spark task gets one)."""

    def __init__(self, items):
        self.items = items

    def map(self, f):
        return _InProcess([f(copy.deepcopy(x)) for x in self.items])

    def collect(self):
        return list(self.items)


@pytest.mark.parametrize("lost", ["none", "every other job", "all"])
def test_blocks_whose_files_are_lost_replay_to_the_same_bits(lost, tmp_path, monkeypatch):
    """A worker that does not find a block's vectors (another machine ran its last task)
    replays the half-step's earlier steps: the solve is the same bits."""
    from halvendrix import _als_blocks as bl
    from halvendrix import _spark_als as sa
    from halvendrix.models.quorvane.Tesslemark import _kern_fit_als as ka, _kern_types as kt

    monkeypatch.setattr(sa.tempfile, "gettempdir", lambda: str(tmp_path))
    rng = np.random.default_rng(0)
    n, m, w, block = 20, 15, 5, 6
    features = sp.csr_matrix(sp.hstack([sp.identity(n), sp.random(n, 3, density=0.5, random_state=1)]),
                             dtype=np.float32)
    other = sp.identity(m, format="csr", dtype=np.float32)
    conf = sp.random(n, m, density=0.3, random_state=2, dtype=np.float32, format="csr")
    conf.data[:] = 4.0
    params = {"user": (rng.standard_normal((n + 3, w)) * 0.1).astype(np.float32),
              "item": (rng.standard_normal((m, w)) * 0.3).astype(np.float32)}
    penalties = rng.uniform(1.0, 3.0, n)   # each user's own, carried by the step to its block
    expected = params["user"].copy()
    ka.fit_als_side(kt.CSRMatrix(features), kt.CSRMatrix(sp.csr_matrix(features.T)), kt.CSRMatrix(conf),
                    kt.CSRMatrix(other), params["item"], expected, n, 2.0, 7.0, False, False, 4, block, 1,
                    identity_regularization=penalties)

    handle = types.SimpleNamespace
    static = handle(value={"features": {"user": bl.csr_parts(features), "item": bl.csr_parts(other)}})
    step = handle(value=("half", "user", params, False, 1, penalties))
    ctx = sa._context(static, step)
    gram = handle(value=bl.add_terms([bl.gramian_term(ctx, c, block) for c in range(3)], w))
    records = [(r["block"], sa._attach(r, step)) for r in bl.blocks_of(conf, features, n, params["user"], block)]
    runner = sa._Runner(_InProcess(records), static, step, gram, "fit")
    calls = []

    def losing(step_fn, *args):
        calls.append(step_fn)
        if lost == "all" or (lost == "every other job" and len(calls) % 2 == 0):
            shutil.rmtree(tmp_path / "halvendrix-als-fit", ignore_errors=True)
        return sa._Runner.__call__(runner, step_fn, *args)

    side, identity = bl.solve_side(losing, [r["touched"] for _, r in records], params["user"][n:], n, 2.0, 7.0, 4,
                                   block, False)
    got = np.vstack(identity + [side])
    assert len(calls) == 9 and np.array_equal(got.view(np.uint32), expected.view(np.uint32))
