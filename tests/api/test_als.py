"""QuorvaneALS: exact on every core, the fitted hybrid model's every path, its refusals."""

import io

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx


@pytest.fixture(scope="module")
def data():
    return hx.datasets.synthetic(n_users=80, n_items=60, n_interactions=1500, random_state=3)


@pytest.fixture(scope="module")
def split(data):
    return data.split(random_state=3)


def params_of(model):
    return {f: a.copy() for f, a in model._arrays.items()}


def same_bits(a, b):
    return a.keys() == b.keys() and all(np.array_equal(a[f].view(np.uint32), b[f].view(np.uint32)) for f in a)


@pytest.mark.parametrize("settings", [
    dict(),
    dict(biases=True, cg_steps=2),
    dict(identity_features=False),
])
def test_same_bits_for_every_thread_count_and_run(split, settings):
    train, _ = split
    models = [hx.QuorvaneALS(no_components=12, iterations=3, random_state=5, **settings).fit(train, num_threads=nt)
              for nt in (1, 2, 1)]
    first = params_of(models[0])
    assert all(same_bits(first, params_of(m)) for m in models[1:])
    assert all(np.isfinite(a).all() for a in first.values())


def test_exact_solver_and_many_cg_steps_agree_without_side_features(split):
    train, _ = split
    bare = dict(user_features=sp.csr_matrix((train.n_users, 0)), item_features=sp.csr_matrix((train.n_items, 0)))
    exact = hx.QuorvaneALS(no_components=6, iterations=1, solver="exact", random_state=1).fit(train, **bare)
    cg = hx.QuorvaneALS(no_components=6, iterations=1, cg_steps=60, random_state=1).fit(train, **bare)
    np.testing.assert_allclose(cg._arrays["user_features"], exact._arrays["user_features"], atol=2e-4)
    np.testing.assert_allclose(cg._arrays["item_features"], exact._arrays["item_features"], atol=2e-4)


def test_ranks_better_than_popularity_and_keeps_its_best_iteration(split):
    train, test = split
    model = hx.QuorvaneALS(no_components=16, iterations=8, regularization=2.0, side_regularization=20.0,
                           random_state=0).fit(train, validation=test, patience=3)
    assert 1 <= model.best_epoch_ <= model.epochs_ == len(model.history_)
    best = max(h["precision@10"] for h in model.history_)
    assert hx.evaluate(model, test, train)["precision@10"] == pytest.approx(best)
    assert best > hx.evaluate(hx.Popularity().fit(train), test, train)["precision@10"]


def test_every_path_of_the_fitted_model_works(split):
    train, test = split
    model = hx.QuorvaneALS(no_components=8, iterations=3, biases=True, random_state=2).fit(train)
    users = train.user_labels[:3]
    items, scores = model.recommend(users, k=5)
    assert items.shape == (3, 5) and (np.diff(scores, axis=1) <= 0).all()
    assert np.array_equal(model.predict(users[0], items[0]), scores[0])
    u, i = model.export_vectors()
    expected = np.array([model.predict(x, train.item_labels[:5]) for x in users])
    np.testing.assert_allclose(u[:3] @ i[:5].T, expected, atol=1e-5)
    genre = model.item_feature_names_[0]
    new_score = model.predict(users[0], "brand new", item_features={"brand new": [genre]})
    model.add_items({"brand new": [genre]})
    assert model.predict(users[0], "brand new") == new_score
    assert model.similar_items([train.item_labels[0]], k=3)[0].shape == (1, 3)
    buffer = io.BytesIO()
    model.save(buffer)
    buffer.seek(0)
    loaded = hx.load(buffer)
    assert type(loaded) is hx.QuorvaneALS and loaded.get_params() == model.get_params()
    assert same_bits(params_of(loaded), params_of(model))
    loaded.fit_partial(train, epochs=1)
    model.fit_partial(train, epochs=1)
    assert same_bits(params_of(loaded), params_of(model))
    both = hx.QuorvaneALS.combine([model, loaded])
    np.testing.assert_allclose(both.predict(users[0], items[0]), 2 * model.predict(users[0], items[0]), rtol=1e-5)
    assert "auc" in hx.evaluate(model, test, train)


