"""TwoTower end to end: quality with both losses, exact scores and ranks against brute
force, the averaged weights behind scoring and saving, files of earlier versions, the
collapse and divergence guards, labels, and refusal of bad input."""

import io

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx
import halvendrix._two_tower as tt
from halvendrix import _persist
from halvendrix.models.plinthwise.Dumbrellis import _kern_forward
from layer_problems import brute_metrics, brute_topk, popularity_precision


@pytest.fixture(scope="module")
def tower(structured):
    train, _ = structured
    return hx.TwoTower(embedding_dim=8, hidden_dim=16, output_dim=8, random_state=0).fit(train, epochs=3)


@pytest.mark.parametrize("loss", ["warp", "bpr"])
def test_learns_structure_far_better_than_popularity(structured, loss):
    train, test = structured
    model = hx.TwoTower(loss=loss, random_state=1).fit(train, epochs=25, validation=test, validation_auc=True)
    assert model.history_[-1]["auc"] > 0.8
    assert model.history_[-1]["precision@10"] > 2 * popularity_precision(train, test)


def test_scores_recommendations_and_metrics_match_brute_force(structured, tower):
    train, test = structured
    n_users, n_items = train.shape
    U, V = tower.user_representations(), tower.item_representations()
    # the tower dot product, one float32 rounding per product and per sum
    expected = np.zeros((n_users, n_items), np.float32)
    for m in range(U.shape[1]):
        expected = V[None, :, m] * U[:, None, m] + expected
    scores = np.stack([tower.predict(u, np.arange(n_items)) for u in range(n_users)])
    np.testing.assert_array_equal(scores.view(np.uint32), expected.view(np.uint32))

    seen = [set(train.matrix.indices[train.matrix.indptr[u]:train.matrix.indptr[u + 1]]) for u in range(n_users)]
    items, top = tower.recommend(np.arange(n_users), k=7)
    np.testing.assert_array_equal(items, brute_topk(scores, 7, seen))
    np.testing.assert_array_equal(top, np.take_along_axis(scores, items, 1))

    got = hx.evaluate(tower, test, train, k=5, per_user=True)["per_user"]
    want = brute_metrics(scores, test.matrix, train.matrix, 5)
    np.testing.assert_array_equal(got["auc"], want["auc"])
    for name in ("precision", "recall", "ndcg"):
        np.testing.assert_allclose(got[f"{name}@5"], want[name], rtol=1e-12)


def test_ranks_count_ties_and_skip_train_items(tower, structured, monkeypatch):
    """Tiny score blocks force the rank count through many blocks; ties and NaN follow
    the rank rule (ties count, NaN never does)."""
    import halvendrix._two_tower as tt
    train, test = structured
    baseline = tower._ranks(test.matrix, train.matrix, 1)
    monkeypatch.setattr(tt, "BLOCK_FLOATS", 3 * train.n_items)
    np.testing.assert_array_equal(tower._ranks(test.matrix, train.matrix, 1), baseline)
    # every item scoring the same: each test item is beaten by every other non-train item
    V = np.ones((train.n_items, 8), np.float32)
    monkeypatch.setattr(tower, "_vectors", (np.ones((train.n_users, 8), np.float32), V))
    ranks = tower._ranks(test.matrix, train.matrix, 1)
    n_other = train.n_items - np.diff(train.matrix.indptr) - 1
    np.testing.assert_array_equal(ranks, np.repeat(n_other, np.diff(test.matrix.indptr)))
    V[3] = np.nan
    ranks_nan = tower._ranks(test.matrix, train.matrix, 1)
    assert np.all(ranks_nan <= ranks)
    # a test item scoring NaN is beaten by every other candidate, never ranked first
    of_item_3 = test.matrix.indices == 3
    assert of_item_3.any()
    np.testing.assert_array_equal(ranks_nan[of_item_3], ranks[of_item_3])


def forward(arrays, side, suffix=""):
    """The tower outputs of every row from the given arrays."""
    params = [arrays[f"{side}_{name}{suffix}"] for name in tt.TOWER_ARRAYS]
    rows = params[0].shape[0]
    hidden = np.empty((rows, params[1].shape[1]), np.float32)
    out = np.empty((rows, params[3].shape[1]), np.float32)
    _kern_forward.tower_forward(np.arange(rows, dtype=np.int32), *params, hidden, out, 1)
    return out


