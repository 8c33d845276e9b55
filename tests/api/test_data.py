"""Interactions: label maps, feature mappings, canonical matrices and the split."""

import sys

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx


def test_records_with_labels_features_and_duplicates():
    data = hx.Interactions.from_records(
        ["b", "a", "b", "a"], [20, 10, 20, 30], weights=[1.0, 2.0, 0.5, 1.0],
        user_features={"a": ["young"], "c": {"old": 0.5, "young": 0.25}},
        item_features={10: "red", 30: ["red", "big"]})
    assert data.user_labels.tolist() == ["a", "b", "c"]          # "c" only has features
    assert data.item_labels.tolist() == [10, 20, 30]
    np.testing.assert_array_equal(data.matrix.toarray(), [[2, 0, 1], [0, 1.5, 0], [0, 0, 0]])
    assert data.matrix.dtype == np.float32 and data.matrix.has_sorted_indices
    assert data.user_feature_names == ["young", "old"]
    np.testing.assert_array_equal(data.user_features.toarray(), [[1, 0], [0, 0], [0.25, 0.5]])
    np.testing.assert_array_equal(data.item_features.toarray(), [[1, 0], [0, 0], [1, 1]])
    np.testing.assert_array_equal(data.user_rows(["c", "a"]), [2, 0])
    with pytest.raises(ValueError, match="unknown labels.*'z'"):
        data.user_rows(["a", "z"])
    users, items, weights = data.to_pairs()
    assert list(zip(users, items, weights)) == [("a", 10, 2.0), ("a", 30, 1.0), ("b", 20, 1.5)]


@pytest.mark.parametrize("kwargs,exc,message", [
    (dict(users=[1, 2], items=[1]), ValueError, "same length"),
    (dict(users=[], items=[]), ValueError, "empty"),
    (dict(users=[1], items=[1], weights=[-1.0]), ValueError, "negative"),
    (dict(users=[1], items=[1], weights=[np.nan]), ValueError, "NaN"),
    (dict(users=[1, 2], items=[1, 2], weights=[1.0]), ValueError, "one weight per record"),
    (dict(users=[1], items=[1], item_features=[["x"]]), TypeError, "item_features"),
    (dict(users=[1], items=[1], user_features={1: {"x": "heavy"}}), TypeError, "must be a number"),
])
def test_bad_records_are_refused(kwargs, exc, message):
    with pytest.raises(exc, match=message):
        hx.Interactions.from_records(**kwargs)


def test_matrix_input_is_canonicalised():
    coo = sp.coo_matrix((np.array([1.0, 2.0, 3.0]), (np.array([1, 0, 1]), np.array([2, 1, 2]))), shape=(2, 3))
    data = hx.Interactions.from_matrix(coo)
    np.testing.assert_array_equal(data.matrix.toarray(), [[0, 2, 0], [0, 0, 4]])
    assert data.user_labels is None and data.user_rows([1]).tolist() == [1]
    with pytest.raises(ValueError, match=r"rows in \[0, 2\)"):
        data.user_rows([2])
    with pytest.raises(ValueError, match="one row per item"):
        hx.Interactions.from_matrix(coo, item_features=sp.eye(2))


def test_split_is_per_user_stratified_and_reproducible():
    X = sp.random(60, 50, density=0.2, random_state=3, format="csr")
    data = hx.Interactions.from_matrix(X)
    train, test = data.split(test_fraction=0.25, random_state=7)
    again = data.split(test_fraction=0.25, random_state=7)[1]
    assert (test.matrix != again.matrix).nnz == 0
    np.testing.assert_array_equal((train.matrix + test.matrix).toarray(), data.matrix.toarray())
    counts = np.diff(data.matrix.indptr)
    n_test = np.diff(test.matrix.indptr)
    np.testing.assert_array_equal(n_test, np.minimum(np.floor(counts * 0.25 + 0.5), np.maximum(counts - 1, 0)))
    assert np.all(np.diff(train.matrix.indptr)[counts > 0] >= 1)
    assert train.matrix.has_sorted_indices and test.matrix.has_sorted_indices
    with pytest.raises(ValueError, match="test_fraction"):
        data.split(test_fraction=1.0)