def test_grows_by_label(data):
    first = data.split(by="user", random_state=1)[0]
    model = hx.QuorvaneALS(no_components=6, iterations=2, random_state=0).fit(first)
    known = model.predict(first.user_labels[0], first.item_labels[:4]).copy()
    model.fit_partial(data, epochs=1)
    assert model.n_users_ == data.n_users and np.isfinite(model._arrays["user_features"]).all()
    assert not np.array_equal(known, model.predict(first.user_labels[0], first.item_labels[:4]))


def _negative_weights(train):
    w = np.ones(train.matrix.nnz)
    w[0] = -1
    return w


@pytest.mark.parametrize("settings, fit_args, error, match", [
    (dict(alpha=0.0), {}, ValueError, "alpha"),
    (dict(alpha=-1.0), {}, ValueError, "alpha"),
    (dict(no_components=0), {}, ValueError, "no_components"),
    (dict(regularization=0.0), {}, ValueError, "regularization"),
    (dict(side_regularization=float("nan")), {}, ValueError, "side_regularization"),
    (dict(solver="lu"), {}, ValueError, "solver"),
    (dict(frequency_scaling=-0.5), {}, ValueError, "frequency_scaling"),
    (dict(frequency_scaling=1.5), {}, ValueError, "frequency_scaling"),
    (dict(frequency_scaling=float("nan")), {}, ValueError, "frequency_scaling"),
    (dict(frequency_scaling="0.5"), {}, TypeError, "frequency_scaling"),
    (dict(cg_steps=0), {}, ValueError, "cg_steps"),
    (dict(biases=1), {}, TypeError, "biases"),
    (dict(solver="exact"), {}, ValueError, "side features"),
    (dict(solver="exact", identity_features=False), {}, ValueError, "identity_features"),
    (dict(alpha=1e39), {}, ValueError, "overflows"),
    ({}, dict(sample_weight="negative"), ValueError, "sample_weight"),
    ({}, dict(sample_weight="nan"), ValueError, "sample_weight"),
    ({}, dict(sample_weight="complex"), TypeError, "sample_weight"),
])
def test_bad_settings_and_weights_are_refused_before_anything_changes(split, settings, fit_args, error, match):
    train, _ = split
    if fit_args.get("sample_weight") == "negative":
        fit_args = dict(sample_weight=_negative_weights(train))
    elif fit_args.get("sample_weight") == "nan":
        fit_args = dict(sample_weight=np.full(train.matrix.nnz, np.nan))
    elif fit_args.get("sample_weight") == "complex":
        fit_args = dict(sample_weight=np.full(train.matrix.nnz, 1 + 1j))
    model = hx.QuorvaneALS(**{"no_components": 4, "iterations": 1, **settings})
    with pytest.raises(error, match=match):
        model.fit(train, **fit_args)
    assert not hasattr(model, "history_")


def test_rows_without_any_feature_are_refused_without_identity_features(split):
    train, _ = split
    users = sp.random(train.n_users, 3, density=0.3, random_state=0, format="lil")
    users[0] = 0
    users = users.tocsr()
    users.eliminate_zeros()
    with pytest.raises(ValueError, match="user_features: .*no feature"):
        hx.QuorvaneALS(no_components=4, identity_features=False).fit(train, user_features=users)


def test_a_refused_further_fit_changes_nothing(split):
    train, _ = split
    model = hx.QuorvaneALS(no_components=4, iterations=1, random_state=0).fit(train)
    before = params_of(model)
    with pytest.raises(ValueError, match="sample_weight"):
        model.fit_partial(train, sample_weight=_negative_weights(train))
    assert same_bits(before, params_of(model)) and model.epochs_ == 1


# ----------------------------------------------------------------------------- frequency scaling


