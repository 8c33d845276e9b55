"""Data integrity under hostile input: nothing merged, dropped, half-changed or silently
wrong; refused calls change nothing; metrics are never reported from meaningless inputs."""

import io
import os
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx
from halvendrix import _data, _persist
from layer_problems import structured_matrix


@pytest.fixture(scope="module")
def split():
    data = hx.Interactions.from_matrix(structured_matrix(n_users=40, n_items=30))
    return data.split(test_fraction=0.25, random_state=0)


def _tiny(**params):
    X = sp.csr_matrix(structured_matrix(n_users=20, n_items=12))
    return hx.Quorvane(no_components=3, random_state=0, **params).fit(X, epochs=1), X


def _round_trip(model):
    buf = io.BytesIO()
    model.save(buf)
    return hx.load(io.BytesIO(buf.getvalue()))


# ----------------------------------------------------------------------------- threads


def test_thread_counts_never_exceed_the_cores_or_the_work():
    cores = _data.available_cores()
    assert _data.check_num_threads(2000) == cores and _data.check_num_threads(None) == cores
    assert _data.check_num_threads(2000, work=1) == 1
    model, X = _tiny()
    # counts the native loops would refuse (or fail to start) are capped, not run and then refused
    model.fit_partial(X, num_threads=2000)
    model.recommend([0, 1], num_threads=2000)
    model.predict(0, [1, 2], num_threads=2000)
    hx.evaluate(model, X, None, num_threads=2000)
    tower = hx.TwoTower(embedding_dim=2, hidden_dim=2, output_dim=2, random_state=0).fit(X, epochs=1)
    tower.fit(X, epochs=1, num_threads=2000)
    assert model.epochs_ == 2 and tower.epochs_ == 1


# ----------------------------------------------------------------------------- saving


def test_concurrent_saves_each_leave_a_whole_file(tmp_path):
    model, _ = _tiny()
    target = tmp_path / "model.npz"
    errors = []

    def save():
        try:
            for _ in range(5):
                model.save(target)
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=save) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert hx.load(target).epochs_ == 1
    assert os.listdir(tmp_path) == ["model.npz"]


def test_a_failed_save_leaves_the_target_and_no_temporary_file(tmp_path, monkeypatch):
    model, _ = _tiny()
    target = tmp_path / "model.npz"
    model.save(target)
    before = target.read_bytes()

    def broken(f, **arrays):
        f.write(b"half")
        raise OSError("disk full")

    monkeypatch.setattr(_persist.np, "savez", broken)
    with pytest.raises(OSError, match="disk full"):
        model.save(target)
    assert target.read_bytes() == before and os.listdir(tmp_path) == ["model.npz"]


@pytest.mark.parametrize("make", [
    lambda: np.random.Generator(np.random.MT19937(3)),
    lambda: np.random.Generator(np.random.Philox(3)),
    lambda: np.random.Generator(np.random.SFC64(3)),
    lambda: np.random.Generator(np.random.PCG64DXSM(3)),
    lambda: np.random.RandomState(np.random.Philox(3)),
    lambda: np.random.RandomState(3),
    lambda: np.int64(3),
], ids=["MT19937", "Philox", "SFC64", "PCG64DXSM", "RandomState-Philox", "RandomState", "np.int64"])
def test_any_bit_generator_state_is_saved(make):
    X = sp.csr_matrix(structured_matrix(n_users=20, n_items=12))
    model = hx.Quorvane(no_components=3, random_state=make()).fit(X, epochs=1)
    loaded = _round_trip(model)
    for m in (model, loaded):
        m.fit_partial(X, epochs=2)
    np.testing.assert_array_equal(model.predict(np.arange(20), 0), loaded.predict(np.arange(20), 0))
    if isinstance(model.random_state, np.integer):
        assert loaded.random_state == 3


def test_numpy_scalar_settings_save():
    X = sp.csr_matrix(structured_matrix(n_users=20, n_items=12))
    for model in (hx.Quorvane(no_components=np.int64(4), learning_rate=np.float32(0.05), loss=np.str_("warp")),
                  hx.TwoTower(embedding_dim=np.int32(2), hidden_dim=2, output_dim=2, momentum=np.float64(0.5))):
        loaded = _round_trip(model.fit(X, epochs=1))
        assert loaded.get_params() == model.get_params()