def test_timestamps_follow_entries_through_duplicates_and_split():
    users = [2, 0, 2, 1, 0, 0]
    items = ["b", "c", "b", "a", "a", "c"]
    times = [5.0, 1.0, 9.0, 3.0, 4.0, 0.5]       # (2, b) twice: 9 is latest; (0, c) twice: 1 is latest
    data = hx.Interactions.from_records(users, items, timestamps=times, item_names={"a": "Ä", "c": "Cé"})
    coo = data.matrix.tocoo()
    expected = {(0, 0): 4.0, (0, 2): 1.0, (1, 0): 3.0, (2, 1): 9.0}
    assert data.timestamps.dtype == np.float64
    assert [expected[(r, c)] for r, c in zip(coo.row, coo.col)] == data.timestamps.tolist()
    assert data.item_names.tolist() == ["Ä", None, "Cé"]
    big = hx.Interactions.from_records(np.repeat(np.arange(30), 6), np.tile(np.arange(6), 30),
                                       timestamps=np.arange(180.0), item_names={3: "three"})
    train, test = big.split(test_fraction=0.3, random_state=1)
    for part in (train, test):
        coo = part.matrix.tocoo()
        np.testing.assert_array_equal(part.timestamps, coo.row * 6.0 + coo.col)   # each entry's own time
        assert part.item_names is big.item_names
    assert hx.Interactions.from_records([1], [1]).timestamps is None


@pytest.mark.parametrize("kwargs,exc,message", [
    (dict(timestamps=[1.0]), ValueError, "one time per record"),
    (dict(timestamps=[1.0, np.inf]), ValueError, "finite"),
    (dict(timestamps=["x", "y"]), TypeError, "timestamps"),
    (dict(item_names={"z": "Zed"}), ValueError, "unknown labels.*'z'"),
    (dict(item_names={"a": 7}), TypeError, r"item_names\['a'\] must be a str"),
    (dict(item_names=["Alpha"]), TypeError, "item_names must map"),
    (dict(timestamps=np.array(["2020-01-01", "NaT"], "datetime64[s]")), ValueError, "1 NaT"),
    (dict(timestamps=[1.0, 2.0 + 1e-9j]), TypeError, "timestamps must hold real numbers"),
    (dict(weights=np.array([1, 1j])), TypeError, "weights must hold real numbers"),
    (dict(item_features={"a": {"red": np.complex128(1 + 2j)}}), TypeError, r"\['red'\] must be a real number"),
    (dict(item_features={"a": [("red", 0.5j)]}), TypeError, r"\['red'\] must be a real number"),
])
def test_bad_record_metadata_is_refused(kwargs, exc, message):
    with pytest.raises(exc, match=message):
        hx.Interactions.from_records([1, 2], ["a", "b"], **kwargs)


def reference_records(users, items, weights=None, user_features=None, item_features=None, timestamps=None,
                      item_names=None):
    """from_records the straightforward way: labels by sorting, rows by lookup, the matrix
    by SciPy's COO conversion, each entry's latest time by a lexicographic sort."""
    from halvendrix import _data as d
    u, i = d._labels_array(users, "users"), d._labels_array(items, "items")
    w = np.ones(len(u), np.float32) if weights is None else np.asarray(weights, np.float64)
    ts = None if timestamps is None else np.asarray(timestamps, np.float64)
    extra_u = d._labels_array(list(user_features), "") if user_features else np.zeros(0, u.dtype)
    extra_i = d._labels_array(list(item_features), "") if item_features else np.zeros(0, i.dtype)
    user_labels, item_labels = d._unique_labels(u, extra_u), d._unique_labels(i, extra_i)
    rows, cols = d.LabelMap(user_labels).rows(u, "users"), d.LabelMap(item_labels).rows(i, "items")
    matrix = d.to_csr32(sp.coo_matrix((np.asarray(w, np.float32), (rows, cols)),
                                      shape=(len(user_labels), len(item_labels))), "weights")
    entry_ts = None if ts is None else d._latest_per_entry(ts, rows, cols, matrix)
    return user_labels, item_labels, matrix, entry_ts


