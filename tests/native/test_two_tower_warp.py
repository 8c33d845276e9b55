"""fit_two_tower_warp: epochs compared bit for bit with the slow reference (one thread,
and one example at a time through the shared-array path of a thread team), the counts
of its debug line, refusal of bad settings before the random state is touched, and
learning with two threads."""

import re

import numpy as np
import pytest

import halvendrix.models.plinthwise.Dumbrellis._kern_forward as kf
import halvendrix.models.plinthwise.Dumbrellis._kern_train_warp as kw
from reference import two_tower as ref
from test_two_tower_training import SameSeeds, Untouchable, random_states, training_problem
from two_tower_problems import PARAMS, assert_same_arrays, copies, draw_seeds, native_model

WARP_CASES = [
    # seed, users, items, E, H, O, examples, rate, dense rate, momentum, max_sampled, random state
    (1, 5, 8, 4, 6, 3, 12, 0.05, 0.005, 0.9, 10, "generator"),
    (2, 4, 30, 8, 16, 8, 10, 0.03, 0.03, 0.5, 3, "legacy"),
    (3, 3, 50, 5, 67, 70, 6, 0.02, 0.002, 0.9, 50, "generator"),   # widths above 64, not multiples of 8
    (4, 3, 9, 66, 65, 3, 5, 0.02, 0.01, 0.0, 1, "legacy"),          # one draw only
    (5, 4, 1, 3, 5, 4, 8, 0.05, 0.01, 0.9, 4, "generator"),         # one item: weight ln(1) = 0
    (6, 4, 2, 3, 5, 4, 8, 0.05, 0.01, 0.9, 4, "legacy"),            # two items
    (7, 6, 9, 5, 7, 4, 10, 0.0, 0.0, 0.0, 5, "generator"),          # no step at all
    (8, 3, 4, 2, 0, 3, 6, 0.05, 0.01, 0.9, 5, "generator"),         # no hidden units
    (9, 3, 12, 3, 4, 0, 6, 0.05, 0.01, 0.9, 5, "legacy"),           # no outputs: scores 0, never violating
]


def epoch_counts(err):
    match = re.search(r"epoch complete: draws=(\d+) updates=(\d+)", err)
    return int(match.group(1)), int(match.group(2))


@pytest.mark.parametrize("seed, users, items, E, H, O, n, lr, dense, mu, max_sampled, kind", WARP_CASES)
def test_warp_epoch_matches_reference(capfd, seed, users, items, E, H, O, n, lr, dense, mu, max_sampled, kind):
    rng, arrays, user_ids, item_ids = training_problem(seed, users, items, E, H, O, n)
    model = native_model(arrays)
    expected = copies(arrays)
    state, twin = random_states(kind, seed)
    for epoch in range(2):
        shuffle = rng.permutation(n).astype(np.int32)
        kw.fit_two_tower_warp(user_ids, item_ids, shuffle, model, lr, mu, 1, state, max_sampled, dense, verbose=True)
        _, draws, updates = ref.warp_epoch(expected, user_ids, item_ids, shuffle, lr, dense, mu, max_sampled,
                                           draw_seeds(twin, 1))
        assert all(np.all(np.isfinite(a)) for a in expected.values()), "the problem diverges"
        assert_same_arrays(arrays, expected)
        assert epoch_counts(capfd.readouterr().err) == (draws, updates)
    assert_same_bits_states(state, twin)


def assert_same_bits_states(state, twin):
    assert np.array_equal(draw_seeds(state, 4), draw_seeds(twin, 4)), "random state after the epochs"


def test_reference_problems_exercise_every_branch():
    """The second case both skips examples and steps on a later draw."""
    seed, users, items, E, H, O, n, lr, dense, mu, max_sampled, kind = WARP_CASES[1]
    rng, arrays, user_ids, item_ids = training_problem(seed, users, items, E, H, O, n)
    state = int(draw_seeds(random_states(kind, seed)[0], 1)[0])
    seen = set()
    for e in rng.permutation(n):
        state, draws, updated = ref.warp_example_step(arrays, int(user_ids[e]), int(item_ids[e]), state, lr, dense,
                                                      mu, max_sampled)
        seen.add((updated, draws > 1))
    assert {(True, True), (False, True)} <= seen, seen