# ----------------------------------------------------------------------------- labels


@pytest.mark.parametrize("users,exc,message", [
    ([1, "1", 2], TypeError, "mixes label types"),
    ([1, 1.0], TypeError, "mixes label types"),
    ([True, 1], TypeError, "mixes label types"),
    ([-1, 2**63, 2**63 + 1], ValueError, "64 bits"),
    ([2**64, 1], ValueError, "64 bits"),
    ([0.5, float("nan")], ValueError, "NaN"),
])
def test_labels_that_would_merge_are_refused(users, exc, message):
    with pytest.raises(exc, match=message):
        hx.Interactions.from_records(users, ["x"] * len(users))


@pytest.mark.parametrize("users", [
    ["a", "a\x00", "b"],                          # a fixed-width string array drops trailing NULs
    [2**63, 2**63 + 1, 2**64 - 1],                # uint64, beyond float64's exact integers
    np.array([2**53, 2**53 + 1], np.int64),
    ["x" * 10_000] + [f"u{i}" for i in range(500)],  # one long label pads no other
])
def test_distinct_labels_stay_distinct_through_save_and_load(users):
    data = hx.Interactions.from_records(users, np.arange(len(users)) % 3)
    assert data.n_users == len(users)
    model = hx.Quorvane(no_components=2, random_state=0).fit(data, epochs=1)
    loaded = _round_trip(model)
    for m in (model, loaded):
        assert m.user_labels_.dtype.itemsize <= 8
        np.testing.assert_array_equal(m._user_rows(list(users)), data.user_rows(list(users)))
        assert sorted(m._user_rows(list(users)).tolist()) == list(range(len(users)))


def test_sparse_features_of_labelled_records_are_refused():
    with pytest.raises(TypeError, match="mapping"):
        hx.Interactions.from_records(["b", "a"], [1, 2], user_features=sp.eye(2, format="csr"))


# ----------------------------------------------------------------------------- matrices and weights


@pytest.mark.parametrize("dtype,values,total", [
    (np.uint8, [200, 100], 300.0),     # would wrap to 44
    (np.uint16, [1, 65535], 65536.0),  # would wrap to 0 and drop the interaction
    (np.int8, [100, 100], 200.0),      # would wrap negative and be refused
    (np.int16, [30000, 30000], 60000.0),
    (np.bool_, [True, True], 2.0),
])
def test_integer_duplicates_are_summed_without_wrapping(dtype, values, total):
    coo = sp.coo_matrix((np.array(values, dtype), ([0, 0], [1, 1])), shape=(2, 2))
    assert hx.Interactions.from_matrix(coo).matrix[0, 1] == total


def test_a_sparse_sample_weight_may_store_zero(split):
    train, _ = split
    w = train.matrix.copy()
    w.data[::3] = 0
    dense_w = w.data.copy()
    model = hx.Quorvane(no_components=3, random_state=0)
    a = model.fit(train, sample_weight=w, epochs=1).predict(np.arange(5), 0)
    b = hx.Quorvane(no_components=3, random_state=0).fit(train, sample_weight=dense_w, epochs=1).predict(
        np.arange(5), 0)
    np.testing.assert_array_equal(a, b)


def test_kos_n_is_sized_by_the_longest_row():
    X = sp.csr_matrix(structured_matrix(n_users=20, n_items=12))
    longest = int(np.diff(X.indptr).max())
    huge = hx.Quorvane(no_components=3, loss="warp-kos", n=2**31 - 1, random_state=0).fit(X, epochs=2)
    fit = hx.Quorvane(no_components=3, loss="warp-kos", n=longest, random_state=0).fit(X, epochs=2)
    np.testing.assert_array_equal(huge.predict(np.arange(20), 0), fit.predict(np.arange(20), 0))


# ----------------------------------------------------------------------------- refused calls