def test_frequency_scaling_penalises_each_row_by_its_share_of_the_interactions(split):
    """With exponent 1 a user's penalty is regularization * (n + 1) / m, n its interactions
    and m the mean of n + 1 over the users (items alike): an iteration is the two kernel
    half-steps given those penalties, bit for bit, and a fold-in takes the training mean."""
    from halvendrix.models.quorvane.Tesslemark import _kern_fit_als as ka, _kern_types as kt

    train, _ = split
    bare = dict(user_features=sp.csr_matrix((train.n_users, 0)), item_features=sp.csr_matrix((train.n_items, 0)))
    models = [hx.QuorvaneALS(no_components=6, iterations=2, regularization=2.0, alpha=3.0, frequency_scaling=1.0,
                             solver=solver, random_state=0).fit(train, num_threads=nt, **bare)
              for solver, nt in (("exact", 1), ("exact", 2), ("cg", 2))]
    model = models[0]
    assert same_bits(params_of(model), params_of(models[1]))
    conf = {"user": sp.csr_matrix(train.matrix * np.float32(3.0), dtype=np.float32)}
    conf["item"] = sp.csr_matrix(conf["user"].T)
    conf["item"].sort_indices()
    penalty = {side: 2.0 * (np.diff(c.indptr) + 1) / (np.diff(c.indptr) + 1).mean() for side, c in conf.items()}
    identity = {side: kt.CSRMatrix(sp.identity(c.shape[0], np.float32, format="csr")) for side, c in conf.items()}
    for solver, fitted in (("exact", model), ("cg", models[2])):
        params = params_of(fitted)
        before = {side: params[f"{side}_features"].copy() for side in ("user", "item")}
        fitted.fit_partial(train, epochs=1, num_threads=1, **bare)
        for side, other in (("user", "item"), ("item", "user")):
            ka.fit_als_side(identity[side], identity[side], kt.CSRMatrix(conf[side]), identity[other],
                            before[other], before[side], conf[side].shape[0], 2.0, 2.0, False, solver == "exact",
                            5, 4096, 1, identity_regularization=penalty[side])
            assert np.array_equal(before[side].view(np.uint32), fitted._arrays[f"{side}_features"].view(np.uint32))
    # a fold-in: three interactions, penalised as a training user with three would be
    items = train.item_labels[[2, 5, 7]].tolist()
    buffer = io.BytesIO()
    model.save(buffer)
    buffer.seek(0)
    loaded = hx.load(buffer)
    assert loaded._count_means == model._count_means
    expected = np.zeros((1, 6), np.float32)
    new_conf = sp.csr_matrix((np.full(3, 3.0, np.float32), [2, 5, 7], [0, 3]), shape=(1, train.n_items))
    ka.fold_in_rows(kt.CSRMatrix(new_conf), identity["item"], model._arrays["item_features"], expected.copy(),
                    expected, 2.0, False, 4096, 1, row_regularization=np.array([2.0 * 4 / model._count_means["user"]]))
    for m in (model, loaded):
        m.fold_in({"new": items})
        row = m._user_map.rows(np.array(["new"], object), "user_ids")[0]
        assert np.array_equal(m._arrays["user_features"][row].view(np.uint32), expected[0].view(np.uint32))


def test_files_from_before_frequency_scaling_load_as_models_without_it(split, tmp_path):
    import json

    train, _ = split
    model = hx.QuorvaneALS(no_components=4, iterations=2, random_state=0).fit(train)
    path = tmp_path / "model.npz"
    model.save(path)
    members = dict(np.load(path))
    settings = json.loads(str(members["__settings__"]))
    for key in ("params", "fitted_settings"):
        del settings[key]["frequency_scaling"]
    del settings["count_means"]
    members["__settings__"] = np.array(json.dumps(settings))
    np.savez(path, **members)
    loaded = hx.load(path)
    assert loaded.frequency_scaling == 0.0 and loaded._fitted_settings["frequency_scaling"] == 0.0
    assert np.array_equal(loaded.predict(train.user_labels[0], train.item_labels[:5]),
                          model.predict(train.user_labels[0], train.item_labels[:5]))


# ----------------------------------------------------------------------------- fold-in


def test_fold_in_is_the_exact_least_squares_solve(split):
    train, _ = split
    bare = dict(user_features=sp.csr_matrix((train.n_users, 0)), item_features=sp.csr_matrix((train.n_items, 0)))
    model = hx.QuorvaneALS(no_components=6, iterations=3, regularization=2.0, random_state=0).fit(train, **bare)
    items = train.item_labels[[1, 4, 9]].tolist()
    model.fold_in({"new": {items[0]: 1.0, items[1]: 2.0, items[2]: 1.0}})
    z = model._arrays["item_features"].astype(np.float64)
    conf = np.ones(train.n_items)
    conf[[1, 4, 9]] = 5.0 * np.array([1.0, 2.0, 1.0])
    target = np.zeros(train.n_items)
    target[[1, 4, 9]] = 1.0
    expected = np.linalg.solve((z * conf[:, None]).T @ z + 2.0 * np.eye(6), (z * (conf * target)[:, None]).sum(0))
    row = model._user_map.rows(np.array(["new"], object), "user_ids")[0]
    np.testing.assert_allclose(model._arrays["user_features"][row], expected, rtol=1e-5, atol=1e-6)
    # the new user is known now: its items count as seen and it round-trips
    recommended = model.recommend(["new"], k=train.n_items)[0][0].tolist()
    assert not set(items) & set(recommended) and None in recommended
    buffer = io.BytesIO()
    model.save(buffer)
    buffer.seek(0)
    assert np.array_equal(hx.load(buffer).predict("new", items), model.predict("new", items))


