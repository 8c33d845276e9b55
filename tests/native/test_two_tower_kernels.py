"""The two-tower kernels published in __capi__: the table itself, the scalar helpers,
one row forward and backward through a tower, and the drivers called through their
capsules, compared bit for bit with the slow reference."""

import ctypes

import numpy as np
import pytest

import halvendrix.models.plinthwise.Dumbrellis._kern_forward as kf
import halvendrix.models.plinthwise.Dumbrellis._kern_train as kr
from factorization_problems import assert_same_bits
from native_records import array_view, capi, capsule_name, fptr
from reference import two_tower as ref
from two_tower_problems import F32, PARAMS, assert_same_arrays, copies, model_arrays, native_model, tower_arrays


def test_capi_tables():
    view3 = "ArrayView, ArrayView, ArrayView"
    assert {name: capsule_name(c).decode() for name, c in kr.__capi__.items()} == {
        "c_dot": "flt (flt *, flt *, int)",
        "c_sigmoid": "flt (flt)",
        "c_rand_r": "unsigned int (unsigned int *)",
        "tower_backward_update": f"void ({view3}, {view3}, {view3}, ArrayView, int, flt *, flt *, int, int, int, "
                                 "double, double, flt *)",
        "tower_forward_single": f"void ({view3}, ArrayView, ArrayView, int, int, int, int, flt *, flt *)",
        "c_fit_two_tower": f"void ({view3}, struct TwoTowerModelObject *, double, double, int, ArrayView, flt *, "
                           "int)",
    }
    assert list(kr.__capi__) == ["c_dot", "c_sigmoid", "c_rand_r", "tower_backward_update", "tower_forward_single",
                                 "c_fit_two_tower"]
    assert {name: capsule_name(c).decode() for name, c in kf.__capi__.items()} == {
        "c_tower_forward": f"void ({view3}, {view3}, ArrayView, ArrayView, int, int)"}


def test_c_dot():
    c_dot = capi(kr, "c_dot")
    rng = np.random.default_rng(1)
    for n in (0, 1, 2, 7, 8, 33, 100):
        x, y = rng.normal(size=(2, max(n, 1))).astype(F32) * F32(3)
        assert_same_bits(F32(c_dot(fptr(x), fptr(y), n)), ref.c_dot(x, y, n), f"n={n}")
    assert c_dot(fptr(x), fptr(y), -3) == 0.0
    assert c_dot(None, None, 0) == 0.0


@pytest.mark.parametrize("x, expected", [(0.0, 0.5), (-1000.0, 0.0), (1000.0, 1.0), (np.inf, 1.0),
                                         (-np.inf, 0.0), (np.nan, np.nan)])
def test_c_sigmoid_edges(x, expected):
    result = capi(kr, "c_sigmoid")(x)
    assert result == expected or (np.isnan(expected) and np.isnan(result))


def test_c_sigmoid_matches_reference():
    c_sigmoid = capi(kr, "c_sigmoid")
    rng = np.random.default_rng(2)
    values = np.concatenate([rng.normal(size=300) * 8, rng.normal(size=100) * 1e-3,
                             [-0.0, 1e-45, -1e-45, 88.7, -88.7, 103.9, -103.9, 745.0, -745.0, 16.6, -16.6]])
    for x in values.astype(F32):
        assert_same_bits(F32(c_sigmoid(float(x))), ref.c_sigmoid(x), repr(x))


def test_c_rand_r():
    c_rand_r = capi(kr, "c_rand_r")
    state = ctypes.c_uint(1)
    assert [c_rand_r(ctypes.byref(state)) for _ in range(3)] == [270369, 67634689, 2647435461]
    assert state.value == 2647435461
    state.value = 0
    assert [c_rand_r(ctypes.byref(state)) for _ in range(3)] == [0, 0, 0] and state.value == 0
    for seed in (2, 12345, 2147483646, 0xFFFFFFFF, 0x80000000):
        state.value, expected = seed, seed
        for _ in range(50):
            expected = ref.c_rand_r(expected)
            assert c_rand_r(ctypes.byref(state)) == expected == state.value


