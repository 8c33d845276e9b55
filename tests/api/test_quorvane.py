"""Quorvane end to end: quality on structured data, exact scoring paths, labels,
early stopping and refusal of bad input before any work."""

import io

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx
from layer_problems import brute_topk, popularity_precision


# an epoch of k-OS visits each user once per interaction, so it needs no more epochs than WARP
@pytest.mark.parametrize("loss,schedule,epochs", [("warp", "adagrad", 15), ("warp-kos", "adagrad", 15),
                                                  ("warp", "adadelta", 15)])
def test_learns_structure_far_better_than_popularity(structured, loss, schedule, epochs):
    train, test = structured
    model = hx.Quorvane(no_components=16, loss=loss, learning_schedule=schedule, random_state=3)
    model.fit(train, epochs=epochs)
    metrics = hx.evaluate(model, test, train, k=10)
    assert metrics["auc"] > 0.8
    assert metrics["precision@10"] > 1.3 * popularity_precision(train, test)
    assert [h["epoch"] for h in model.history_] == list(range(1, epochs + 1))


def test_numpy_representations_match_native_scores(structured):
    """The NumPy representation builder (used by item_representations and the scoring
    fallback) reproduces predict_quorvane bit for bit, side features included."""
    train, _ = structured
    rng = np.random.default_rng(5)
    side_u = sp.random(train.n_users, 6, density=0.3, random_state=5, dtype=np.float32)
    side_i = sp.random(train.n_items, 4, density=0.4, random_state=6, dtype=np.float32)
    model = hx.Quorvane(no_components=7, random_state=1).fit(train, user_features=side_u, item_features=side_i,
                                                            epochs=2)
    users = rng.integers(0, train.n_users, 300)
    items = rng.integers(0, train.n_items, 300)
    ub, ue = model.user_representations()
    ib, ie = model.item_representations()
    acc = ub[users] + ib[items]
    for j in range(ue.shape[1]):
        acc = acc + ue[users, j] * ie[items, j]
    np.testing.assert_array_equal(acc.view(np.uint32), model.predict(users, items).view(np.uint32))


def tied_model(seed=0):
    """Items share a handful of feature rows, so many scores tie exactly."""
    rng = np.random.default_rng(seed)
    n_users, n_items = 25, 30
    dense = rng.random((n_users, n_items)) < 0.2
    dense[np.arange(n_users), rng.integers(0, n_items, n_users)] = True
    X = sp.csr_matrix(dense.astype(np.float32))
    groups = sp.csr_matrix((np.ones(n_items, np.float32), (np.arange(n_items), rng.integers(0, 4, n_items))))
    model = hx.Quorvane(no_components=3, identity_features=False, random_state=seed)
    model.fit(X, item_features=groups, user_features=sp.identity(n_users, format="csr"), epochs=2)
    return model, sp.csr_matrix(X)


@pytest.mark.parametrize("k", [1, 5, 40])
@pytest.mark.parametrize("exclude", ["train", None])
def test_recommend_matches_brute_force_with_ties(k, exclude):
    model, X = tied_model()
    users = np.arange(X.shape[0])
    scores = np.stack([model.predict(u, np.arange(X.shape[1])) for u in users])
    ex = [set(X.indices[X.indptr[u]:X.indptr[u + 1]]) if exclude else set() for u in users]
    items, got = model.recommend(users, k=k, exclude=exclude)
    # a list is never longer than the catalogue (30 items)
    np.testing.assert_array_equal(items, brute_topk(scores, min(k, X.shape[1]), ex))
    expected = np.where(items >= 0, np.take_along_axis(scores, np.maximum(items, 0), 1), -np.inf)
    np.testing.assert_array_equal(got, expected.astype(np.float32))
    for nt in (1, 2):
        np.testing.assert_array_equal(model.recommend(users, k=k, exclude=exclude, num_threads=nt)[0], items)


def test_labels_in_and_out(labelled):
    model = hx.Quorvane(no_components=4, random_state=0).fit(labelled, epochs=2)
    users = ["user-003", "user-010"]
    items, scores = model.recommend(users, k=3)
    assert set(items.ravel()) <= set(labelled.item_labels.tolist())
    np.testing.assert_array_equal(model.predict(np.repeat(users, 3), items.ravel()), scores.ravel())
    # the same pairs by rows on a model fitted on the bare matrix agree with the labelled one
    by_rows = hx.Quorvane(no_components=4, random_state=0).fit(labelled.matrix, epochs=2)
    np.testing.assert_array_equal(by_rows.predict(labelled.user_rows(np.repeat(users, 3)),
                                                  labelled.item_rows(items.ravel())), scores.ravel())
    sim, _ = model.similar_items([labelled.item_labels[0]], k=2)
    assert labelled.item_labels[0] not in sim[0]
    # more items asked for than remain: trailing slots are None with labels
    items, scores = model.recommend("user-000", k=labelled.n_items)
    assert items[0, -1] is None and scores[0, -1] == -np.inf


