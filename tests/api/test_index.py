"""Approximate top-k from an item index: answers against exact top-k, exclusion, the users
an index cannot serve, stale and foreign indexes, saving and loading."""

import io

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx
from halvendrix import _index
from layer_problems import structured_matrix

BACKENDS = [pytest.param(b, marks=pytest.mark.skipif(b not in hx.ItemIndex.backends(),
                                                     reason=f"needs {b}: pip install '.[{b}]'"))
            for b in ("faiss", "hnswlib")]
# search settings that scan everything: the candidates are then the true top items
FULL = {"faiss": lambda n: {"n_lists": 8, "n_probe": 8}, "hnswlib": lambda n: {"ef": n}}


@pytest.fixture(scope="module")
def data():
    """Labelled interactions with about 20 items per user out of 1,200, a few users with
    long histories, and user and item features for new ones."""
    m = structured_matrix(seed=3, n_users=150, n_items=1200, rank=4, threshold=3.8).tolil()
    rng = np.random.default_rng(0)
    for u in range(5):   # long histories: a quarter of the catalogue and more
        m[u, rng.choice(1200, 200 + 60 * u, replace=False)] = 1.0
    coo = m.tocsr().tocoo()
    genres = {10_000 + i: [f"g{i % 7}"] for i in range(1200)}
    ages = {f"u{u:03d}": [f"age{u % 3}"] for u in range(150)}
    return hx.Interactions.from_records(np.array([f"u{r:03d}" for r in coo.row]), 10_000 + coo.col,
                                        user_features=ages, item_features=genres)


@pytest.fixture()
def model(data):
    return hx.Quorvane(no_components=16, random_state=0).fit(data, epochs=3)


@pytest.fixture()
def searches(monkeypatch):
    """Number of queries the index answered (users not served exactly)."""
    count = [0]
    search = _index.ItemIndex._search

    def counting(self, queries, k, num_threads):
        count[0] += len(queries)
        return search(self, queries, k, num_threads)

    monkeypatch.setattr(_index.ItemIndex, "_search", counting)
    return count


@pytest.mark.parametrize("backend", BACKENDS)
def test_full_search_equals_exact_and_default_recall_is_high(model, data, backend, searches):
    users = data.user_labels
    exact_items, exact_scores = model.recommend(users, k=10)
    index = model.build_index(backend, **FULL[backend](model.n_items_))
    items, scores = model.recommend(users, k=10, index=index)
    np.testing.assert_array_equal(items, exact_items)
    np.testing.assert_array_equal(scores, exact_scores)
    assert searches[0] > 0.9 * len(users)   # the index served, not the exact fallback

    items, _ = model.recommend(users, k=10, index=model.build_index(backend))
    hits = sum(len(set(a) & set(e)) for a, e in zip(items, exact_items))
    assert hits / exact_items.size >= 0.9


@pytest.mark.parametrize("backend", BACKENDS)
def test_excluded_items_are_never_returned_and_lists_stay_full(model, data, backend):
    index = model.build_index(backend)
    users = data.user_labels
    seen = model.train_matrix_
    items, _ = model.recommend(users, k=10, index=index)
    rows = model._item_map.rows(items.ravel(), "items").reshape(items.shape)
    for u in range(len(users)):
        assert not set(rows[u]) & set(seen.indices[seen.indptr[u]:seen.indptr[u + 1]])
        assert len(set(rows[u])) == 10
    # another exclusion: the exact answer's first item of each user is left out
    first = model.recommend(users, k=1, exclude=None)[0][:, 0]
    exclude = sp.csr_matrix((np.ones(len(users), np.float32), (np.arange(len(users)),
                             model._item_map.rows(first, "items"))), shape=(model.n_users_, model.n_items_))
    items, _ = model.recommend(users, k=3, exclude=exclude, index=index)
    assert not (items == first[:, None]).any()
    items, _ = model.recommend(users, k=1, exclude=None, index=model.build_index(backend, **FULL[backend](1200)))
    np.testing.assert_array_equal(items[:, 0], first)


