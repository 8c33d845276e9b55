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
    (dict(cg_steps=0), {}, ValueError, "cg_steps"),
    (dict(biases=1), {}, TypeError, "biases"),
    (dict(solver="exact"), {}, ValueError, "side features"),
    (dict(solver="exact", identity_features=False), {}, ValueError, "identity_features"),
    (dict(alpha=1e39), {}, ValueError, "overflows"),
    ({}, dict(sample_weight="negative"), ValueError, "sample_weight"),
    ({}, dict(sample_weight="nan"), ValueError, "sample_weight"),
])
def test_bad_settings_and_weights_are_refused_before_anything_changes(split, settings, fit_args, error, match):
    train, _ = split
    if fit_args.get("sample_weight") == "negative":
        fit_args = dict(sample_weight=_negative_weights(train))
    elif fit_args.get("sample_weight") == "nan":
        fit_args = dict(sample_weight=np.full(train.matrix.nnz, np.nan))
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