def same_array(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and (a.tobytes() == b.tobytes() if a.dtype != object
                                                          else a.tolist() == b.tolist())


_rng = np.random.default_rng(5)
_n = 3000


@pytest.mark.parametrize("case", [
    dict(users=_rng.integers(0, 300, _n), items=_rng.integers(0, 50, _n)),                      # repeats
    dict(users=_rng.integers(0, 300, _n), items=_rng.integers(0, 50, _n),
         weights=_rng.random(_n) * 3, timestamps=_rng.integers(0, 40, _n).astype(float)),       # float sums, ties
    dict(users=np.repeat(np.arange(100), 3), items=np.tile([2, 5, 9], 100),                     # already in order
         weights=_rng.random(300), timestamps=_rng.random(300)),
    dict(users=_rng.integers(-2**62, 2**62, _n), items=np.array([2**63 + 5, 7, 2**64 - 1], np.uint64)[_rng.integers(0, 3, _n)],
         user_features={-2**63: ["x"]}, item_features={2**62: "y"}),                            # wide ranges, extras
    dict(users=[3, 1, 3, 2], items=[0.5, -0.0, 0.5, 0.0], weights=[0.0, 1.0, 2.0, 3.0],
         timestamps=[-0.0, 0.0, 1.0, -0.0], user_features={9: ["z"]}),                          # -0.0, zero weights
    dict(users=["b", "a", "b", "c"], items=[2, 1, 2, 1], timestamps=[5.0, 1.0, 3.0, 2.0]),       # string labels
    dict(users=["a", "a\x00", "b", "a"], items=["x\x00y", "x", "x\x00z", "x"]),                      # NULs
    dict(users=["é", "b", "é"], items=[(2, "x"), (1, "y"), (1, "y")], user_features={"a": "f"},
         item_features={(0, "z"): "g"}),                                                         # extras, tuples
    dict(users=np.array([1, 2, 1], np.uint8), items=np.array([1, 1, 1], np.int16),
         weights=np.array([1e38, 1.0, 2.0]), item_features={-1: "neg"}),
])
@pytest.mark.parametrize("path", ["packed", "index sort", "pandas"])
def test_records_equal_the_straightforward_construction(case, path, monkeypatch):
    if path == "index sort":   # positions too large to share an integer with the record numbers
        monkeypatch.setattr(hx._data, "_PACKED_BITS", 0)
    if path == "pandas":       # string labels through pandas' hash table
        pytest.importorskip("pandas")
    else:
        monkeypatch.delitem(sys.modules, "pandas", raising=False)
    data = hx.Interactions.from_records(**case)
    user_labels, item_labels, matrix, entry_ts = reference_records(**case)
    assert same_array(data.user_labels, user_labels) and same_array(data.item_labels, item_labels)
    for part in ("data", "indices", "indptr"):
        assert same_array(getattr(data.matrix, part), getattr(matrix, part)), part
    assert data.matrix.shape == matrix.shape and data.matrix.has_canonical_format
    assert (data.timestamps is None) == (entry_ts is None)
    if entry_ts is not None:
        assert same_array(data.timestamps, entry_ts)


def test_records_keep_nothing_of_the_callers_arrays():
    # (records already in matrix order, which need no sorting)
    users, items, weights, times = np.array([1, 3]), np.array([5, 6]), np.array([1.0, 2.0]), np.array([7.0, 8.0])
    data = hx.Interactions.from_records(users, items, weights, timestamps=times)
    for given in (users, items, weights, times):
        given[:] = 0
    assert data.user_labels.tolist() == [1, 3] and data.timestamps.tolist() == [7.0, 8.0]
    assert data.matrix.data.tolist() == [1.0, 2.0]


def test_complex_matrices_are_refused():
    with pytest.raises(TypeError, match="item_features must hold real numbers"):
        hx.Interactions.from_matrix(sp.eye(2, format="csr"), item_features=sp.eye(2, format="csr") * 1j)
    with pytest.raises(TypeError, match="matrix must hold real numbers"):
        hx.Interactions.from_matrix(sp.eye(2, format="csr", dtype=complex))


def test_datetime_timestamps_keep_their_order():
    times = np.array(["2021-03-01T00:00:01", "2021-03-01"], "datetime64[s]")
    data = hx.Interactions.from_records([1, 1], ["a", "b"], timestamps=times)
    assert data.timestamps.tolist() == times.astype(np.int64).astype(float).tolist()


@pytest.fixture
def pd():
    return pytest.importorskip("pandas")


def test_pandas_frames_give_what_records_give(pd):
    ratings = pd.DataFrame({"user": ["u2", "u1", "u2", "u1"], "movie": [10, 20, 10, 30],
                            "stars": [4.0, 3.0, 1.0, 5.0], "when": [5.0, 1.0, 9.0, 2.0]})
    movies = pd.DataFrame({"movie": [10, 20, 30, 40], "genre": ["Drama", None, "Drama", "War"],
                           "length": [1.5, 2.0, np.nan, 1.0], "old": [True, False, True, pd.NA]},
                          ).astype({"old": "boolean"})
    people = pd.DataFrame({"age": ["18-24", "25-34"]}, index=pd.Index(["u1", "u2"], name="user"))
    titles = pd.Series({10: "Heat", 30: "Alien"})
    data = hx.Interactions.from_pandas(ratings, user="user", item="movie", weight="stars", timestamp="when",
                                       user_features=people, item_features=movies, item_names=titles)
    expected = hx.Interactions.from_records(
        ratings["user"].tolist(), ratings["movie"].tolist(), ratings["stars"].tolist(), timestamps=[5, 1, 9, 2],
        user_features={"u1": ["age:18-24"], "u2": ["age:25-34"]},
        item_features={10: {"genre:Drama": 1.0, "length": 1.5, "old": 1.0}, 20: {"length": 2.0},
                       30: {"genre:Drama": 1.0, "old": 1.0}, 40: {"genre:War": 1.0, "length": 1.0}},
        item_names={10: "Heat", 30: "Alien"})
    for part in ("user_labels", "item_labels", "timestamps", "item_names"):
        assert getattr(data, part).tolist() == getattr(expected, part).tolist()
    for part in ("matrix", "user_features", "item_features"):
        assert (getattr(data, part) != getattr(expected, part)).nnz == 0
    assert data.item_feature_names == expected.item_feature_names
    assert data.user_feature_names == expected.user_feature_names


def test_pandas_datetimes_are_seconds(pd):
    frame = pd.DataFrame({"user_id": [1, 2], "item_id": [3, 3],
                          "at": pd.to_datetime(["1970-01-01 00:00:10", "1970-01-02 00:00:00"]).tz_localize("Europe/Paris")})
    data = hx.Interactions.from_pandas(frame, timestamp="at")
    assert data.timestamps.tolist() == [10.0 - 3600, 86400.0 - 3600]


@pytest.mark.parametrize("frame, kwargs, message", [
    (lambda pd: {"user_id": [1], "item": [2]}, lambda pd: {}, "item='item_id' is not a column of df"),
    (lambda pd: {"user_id": [1, None], "item_id": [2, 3]}, lambda pd: {}, "'user_id' .user. has 1 missing"),
    (lambda pd: {"user_id": [1], "item_id": [2], "t": pd.to_datetime([None])}, lambda pd: dict(timestamp="t"),
     "1 missing values"),
    (lambda pd: {"user_id": [1], "item_id": [2]},
     lambda pd: dict(item_features=pd.DataFrame({"item_id": [2, 2], "g": ["a", "b"]})),
     r"item_features gives these labels more than once: \[2\]"),
    (lambda pd: {"user_id": [1], "item_id": [2]}, lambda pd: dict(item_names=pd.Series(["A", "B"], index=[2, 2])),
     "item_names gives these labels more than once"),
])
def test_bad_frames_are_refused(frame, kwargs, message, pd):
    with pytest.raises(ValueError, match=message):
        hx.Interactions.from_pandas(pd.DataFrame(frame(pd)), **kwargs(pd))


def test_fit_on_a_frame_says_what_to_call(pd):
    frame = pd.DataFrame({"user_id": [1, 2], "item_id": [3, 4]})
    with pytest.raises(TypeError, match=r"interactions is a pandas DataFrame.*Interactions.from_pandas\(df"):
        hx.Quorvane().fit(frame)
    with pytest.raises(TypeError, match="df must be a pandas DataFrame"):
        hx.Interactions.from_pandas(frame.to_numpy())


def test_new_items_with_complex_feature_weights_are_refused():
    data = hx.Interactions.from_records([1, 1, 2], ["a", "b", "a"], item_features={"a": ["red"], "b": ["blue"]})
    model = hx.Quorvane(no_components=2, random_state=0).fit(data, epochs=1)
    with pytest.raises(TypeError, match=r"\['red'\] must be a real number"):
        model.predict([1], ["c"], item_features={"c": {"red": np.complex64(1 + 1j)}})