@pytest.mark.parametrize("backend", BACKENDS)
def test_users_whose_best_items_are_left_out_are_searched_again(model, data, backend, monkeypatch):
    """Leaving out each user's 150 best items empties a first, narrow search: those users
    are searched again in one call per width (faiss at once for k plus their left-out
    items, hnswlib ever wider), and the lists equal exact top-k with the same exclusion."""
    users = data.user_labels
    best = model._item_map.rows(model.recommend(users, k=150, exclude=None)[0].ravel(), "items")
    exclude = sp.csr_matrix((np.ones(best.size, np.float32), (np.repeat(np.arange(len(users)), 150), best)),
                            shape=(model.n_users_, model.n_items_))
    calls = []
    search = _index.ItemIndex._search
    monkeypatch.setattr(_index.ItemIndex, "_search",
                        lambda self, q, k, *a: calls.append((len(q), k)) or search(self, q, k, *a))
    index = model.build_index(backend, **FULL[backend](model.n_items_))
    for a, b in zip(model.recommend(users, k=10, exclude=exclude, index=index),
                    model.recommend(users, k=10, exclude=exclude)):
        np.testing.assert_array_equal(a, b)
    first = {"faiss": 128, "hnswlib": 64}[backend]
    assert calls[0] == (len(users), first)
    if backend == "faiss":
        assert calls[1:] == [(len(users), 256)]   # 10 + 150 rounded up to a power of two
    else:
        assert [k for _, k in calls[1:]] == [256]
        assert sum(n for n, _ in calls[1:]) == len(users)


@pytest.mark.skipif("faiss" not in hx.ItemIndex.backends(), reason="needs faiss")
def test_faiss_lists_chosen_outside_faiss_are_its_own(model):
    """Items are added to, and queries scan, the lists faiss's own search of the
    centroids picks; the lists hold half-precision codes."""
    import faiss

    index = model.build_index("faiss", n_lists=40, n_probe=6)
    native = index._native
    assert native.d % 16 == 0 and native.code_size == 2 * native.d
    vectors = _index._pad(_index._augmented(_index.item_vectors(model), index._radius), native.d)
    lists = np.empty(model.n_items_, np.int64)
    for i in range(native.nlist):
        lists[faiss.rev_swig_ptr(native.invlists.get_ids(i), native.invlists.list_size(i))] = i
    assert np.mean(lists == native.quantizer.assign(vectors, 1)[:, 0]) > 0.99
    queries = _index._hybrid_queries(model, model.user_feature_matrix_, np.arange(model.n_users_))
    _, expected = native.search(_index._pad(queries, native.d), 20,
                                params=faiss.SearchParametersIVF(nprobe=6))
    assert np.mean((index._search(queries, 20, 2) == expected).all(axis=1)) > 0.97


@pytest.mark.parametrize("backend", BACKENDS)
def test_users_with_too_few_candidates_are_scored_exactly(data, backend, searches):
    """A user who has seen all but three items, and users whose search is too narrow to
    leave k candidates, get the exact answer (short lists padded as exact top-k pads)."""
    m = data.matrix.tolil()
    m[0, :] = 1.0
    m[0, [5, 50, 500]] = 0.0
    model = hx.Quorvane(no_components=8, random_state=0).fit(sp.csr_matrix(m), epochs=1)
    # one list of 30 items searched, 60 candidates asked for: the search falls short
    narrow = {"faiss": {"n_lists": 40, "n_probe": 1}, "hnswlib": {"M": 2, "ef": 1}}[backend]
    index = model.build_index(backend, **narrow)
    users = np.arange(model.n_users_)
    items, scores = model.recommend(users, k=60, index=index)
    exact_items, exact_scores = model.recommend(users, k=60)
    assert sorted(items[0, :3]) == [5, 50, 500] and (items[0, 3:] == -1).all() and np.isneginf(scores[0, 3:]).all()
    np.testing.assert_array_equal(items[0], exact_items[0])
    assert (items[1:] >= 0).all()   # a narrow search alone would leave slots empty
    np.testing.assert_array_equal(np.sort(scores, axis=1)[:, ::-1], scores)