@pytest.mark.parametrize("make", [
    lambda: hx.QuorvaneALS(no_components=8, iterations=4, regularization=3.0, side_regularization=30.0,
                           random_state=0),
    lambda: hx.Quorvane(no_components=8, random_state=0),
])
def test_fold_in_ranks_new_users_from_their_items_alone_and_with_features(data, make):
    train, cold = data.split(test_fraction=0.3, random_state=2, by="user")
    model = make().fit(train, epochs=4)
    m = cold.matrix.tocsr()
    given = {u: cold.item_labels[m.indices[m.indptr[r]:m.indptr[r + 1]]].tolist()
             for r, u in enumerate(cold.user_labels.tolist())}
    before = {f: a.copy() for f, a in model._arrays.items()}
    model.fold_in(given, features=(cold.user_labels, cold.user_features))
    n = train.n_users
    assert model.n_users_ == n + cold.n_users and model.user_labels_[n:].tolist() == cold.user_labels.tolist()
    assert all(np.array_equal(model._arrays[f][:n], a[:n]) for f, a in before.items())   # nothing else moved
    assert all(np.array_equal(model._arrays[f], a) for f, a in before.items() if f.startswith("item"))
    assert np.isfinite(model._arrays["user_features"]).all()
    # the folded-in vectors score the users' own items above the rest
    scores = np.array([model.predict(u, cold.item_labels) for u in cold.user_labels])
    own = (m > 0).toarray()
    assert scores[own].mean() > scores[~own].mean()


def test_refused_fold_ins_change_nothing(split):
    train, _ = split
    model = hx.QuorvaneALS(no_components=4, iterations=1, random_state=0).fit(train)
    item = train.item_labels[0]
    before = (params_of(model), model.user_labels_.copy(), model.train_matrix_.copy())
    cases = [
        ({train.user_labels[0]: [item]}, {}, ValueError, "already in the model"),
        ({"new": ["no such item"]}, {}, ValueError, "unknown labels"),
        ({"new": []}, {}, ValueError, "at least one interaction"),
        ({"new": [item, item]}, {}, ValueError, "twice"),
        ({"new": {item: -1.0}}, {}, ValueError, "negative"),
        ({"new": {item: float("nan")}}, {}, ValueError, "finite|NaN"),
        ({"new": {item: 0.0}}, {}, ValueError, "positive"),
        ({"new": item}, {}, TypeError, "list"),
        ({3: [item]}, {}, TypeError, "label type"),
        ({"new": [item]}, {"regularization": 0.0}, ValueError, "regularization"),
        ({"new": [item]}, {"side": "both"}, ValueError, "side"),
        ({"new": [item]}, {"features": {"other": ["x"]}}, ValueError, "does not add|unknown"),
    ]
    with model._training_call(None):     # as while a fit runs
        with pytest.raises(RuntimeError, match="being trained"):
            model.fold_in({"new": [item]})
    for interactions, kwargs, error, match in cases:
        with pytest.raises(error, match=match):
            model.fold_in(interactions, **kwargs)
        after = (params_of(model), model.user_labels_, model.train_matrix_)
        assert same_bits(before[0], after[0]) and np.array_equal(before[1], after[1])
        assert (before[2] != after[2]).nnz == 0 and model.n_users_ == train.n_users


def test_fold_in_items_and_unlabelled_models(split):
    train, _ = split
    model = hx.QuorvaneALS(no_components=4, iterations=2, random_state=0).fit(train.matrix)
    model.fold_in(sp.csr_matrix(np.eye(2, model.n_items_, dtype=np.float32)))
    assert model.n_users_ == train.n_users + 2 and model.predict(train.n_users + 1, [0, 1]).shape == (2,)
    with pytest.raises(TypeError, match="rows only"):
        model.fold_in({"new": [0]})
    model.fold_in(sp.csr_matrix(np.ones((1, model.n_users_), np.float32)), side="item")
    assert model.n_items_ == train.n_items + 1 and model.train_matrix_.shape == (model.n_users_, model.n_items_)