def test_early_stopping_keeps_the_best_epoch(structured):
    train, test = structured
    # a large learning rate overfits quickly, so validation precision turns down
    model = hx.Quorvane(no_components=32, learning_rate=0.5, random_state=0)
    model.fit(train, epochs=40, validation=test, patience=2, validation_auc=True)
    history = [h["precision@10"] for h in model.history_]
    best = int(np.argmax(history))
    assert model.best_epoch_ == best + 1
    assert len(history) == best + 3 or len(history) == 40
    again = hx.evaluate(model, test, train, k=10)
    assert again["precision@10"] == history[best]
    assert again["auc"] == model.history_[best]["auc"]


def test_fit_partial_continues_and_fit_restarts(structured):
    train, _ = structured
    a = hx.Quorvane(no_components=4, random_state=7).fit(train, epochs=3)
    b = hx.Quorvane(no_components=4, random_state=7).fit(train, epochs=1)
    b.fit_partial(train, epochs=2)
    assert b.epochs_ == 3
    np.testing.assert_array_equal(a.predict([0, 1], [2, 3]), b.predict([0, 1], [2, 3]))
    b.fit(train, epochs=1)
    assert b.epochs_ == 1 and len(b.history_) == 1
    # a further call with other interactions adds them to what exclude="train" leaves out
    more = sp.random(*train.shape, density=0.05, random_state=1, format="csr", dtype=np.float32)
    b.fit_partial(more, epochs=1)
    items, _ = b.recommend(np.arange(train.n_users), k=train.n_items)
    seen = (train.matrix + more).tocsr()
    for u, row in enumerate(items):
        chosen = set(row[row >= 0].tolist())
        assert chosen == set(range(train.n_items)) - set(seen.indices[seen.indptr[u]:seen.indptr[u + 1]].tolist())


def _fitted(structured):
    train, _ = structured
    return hx.Quorvane(no_components=4, random_state=0).fit(train, epochs=1), train


BAD_FIT = [
    (dict(loss="hinge"), {}, ValueError, "loss"),
    (dict(learning_schedule="sgd"), {}, ValueError, "learning_schedule"),
    (dict(no_components=0), {}, ValueError, "no_components"),
    (dict(k=0, loss="warp-kos"), {}, ValueError, "k must"),
    (dict(learning_rate=float("nan")), {}, ValueError, "learning_rate"),
    (dict(random_state="seed"), {}, TypeError, "random_state"),
    ({}, dict(epochs=0), ValueError, "epochs"),
    ({}, dict(patience=2), ValueError, "patience"),
    ({}, dict(user_features=sp.random(3, 2, density=1.0)), ValueError, "user_features must have one row per user"),
    ({}, dict(item_features=np.ones((80, 2))), TypeError, "item_features"),
    ({}, dict(validation=sp.random(5, 5, density=0.5)), ValueError, "validation must have the shape"),
    ({}, dict(sample_weight=np.ones(3)), ValueError, "sample_weight"),
    (dict(loss="warp-kos"), dict(sample_weight=np.ones(3)), ValueError, "sample_weight"),
]


@pytest.mark.parametrize("params,kwargs,exc,message", BAD_FIT)
def test_bad_fit_arguments_are_refused(structured, params, kwargs, exc, message):
    train, _ = structured
    with pytest.raises(exc, match=message):
        hx.Quorvane(**params).fit(train, **kwargs)


@pytest.mark.parametrize("matrix,message", [
    (sp.csr_matrix((4, 5), dtype=np.float32), "at least one positive"),
    (sp.csr_matrix(np.array([[1.0, -1.0]])), "negative"),
    (sp.csr_matrix(np.array([[1.0, np.nan]])), "NaN"),
    (np.ones((3, 3)), "SciPy sparse matrix"),
])
def test_bad_interactions_are_refused(matrix, message):
    with pytest.raises((ValueError, TypeError), match=message):
        hx.Quorvane().fit(matrix)


