"""Quorvane.combine: several hybrid models as one whose scores are their sum."""

import io

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    users = rng.integers(0, 25, 300)
    items = rng.integers(0, 30, 300)
    return hx.Interactions.from_records(
        [f"u{u}" for u in users], [f"i{i}" for i in items],
        user_features={f"u{u}": ["a" if u % 2 else "b"] for u in range(25)},
        item_features={f"i{i}": ["red" if i % 3 else "blue", "big"] for i in range(30)})


@pytest.fixture(scope="module")
def members(data):
    return [hx.Quorvane(no_components=d, random_state=s).fit(data, epochs=3) for d, s in ((3, 1), (4, 2), (5, 3))]


def test_scores_are_the_sum_and_the_result_is_an_ordinary_model(data, members):
    before = [{f: a.copy() for f, a in m._arrays.items()} for m in members]
    both = hx.Quorvane.combine(members)
    assert both.no_components == both._fitted_settings["no_components"] == 12
    users, items = np.asarray(data.user_labels), np.asarray(data.item_labels)
    u, i = np.repeat(users, len(items)), np.tile(items, len(users))
    summed = sum(m.predict(u, i).astype(np.float64) for m in members)
    np.testing.assert_allclose(both.predict(u, i), summed, rtol=0, atol=1e-5)
    # top-k by the summed scores, the items seen in training left out
    top, _ = both.recommend(users, k=5)
    seen = data.matrix.toarray() > 0
    want = np.where(seen, -np.inf, summed.reshape(len(users), len(items)))
    for row in range(len(users)):
        np.testing.assert_array_equal(np.sort(want[row][data.item_rows(top[row])])[::-1],
                                      np.sort(want[row])[::-1][:5])
    # new users and items by their features: the sum too
    new = dict(user_features={"nu": ["a"]}, item_features={"ni": ["blue"]})
    np.testing.assert_allclose(both.predict("nu", ["ni", "i0"], **new),
                               sum(m.predict("nu", ["ni", "i0"], **new) for m in members), atol=1e-5)
    # saved and loaded like any model, trained further like any model
    buffer = io.BytesIO()
    both.save(buffer)
    buffer.seek(0)
    np.testing.assert_array_equal(hx.load(buffer).predict(u, i), both.predict(u, i))
    both.fit_partial(data, epochs=1)
    assert np.isfinite(both.predict(u, i)).all()
    for m, arrays in zip(members, before):
        for f, a in arrays.items():
            np.testing.assert_array_equal(m._arrays[f], a)


def test_one_model_combined_is_the_same_model(data, members):
    one = hx.Quorvane.combine(members[:1])
    np.testing.assert_array_equal(one.predict("u1", list(data.item_labels)),
                                  members[0].predict("u1", list(data.item_labels)))


@pytest.mark.parametrize("make,exc,message", [
    (lambda d, ms: [], ValueError, "at least one"),
    (lambda d, ms: ms[0], TypeError, "models must be a list"),
    (lambda d, ms: [ms[0], "model"], TypeError, r"models\[1\] must be a Quorvane"),
    (lambda d, ms: [ms[0], hx.Quorvane()], RuntimeError, "not fitted"),
    (lambda d, ms: [ms[0], hx.Quorvane(loss="warp-kos", random_state=0).fit(d, epochs=1)], ValueError,
     r"models\[1\] differs from models\[0\] in loss"),
    (lambda d, ms: [ms[0], hx.Quorvane(learning_rate=0.1, random_state=0).fit(d, epochs=1)], ValueError,
     "learning_rate"),
    (lambda d, ms: [ms[0], hx.Quorvane(random_state=0).fit(d.split(random_state=0)[0], epochs=1)], ValueError,
     "other seen items"),
    (lambda d, ms: [ms[0], hx.Quorvane(random_state=0).fit(d, item_features=sp.csr_matrix((30, 0)), epochs=1)],
     ValueError, "other item features"),
    (lambda d, ms: [ms[0], hx.Quorvane(no_components=3, random_state=0).fit(
        hx.Interactions(d.matrix, d.user_labels, d.item_labels, d.user_features, d.item_features,
                        d.user_feature_names, d.item_feature_names, item_names=np.array(["a"] * 30, object)),
        epochs=1)], ValueError, "other item names"),
])
def test_models_that_do_not_add_up_are_refused(data, members, make, exc, message):
    with pytest.raises(exc, match=message):
        hx.Quorvane.combine(make(data, members))