KERNEL_CASES = [
    # E, H, O, row-stride padding, learning rate, momentum, hidden values
    (3, 5, 4, 0, 0.05, 0.9, "forward"),
    (1, 1, 1, 0, 0.1, 0.5, "forward"),
    (9, 13, 11, 3, 0.02, 0.9, "forward"),
    (70, 67, 65, 0, 0.01, 0.8, "forward"),    # every width above 64, none a multiple of 8
    (66, 9, 130, 5, 0.03, 0.7, "forward"),
    (6, 7, 5, 2, 0.05, 0.9, "inactive"),      # every hidden unit 0
    (6, 7, 5, 0, 0.05, 0.0, "forward"),       # no momentum: plain gradient step
    (4, 0, 3, 0, 0.05, 0.9, "forward"),       # no hidden units: tower_out = b2
    (0, 3, 2, 0, 0.05, 0.9, "forward"),       # no inputs
    (5, 3, 0, 0, 0.05, 0.9, "forward"),       # no outputs
]


@pytest.mark.parametrize("E, H, O, pad, lr, mu, hidden", KERNEL_CASES)
def test_tower_kernels_match_reference(E, H, O, pad, lr, mu, hidden):
    rng = np.random.default_rng(E * 10_000 + H * 100 + O)
    t = tower_arrays(rng, 4, E, H, O, pad)
    padding = {f: a.base[..., a.shape[-1]:].copy() for f, a in t.items() if a.base is not None}
    row = 2

    h_ref, out_ref = ref.forward(*(t[f] for f in PARAMS), row)
    h, out = np.full(H, np.nan, F32), np.full(O, np.nan, F32)
    capi(kr, "tower_forward_single")(*(array_view(t[f]) for f in PARAMS), row, E, H, O, fptr(h), fptr(out))
    assert_same_bits(h, h_ref, "hidden_out")
    assert_same_bits(out, out_ref, "tower_out")
    if H >= 5 and hidden == "forward":
        assert 0 < np.count_nonzero(h) < H, "want active and inactive hidden units"
    if H == 0:
        assert_same_bits(out, t["b2"], "tower_out")
    if hidden == "inactive":
        h[:] = 0

    g = (rng.normal(size=O) * 0.5).astype(F32)
    expected = copies(t)
    d_ref = ref.backward_update(expected, row, h, g, lr, mu)
    d = np.full(H, np.nan, F32)
    capi(kr, "tower_backward_update")(*(array_view(t[f]) for f in ref.TOWER_FIELDS), row, fptr(h), fptr(g), E, H, O,
                                      lr, mu, fptr(d))
    assert_same_arrays(t, expected)
    assert_same_bits(d, d_ref, "grad_hidden")
    for f, before in padding.items():
        assert_same_bits(t[f].base[..., t[f].shape[-1]:], before, f"{f} beyond the row")


def test_drivers_through_capsules(capfd):
    rng = np.random.default_rng(3)
    t = tower_arrays(rng, 9, 5, 11, 6)
    ids = rng.integers(0, 9, 40).astype(np.int32)
    hidden_ref, out_ref = ref.batch_forward(ids, *(t[f] for f in PARAMS))
    hidden, out = np.full((40, 11), np.nan, F32), np.full((40, 6), np.nan, F32)
    capi(kf, "c_tower_forward")(*(array_view(a) for a in (ids, *(t[f] for f in PARAMS), hidden, out)), 2, 0)
    assert_same_bits(hidden, hidden_ref, "hidden_out")
    assert_same_bits(out, out_ref, "tower_out")

    # c_fit_two_tower with a caller's seeds and scratch pool, one thread.
    arrays = model_arrays(rng, 4, 6, 3, 5, 4)
    model = native_model(arrays)
    expected = copies(arrays)
    users, items = np.array([0, 3, 1, 3], np.int32), np.array([5, 0, 2, 2], np.int32)
    order = np.array([2, 0, 3, 1], np.int32)
    seeds = np.array([987654321], np.uint32)
    pool = np.full(4 * 5 + 6 * 4, np.nan, F32)
    fit = capi(kr, "c_fit_two_tower")
    fit(array_view(users), array_view(items), array_view(order), id(model), 0.05, 0.9, 1, array_view(seeds), fptr(pool), 0)
    states = ref.epoch(expected, users, items, order, 0.05, 0.9, [987654321])
    assert_same_arrays(arrays, expected)
    assert seeds[0] == states[0], "the caller's generator state advances"
    assert capfd.readouterr().err == ""
    # The DEBUG line comes before the test for examples.
    empty = np.zeros(0, np.int32)
    fit(array_view(empty), array_view(empty), array_view(empty), id(model), 0.25, 0.5, 3, array_view(seeds), None, 1)
    assert capfd.readouterr().err == ("[DEBUG] c_fit_two_tower: no_examples=0 num_threads=3 learning_rate=0.25000 "
                                      "momentum=0.500\n")
    assert_same_arrays(arrays, expected)
