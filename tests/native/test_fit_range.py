"""fit_warp_range and fit_warp_kos_range: an epoch trained as consecutive ranges of its
shuffle positions gives the bits of one fit_warp / fit_warp_kos call, whatever the
split and whether or not the scales pass their limit part way; bad ranges are refused
before any work."""

import struct

import numpy as np
import pytest

import halvendrix.models.quorvane.Tesslemark._kern_fit_range as kr
import halvendrix.models.quorvane.Tesslemark._kern_fit_warp as kw
import halvendrix.models.quorvane.Tesslemark._kern_fit_warp_kos as kk
import halvendrix.models.quorvane.Tesslemark._kern_types as kt
from factorization_problems import ARRAY_FIELDS, assert_same_bits, native_model
from reference import factorization_training as ref
from test_training import make_problem, tiny


def _twins(p, adadelta, max_sampled=6):
    """Two native models with the same arrays (separate copies)."""
    copies = [{f: a.copy() for f, a in p["arrays"].items()} for _ in range(2)]
    return [native_model(c, p["model"].no_components, adadelta=adadelta, max_sampled=max_sampled) for c in copies]


def _same_models(a, b):
    for f in ARRAY_FIELDS:
        assert_same_bits(getattr(a, f), getattr(b, f), f)
    for s in ("item_scale", "user_scale"):
        assert struct.pack("d", getattr(a, s)) == struct.pack("d", getattr(b, s)), s


def _splits(n, cuts):
    bounds = [0, *[c for c in cuts if 0 < c < n], n]
    return list(zip(bounds[:-1], bounds[1:]))


SPLITS = [(), (1,), (3, 4, 11), tuple(range(1, 40))]   # whole, two parts, uneven parts, one example at a time


@pytest.mark.parametrize("cuts", SPLITS)
@pytest.mark.parametrize("adadelta,alpha", [(0, 0.0), (1, 0.02), (0, 3e5), (1, 3e5)])
def test_warp_ranges_give_the_bits_of_one_epoch(cuts, adadelta, alpha):
    p = make_problem(11, no_components=5, adadelta=adadelta)
    whole, parts = _twins(p, adadelta)
    I, U, X = (kt.CSRMatrix(p[k]) for k in ("item_features", "user_features", "interactions"))
    args = (p["user_ids"], p["item_ids"], p["Y"], p["weights"])
    n = len(p["Y"])
    rng = np.random.default_rng(5)
    carried = False
    for epoch in range(3):
        order = rng.permutation(n).astype(np.int32)
        ref.c_srand(500 + epoch)
        kw.fit_warp(I, U, X, *args, order, whole, 0.05, alpha, alpha / 2, 1, np.random.RandomState(0))
        after_whole = ref.c_rand()
        ref.c_srand(500 + epoch)
        spans = _splits(n, cuts)
        for start, stop in spans:
            kr.fit_warp_range(I, U, X, *args, order, parts, alpha, alpha / 2, start, stop, stop == n)
            carried |= parts.item_scale != 1.0 and stop < n
        assert ref.c_rand() == after_whole, "different number of draws"
        _same_models(whole, parts)
        assert parts.item_scale == parts.user_scale == 1.0
    if alpha and len(cuts) > 3:
        assert carried   # pending scales went from one range to the next


@pytest.mark.parametrize("cuts", SPLITS[:3])
@pytest.mark.parametrize("adadelta,alpha", [(0, 0.0), (1, 0.01), (0, 3e5)])
def test_kos_ranges_give_the_bits_of_one_epoch(cuts, adadelta, alpha):
    p = make_problem(12, n_users=8, n_items=12, no_components=3, adadelta=adadelta)
    whole, parts = _twins(p, adadelta)
    I, U, X = (kt.CSRMatrix(p[k]) for k in ("item_features", "user_features", "interactions"))
    users = np.array([0, 1, 2, 3, 4, 5, 6, 7, 3, 3, 1, 5], np.int32)
    rng = np.random.default_rng(6)
    for epoch in range(2):
        order = rng.permutation(len(users)).astype(np.int32)
        ref.c_srand(90 + epoch)
        kk.fit_warp_kos(I, U, X, users, order, whole, 0.05, alpha, alpha, 2, 3, 1, np.random.RandomState(0))
        after_whole = ref.c_rand()
        ref.c_srand(90 + epoch)
        for start, stop in _splits(len(users), cuts):
            kr.fit_warp_kos_range(I, U, X, users, order, parts, alpha, alpha, 2, 3, start, stop,
                                  stop == len(users))
        assert ref.c_rand() == after_whole
        _same_models(whole, parts)


def test_a_range_that_does_not_end_the_epoch_leaves_the_scales_pending():
    p = make_problem(13, no_components=3)
    _, model = _twins(p, 0)
    I, U, X = (kt.CSRMatrix(p[k]) for k in ("item_features", "user_features", "interactions"))
    order = np.arange(len(p["Y"]), dtype=np.int32)
    kr.fit_warp_range(I, U, X, p["user_ids"], p["item_ids"], p["Y"], p["weights"], order, model, 0.01, 0.01, 0,
                      len(order), False)
    assert model.item_scale > 1.0 and model.user_scale > 1.0
    # an empty range that ends the epoch settles them
    kr.fit_warp_range(I, U, X, p["user_ids"], p["item_ids"], p["Y"], p["weights"], order, model, 0.01, 0.01,
                      len(order), len(order), True)
    assert model.item_scale == model.user_scale == 1.0


@pytest.mark.parametrize("start,stop,text", [(-1, 1, "start and stop"), (2, 1, "start and stop"),
                                             (0, 3, "start and stop"), (0, 2, "shuffle_indices")])
def test_bad_ranges_are_refused_before_any_work(start, stop, text):
    I, U, X, arrays, model = tiny(n_items=3)
    ids = np.zeros(2, np.int32)
    before = {f: np.array(getattr(model, f), copy=True) for f in ARRAY_FIELDS}
    order = np.array([0, 5], np.int32) if text == "shuffle_indices" else np.arange(2, dtype=np.int32)
    with pytest.raises(ValueError, match=text):
        kr.fit_warp_range(I, U, X, ids, ids, np.ones(2, np.float32), np.ones(2, np.float32), order, model, 0.0,
                          0.0, start, stop, True)
    with pytest.raises(ValueError, match=text):
        kr.fit_warp_kos_range(I, U, X, ids, order, model, 0.0, 0.0, 1, 1, start, stop, True)
    for f in ARRAY_FIELDS:
        assert_same_bits(getattr(model, f), before[f], f)