def _labelled_split():
    coo = structured_matrix(n_users=30, n_items=20).tocoo()
    data = hx.Interactions.from_records([f"u{r}" for r in coo.row], [f"i{c}" for c in coo.col])
    return data.split(random_state=0)


def test_interactions_are_matched_by_label_or_refused():
    train, test = _labelled_split()
    model = hx.Quorvane(no_components=3, random_state=0).fit(train, epochs=1)
    # the same matrix with the item labels in another order: same shape, other meaning
    renamed = hx.Interactions(test.matrix, test.user_labels, test.item_labels[::-1].copy())
    for call in (lambda: model.recommend(["u1"], exclude=renamed),
                 lambda: model.fit_partial(train, validation=renamed),
                 lambda: hx.Quorvane(no_components=3).fit(train, validation=renamed)):
        with pytest.raises(ValueError, match="labels"):
            call()
    # evaluate matches its test items by label: the same pairs in the model's item order
    in_model_order = hx.Interactions(hx.Interactions.from_matrix(test.matrix[:, ::-1]).matrix, test.user_labels,
                                     test.item_labels)
    assert hx.evaluate(model, renamed, None) == pytest.approx(hx.evaluate(model, in_model_order, None), rel=1e-12)


@pytest.mark.parametrize("bad,message", [
    (lambda tr, te: dict(validation=te.matrix * 0), "no positive"),
    (lambda tr, te: dict(validation=tr), "shares"),
    (lambda tr, te: dict(validation=te, patience=0), "patience"),
    (lambda tr, te: dict(sample_weight=np.ones(3)), "sample_weight"),
])
def test_a_refused_fit_changes_nothing(split, bad, message):
    train, test = split
    model = hx.Quorvane(no_components=3, random_state=0).fit(train, epochs=1)
    tower = hx.TwoTower(embedding_dim=2, hidden_dim=2, output_dim=2, random_state=0).fit(train, epochs=1)
    for m in (model, tower):
        before = {k: v.copy() for k, v in m._arrays.items()}
        kwargs = bad(train, test)
        if m is tower and "sample_weight" in kwargs:
            continue
        for call in (m.fit_partial, m.fit):
            with pytest.raises(ValueError, match=message):
                call(train, **kwargs)
        assert m.epochs_ == 1 and all(np.array_equal(before[k], m._arrays[k]) for k in before)


# ----------------------------------------------------------------------------- metrics


def test_test_pairs_the_model_trained_on_are_refused_or_warned(split):
    train, test = split
    model = hx.Quorvane(no_components=3, random_state=0).fit(train, epochs=1)
    with pytest.raises(ValueError, match="share"):
        hx.evaluate(model, train, train)
    other_train, other_test = hx.Interactions.from_matrix(
        sp.csr_matrix(train.matrix + test.matrix)).split(random_state=5)   # another seed than training
    with pytest.warns(RuntimeWarning, match="trained on"):
        out = hx.evaluate(model, other_test, other_train)
    assert 0.0 <= out["auc"] <= 1.0


def test_tied_test_items_never_count_against_each_other():
    X = sp.csr_matrix(structured_matrix(n_users=20, n_items=12))
    free = np.ones((20, 12), np.float32) - X.toarray()
    free[:, ::2] = 0          # half of the free items are test items, the rest negatives
    test = sp.csr_matrix(free)
    for model in (hx.Quorvane(no_components=2, random_state=0).fit(X, epochs=1),
                  hx.TwoTower(embedding_dim=2, hidden_dim=2, output_dim=2, random_state=0).fit(X, epochs=1)):
        for name in model._arrays:
            model._arrays[name][...] = 0  # every score ties
        model._bind()
        per = hx.evaluate(model, test, X, per_user=True)["per_user"]
        # every negative ties with every test item and counts against it; no test item does
        has_negatives = (12 - np.diff(X.indptr) - np.diff(test.indptr))[per["user"]] > 0
        assert has_negatives.any() and np.all(per["auc"][has_negatives] == 0.0)