@pytest.mark.parametrize("decay", [0.99, None])
def test_scoring_uses_the_averaged_weights(structured, decay):
    train, _ = structured
    model = hx.TwoTower(embedding_dim=8, hidden_dim=16, output_dim=8, averaging_decay=decay, random_state=0)
    model.fit(train, epochs=2)
    suffix = "" if decay is None else "_average"
    np.testing.assert_array_equal(model.user_representations(), forward(model._arrays, "user", suffix))
    np.testing.assert_array_equal(model.item_representations(), forward(model._arrays, "item", suffix))
    if decay is not None:
        assert not np.array_equal(model.item_representations(), forward(model._arrays, "item"))
        assert model._arrays["average_blocks"][0] == 2 * -(-train.nnz // tt.AVERAGING_BLOCK)


@pytest.mark.parametrize("loss", ["warp", "bpr"])
def test_fit_partial_after_load_continues_exactly(structured, loss):
    train, _ = structured
    settings = dict(embedding_dim=8, hidden_dim=16, output_dim=8, loss=loss, random_state=3)
    straight = hx.TwoTower(**settings).fit(train, epochs=3)
    buf = io.BytesIO()
    hx.TwoTower(**settings).fit(train, epochs=2).save(buf)
    buf.seek(0)
    resumed = hx.load(buf).fit_partial(train, epochs=1)
    assert sorted(resumed._arrays) == sorted(straight._arrays)
    for name, array in straight._arrays.items():
        np.testing.assert_array_equal(resumed._arrays[name], array, err_msg=name)


def test_files_without_averaged_weights_still_load(structured):
    """A file as written before WARP and weight averaging: BPR settings, no averaged
    arrays. It loads as a BPR model that scores with its weights and trains on alike."""
    train, _ = structured
    model = hx.TwoTower(embedding_dim=4, hidden_dim=8, output_dim=4, loss="bpr", averaging_decay=None,
                        random_state=0).fit(train, epochs=1)
    buf = io.BytesIO()
    model.save(buf)
    buf.seek(0)
    kind, settings, _ = _persist.read(io.BytesIO(buf.getvalue()))
    with np.load(buf) as archive:
        arrays = {name: archive[name] for name in archive.files if not name.startswith("__")}
    for key in ("loss", "dense_learning_rate", "max_sampled", "averaging_decay"):
        del settings["params"][key], settings["fitted_settings"][key]
    old = io.BytesIO()
    _persist.save(old, kind, settings, arrays)
    old.seek(0)
    loaded = hx.TwoTower.load(old)
    assert (loaded.loss, loaded.averaging_decay, loaded._fitted_settings["loss"]) == ("bpr", None, "bpr")
    np.testing.assert_array_equal(loaded.predict(0, np.arange(train.n_items)), model.predict(0, np.arange(train.n_items)))
    loaded.fit_partial(train, epochs=1)
    np.testing.assert_array_equal(loaded.user_representations(), forward(loaded._arrays, "user"))


def test_collapse_is_reported(structured):
    """Hidden units that no row activates never recover: the guard names them."""
    train, _ = structured
    model = hx.TwoTower(embedding_dim=4, hidden_dim=8, output_dim=4, random_state=0).fit(train, epochs=1)
    model._arrays["user_b1"][:] = -1e4
    with pytest.warns(RuntimeWarning, match="collapsed in epoch 2: 0% of the user tower's hidden units"):
        model.fit_partial(train, epochs=2)


def test_labels_save_and_load(labelled, tmp_path):
    model = hx.TwoTower(embedding_dim=4, hidden_dim=8, output_dim=4, random_state=0).fit(labelled, epochs=2)
    items, scores = model.recommend(["user-001", "user-002"], k=3)
    assert set(items.ravel()) <= set(labelled.item_labels.tolist())
    path = tmp_path / "tower.npz"
    model.save(path)
    loaded = hx.load(path)
    assert isinstance(loaded, hx.TwoTower)
    again = loaded.recommend(["user-001", "user-002"], k=3)
    np.testing.assert_array_equal(again[0], items)
    np.testing.assert_array_equal(again[1].view(np.uint32), scores.view(np.uint32))
    loaded.fit_partial(labelled, epochs=1)
    assert loaded.epochs_ == 3
    with pytest.raises(ValueError, match="not a Quorvane"):
        hx.Quorvane.load(path)
    buf = io.BytesIO()
    hx.Quorvane(no_components=2).fit(labelled, epochs=1).save(buf)
    buf.seek(0)
    with pytest.raises(ValueError, match="not a TwoTower"):
        hx.TwoTower.load(buf)


def test_divergence_is_reported(structured):
    train, _ = structured
    with pytest.warns(RuntimeWarning, match="diverged.*lower learning_rate"):
        hx.TwoTower(learning_rate=5.0, momentum=0.9, random_state=0).fit(train, epochs=5)


@pytest.mark.parametrize("params,kwargs,exc,message", [
    (dict(embedding_dim=0), {}, ValueError, "embedding_dim"),
    (dict(hidden_dim=2.5), {}, TypeError, "hidden_dim"),
    (dict(momentum=1.0), {}, ValueError, "momentum"),
    (dict(learning_rate=-1), {}, ValueError, "learning_rate"),
    (dict(learning_rate=float("nan")), {}, ValueError, "learning_rate"),
    (dict(loss="hinge"), {}, ValueError, "loss must be one of 'warp', 'bpr'"),
    (dict(max_sampled=0), {}, ValueError, "max_sampled"),
    (dict(max_sampled=10**6), {}, ValueError, "max_sampled must be at most 100000"),
    (dict(dense_learning_rate=0.0), {}, ValueError, "dense_learning_rate"),
    (dict(dense_learning_rate=float("inf")), {}, ValueError, "dense_learning_rate"),
    (dict(loss="bpr", dense_learning_rate=0.001), {}, ValueError, "dense_learning_rate must be None or equal"),
    (dict(averaging_decay=0.0), {}, ValueError, "averaging_decay"),
    (dict(averaging_decay=1.0), {}, ValueError, r"averaging_decay must be in \(0, 1\)"),
    (dict(averaging_decay="0.9"), {}, TypeError, "averaging_decay"),
    ({}, dict(num_threads=0), ValueError, "num_threads"),
    ({}, dict(epochs=-1), ValueError, "epochs"),
    ({}, dict(validation=sp.random(3, 3, density=0.5)), ValueError, "validation must have the shape"),
])
def test_bad_arguments_are_refused(structured, params, kwargs, exc, message):
    train, _ = structured
    model = hx.TwoTower(**params)
    with pytest.raises(exc, match=message):
        model.fit(train, **kwargs)
    assert not getattr(model, "_fitted", False)
