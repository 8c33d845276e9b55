"""recommend_quorvane and recommend_dense (and their wrappers topk_quorvane, topk_dense):
the kept items and their score bits against a brute-force selection over every score
(predict_quorvane's scores; the tower's own c_dot for dense vectors), for every thread
count, with ties, NaN and infinite scores, exclusions, short catalogues and k = 1; and
refusal of bad arguments before any work."""

import ctypes

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix.models.plinthwise.Dumbrellis._kern_train as tower_kernels
import halvendrix.models.quorvane.Tesslemark._kern_predict as kp
import halvendrix.models.quorvane.Tesslemark._kern_topk as ktop
import halvendrix.models.quorvane.Tesslemark._kern_types as kt
from halvendrix._topk import topk_dense, topk_quorvane

F32 = np.float32
THREADS = [1, 2, 3, 0]
FIELDS = ("features", "feature_gradients", "feature_momentum", "biases", "bias_gradients", "bias_momentum")

# ------------------------------------------------------------------------ problems


def feature_matrix(rng, n_rows, n_side, coarse):
    """Identity features plus up to two side features per row, stored unsorted now and
    then; coarse weights are all multiples of 1/4."""
    choices = [1.0, 0.5, -0.25] if coarse else [1.0, 0.5, -0.25, None]
    rows, cols, vals = [], [], []
    for r in range(n_rows):
        extra = [n_rows + int(c) for c in rng.integers(0, n_side, rng.integers(0, 3))] if n_side else []
        for c in [r, *extra][::1 if r % 3 else -1]:
            rows.append(r), cols.append(c), vals.append(choices[rng.integers(len(choices))] or float(rng.random()))
    indptr = np.searchsorted(rows, np.arange(n_rows + 1)).astype(np.int32)
    return sp.csr_matrix((np.array(vals, F32), np.array(cols, np.int32), indptr), shape=(n_rows, n_rows + n_side))


def quorvane_problem(seed, n_users, n_items, no_components, coarse=False, special=False):
    """Feature matrices, a FastQuorvane and the full score matrix from predict_quorvane.
    coarse: few distinct parameter values, so many scores tie exactly. special: one item
    scores NaN, one +inf and one -inf for every user."""
    rng = np.random.default_rng(seed)
    items, users = feature_matrix(rng, n_items, 3, coarse), feature_matrix(rng, n_users, 2, coarse)
    arrays = []
    for side in (items, users):
        n = side.shape[1]
        values = (rng.random((n, no_components)) - 0.5).astype(F32)
        biases = (rng.random(n) - 0.5).astype(F32)
        if coarse:
            values, biases = np.round(values * 2) / 2, np.round(biases * 2) / 2
        arrays += [values, np.ones_like(values), np.zeros_like(values), biases, np.ones_like(biases),
                   np.zeros_like(biases)]
    if special:
        # Each of these items' only feature is its identity feature.
        for item, bias in ((0, np.nan), (min(2, n_items - 1), np.inf), (n_items - 1, -np.inf)):
            items.data[items.indptr[item]:items.indptr[item + 1]] = 1.0
            items.indices[items.indptr[item]:items.indptr[item + 1]] = item
            arrays[3][item] = bias
    model = kt.FastQuorvane(*arrays, no_components, 0, 0.05, 0.95, 1e-6, 10)
    model.item_scale, model.user_scale = 1.25, 0.75
    I, U = kt.CSRMatrix(items), kt.CSRMatrix(users)
    scores = np.empty(n_users * n_items, F32)
    kp.predict_quorvane(I, U, np.zeros(n_users, np.int32), np.zeros(n_items, np.int32), scores, model, 1,
                        cross_join=True)
    return I, U, model, scores.reshape(n_users, n_items)


_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype, _capsule_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype, _capsule_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
_FP = ctypes.POINTER(ctypes.c_float)
_capsule = tower_kernels.__capi__["c_dot"]
C_DOT = ctypes.CFUNCTYPE(ctypes.c_float, _FP, _FP, ctypes.c_int)(_capsule_pointer(_capsule, _capsule_name(_capsule)))