BAD_CALLS = [
    (lambda m: m.recommend([0], k=0), ValueError, "k must"),
    (lambda m: m.recommend([10**6]), ValueError, "user_ids must hold rows"),
    (lambda m: m.recommend(["alice"]), TypeError, "user_ids must hold integer rows"),
    (lambda m: m.recommend([0], exclude="seen"), ValueError, "exclude"),
    (lambda m: m.recommend([0], exclude=sp.random(2, 2)), ValueError, "exclude must have shape"),
    (lambda m: m.recommend([0], num_threads=-1), ValueError, "num_threads"),
    (lambda m: m.predict([0, 1, 2], [0, 1]), ValueError, "same length"),
    (lambda m: m.predict([0], [-1]), ValueError, "item_ids must hold rows"),
    (lambda m: m.similar_items([0], k=0), ValueError, "k must"),
    (lambda m: hx.evaluate(m, sp.random(3, 3), k=5), ValueError, "test must have shape"),
    (lambda m: hx.evaluate(m, m.train_matrix_, k=0), ValueError, "k must"),
    (lambda m: hx.evaluate(object(), m.train_matrix_), TypeError, "model must be"),
]


@pytest.mark.parametrize("call,exc,message", BAD_CALLS)
def test_bad_calls_are_refused(structured, call, exc, message):
    model, _ = _fitted(structured)
    with pytest.raises(exc, match=message):
        call(model)


def test_refused_call_changes_nothing(structured):
    model, train = _fitted(structured)
    before = model.predict(np.arange(10), np.arange(10))
    for bad in (dict(epochs=0), dict(validation=sp.random(2, 2)), dict(item_features=sp.random(3, 3))):
        with pytest.raises(ValueError):
            model.fit_partial(train, **bad)
    with pytest.raises(ValueError, match="fitted shape"):
        model.fit_partial(sp.random(5, 5, density=0.5, format="csr"))
    np.testing.assert_array_equal(model.predict(np.arange(10), np.arange(10)), before)
    assert model.epochs_ == 1 and len(model.history_) == 1


def test_unfitted_model_says_so():
    with pytest.raises(RuntimeError, match="not fitted"):
        hx.Quorvane().recommend([0])


def test_progress_bar_shows_the_validation_metric(structured, capsys):
    train, test = structured
    hx.Quorvane(no_components=4, random_state=0).fit(train, epochs=2, validation=test, progress=True)
    err = capsys.readouterr().err
    assert "Quorvane" in err and "precision@10" in err and "2/2" in err
    # stopping early, the bar counts every epoch run and says which one was kept
    model = hx.Quorvane(no_components=4, learning_rate=0.5, random_state=0)
    model.fit(train, epochs=60, validation=test, patience=1, progress=True)
    err = capsys.readouterr().err.split("\r")[-1]
    assert model.epochs_ < 60 and f"kept epoch {model.best_epoch_}" in err and f"{model.epochs_}/60" in err


@pytest.mark.parametrize("make", [lambda: hx.Quorvane(no_components=4, loss="warp-kos", random_state=3),
                                  lambda: hx.TwoTower(embedding_dim=4, random_state=3), hx.Popularity],
                         ids=["quorvane", "two-tower", "popularity"])
def test_clone_and_set_params_follow_scikit_learn(structured, make):
    train, test = structured
    model = make()
    params = model.get_params()
    fitted = model.fit(train, **({} if isinstance(model, hx.Popularity) else {"epochs": 1}))
    try:
        from sklearn.base import clone
    except ImportError:   # scikit-learn is no dependency: the same steps by hand
        def clone(m):
            return type(m)(**m.get_params(deep=False))
    twin = clone(fitted)
    assert type(twin) is type(model) and twin.get_params() == params and not hasattr(twin, "n_users_")
    assert twin.set_params(**params) is twin
    with pytest.raises(ValueError, match="has no setting 'bogus'"):
        twin.set_params(bogus=1, **params)
    if not params:
        return
    name = next(iter(params))
    # stored as given, refused by the next fit (as scikit-learn does); a fitted model keeps its settings
    fitted.set_params(**{name: 0})
    with pytest.raises(ValueError, match=name):
        fitted.save(io.BytesIO())
    before = fitted.predict(0, [0, 1])
    with pytest.raises(ValueError, match=name):
        fitted.fit(train, epochs=1)
    np.testing.assert_array_equal(fitted.predict(0, [0, 1]), before)
    assert hx.evaluate(fitted.set_params(**params), test)["auc"] > 0.5


def test_grid_search_tries_each_setting(structured):
    pytest.importorskip("sklearn")
    from sklearn.model_selection import GridSearchCV
    train, test = structured
    every = np.arange(train.n_users)        # users are rows: one split with all of them, the test pairs scored
    search = GridSearchCV(hx.Quorvane(random_state=0), {"no_components": [2, 8]}, cv=[(every, every)],
                          scoring=lambda model, X, y=None: hx.evaluate(model, test.matrix)["precision@10"])
    search.fit(train.matrix, epochs=2)
    assert [p["no_components"] for p in search.cv_results_["params"]] == [2, 8]
    assert search.best_estimator_.no_components == search.best_params_["no_components"]
    assert search.best_estimator_.epochs_ == 2
