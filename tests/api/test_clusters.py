"""Interactions.with_cluster_features: groups of users and items as side features."""

import contextlib
import io

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx


def planted(n_groups=3, users_per=12, items_per=10, seed=0):
    """Users of group g interact with most items of group g and a few others; the last
    user and item have no interactions."""
    rng = np.random.default_rng(seed)
    n_users, n_items = n_groups * users_per + 1, n_groups * items_per + 1
    users, items = [], []
    for u in range(n_users - 1):
        g = u // users_per
        own = g * items_per + rng.choice(items_per, 7, replace=False)
        other = rng.choice(n_items - 1, 1)
        for i in set(own.tolist()) | set(other.tolist()):
            users.append(f"u{u}"), items.append(f"i{i}")
    return hx.Interactions.from_records(
        users, items, timestamps=np.arange(len(users), dtype=float),
        user_features={f"u{u}": ["young" if u % 2 else "old"] for u in range(n_users)},
        item_features={f"i{i}": [] for i in range(n_items)}, item_names={"i0": "First"})


def groups(features: sp.csr_matrix, first_cluster_column: int) -> np.ndarray:
    part = features[:, first_cluster_column:].tocsr()
    out = np.full(part.shape[0], -1)
    for r in range(part.shape[0]):
        cols = part.indices[part.indptr[r]:part.indptr[r + 1]]
        assert len(cols) <= 1 and np.all(part.data[part.indptr[r]:part.indptr[r + 1]] == 1)
        if len(cols):
            out[r] = cols[0]
    return out