def dense_problem(seed, n_users, n_items, dim, coarse=False, special=False):
    """User and item vectors and every score from the tower's own dot product."""
    rng = np.random.default_rng(seed)
    users = rng.normal(size=(n_users, dim)).astype(F32)
    items = rng.normal(size=(n_items, dim)).astype(F32)
    if coarse:
        users, items = np.round(users), np.round(items)
    if special and dim:
        items[0, 0] = np.nan
        items[min(2, n_items - 1)] = np.inf   # +inf, -inf or NaN depending on the user
    scores = np.array([[C_DOT(users[u].ctypes.data_as(_FP), items[i].ctypes.data_as(_FP), dim)
                        for i in range(n_items)] for u in range(n_users)], F32)
    return users, items, scores


def exclusions(rng, n_users, n_items, density):
    """Random sorted exclusions; the second user excludes the whole catalogue, the
    first nothing."""
    m = (rng.random((n_users, n_items)) < density).astype(F32)
    m[0] = 0
    if n_users > 1:
        m[1] = 1
    return sp.csr_matrix(m)


def brute_force(scores, rows, exclude, k):
    """Sort every remaining candidate by (descending score, ascending item), keep k."""
    items = np.full((len(rows), k), -1, np.int32)
    kept = np.full((len(rows), k), -np.inf, F32)
    for i, u in enumerate(rows):
        ok = ~np.isnan(scores[u])
        if exclude is not None:
            ok[exclude.indices[exclude.indptr[u]:exclude.indptr[u + 1]]] = False
        candidates = np.flatnonzero(ok)
        best = candidates[np.lexsort((candidates, -scores[u, candidates]))][:k]
        items[i, :len(best)] = best
        kept[i, :len(best)] = scores[u, best]
    return items, kept


def assert_same_topk(actual, expected, name):
    (items, scores), (want_items, want_scores) = actual, expected
    assert np.array_equal(items, want_items), f"{name}: items differ"
    assert np.array_equal(scores.view(np.uint32), want_scores.view(np.uint32)), f"{name}: score bits differ"


def user_rows(rng, n_users, n):
    return rng.integers(0, n_users, n).astype(np.int32)


# ------------------------------------------------------------------- differential

# seed, n_users, n_items, width, k, coarse, special, exclude density (None: no exclusions), listed users
CASES = [
    (1, 9, 70, 5, 10, False, False, 0.2, 40),
    (2, 12, 130, 3, 4, True, True, 0.3, 50),      # many exact ties, NaN and infinite scores
    (3, 6, 64, 8, 1, True, False, None, 20),      # one full tile, k = 1
    (4, 5, 7, 4, 20, False, True, 0.4, 12),       # k beyond the catalogue: trailing empty slots
    (5, 7, 1, 2, 3, False, False, None, 9),       # a one-item catalogue
    (6, 30, 200, 16, 25, True, False, 0.1, 600),  # full user groups inside one block
    (7, 4, 90, 0, 6, False, False, 0.2, 10),      # no components: bias (or zero) scores only
]


@pytest.mark.parametrize("seed,n_users,n_items,width,k,coarse,special,density,n", CASES)
def test_recommend_quorvane_matches_brute_force(seed, n_users, n_items, width, k, coarse, special, density, n):
    I, U, model, scores = quorvane_problem(seed, n_users, n_items, width, coarse, special)
    rng = np.random.default_rng(seed + 100)
    rows = user_rows(rng, n_users, n)
    exclude = None if density is None else exclusions(rng, n_users, n_items, density)
    X = None if exclude is None else kt.CSRMatrix(exclude)
    expected = brute_force(scores, rows, exclude, k)
    for threads in THREADS:
        items, out = np.full(n * k, 7, np.int32), np.full(n * k, np.nan, F32)
        ktop.recommend_quorvane(I, U, rows, X, model, k, items, out, threads)
        assert_same_topk((items.reshape(n, k), out.reshape(n, k)), expected, f"{threads} threads")
    assert_same_topk(topk_quorvane(model, U, I, rows, exclude, k, 2), expected, "wrapper")