@pytest.mark.parametrize("num_threads", [2, 3])
@pytest.mark.parametrize("E, H, O", [(4, 6, 3), (5, 67, 70)])
def test_thread_team_step_matches_reference(num_threads, E, H, O):
    """One example per call: a single thread of the team trains, through the access path
    for shared arrays; with every thread seeded alike its result is fixed."""
    rng, arrays, user_ids, item_ids = training_problem(E + H + O, 4, 20, E, H, O, 6)
    model = native_model(arrays)
    expected = copies(arrays)
    first = np.zeros(1, np.int32)
    for e in range(6):
        seed = int(rng.integers(1, 2147483647))
        users, items = user_ids[e:e + 1], item_ids[e:e + 1]
        kw.fit_two_tower_warp(users, items, first, model, 0.05, 0.9, num_threads, SameSeeds(seed), 20, 0.01)
        ref.warp_epoch(expected, users, items, first, 0.05, 0.01, 0.9, 20, [seed])
        assert_same_arrays(arrays, expected)


@pytest.fixture
def small():
    rng, arrays, user_ids, item_ids = training_problem(13, 4, 5, 3, 4, 2, 3)
    args = dict(user_ids=user_ids, positive_item_ids=item_ids, shuffle_indices=np.array([2, 0, 1], np.int32),
                model=native_model(arrays), learning_rate=0.05, momentum_coef=0.9, num_threads=1,
                random_state=np.random.default_rng(0), max_sampled=5, dense_learning_rate=0.005)
    return dict(arrays=arrays, args=args, before=copies(arrays))


BAD_SETTINGS = [
    ("num_threads", 0, "num_threads must be > 0"),
    ("max_sampled", 0, "max_sampled must be >= 1, got 0"),
    ("max_sampled", -3, "max_sampled must be >= 1"),
    ("learning_rate", -0.1, "learning_rate must be a finite number >= 0"),
    ("learning_rate", float("nan"), "learning_rate must be a finite number >= 0, got nan"),
    ("dense_learning_rate", float("inf"), "dense_learning_rate must be a finite number >= 0"),
    ("momentum_coef", 1.0, r"momentum_coef must be in \[0, 1\)"),
    ("momentum_coef", float("nan"), r"momentum_coef must be in \[0, 1\)"),
]


@pytest.mark.parametrize("name, value, message", BAD_SETTINGS)
def test_bad_settings_refused_before_any_work(capfd, small, name, value, message):
    state = Untouchable()
    with pytest.raises(ValueError, match=message):
        kw.fit_two_tower_warp(**dict(small["args"], random_state=state, verbose=True, **{name: value}))
    assert object.__getattribute__(state, "seen") == []
    assert capfd.readouterr().err == ""
    assert_same_arrays(small["arrays"], small["before"])


def test_contract_violation_refused_and_empty_epoch_skipped(capfd, small):
    with pytest.raises(ValueError, match="positive_item_ids"):
        kw.fit_two_tower_warp(**dict(small["args"], positive_item_ids=np.array([0, 5, 0], np.int32)))
    assert_same_arrays(small["arrays"], small["before"])
    state = Untouchable()
    kw.fit_two_tower_warp(**dict(small["args"], user_ids=None, random_state=state, max_sampled=0, verbose=True))
    assert capfd.readouterr().err == "[WARN] fit_two_tower_warp: no_examples=0, skipping\n"
    assert object.__getattribute__(state, "seen") == []


def test_two_threads_learn_group_preferences():
    """Users prefer the items of their own group; held-out items of the own group then
    outrank other groups' items."""
    rng, arrays, _, _ = training_problem(21, 120, 80, 16, 32, 16, 1)
    for f in arrays:
        if f.endswith("_velocity"):
            arrays[f][:] = 0
    model = native_model(arrays)
    groups = 4
    items_of = [np.flatnonzero(np.arange(80) % groups == g) for g in range(groups)]
    train = {u: rng.permutation(items_of[u % groups]) for u in range(120)}
    user_ids = np.repeat(np.arange(120), 10).astype(np.int32)
    item_ids = np.concatenate([train[u][:10] for u in range(120)]).astype(np.int32)
    state = np.random.default_rng(4)
    for epoch in range(10):
        kw.fit_two_tower_warp(user_ids, item_ids, rng.permutation(len(user_ids)).astype(np.int32), model, 0.01, 0.5,
                              2, state, 20, 0.001)
    assert all(np.all(np.isfinite(a)) for a in arrays.values())

    def outputs(side, rows):
        hidden, out = np.zeros((rows, 32), np.float32), np.zeros((rows, 16), np.float32)
        kf.tower_forward(np.arange(rows, dtype=np.int32), *(arrays[f"{side}_{p}"] for p in PARAMS), hidden, out, 2)
        return out.astype(np.float64)

    scores = outputs("user", 120) @ outputs("item", 80).T
    aucs = []
    for u in range(120):
        others = np.setdiff1d(np.arange(80), items_of[u % groups])
        pos, neg = scores[u, train[u][10:]][:, None], scores[u, others][None, :]
        aucs.append(np.mean((pos > neg) + 0.5 * (pos == neg)))
    assert np.mean(aucs) > 0.8, np.mean(aucs)