@pytest.mark.parametrize("backend", BACKENDS)
def test_new_users_by_features_and_two_tower_models(model, data, backend):
    full = FULL[backend](1200)
    index = model.build_index(backend, **full)
    new = {"zed": [("age1", 1.0)]}
    labels = [data.user_labels[3], "zed"]
    expected = model.recommend(labels, k=5, item_features=None, user_features=new)
    got = model.recommend(labels, k=5, user_features=new, index=index)
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)

    tower = hx.TwoTower(embedding_dim=8, hidden_dim=8, output_dim=8, random_state=0).fit(data, epochs=1)
    t_index = tower.build_index(backend, **full)
    for a, b in zip(tower.recommend(data.user_labels[:20], k=5, index=t_index),
                    tower.recommend(data.user_labels[:20], k=5)):
        np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError, match="another model"):
        model.recommend(labels[:1], k=5, index=t_index)


@pytest.mark.parametrize("backend", BACKENDS)
def test_stale_and_foreign_indexes_are_refused_and_update_brings_them_back(model, data, backend):
    index = model.build_index(backend, **FULL[backend](1300))
    user = data.user_labels[:4]

    model.add_items({20_000: ["g2"], 20_001: [("g3", 2.0)]})
    with pytest.raises(ValueError, match=r"stale.*1200 items, the model now has 1202.*index.update"):
        model.recommend(user, k=5, index=index)
    assert index.update(model) is index and index.n_items_ == 1202
    np.testing.assert_array_equal(model.recommend(user, k=50, index=index)[0], model.recommend(user, k=50)[0])

    model.fit_partial(data, epochs=1)
    with pytest.raises(ValueError, match="stale"):
        model.recommend(user, k=5, index=index)
    index.update(model)
    np.testing.assert_array_equal(model.recommend(user, k=5, index=index)[1], model.recommend(user, k=5)[1])

    other = hx.Quorvane(no_components=16, random_state=1).fit(data, epochs=3)
    with pytest.raises(ValueError, match="another model"):
        other.recommend(user, k=5, index=index)
    # a copy of the model, in the state the index holds, is served
    buffer = io.BytesIO()
    model.save(buffer)
    buffer.seek(0)
    copy = hx.load(buffer)
    np.testing.assert_array_equal(copy.recommend(user, k=5, index=index)[0], model.recommend(user, k=5)[0])


@pytest.mark.parametrize("backend", BACKENDS)
def test_save_and_load_beside_the_model(model, data, backend, tmp_path):
    index = model.build_index(backend)
    model.save(tmp_path / "model.npz")
    index.save(tmp_path / "model.index")
    loaded_model = hx.load(tmp_path / "model.npz")
    loaded = hx.ItemIndex.load(tmp_path / "model.index", loaded_model)
    assert (loaded.backend, loaded.params, loaded.n_items_) == (index.backend, index.params, index.n_items_)
    users = data.user_labels
    for a, b in zip(loaded_model.recommend(users, k=10, index=loaded), model.recommend(users, k=10, index=index)):
        np.testing.assert_array_equal(a, b)

    model.fit_partial(data, epochs=1)
    with pytest.raises(ValueError, match="another model, or for this model before it last changed"):
        hx.ItemIndex.load(tmp_path / "model.index", model)
    with pytest.raises(ValueError, match="holds a Quorvane, not an item index"):
        hx.ItemIndex.load(tmp_path / "model.npz", loaded_model)
    (tmp_path / "broken.index").write_bytes((tmp_path / "model.index").read_bytes()[:200])
    with pytest.raises(ValueError, match="broken.index"):
        hx.ItemIndex.load(tmp_path / "broken.index", loaded_model)


