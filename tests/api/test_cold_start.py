"""Users and items a model has not seen: feature names, scoring from features, growing in
fit_partial, add_items, cold splits and their evaluation, exported vectors."""

import io

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx
from halvendrix._cold_demo import FeaturePopularity
from halvendrix.models.quorvane.Tesslemark import _kern_predict, _kern_types
from layer_problems import brute_metrics, structured_matrix

GENRES = ["drama", "comedy", "horror", "action"]
GROUPS = ["young", "old", "f", "m"]


def labelled_data(seed=0, n_users=40, n_items=30):
    """Structured interactions with string labels, two features per item and per user."""
    coo = structured_matrix(seed=seed, n_users=n_users, n_items=n_items).tocoo()
    rng = np.random.default_rng(seed)
    item_features = {f"i{i}": [GENRES[i % 4], (GENRES[(i // 4) % 4], 0.5)] for i in range(n_items)}
    user_features = {f"u{u}": {GROUPS[u % 2]: 1.0, GROUPS[2 + (u // 2) % 2]: float(rng.integers(1, 3))}
                     for u in range(n_users)}
    return hx.Interactions.from_records([f"u{u}" for u in coo.row], [f"i{i}" for i in coo.col],
                                        user_features=user_features, item_features=item_features)


@pytest.fixture(scope="module")
def model():
    return hx.Quorvane(no_components=6, random_state=0).fit(labelled_data(), epochs=3)


def kernel_scores(model, user_rows, item_rows, users, items):
    """Scores through the native pair-scoring path from hand-built feature rows."""
    out = np.zeros(len(users), np.float32)
    _kern_predict.predict_quorvane(_kern_types.CSRMatrix(item_rows), _kern_types.CSRMatrix(user_rows),
                                   np.asarray(users, np.int32), np.asarray(items, np.int32), out, model._record, 1)
    return out


def reference_scores(model, user_rows, item_rows):
    """float32 reference: representations summed feature by feature, then bias + bias and
    the components left to right, every step rounded to float32."""
    def reps(rows, side):
        emb, bias = model._arrays[f"{side}_features"], model._arrays[f"{side}_biases"]
        out = np.zeros((rows.shape[0], emb.shape[1] + 1), np.float32)
        for r in range(rows.shape[0]):
            for p in range(rows.indptr[r], rows.indptr[r + 1]):
                w, f = np.float32(rows.data[p]), rows.indices[p]
                out[r, :-1] = out[r, :-1] + w * emb[f]
                out[r, -1] = out[r, -1] + w * bias[f]
        return out
    u, i = reps(user_rows, "user"), reps(item_rows, "item")
    s = u[:, None, -1] + i[None, :, -1]
    for j in range(u.shape[1] - 1):
        s = s + u[:, None, j] * i[None, :, j]
    return s


def side_row(model, side, weights):
    """A full feature row (no identity feature) from {name: weight}."""
    names = getattr(model, f"{side}_feature_names_")
    offset = model.n_users_ if side == "user" else model.n_items_
    row = np.zeros(getattr(model, f"{side}_feature_matrix_").shape[1], np.float32)
    for name, w in weights.items():
        row[offset + names.index(name)] = w
    return sp.csr_matrix(row)


# ----------------------------------------------------------------------------- feature names


def test_feature_names_are_kept_and_saved(model):
    data = labelled_data()
    assert model.item_feature_names_ == data.item_feature_names == GENRES
    assert model.user_feature_names_ == data.user_feature_names
    buf = io.BytesIO()
    model.save(buf)
    buf.seek(0)
    loaded = hx.Quorvane.load(buf)
    assert loaded.user_feature_names_ == model.user_feature_names_
    assert loaded.item_feature_names_ == model.item_feature_names_
    bare = hx.Quorvane(no_components=2, random_state=0).fit(sp.random(6, 5, density=0.5, random_state=0),
                                                            item_features=sp.random(5, 3, density=0.5), epochs=1)
    assert bare.item_feature_names_ == [0, 1, 2] and bare.user_feature_names_ == []


def test_fit_partial_matches_feature_columns_by_name():
    data = labelled_data()
    # the same features, numbered in another order (first appearance differs)
    shuffled = hx.Interactions(data.matrix, data.user_labels, data.item_labels, data.user_features,
                               data.item_features[:, ::-1].tocsr(), data.user_feature_names,
                               data.item_feature_names[::-1])
    a = hx.Quorvane(no_components=4, random_state=1).fit(data, epochs=1).fit_partial(data, epochs=1)
    b = hx.Quorvane(no_components=4, random_state=1).fit(data, epochs=1).fit_partial(shuffled, epochs=1)
    np.testing.assert_array_equal(a.predict(["u1"] * 30, data.item_labels), b.predict(["u1"] * 30, data.item_labels))
    renamed = hx.Interactions(data.matrix, data.user_labels, data.item_labels, data.user_features,
                              data.item_features, data.user_feature_names, ["drama", "comedy", "x", "y"])
    with pytest.raises(ValueError, match=r"does not know: \['x', 'y'\]"):
        b.fit_partial(renamed)
    b.fit_partial(renamed, unknown_features="ignore")


# ----------------------------------------------------------------------------- scoring new entities


def test_new_users_and_items_score_as_the_native_path(model):
    users = {"new1": ["young", ("m", 2.0)], "new2": {"old": 0.5}}
    items = {"n1": ["horror"], "n2": [("drama", 0.25), "action"]}
    got = model.predict(["new1", "new1", "new2", "u3"], ["n1", "i2", "n2", "n1"], user_features=users,
                        item_features=items)
    u_rows = sp.vstack([side_row(model, "user", {"young": 1, "m": 2}), side_row(model, "user", {"old": 0.5}),
                        model.user_feature_matrix_[model._user_rows("u3")]]).tocsr()
    i_rows = sp.vstack([side_row(model, "item", {"horror": 1}), side_row(model, "item", {"drama": .25, "action": 1}),
                        model.item_feature_matrix_[model._item_rows("i2")]]).tocsr()
    expected = kernel_scores(model, u_rows, i_rows, [0, 0, 1, 2], [0, 2, 1, 0])
    assert np.array_equal(got.view(np.uint32), expected.view(np.uint32))
    ref = reference_scores(model, u_rows, i_rows)
    assert np.array_equal(got, ref[[0, 0, 1, 2], [0, 2, 1, 0]])
    # recommend gives the same scores over the catalogue and the new items
    items_out, scores = model.recommend(["new1", "u3"], k=32, user_features=users, item_features=items, exclude=None)
    assert set(items_out[0]) == set(model.item_labels_) | {"n1", "n2"}
    for row, user in enumerate(["new1", "u3"]):
        again = model.predict([user] * 32, items_out[row], user_features=users, item_features=items)
        assert np.array_equal(scores[row], again)


def test_new_users_have_nothing_excluded_and_known_ones_keep_theirs(model):
    items, _ = model.recommend(["u0", "fresh"], k=model.n_items_, user_features={"fresh": ["young"]})
    seen = set(model.item_labels_[model.train_matrix_[0].indices].tolist())
    assert set(items[0].tolist()) == set(model.item_labels_.tolist()) - seen | ({None} if seen else set())
    assert set(items[1].tolist()) == set(model.item_labels_.tolist())


def test_add_items_equals_items_given_with_the_call(model):
    grown = hx.Quorvane.load(_saved(model))
    before = grown.predict(["u1"] * 30, grown.item_labels_)
    expected = grown.predict(["u1", "u2"], ["n", "n"], item_features={"n": ["comedy", ("horror", 3.0)]})
    grown.add_items({"n": ["comedy", ("horror", 3.0)]})
    assert grown.n_items_ == 31 and grown.item_labels_[-1] == "n"
    assert np.array_equal(grown.predict(["u1", "u2"], "n"), expected)
    assert np.array_equal(grown.predict(["u1"] * 30, grown.item_labels_[:30]), before)
    assert "n" in set(grown.recommend("u1", k=31)[0][0])
    assert grown.similar_items("n", k=2)[0].shape == (1, 2)
    reloaded = hx.Quorvane.load(_saved(grown))
    assert np.array_equal(reloaded.predict(["u1", "u2"], "n"), expected)


def test_similar_items_takes_new_items(model):
    items, sims = model.similar_items(["n", "i0"], k=4, item_features={"n": model.item_feature_names_[:1]})
    assert "n" not in items[0] and "n" in set(items[1]) | {"n"}
    assert np.all(np.diff(sims, axis=1) <= 0)


def _saved(model):
    buf = io.BytesIO()
    model.save(buf)
    buf.seek(0)
    return buf


BAD_NEW = [
    (dict(user_features={"x": ["nobody"]}), ValueError, r"does not know: \['nobody'\]"),
    (dict(user_features={"x": []}), ValueError, "no feature of positive weight"),
    (dict(user_features={"x": {"young": 0.0}}), ValueError, "no feature of positive weight"),
    (dict(user_features={"x": {"young": -1.0}}), ValueError, "non-negative"),
    (dict(user_features={"x": {"young": float("nan")}}), ValueError, "finite"),
    (dict(user_features={"u0": ["old"]}), ValueError, "known user"),
    (dict(user_features=sp.csr_matrix(np.ones((1, 4)))), TypeError, "no labels"),
    (dict(user_features=(["x"], sp.csr_matrix(np.ones((1, 3))))), ValueError, "must have 4 columns"),
    (dict(user_features={"x": ["young"]}, unknown_features="skip"), ValueError, "unknown_features"),
]


@pytest.mark.parametrize("kwargs,exc,message", BAD_NEW)
def test_bad_new_entities_are_refused(model, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        model.predict("x", "i0", **kwargs)


def test_unknown_names_can_be_ignored_and_known_features_repeated(model):
    got = model.predict("x", "i0", user_features={"x": ["young", "nobody"]}, unknown_features="ignore")
    assert got == model.predict("x", "i0", user_features={"x": ["young"]})
    own = {name: model.user_feature_matrix_[0, model.n_users_ + j]
           for j, name in enumerate(model.user_feature_names_) if model.user_feature_matrix_[0, model.n_users_ + j]}
    assert model.predict("u0", "i0", user_features={"u0": own}) == model.predict("u0", "i0")


@pytest.mark.parametrize("call,message", [
    (lambda m: m.add_items({"i3": ["drama"]}), "already in the model"),
    (lambda m: m.add_items({"z": ["drama"], "y": []}), "no feature of positive weight"),
    (lambda m: m.add_items({"z": ["drama", "nobody"]}), "does not know"),
])
def test_refused_add_items_changes_nothing(model, call, message):
    m = hx.Quorvane.load(_saved(model))
    before = m.predict(["u1"] * 30, m.item_labels_)
    with pytest.raises(ValueError, match=message):
        call(m)
    assert m.n_items_ == 30 and len(m.item_labels_) == 30 and m.item_feature_matrix_.shape[0] == 30
    assert np.array_equal(m.predict(["u1"] * 30, m.item_labels_), before)


# ----------------------------------------------------------------------------- growing in fit_partial


def test_fit_partial_grows_with_new_users_and_items():
    data = labelled_data()
    model = hx.Quorvane(no_components=4, random_state=0).fit(data, epochs=1)
    arrays = {f: a.copy() for f, a in model._arrays.items()}
    expected_rng = np.random.Generator(np.random.PCG64())
    expected_rng.bit_generator.state = model._rng.bit_generator.state
    # one new item with interactions, one new user who has features only (never trained)
    more = hx.Interactions.from_records(["u0", "u1"], ["i0", "brand-new"],
                                        user_features={"late": ["old"], "u0": {"young": 1.0, "f": 1.0}},
                                        item_features={"brand-new": ["drama"]})
    model.fit_partial(more, epochs=1)
    assert model.user_labels_.tolist() == [*data.user_labels.tolist(), "late"]
    assert model.item_labels_.tolist() == [*data.item_labels.tolist(), "brand-new"]
    expected_rng.random((1, 4))                                   # the new item's row is drawn first
    new_user = ((expected_rng.random((1, 4)) - 0.5) / 4).astype(np.float32)
    uf = model._arrays["user_features"]
    assert np.array_equal(uf[40], new_user[0])                    # "late" has no interactions: as drawn
    assert np.array_equal(uf[2:40], arrays["user_features"][2:40])  # identities of users not trained on
    assert model.item_feature_matrix_.shape == (31, 31 + 4) and model.user_feature_matrix_.shape == (41, 41 + 4)
    assert model.user_feature_matrix_[0, 41:].toarray().tolist() == [[1.0, 1.0, 0.0, 0.0]]  # u0's given features
    assert model.predict("late", "brand-new").shape == (1,)


@pytest.mark.parametrize("make,message", [
    (lambda d: hx.Interactions.from_records(["new"], ["i0"]), "without features"),
    (lambda d: hx.Interactions.from_records(["u0"], ["i0"], user_features={"u0": ["alien"]}), "does not know"),
])
def test_refused_growth_changes_nothing(make, message):
    data = labelled_data()
    model = hx.Quorvane(no_components=4, identity_features=False, random_state=0).fit(data, epochs=1)
    before = model.predict(["u1"] * 30, data.item_labels)
    with pytest.raises(ValueError, match=message):
        model.fit_partial(make(data))
    assert model.n_users_ == 40 and len(model.user_labels_) == 40 and model.epochs_ == 1
    assert np.array_equal(model.predict(["u1"] * 30, data.item_labels), before)


# ----------------------------------------------------------------------------- cold splits and evaluation


@pytest.mark.parametrize("by", ["user", "item"])
def test_cold_splits_hold_out_whole_users_or_items(by):
    data = labelled_data()
    train, test = data.split(test_fraction=0.25, random_state=3, by=by)
    assert train.nnz + test.nnz == data.nnz
    held, kept = (test.user_labels, train.user_labels) if by == "user" else (test.item_labels, train.item_labels)
    assert len(held) == {"user": 10, "item": 8}[by] and not set(held) & set(kept)
    assert set(held) | set(kept) == set(getattr(data, f"{by}_labels"))
    rows = data.user_rows(test.user_labels)
    cols = data.item_rows(test.item_labels)
    assert (data.matrix[rows][:, cols] != test.matrix).nnz == 0
    side = test.user_features if by == "user" else test.item_features
    source = data.user_features[rows] if by == "user" else data.item_features[cols]
    assert (side != source).nnz == 0


@pytest.mark.parametrize("by", ["user", "item"])
def test_evaluate_scores_cold_entities_against_their_catalogue(by):
    data = labelled_data()
    train, test = data.split(test_fraction=0.25, random_state=3, by=by)
    model = hx.Quorvane(no_components=4, random_state=0).fit(train, epochs=2)
    new_users = {lab: dict(zip(np.array(test.user_feature_names)[test.user_features[r].indices].tolist(),
                               test.user_features[r].data.tolist())) for r, lab in enumerate(test.user_labels)}
    new_items = {lab: dict(zip(np.array(test.item_feature_names)[test.item_features[r].indices].tolist(),
                               test.item_features[r].data.tolist())) for r, lab in enumerate(test.item_labels)}
    kw = {"user_features": new_users} if by == "user" else {"item_features": new_items}
    scores = np.vstack([model.predict(u, test.item_labels, **kw) for u in test.user_labels])
    seen = None
    if by == "item":
        seen = sp.csr_matrix(test.shape, dtype=np.float32)   # no train pair among the held-out items
    expected = brute_metrics(scores, test.matrix, seen, 5)
    got = hx.evaluate(model, test, train, k=5, per_user=True)["per_user"]
    np.testing.assert_array_equal(got["auc"], expected["auc"])
    np.testing.assert_allclose(got["precision@5"], expected["precision"], rtol=1e-12)


def test_feature_popularity_scores_new_items_by_their_features():
    data = labelled_data()
    train, test = data.split(test_fraction=0.25, random_state=3, by="item")
    baseline = FeaturePopularity().fit(train)
    pop = np.bincount(train.matrix.indices, minlength=train.n_items)
    names = train.item_feature_names
    has = train.item_features.toarray() > 0
    by_feature = {n: pop[has[:, j]].mean() for j, n in enumerate(names)}
    r = 0
    feats = [test.item_feature_names[c] for c in test.item_features[r].indices]
    assert baseline._item_scores(test)[r] == pytest.approx(np.mean([by_feature[f] for f in feats]))
    assert 0 <= hx.evaluate(baseline, test, train)["auc"] <= 1


# ----------------------------------------------------------------------------- exported vectors


def test_exported_vectors_reproduce_the_scores(model):
    users, items = model.export_vectors()
    assert users.dtype == items.dtype == np.float32 and users.shape[1] == items.shape[1] == 8
    got = users @ items.T
    uu, ii = np.meshgrid(np.arange(model.n_users_), np.arange(model.n_items_), indexing="ij")
    expected = model.predict(model.user_labels_[uu.ravel()], model.item_labels_[ii.ravel()]).reshape(got.shape)
    # the same terms summed in another order: a few float32 roundings of the largest terms
    bound = 8 * np.finfo(np.float32).eps * (np.abs(users)[:, None, :] * np.abs(items)[None, :, :]).sum(axis=2)
    assert np.all(np.abs(got - expected) <= bound)


def test_two_tower_exports_its_tower_outputs():
    X = structured_matrix(n_users=20, n_items=15)
    tower = hx.TwoTower(embedding_dim=4, hidden_dim=4, output_dim=3, random_state=0).fit(X, epochs=1)
    users, items = tower.export_vectors()
    assert users.shape == (20, 3) and items.shape == (15, 3)
    np.testing.assert_allclose(users[2] @ items.T, tower.predict(2, np.arange(15)), rtol=1e-5, atol=1e-6)


def test_split_by_time_holds_out_each_users_latest():
    users = ["a"] * 4 + ["b"] * 3
    items = ["x", "y", "z", "w", "x", "y", "z"]
    times = [4.0, 1.0, 3.0, 2.0, 5.0, 9.0, 7.0]
    data = hx.Interactions.from_records(users, items, timestamps=times, item_names={"x": "X"})
    train, test = data.split(test_fraction=0.5, by="time")
    held = {(u, i) for u, i, _ in zip(*test.to_pairs())}
    assert held == {("a", "x"), ("a", "z"), ("b", "y"), ("b", "z")}
    assert sorted(test.timestamps.tolist()) == [3.0, 4.0, 7.0, 9.0]
    assert train.item_names.tolist() == [None, "X", None, None]
    with pytest.raises(ValueError, match="needs timestamps"):
        labelled_data().split(by="time")


def test_growth_and_added_items_keep_item_names():
    data = hx.Interactions.from_records(["a", "b"], ["x", "y"], item_features={"x": ["g"], "y": ["h"]},
                                        item_names={"x": "X"})
    model = hx.Quorvane(no_components=2, random_state=0).fit(data, epochs=1)
    model.fit_partial(hx.Interactions.from_records(["a"], ["z"], item_names={"z": "Z"}), epochs=1)
    model.add_items({"w": ["g"]})
    assert model.item_names_.tolist() == ["X", None, "Z", None]
    assert hx.Quorvane.load(_saved(model)).item_names_.tolist() == ["X", None, "Z", None]


def test_evaluate_leaves_out_training_pairs_matched_by_label(model):
    data = labelled_data()
    users, items, _ = data.to_pairs()
    item_features = {lab: [GENRES[i % 4]] for i, lab in enumerate(data.item_labels)} | {"brand": ["horror"]}
    # test over the known users and items plus a new one, in another item order than the model's
    test = hx.Interactions.from_records(np.r_[users[::3], ["u0", "u5"]], np.r_[items[::3], ["brand", "brand"]],
                                        item_features=item_features)
    new = {"brand": ["horror"]}
    labels = test.item_labels
    seen_pairs = set(zip(users.tolist(), items.tolist()))
    scores = np.vstack([model.predict(u, labels, item_features=new) for u in test.user_labels])
    was_seen = np.array([[(u, i) in seen_pairs for i in labels.tolist()] for u in test.user_labels.tolist()])
    seen = sp.csr_matrix(was_seen.astype(np.float32))
    # the test keeps the pairs that are not training pairs (the new item's)
    test_only = sp.csr_matrix(test.matrix.toarray() * ~was_seen)
    expected = brute_metrics(scores, test_only, seen, 5)
    got = hx.evaluate(model, hx.Interactions(test_only, test.user_labels, labels, None, test.item_features, None,
                                             test.item_feature_names), data, k=5, per_user=True)["per_user"]
    np.testing.assert_array_equal(got["auc"], expected["auc"])
    np.testing.assert_allclose(got["precision@5"], expected["precision"], rtol=1e-12)


# ----------------------------------------------------------------------------- labels of new users and items


def typed_model(users, items):
    """A model over labels of a given type, every item with feature 0 (so items can be added)."""
    data = hx.Interactions.from_records(users, items)
    return hx.Quorvane(no_components=2, random_state=0).fit(
        data, item_features=sp.csr_matrix(np.ones((data.n_items, 1), np.float32)), epochs=1)


UINT32 = (np.array([1, 2, 3], np.uint32), np.array([10, 20, 10], np.uint32))
FLOATS = (np.array([1.5, 2.5]), np.array([0.5, 1.5]))
STRINGS = (np.array(["u", "v"], object), np.array(["x", "y"], object))


@pytest.mark.parametrize("labels,grow,user,item", [
    (UINT32, lambda m: m.fit_partial(hx.Interactions.from_records([1, 4], [10, 30]), epochs=1), 4, 30),
    (FLOATS, lambda m: m.add_items({3.5: [0]}), 1.5, 3.5),
], ids=["python ints grow uint32 labels", "a float added to float labels"])
def test_new_labels_take_the_models_label_type(labels, grow, user, item):
    model = typed_model(*labels)
    dtypes = model.user_labels_.dtype, model.item_labels_.dtype
    grow(model)
    assert (model.user_labels_.dtype, model.item_labels_.dtype) == dtypes   # never a mixed object array
    loaded = hx.Quorvane.load(_saved(model))
    np.testing.assert_array_equal(loaded.predict(labels[0], item), model.predict(labels[0], item))
    assert loaded.predict(user, item).shape == (1,)


@pytest.mark.parametrize("labels,call,exc,message", [
    (STRINGS, lambda m: m.add_items({None: [0]}), TypeError, r"model's label type \(str\), got NoneType"),
    (STRINGS, lambda m: m.add_items({(1, 2): [0]}), TypeError, "got tuple"),
    (STRINGS, lambda m: m.add_items({5: [0]}), TypeError, "got int"),
    (STRINGS, lambda m: m.fit_partial(hx.Interactions.from_records([1], [2])), TypeError, "got int"),
    (STRINGS, lambda m: m.recommend("u", item_features={7: [0]}), TypeError, "got int"),
    (FLOATS, lambda m: m.add_items({4: [0]}), TypeError, r"\(float64\), got int"),
    (UINT32, lambda m: m.fit_partial(hx.Interactions.from_records([-1], [10])), ValueError,
     r"\(uint32\) cannot hold exactly: -1"),
    (UINT32, lambda m: m.add_items({2**40: [0]}), ValueError, "cannot hold exactly"),
], ids=["None for str", "tuple for str", "int for str", "int data for str", "int new item for str", "int for float",
        "-1 for uint32", "2**40 for uint32"])
def test_labels_of_another_type_are_refused_before_any_change(labels, call, exc, message):
    model = typed_model(*labels)
    before = model.predict(labels[0], labels[1])
    with pytest.raises(exc, match=message):
        call(model)
    assert len(model.item_labels_) == model.n_items_ == len(set(labels[1].tolist())) and model.epochs_ == 1
    assert model.item_labels_.dtype == labels[1].dtype and model.user_labels_.dtype == labels[0].dtype
    np.testing.assert_array_equal(model.predict(labels[0], labels[1]), before)


@pytest.mark.parametrize("call", [
    lambda m, new: m.predict(0, 3, item_features=new),
    lambda m, new: m.recommend(0, item_features=new),
    lambda m, new: m.similar_items(3, item_features=new),
    lambda m, new: m.add_items(new),
], ids=["predict", "recommend", "similar_items", "add_items"])
def test_labels_for_new_entities_of_a_model_without_labels_are_refused(call):
    """Such a model names rows; a label 3 would be read as the fitted item 3."""
    X = sp.csr_matrix(structured_matrix(n_users=20, n_items=12))
    features = sp.csr_matrix(np.eye(12, 3, dtype=np.float32) + 0.5)
    model = hx.Quorvane(no_components=2, random_state=0).fit(X, item_features=features, epochs=1)
    new = sp.csr_matrix(np.array([[1.0, 0.0, 0.0]], np.float32))
    with pytest.raises(TypeError, match="needs a model fitted on labelled Interactions.* row r is item 12 \\+ r"):
        call(model, ([3], new))
    assert model.n_items_ == 12
    # the form this model takes: row r is item n_items_ + r, never a fitted row
    assert model.predict(0, 12, item_features=new) != model.predict(0, 3)


def test_growth_takes_validation_split_from_the_same_new_data():
    model = hx.Quorvane(no_components=4, random_state=0).fit(labelled_data(), epochs=1)
    rng = np.random.default_rng(0)
    new = hx.Interactions.from_records([f"n{u}" for u in rng.integers(0, 10, 200)],
                                       [f"i{i}" for i in rng.integers(20, 40, 200)],
                                       item_features={f"i{i}": ["drama"] for i in range(30, 40)},
                                       user_features={f"n{u}": ["young"] for u in range(10)})
    part, validation = new.split(test_fraction=0.25, random_state=0)
    model.fit_partial(part, validation=validation, epochs=2)
    assert model.n_users_ == 50 and model.n_items_ == 40
    assert [h["epoch"] for h in model.history_ if "precision@10" in h] == [2, 3] and model.best_epoch_ in (2, 3)
    # validated as placed: the model's ranking of the new users' held-out items
    placed = sp.csr_matrix((np.ones(validation.nnz, np.float32),
                            (model._user_rows(validation.to_pairs()[0]), model._item_rows(validation.to_pairs()[1]))),
                           shape=(50, 40))
    again = hx.evaluate(model, placed, model.train_matrix_)
    assert {k: model.history_[-1][k] for k in ("precision@10", "ndcg@10")} == {k: again[k] for k in
                                                                               ("precision@10", "ndcg@10")}


def featureless_data(by):
    """labelled_data with every third user (item) described by no feature at all."""
    data = labelled_data()
    side = getattr(data, f"{by}_features").tolil()
    bare = np.arange(0, side.shape[0], 3)
    side[bare] = 0
    side = sp.csr_matrix(side)
    side.eliminate_zeros()
    kept = {f"{by}_features": side}
    return hx.Interactions(data.matrix, data.user_labels, data.item_labels,
                           kept.get("user_features", data.user_features), kept.get("item_features", data.item_features),
                           data.user_feature_names, data.item_feature_names), bare


@pytest.mark.parametrize("by", ["user", "item"])
def test_new_entities_without_features_are_left_out_and_counted(by):
    data, bare = featureless_data(by)
    train, test = data.split(test_fraction=0.25, random_state=3, by=by)
    labels = getattr(test, f"{by}_labels")
    is_bare = np.isin(labels, getattr(data, f"{by}_labels")[bare])
    assert 0 < is_bare.sum() < len(labels)
    described = test._subset(*[~is_bare if side == by else np.ones(getattr(test, f"n_{side}s"), bool)
                               for side in ("user", "item")])
    model = hx.Quorvane(no_components=4, random_state=0).fit(train, epochs=2)
    for scorer in (model, FeaturePopularity().fit(train)):
        with pytest.warns(RuntimeWarning, match=rf"left out of the evaluation: {is_bare.sum()} of the "
                                                rf"{len(labels)} new {by}s \(\[{labels[is_bare][0]!r}"):
            got = hx.evaluate(scorer, test, train, k=5, per_user=True)
        assert got == {**hx.evaluate(scorer, described, train, k=5), "per_user": got["per_user"]}
        assert not set(got["per_user"]["user"].tolist()) & set(labels[is_bare].tolist())

    test_bare = test._subset(*[is_bare if side == by else np.ones(getattr(test, f"n_{side}s"), bool)
                               for side in ("user", "item")])
    with pytest.raises(ValueError, match=f"none of its {is_bare.sum()} new {by}s has a feature"):
        hx.evaluate(model, test_bare, train)
