"""tower_forward: a batch of rows through a tower for every thread count, compared bit
for bit with the slow reference and the single-row kernel, its diagnostic lines and
refusal of contract violations."""

import numpy as np
import pytest

import halvendrix.models.plinthwise.Dumbrellis._kern_forward as kf
import halvendrix.models.plinthwise.Dumbrellis._kern_train as kr
from factorization_problems import assert_same_bits
from native_records import array_view, capi, fptr
from reference import two_tower as ref
from two_tower_problems import F32, PARAMS, assert_same_arrays, copies, tower_arrays

THREADS = [1, 2, 3, 0]


FORWARD_CASES = [
    # seed, rows, E, H, O, batch
    (1, 10, 4, 6, 3, 25),
    (2, 50, 70, 67, 65, 40),    # widths above 64, not multiples of 8
    (3, 7, 16, 8, 32, 101),
    (4, 5, 3, 0, 4, 6),         # no hidden units: tower_out = b2
    (5, 3, 0, 5, 2, 4),         # no inputs: hidden = ReLU(b1)
    (6, 1, 5, 9, 1, 3),
]


def forward_problem(seed, rows, E, H, O, batch):
    rng = np.random.default_rng(seed)
    arrays = tower_arrays(rng, rows, E, H, O)
    t = {name: arrays[name].copy() for name in PARAMS}
    if E and H:
        # Unit 0's pre-activation is a sum of zeros, -0 for row 0 (stored as +0); the
        # last row holds a NaN (every unit stored as 0).
        t["w1"][:, 0] = -0.0
        t["b1"][0] = -0.0
        t["embeddings"][0] = np.abs(t["embeddings"][0])
        t["embeddings"][-1, 0] = np.nan
    ids = rng.integers(0, rows, batch).astype(np.int32)
    ids[0] = ids[batch // 2] = ids[-1] = rows - 1    # repeated ids
    ids[1] = 0
    return t, ids


@pytest.mark.parametrize("seed, rows, E, H, O, batch", FORWARD_CASES)
def test_tower_forward_matches_reference(seed, rows, E, H, O, batch):
    t, ids = forward_problem(seed, rows, E, H, O, batch)
    hidden_ref, out_ref = ref.batch_forward(ids, *(t[f] for f in PARAMS))
    single = capi(kr, "tower_forward_single")
    for i, r in enumerate(ids):
        h, out = np.empty(H, F32), np.empty(O, F32)
        single(*(array_view(t[f]) for f in PARAMS), int(r), E, H, O, fptr(h), fptr(out))
        assert_same_bits(h, hidden_ref[i], f"tower_forward_single hidden {i}")
        assert_same_bits(out, out_ref[i], f"tower_forward_single out {i}")
    inputs = copies(t)
    for threads in THREADS:
        # Two spare rows at the end stay as they were.
        hidden, out = np.full((batch + 2, H), np.nan, F32), np.full((batch + 2, O), -7.0, F32)
        assert kf.tower_forward(ids, *(t[f] for f in PARAMS), hidden, out, threads) is None
        assert_same_bits(hidden[:batch], hidden_ref, f"hidden_out, {threads} threads")
        assert_same_bits(out[:batch], out_ref, f"tower_out, {threads} threads")
        assert np.all(np.isnan(hidden[batch:])) and np.all(out[batch:] == -7.0)
        assert_same_bits(hidden[0], hidden[batch - 1], "repeated id")
        assert_same_bits(out[0], out[batch - 1], "repeated id")
        assert_same_arrays(t, inputs)


def forward_args(batch=4, E=3, H=5, O=2, rows=6):
    t, ids = forward_problem(7, rows, E, H, O, batch)
    return dict(ids=ids, **t, hidden_out=np.full((batch, H), 3.0, F32), tower_out=np.full((batch, O), 3.0, F32),
                num_threads=3)


def test_tower_forward_diagnostics(capfd):
    kf.tower_forward(**forward_args(), verbose=True)
    assert capfd.readouterr().err == ("[DEBUG] tower_forward: batch=4 embedding_dim=3 hidden_dim=5 output_dim=2 "
                                      "num_threads=3\n[DEBUG] tower_forward: batch complete\n")
    kf.tower_forward(**forward_args(), verbose=False)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("ids", [np.zeros(0, np.int32), None], ids=["empty", "None"])
@pytest.mark.parametrize("verbose, num_threads", [(True, 0), (True, 2), (False, 2)])
def test_tower_forward_empty_batch(capfd, ids, verbose, num_threads):
    args = dict(forward_args(), ids=ids, num_threads=num_threads, verbose=verbose)
    before = copies({k: v for k, v in args.items() if isinstance(v, np.ndarray)})
    assert kf.tower_forward(**args) is None
    expected = (f"[DEBUG] tower_forward: batch=0 embedding_dim=3 hidden_dim=5 output_dim=2 num_threads={num_threads}\n"
                "[WARN] tower_forward: empty batch, nothing to do\n")
    assert capfd.readouterr().err == (expected if verbose else "")
    assert_same_arrays(args, before)


def _arr(*shape):
    return np.full(shape, 3.0, F32)


FORWARD_REFUSALS = [
    *[(f"{name} None", {name: None}, TypeError, f"'{name}' must be a") for name in
      ("embeddings", "w1", "b1", "w2", "b2", "hidden_out", "tower_out")],
    ("w1 rows differ from the embedding width", {"w1": _arr(4, 5)}, ValueError, "w1"),
    ("b1 shorter than hidden_dim", {"b1": _arr(4)}, ValueError, "b1"),
    ("b1 longer than hidden_dim", {"b1": _arr(6)}, ValueError, "b1"),
    ("w2 rows differ from hidden_dim", {"w2": _arr(4, 2)}, ValueError, "w2"),
    ("b2 differs from output_dim", {"b2": _arr(3)}, ValueError, "b2"),
    ("hidden_out with too few rows", {"hidden_out": _arr(3, 5)}, ValueError, "hidden_out"),
    ("tower_out with too few rows", {"tower_out": _arr(3, 2)}, ValueError, "tower_out"),
    ("hidden_out narrower than hidden_dim", {"hidden_out": _arr(4, 4)}, ValueError, "hidden_out"),
    ("hidden_out wider than hidden_dim", {"hidden_out": _arr(4, 6)}, ValueError, "hidden_out"),
    ("tower_out of another width", {"tower_out": _arr(4, 3)}, ValueError, "tower_out"),
    ("id out of range", {"ids": np.array([0, 6, 1, 2], np.int32)}, ValueError, "ids"),
    ("negative id", {"ids": np.array([0, 1, -1, 2], np.int32)}, ValueError, "ids"),
    ("negative num_threads", {"num_threads": -1}, ValueError, "num_threads"),
]


@pytest.mark.parametrize("name, change, error, text", FORWARD_REFUSALS, ids=[c[0] for c in FORWARD_REFUSALS])
def test_tower_forward_refuses_contract_violations(name, change, error, text):
    args = dict(forward_args(), **{k: v.copy() if isinstance(v, np.ndarray) else v for k, v in change.items()},
                verbose=True)
    before = copies({k: v for k, v in args.items() if isinstance(v, np.ndarray)})
    with pytest.raises(error, match=text):
        kf.tower_forward(**args)
    assert_same_arrays(args, before)