@pytest.mark.parametrize("seed,n_users,n_items,width,k,coarse,special,density,n", CASES)
def test_recommend_dense_matches_c_dot(seed, n_users, n_items, width, k, coarse, special, density, n):
    users, items_v, scores = dense_problem(seed, n_users, n_items, width, coarse, special)
    rng = np.random.default_rng(seed + 200)
    rows = user_rows(rng, n_users, n)
    exclude = None if density is None else exclusions(rng, n_users, n_items, density)
    X = None if exclude is None else kt.CSRMatrix(exclude)
    expected = brute_force(scores, rows, exclude, k)
    for threads in THREADS:
        items, out = np.full(n * k, 7, np.int32), np.full(n * k, np.nan, F32)
        ktop.recommend_dense(users, items_v, rows, X, k, items, out, threads)
        assert_same_topk((items.reshape(n, k), out.reshape(n, k)), expected, f"{threads} threads")
    assert_same_topk(topk_dense(users, items_v, rows, exclude, k, 2), expected, "wrapper")


def test_wrappers_accept_any_sparse_exclusions_no_users_and_no_items():
    users, items_v, scores = dense_problem(8, 6, 40, 3)
    rows = np.array([5, 0, 5], np.int64)
    exclude = exclusions(np.random.default_rng(8), 6, 40, 0.3)
    unsorted = exclude.copy()
    for r in range(6):   # reverse each row's stored order
        s, e = unsorted.indptr[r], unsorted.indptr[r + 1]
        unsorted.indices[s:e] = unsorted.indices[s:e][::-1].copy()
    unsorted.has_sorted_indices = False
    expected = brute_force(scores, rows, exclude, 4)
    for given in (unsorted, exclude.tocoo(), kt.CSRMatrix(exclude)):
        assert_same_topk(topk_dense(users, items_v, rows, given, 4, 1), expected, type(given).__name__)
    items, out = topk_dense(users, items_v, np.empty(0, np.int32), None, 3, 1)
    assert items.shape == out.shape == (0, 3) and items.dtype == np.int32 and out.dtype == F32
    items, out = topk_dense(users, np.zeros((0, 3), F32), rows, None, 2, 2)   # an empty catalogue
    assert np.all(items == -1) and np.all(out == -np.inf) and items.shape == (3, 2)


# -------------------------------------------------------------------- bad arguments


@pytest.fixture(scope="module")
def small():
    I, U, model, _ = quorvane_problem(9, 4, 10, 3)
    users, items_v, _ = dense_problem(9, 4, 10, 3)
    unsorted = sp.csr_matrix((np.ones(2, F32), np.array([3, 1], np.int32), np.array([0, 2, 2, 2, 2], np.int32)),
                             shape=(4, 10))
    return {"I": I, "U": U, "model": model, "users": users, "items": items_v,
            "X_short": kt.CSRMatrix(sp.csr_matrix((2, 10), dtype=F32)),
            "X_unsorted": kt.CSRMatrix(unsorted),
            "X_wide": kt.CSRMatrix(sp.csr_matrix(np.eye(4, 12, 11, dtype=F32)))}


def call_entry(p, dense, rows=(0, 3), exclude=None, k=2, item_out="fresh", score_out="fresh", threads=1):
    """One call of either entry point on the small problem; outputs default to fresh
    buffers of the right size."""
    n = len(rows) * k
    item_out = np.full(n, -7, np.int32) if isinstance(item_out, str) else item_out
    score_out = np.full(n, 5.0, F32) if isinstance(score_out, str) else score_out
    ids = np.array(rows, np.int32)
    if dense:
        ktop.recommend_dense(p["users"], p["items"], ids, exclude, k, item_out, score_out, threads)
    else:
        ktop.recommend_quorvane(p["I"], p["U"], ids, exclude, p["model"], k, item_out, score_out, threads)