@pytest.mark.parametrize("make,message", [
    (lambda X: hx.Quorvane(no_components=2, learning_rate=1e308, random_state=0).fit(X, epochs=3), "diverged"),
    # an unscaled time (milliseconds) as a feature: the parameters stay finite, the scores do not
    (lambda X: hx.Quorvane(no_components=2, random_state=0).fit(
        X, item_features=sp.csr_matrix(np.linspace(1.5e12, 1.7e12, X.shape[1], dtype=np.float32)[:, None]),
        epochs=3), r"diverged.*item feature weights reach 1.7e\+12, the likely cause"),
    (lambda X: hx.TwoTower(embedding_dim=2, hidden_dim=2, output_dim=2, learning_rate=1e30,
                           random_state=0).fit(X, epochs=3), "diverged"),
], ids=["quorvane", "raw feature weights", "two-tower"])
def test_diverged_models_warn_and_report_no_metric(split, make, message):
    train, test = split
    with pytest.warns(RuntimeWarning, match=message):
        model = make(train)
    with pytest.warns(RuntimeWarning, match="non-finite"):
        out = hx.evaluate(model, test, train)
    assert all(np.isnan(v) for v in out.values())


def test_entries_of_weight_zero_are_no_interactions(split):
    train, test = split
    model = hx.Quorvane(no_components=3, random_state=0).fit(train, epochs=2)
    free = sp.coo_matrix(1.0 - (train.matrix + test.matrix).toarray())     # pairs in neither
    t = test.matrix.tocoo()
    padded = sp.csr_matrix((np.r_[t.data, np.zeros(free.nnz)], (np.r_[t.row, free.row], np.r_[t.col, free.col])),
                           shape=test.shape)
    assert padded.nnz == t.nnz + free.nnz   # the zeros are stored
    assert hx.evaluate(model, padded, train) == hx.evaluate(model, test, train)
    zeros = sp.csr_matrix((np.zeros(free.nnz, np.float32), (free.row, free.col)), shape=test.shape)
    assert zeros.nnz
    np.testing.assert_array_equal(model.recommend([0, 1], exclude=zeros)[0], model.recommend([0, 1], exclude=None)[0])


def test_huge_k_is_capped_at_the_catalogue(split):
    train, test = split
    model = hx.Quorvane(no_components=3, random_state=0).fit(train, epochs=1)
    k = 2**31 - 1
    assert model.recommend([0], k=k)[0].shape == (1, train.n_items)
    assert model.similar_items([0], k=k)[0].shape == (1, train.n_items)
    full = hx.evaluate(model, test, train, k=train.n_items)
    huge = hx.evaluate(model, test, train, k=10**6)
    assert huge["recall@1000000"] == full[f"recall@{train.n_items}"]
    assert huge["precision@1000000"] == pytest.approx(full[f"precision@{train.n_items}"] * train.n_items / 10**6)


def test_two_tower_ranks_stay_within_the_block_bound(monkeypatch):
    import tracemalloc
    import halvendrix._two_tower as tt
    n_items = 20_000
    X = sp.csr_matrix(np.eye(2, n_items, dtype=np.float32))
    tower = hx.TwoTower(embedding_dim=2, hidden_dim=2, output_dim=2, random_state=0).fit(X, epochs=1)
    test = sp.csr_matrix(np.r_[[np.arange(n_items) % 4 == 1], np.zeros((1, n_items), bool)].astype(np.float32))
    train = sp.csr_matrix(X.shape, dtype=np.float32)
    monkeypatch.setattr(tt, "BLOCK_FLOATS", 1 << 16)
    tower._all_vectors()
    tracemalloc.start()
    ranks = tower._ranks(test, train, 1)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    # one user with 5000 test items: 100 MB if its entries were compared with the catalogue at once
    assert peak < 8 << 20
    U, V = tower._all_vectors()
    s = V @ U[0]
    s = np.zeros(n_items, np.float32)
    for m in range(U.shape[1]):
        s = U[0, m] * V[:, m] + s
    t = test.indices
    np.testing.assert_array_equal(ranks[:5], [(s >= s[i]).sum() - 1 for i in t[:5]])