@pytest.mark.skipif("faiss" not in hx.ItemIndex.backends(), reason="needs faiss")
def test_faiss_index_files_with_float_lists_still_load(model, data, tmp_path):
    import faiss

    index = model.build_index("faiss", n_lists=8, n_probe=8)
    vectors = _index._augmented(_index.item_vectors(model), index._radius)
    floats = faiss.IndexIVFFlat(faiss.IndexFlatL2(vectors.shape[1]), vectors.shape[1], 8)
    floats.train(vectors)
    floats.add(vectors)
    index._native = floats
    index.save(tmp_path / "floats.index")
    loaded = hx.ItemIndex.load(tmp_path / "floats.index", model)
    assert loaded._native.d == model.item_representations()[1].shape[1] + 3
    for a, b in zip(model.recommend(data.user_labels, k=10, index=loaded), model.recommend(data.user_labels, k=10)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.skipif("faiss" not in hx.ItemIndex.backends(), reason="needs faiss")
def test_faiss_search_width_is_chosen_for_the_models_users(data, tmp_path, monkeypatch):
    """Without n_probe the index scans the fewest lists (of its ladder) that serve a sample
    of the model's users well; the choice is remade when update rebuilds, kept by save and
    load, and given up for a width set by the caller."""
    model = hx.Quorvane(no_components=16, random_state=0).fit(data, epochs=3)
    chosen = []
    choose = _index._choose_n_probe
    monkeypatch.setattr(_index, "_choose_n_probe", lambda *a: chosen.append(choose(*a)) or chosen[-1])
    index = model.build_index("faiss")
    width = index.params["n_probe"]
    assert index.chosen_search_ and chosen == [width]
    assert width in (*_index._N_PROBE_LADDER, index._native.nlist)
    users = data.user_labels
    exact = model.recommend(users, k=10)[0]
    found = model.recommend(users, k=10, index=index)[0]
    assert sum(len(set(a) & set(e)) for a, e in zip(found, exact)) / exact.size >= 0.95

    index.save(tmp_path / "chosen.index")
    assert hx.ItemIndex.load(tmp_path / "chosen.index", model).chosen_search_
    model.fit_partial(data, epochs=1)
    index.update(model)
    assert len(chosen) == 2 and index.params["n_probe"] == chosen[-1]
    np.testing.assert_array_equal(model.recommend(users[:5], k=5, index=index)[1], model.recommend(users[:5], k=5)[1])

    for given in (model.build_index("faiss", n_probe=5), model.build_index("faiss").set_search(5)):
        chosen.clear()
        model.fit_partial(data, epochs=1)
        given.update(model)
        assert not given.chosen_search_ and given.params["n_probe"] == 5 and chosen == []


def test_bad_arguments_are_refused(model, data):
    backend = (hx.ItemIndex.backends() or ["faiss"])[0]
    with pytest.raises(ValueError, match="backend must be one of 'faiss', 'hnswlib', got 'annoy'"):
        model.build_index("annoy")
    with pytest.raises(RuntimeError, match="not fitted"):
        hx.Quorvane().build_index(backend)
    with pytest.raises(TypeError, match="index must be an ItemIndex"):
        model.recommend(data.user_labels[:2], k=5, index="index.bin")
    with pytest.raises(TypeError, match="user and item vectors"):
        hx.Popularity().fit(data).recommend(data.user_labels[:2], index=object.__new__(hx.ItemIndex))
    if backend not in hx.ItemIndex.backends():
        pytest.skip("no index backend installed")
    with pytest.raises(TypeError, match="'n_probes' is not a setting of the .* index"):
        model.build_index(backend, n_probes=4)
    with pytest.raises(ValueError, match="n_lists must be at most the number of items"):
        model.build_index("faiss", n_lists=5000)
    index = model.build_index(backend)
    with pytest.raises(ValueError, match="item_features cannot be used with an index"):
        model.recommend(data.user_labels[:2], k=5, index=index, item_features={"new": ["g1"]})
    with pytest.raises(ValueError, match="k must be"):
        model.recommend(data.user_labels[:2], k=0, index=index)
    with pytest.raises(ValueError, match="width must be"):
        index.set_search(0)

