"""hx.Popularity: the baseline's ranks and top-k from their definitions, and the surface it
shares with the models (labels, exclude, evaluate, predict, save and load)."""

import io

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx


def brute_force_popularity(train, test, k):
    """Ranks and top-k of a popularity ranking, straight from their definitions."""
    counts = np.asarray((train > 0).sum(axis=0)).ravel().astype(np.float32)
    ranks, tops = [], []
    for u in range(train.shape[0]):
        seen = set(train[u].indices.tolist())
        for t in test[u].indices:
            ranks.append(sum(1 for f in range(train.shape[1])
                             if f != t and f not in seen and counts[f] >= counts[t]))
        candidates = sorted((f for f in range(train.shape[1]) if f not in seen),
                            key=lambda f: (-counts[f], f))[:k]
        tops.append(candidates + [-1] * (k - len(candidates)))
    return np.array(ranks, np.float32), np.array(tops, np.int32)


@pytest.mark.parametrize("seed", range(3))
def test_popularity_baseline_against_brute_force(seed):
    # Few items and many ties in the counts; some users have every item in training.
    rng = np.random.default_rng(seed)
    dense = (rng.random((12, 7)) < 0.5).astype(np.float32)
    dense[0] = 1.0
    data = hx.Interactions.from_matrix(sp.csr_matrix(dense))
    train, test = data.split(test_fraction=0.4, random_state=seed)
    model = hx.Popularity().fit(train)
    ranks, tops = brute_force_popularity(train.matrix, test.matrix, 5)
    np.testing.assert_array_equal(model._ranks(test.matrix, train.matrix, 1), ranks)
    items, scores = model._recommend_rows(np.arange(12, dtype=np.int32), 5, train.matrix, 1)
    np.testing.assert_array_equal(items, tops)
    assert np.all(np.isneginf(scores[items < 0]))


def test_popularity_surface():
    data = hx.Interactions.from_records(["ann", "ann", "bob", "cy", "cy", "cy"], ["x", "y", "y", "x", "y", "z"],
                                        weights=[5, 1, 1, 1, 1, 1])
    model = hx.Popularity().fit(data)
    assert model.item_counts_.tolist() == [2.0, 3.0, 1.0]        # users, not weights
    items, scores = model.recommend(["ann", "bob"], k=2)
    assert items.tolist() == [["z", None], ["x", "z"]] and scores.tolist() == [[1.0, -np.inf], [2.0, 1.0]]
    assert model.recommend("ann", k=1, exclude=None)[0].tolist() == [["y"]]
    assert model.predict("bob", ["x", "z"]).tolist() == [2.0, 1.0]
    assert hx.evaluate(model, data, None, k=1)["precision@1"] == 1.0    # y for everyone, everyone has y
    buf = io.BytesIO()
    model.save(buf)
    buf.seek(0)
    loaded = hx.load(buf)
    assert isinstance(loaded, hx.Popularity) and repr(loaded) == "Popularity()"
    assert loaded.recommend(["ann", "bob"], k=2)[0].tolist() == items.tolist()
    with pytest.raises(ValueError, match="unknown labels"):
        model.recommend(["dan"])
    with pytest.raises(RuntimeError, match="not fitted"):
        hx.Popularity().recommend([0])


def test_errors_name_the_label_type_and_the_new_labels():
    from test_cold_start import labelled_data
    by_number = hx.Popularity().fit(hx.Interactions.from_records([1, 2, 3], [7, 8, 9]))
    with pytest.raises(ValueError, match=r"user_ids must hold integer labels .*\(e.g. 1, 2, 3\), got str labels: \['1'\]"):
        by_number.recommend(["1"])
    data = labelled_data()
    for by, new in (("item", r"8 items the model was not fitted on \(\['i"),
                    ("user", r"10 users the model was not fitted on \(\['u")):
        train, test = data.split(test_fraction=0.25, random_state=3, by=by)
        for model in (hx.Popularity().fit(train),
                      hx.TwoTower(embedding_dim=2, hidden_dim=2, output_dim=2, random_state=0).fit(train, epochs=1)):
            with pytest.raises(ValueError, match=f"test holds {new}.*{type(model).__name__} scores only"):
                hx.evaluate(model, test, train)