BAD_CALLS = [
    ("k zero", ValueError, "'k' must be at least 1", dict(k=0)),
    ("negative user", ValueError, "'user_ids': entry 1 is -1", dict(rows=(0, -1))),
    ("user past the rows", ValueError, "'user_ids': entry 0 is 4", dict(rows=(4,))),
    ("short item_out", ValueError, "'item_out' has 3 entries", dict(item_out=np.empty(3, np.int32))),
    ("short score_out", ValueError, "'score_out' has 3 entries", dict(score_out=np.empty(3, F32))),
    ("no item_out", TypeError, "'item_out' must be an int32 array", dict(item_out=None)),
    ("float item_out", ValueError, "Buffer dtype mismatch", dict(item_out=np.empty(4, F32))),
    ("negative threads", ValueError, "'num_threads' must not be negative", dict(threads=-1)),
    ("too many threads", ValueError, "'num_threads' is 1025, more than", dict(threads=1025)),
    ("exclude too short", ValueError, "out of range for the rows of exclude", dict(exclude="X_short")),
    ("exclude unsorted", ValueError, "'exclude': the column indices of row 0", dict(exclude="X_unsorted")),
    ("exclude past the catalogue", ValueError, "'exclude': index 11", dict(exclude="X_wide")),
    ("exclude of the wrong class", TypeError, "exclude", dict(exclude=np.zeros(3, F32))),
]


@pytest.mark.parametrize("name,error,message,change", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
@pytest.mark.parametrize("dense", [False, True], ids=["quorvane", "dense"])
def test_bad_arguments_are_refused_before_any_work(small, dense, name, error, message, change):
    change = {key: small[value] if key == "exclude" and isinstance(value, str) else value
              for key, value in change.items()}
    untouched = np.full(4, 5.0, F32)
    change.setdefault("score_out", untouched)
    with pytest.raises(error, match=message):
        call_entry(small, dense, **change)
    assert np.all(untouched == 5.0)


@pytest.mark.parametrize("users,items_v,error,message", [
    (np.zeros((4, 3), F32), np.zeros((10, 2), F32), ValueError, "'item_vectors' has 2 columns"),
    (None, np.zeros((10, 3), F32), TypeError, "'user_vectors' must be a 2-D float32 array"),
    (np.zeros((4, 3), np.float64), np.zeros((10, 3), F32), ValueError, "Buffer dtype mismatch"),
])
def test_bad_dense_vectors_are_refused(small, users, items_v, error, message):
    with pytest.raises(error, match=message):
        ktop.recommend_dense(users, items_v, np.zeros(2, np.int32), None, 2, np.empty(4, np.int32), np.empty(4, F32),
                             1)


@pytest.mark.parametrize("call,error,message", [
    (lambda p: topk_quorvane(p["model"], p["U"], p["I"], [0, 1.5], None, 2, 1), TypeError, "user_rows"),
    (lambda p: topk_quorvane(p["model"], p["U"], p["I"], [[0]], None, 2, 1), ValueError, "user_rows"),
    (lambda p: topk_quorvane(p["model"], p["U"], p["I"], [0], None, 0, 1), ValueError, "k must be at least 1"),
    (lambda p: topk_quorvane(p["model"], p["U"], p["I"], [0], None, 2.0, 1), TypeError, "k must be an integer"),
    (lambda p: topk_quorvane(p["model"], p["U"], p["I"], [7], None, 2, 1), ValueError, "user_ids"),
    (lambda p: topk_quorvane(None, p["U"], p["I"], [0], None, 2, 1), TypeError, "model_record"),
    (lambda p: topk_quorvane(p["model"], p["U"], p["I"], [0], [1, 2], 2, 1), TypeError, "exclude"),
    (lambda p: topk_dense(p["users"].astype(np.float64), p["items"], [0], None, 2, 1), TypeError, "user_vectors"),
    (lambda p: topk_dense(p["users"], p["items"][:, :2], [0], None, 2, 1), ValueError, "item_vectors"),
    (lambda p: topk_dense(p["users"], p["items"], [0], None, 2, -1), ValueError, "num_threads"),
])
def test_wrapper_refuses_bad_arguments(small, call, error, message):
    with pytest.raises(error, match=message):
        call(small)