def test_groups_recover_planted_structure_and_keep_everything_else():
    data = planted()
    before = (data.matrix.copy(), data.user_features.copy(), list(data.user_feature_names))
    out = data.with_cluster_features(n_user_clusters=3, n_item_clusters=3, random_state=1)

    labels = np.array([int(label[1:]) for label in out.user_labels])
    user_groups = groups(out.user_features, 2)
    for g in range(3):
        assert len(set(user_groups[(labels // 12 == g) & (labels < 36)])) == 1
    assert len(set(user_groups[labels < 36])) == 3
    assert user_groups[labels == 36] == -1                        # no interactions, no group
    item_labels = np.array([int(label[1:]) for label in out.item_labels])
    item_groups = groups(out.item_features, 0)
    for g in range(3):
        assert len(set(item_groups[(item_labels // 10 == g) & (item_labels < 30)])) == 1
    assert item_groups[item_labels == 30] == -1

    # existing features and names first, then the groups; nothing else changes
    assert out.user_feature_names == ["old", "young", "cluster 0", "cluster 1", "cluster 2"]
    assert out.item_feature_names == ["cluster 0", "cluster 1", "cluster 2"]
    np.testing.assert_array_equal(out.user_features[:, :2].toarray(), data.user_features.toarray())
    assert out.matrix is data.matrix and out.timestamps is data.timestamps and out.item_names is data.item_names
    np.testing.assert_array_equal(out.user_labels, data.user_labels)
    assert (data.matrix != before[0]).nnz == 0 and (data.user_features != before[1]).nnz == 0
    assert data.user_feature_names == before[2] and data.user_features.shape[1] == 2


def test_same_seed_same_groups_and_sides_can_be_left_out():
    data = hx.Interactions.from_matrix(sp.random(300, 120, density=0.05, random_state=3))
    a = data.with_cluster_features(7, 5, n_components=8, random_state=4)
    b = data.with_cluster_features(7, 5, n_components=8, random_state=np.random.default_rng(4))
    assert (a.user_features != b.user_features).nnz == 0 and (a.item_features != b.item_features).nnz == 0
    only_items = data.with_cluster_features(0, 5, n_components=8, random_state=4)
    assert only_items.user_features is None and only_items.user_feature_names is None
    assert (only_items.item_features != a.item_features).nnz == 0
    # more groups asked for than users with interactions: one group each
    tiny = hx.Interactions.from_matrix(sp.csr_matrix(np.array([[1, 0, 1], [0, 1, 0], [0, 0, 0]], np.float32)))
    out = tiny.with_cluster_features(10, 10, random_state=0)
    assert out.user_features.shape == (3, 2) and np.diff(out.user_features.indptr).tolist() == [1, 1, 0]
    assert out.item_features.shape == (3, 3) and out.item_feature_names == ["cluster 0", "cluster 1", "cluster 2"]
    assert groups(out.user_features, 0)[0] != groups(out.user_features, 0)[1]


def test_matrix_features_without_names_stay_unnamed():
    m = sp.random(40, 30, density=0.2, random_state=0, format="csr")
    data = hx.Interactions.from_matrix(m, item_features=sp.eye(30, 2, format="csr"))
    out = data.with_cluster_features(3, 4, random_state=0)
    assert out.item_features.shape == (30, 6) and out.item_feature_names is None
    assert out.user_feature_names == ["cluster 0", "cluster 1", "cluster 2"]


@pytest.mark.parametrize("kwargs,exc,message", [
    (dict(n_user_clusters=-1), ValueError, "n_user_clusters"),
    (dict(n_item_clusters=2.5), TypeError, "n_item_clusters"),
    (dict(n_user_clusters=True), TypeError, "n_user_clusters"),
    (dict(n_components=0), ValueError, "n_components"),
    (dict(random_state=-3), TypeError, "random_state"),
    (dict(random_state="seed"), TypeError, "random_state"),
])
def test_bad_arguments_are_refused(kwargs, exc, message):
    with pytest.raises(exc, match=message):
        planted().with_cluster_features(**kwargs)


def test_a_feature_already_named_like_a_group_is_refused():
    data = hx.Interactions.from_records(["a", "b"], ["x", "y"], user_features={"a": ["cluster 1"]})
    with pytest.raises(ValueError, match="user features already have a feature named 'cluster 1'"):
        data.with_cluster_features(n_user_clusters=2, n_item_clusters=1)
    assert data.with_cluster_features(n_user_clusters=0, n_item_clusters=1).user_feature_names == ["cluster 1"]


def test_a_model_trains_saves_and_scores_on_the_groups():
    data = planted()
    train, test = data.split(random_state=0)
    train = train.with_cluster_features(3, 3, random_state=0)
    model = hx.Quorvane(no_components=4, random_state=0).fit(train, epochs=3)
    assert model.user_feature_names_[-3:] == ["cluster 0", "cluster 1", "cluster 2"]
    buffer = io.BytesIO()
    model.save(buffer)
    buffer.seek(0)
    loaded = hx.load(buffer)
    users = np.asarray(train.user_labels)
    np.testing.assert_array_equal(loaded.recommend(users, k=3)[0], model.recommend(users, k=3)[0])
    assert 0.0 <= hx.evaluate(model, test, train=train)["auc"] <= 1.0


def test_groups_are_computed_on_one_blas_thread_with_the_same_result(monkeypatch):
    threadpoolctl = pytest.importorskip("threadpoolctl")
    from halvendrix import _clusters
    data = hx.datasets.synthetic(n_users=100, n_items=600, n_interactions=5000, random_state=0)
    seen = []
    kmeans = _clusters._kmeans

    def spy(*args):
        seen.extend(pool["num_threads"] for pool in threadpoolctl.threadpool_info() if pool["user_api"] == "blas")
        return kmeans(*args)

    monkeypatch.setattr(_clusters, "_kmeans", spy)
    limited = data.with_cluster_features()
    assert seen and set(seen) == {1}
    monkeypatch.setattr(_clusters, "one_blas_thread", lambda: contextlib.nullcontext())
    free = data.with_cluster_features()
    for side in ("user_features", "item_features"):
        assert (getattr(limited, side) != getattr(free, side)).nnz == 0
