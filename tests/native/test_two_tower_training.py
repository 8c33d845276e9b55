"""fit_two_tower: one epoch compared bit for bit with the slow reference, the order of
its checks and its calls into the random state, diagnostic lines, refusal of contract
violations, and learning on a data set with structure."""

import numpy as np
import pytest

import halvendrix.models.plinthwise.Dumbrellis._kern_forward as kf
import halvendrix.models.plinthwise.Dumbrellis._kern_train as kr
import halvendrix.models.plinthwise.Dumbrellis._kern_types as tt
from factorization_problems import assert_same_bits
from reference import two_tower as ref
from two_tower_problems import F32, PARAMS, assert_same_arrays, copies, draw_seeds, model_arrays, native_model


def training_problem(seed, users, items, E, H, O, n):
    rng = np.random.default_rng(seed)
    arrays = model_arrays(rng, users, items, E, H, O)
    user_ids = rng.integers(0, users, n).astype(np.int32)
    item_ids = rng.integers(0, items, n).astype(np.int32)
    return rng, arrays, user_ids, item_ids


def random_states(kind, seed):
    """Two identically seeded random states of the given kind."""
    make = np.random.default_rng if kind == "generator" else np.random.RandomState
    return make(seed), make(seed)


FIT_CASES = [
    # seed, users, items, E, H, O, examples, learning rate, momentum, random state, visiting order
    (1, 5, 8, 4, 6, 3, 12, 0.05, 0.9, "generator", "permutation"),
    (2, 4, 7, 8, 16, 8, 10, 0.03, 0.5, "legacy", "permutation"),
    (3, 3, 5, 5, 67, 70, 4, 0.02, 0.9, "generator", "permutation"),   # widths above 64, not multiples of 8
    (4, 3, 4, 66, 65, 3, 4, 0.02, 0.9, "legacy", "permutation"),
    (5, 4, 1, 3, 5, 4, 8, 0.05, 0.9, "generator", "permutation"),     # one item: every negative is item 0
    (6, 6, 9, 5, 7, 4, 10, 0.0, 0.0, "legacy", "permutation"),        # no step at all
    (7, 5, 6, 4, 5, 3, 9, 0.05, 0.95, "generator", "repeats"),        # positions repeated, longer shuffle
    (8, 3, 4, 2, 0, 3, 6, 0.05, 0.9, "generator", "permutation"),     # no hidden units
    (9, 3, 4, 3, 4, 0, 6, 0.05, 0.9, "legacy", "permutation"),        # no outputs
]


@pytest.mark.parametrize("seed, users, items, E, H, O, n, lr, mu, kind, order", FIT_CASES)
def test_fit_two_tower_matches_reference(seed, users, items, E, H, O, n, lr, mu, kind, order):
    rng, arrays, user_ids, item_ids = training_problem(seed, users, items, E, H, O, n)
    model = native_model(arrays)
    expected = copies(arrays)
    state, twin = random_states(kind, seed)
    for epoch in range(2):
        if order == "permutation":
            shuffle = rng.permutation(n).astype(np.int32)
        else:
            shuffle = rng.integers(0, n, n + 3).astype(np.int32)
        assert kr.fit_two_tower(user_ids, item_ids, shuffle, model, lr, mu, 1, state) is None
        ref.epoch(expected, user_ids, item_ids, shuffle, lr, mu, draw_seeds(twin, 1))
        assert all(np.all(np.isfinite(a)) for a in expected.values()), "the problem diverges"
        assert_same_arrays(arrays, expected)
    assert_same_bits(draw_seeds(state, 4), draw_seeds(twin, 4), "random state after the epochs")


class SameSeeds:
    """A random state that gives every thread the same seed."""

    def __init__(self, seed):
        self.seed = seed

    def integers(self, low, high, size, dtype):
        return np.full(size, self.seed, dtype)


@pytest.mark.parametrize("num_threads", [2, 3])
@pytest.mark.parametrize("E, H, O", [(4, 6, 3), (5, 67, 70), (66, 65, 3)])
def test_thread_team_step_matches_reference(num_threads, E, H, O):
    """With one example per call a single thread of the team trains, through the access
    path for shared arrays; with every thread seeded alike its result is fixed."""
    rng, arrays, user_ids, item_ids = training_problem(E + H + O, 4, 6, E, H, O, 5)
    model = native_model(arrays)
    expected = copies(arrays)
    first = np.zeros(1, np.int32)
    for e in range(5):
        seed = int(rng.integers(1, 2147483647))
        users, items = user_ids[e:e + 1], item_ids[e:e + 1]
        kr.fit_two_tower(users, items, first, model, 0.05, 0.9, num_threads, SameSeeds(seed))
        ref.epoch(expected, users, items, first, 0.05, 0.9, [seed])
        assert_same_arrays(arrays, expected)


def test_one_thread_repeats_bit_for_bit():
    results = []
    for _ in range(2):
        rng, arrays, user_ids, item_ids = training_problem(11, 30, 40, 8, 24, 12, 300)
        model, state = native_model(arrays), np.random.default_rng(5)
        for epoch in range(2):
            kr.fit_two_tower(user_ids, item_ids, rng.permutation(300).astype(np.int32), model, 0.05, 0.9, 1, state)
        results.append(arrays)
    assert_same_arrays(*results)


def test_zero_rate_and_momentum_zero_the_touched_velocities():
    rng, arrays, user_ids, item_ids = training_problem(12, 8, 9, 5, 7, 4, 10)
    before = copies(arrays)
    kr.fit_two_tower(user_ids, item_ids, rng.permutation(10).astype(np.int32), native_model(arrays), 0.0, 0.0, 1,
                     np.random.default_rng(0))
    for side in ("user", "item"):
        for name in PARAMS:
            assert np.array_equal(arrays[f"{side}_{name}"], before[f"{side}_{name}"]), f"{side}_{name}"
        for name in ("w2", "b2"):
            assert not np.any(arrays[f"{side}_{name}_velocity"]), f"{side}_{name}_velocity"
        # w1 and b1 velocities: zero in the columns of units active for some example,
        # untouched elsewhere; embedding rows: zero where visited, untouched elsewhere.
        w1v, b1v, w1v0, b1v0 = (a[f"{side}_{n}_velocity"] for a in (arrays, before) for n in ("w1", "b1"))
        zeroed = ~np.any(w1v, axis=0)
        assert np.array_equal(zeroed, b1v == 0)
        assert_same_bits(w1v[:, ~zeroed], w1v0[:, ~zeroed])
        assert_same_bits(b1v[~zeroed], b1v0[~zeroed])
        ev, ev0 = arrays[f"{side}_embeddings_velocity"], before[f"{side}_embeddings_velocity"]
        visited = ~np.any(ev, axis=1)
        assert_same_bits(ev[~visited], ev0[~visited])
        assert set((user_ids if side == "user" else item_ids).tolist()) <= set(np.flatnonzero(visited).tolist())
    assert set(np.flatnonzero(~np.any(arrays["user_embeddings_velocity"], axis=1)).tolist()) == set(user_ids.tolist())


@pytest.fixture
def small():
    """A small model and three examples; fields: arrays, model, args (keyword arguments
    of fit_two_tower with a NumPy Generator), before (copies of the arrays)."""
    rng, arrays, user_ids, item_ids = training_problem(13, 4, 5, 3, 4, 2, 3)
    model = native_model(arrays)
    args = dict(user_ids=user_ids, positive_item_ids=item_ids, shuffle_indices=np.array([2, 0, 1], np.int32),
                model=model, learning_rate=0.05, momentum_coef=0.9, num_threads=1,
                random_state=np.random.default_rng(0))
    return dict(arrays=arrays, model=model, args=args, before=copies(arrays))


class Untouchable:
    """A random state that records every attribute looked up on it and has none."""

    def __init__(self):
        object.__setattr__(self, "seen", [])

    def __getattribute__(self, name):
        object.__getattribute__(self, "seen").append(name)
        raise AttributeError(name)


@pytest.mark.parametrize("user_ids", [np.zeros(0, np.int32), None], ids=["empty", "None"])
@pytest.mark.parametrize("verbose", [False, True])
def test_empty_epoch_returns_first(capfd, small, user_ids, verbose):
    state = Untouchable()
    args = dict(small["args"], user_ids=user_ids, positive_item_ids=None, shuffle_indices=None, num_threads=0,
                random_state=state, verbose=verbose)
    assert kr.fit_two_tower(**args) is None
    assert capfd.readouterr().err == ("[WARN] fit_two_tower: no_examples=0, skipping\n" if verbose else "")
    assert object.__getattribute__(state, "seen") == []
    assert_same_arrays(small["arrays"], small["before"])


@pytest.mark.parametrize("num_threads", [0, -1, -2**31])
def test_thread_count_checked_before_the_random_state(capfd, small, num_threads):
    state = Untouchable()
    with pytest.raises(ValueError) as info:
        kr.fit_two_tower(**dict(small["args"], num_threads=num_threads, random_state=state, verbose=True))
    assert str(info.value) == "num_threads must be > 0"
    assert object.__getattribute__(state, "seen") == []
    assert capfd.readouterr().err == ""
    assert_same_arrays(small["arrays"], small["before"])


class IntegersRecorder:
    def __init__(self):
        self.calls = []

    def integers(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return np.arange(1, kwargs["size"] + 1, dtype=np.uint32)

    def randint(self, *args, **kwargs):
        raise AssertionError("randint called although integers exists")


class RandintRecorder:
    def __init__(self):
        self.calls = []

    def randint(self, *args, **kwargs):
        self.calls.append(("randint", args, kwargs))
        return self

    def astype(self, *args, **kwargs):
        self.calls.append(("astype", args, kwargs))
        return np.arange(7, 7 + self.calls[0][2]["size"], dtype=np.uint32)


@pytest.mark.parametrize("num_threads", [1, 3])
def test_seed_draw_calls(small, num_threads):
    state = IntegersRecorder()
    kr.fit_two_tower(**dict(small["args"], num_threads=num_threads, random_state=state))
    assert state.calls == [((1, 2147483647), {"size": num_threads, "dtype": np.uint32})]
    assert state.calls[0][1]["dtype"] is np.uint32
    state = RandintRecorder()
    kr.fit_two_tower(**dict(small["args"], num_threads=num_threads, random_state=state))
    assert state.calls == [("randint", (1, 2147483647), {"size": num_threads}), ("astype", (np.uint32,), {})]
    assert state.calls[1][1][0] is np.uint32


class Boom(Exception):
    pass


def _raises(*args, **kwargs):
    raise Boom


def random_state_of(**attributes):
    return type("State", (), attributes)()


SEED_FAILURES = [
    ("integers lookup raises",
     random_state_of(integers=property(_raises), randint=lambda self, *a, **k: np.ones(3, np.int64)), Boom, None),
    ("integers raises", random_state_of(integers=_raises), Boom, None),
    ("randint raises", random_state_of(randint=_raises), Boom, None),
    ("astype raises", random_state_of(randint=lambda self, *a, **k: random_state_of(astype=_raises)), Boom, None),
    ("neither method", object(), AttributeError, "randint"),
    ("seeds of another type", random_state_of(integers=lambda self, *a, **k: np.ones(3, np.int64)), ValueError,
     "Buffer dtype mismatch"),
    ("seeds in two dimensions", random_state_of(integers=lambda self, *a, **k: np.ones((3, 1), np.uint32)),
     ValueError, "Buffer has wrong number of dimensions"),
    ("fewer seeds than threads", random_state_of(integers=lambda self, *a, **k: np.ones(2, np.uint32)), ValueError,
     "num_threads"),
]


@pytest.mark.parametrize("name, state, error, text", SEED_FAILURES, ids=[c[0] for c in SEED_FAILURES])
def test_seed_draw_failures_propagate(small, name, state, error, text):
    with pytest.raises(error, match=text):
        kr.fit_two_tower(**dict(small["args"], num_threads=3, random_state=state))
    assert_same_arrays(small["arrays"], small["before"])


def test_verbose_epoch_prints_one_line(capfd, small):
    kr.fit_two_tower(**dict(small["args"], learning_rate=0.123456, momentum_coef=0.98765, num_threads=2,
                            verbose=True))
    assert capfd.readouterr().err == ("[DEBUG] c_fit_two_tower: no_examples=3 num_threads=2 learning_rate=0.12346 "
                                      "momentum=0.988\n")


def _no_items(small):
    empty = np.zeros((0, 3), F32)
    return native_model(dict(small["arrays"], item_embeddings=empty, item_embeddings_velocity=empty.copy()))


FIT_REFUSALS = [
    ("model None", dict(model=lambda s: None), TypeError, "model"),
    ("model never constructed", dict(model=lambda s: tt.TwoTowerModel.__new__(tt.TwoTowerModel)), ValueError,
     "constructor has not run"),
    ("user id out of range", dict(user_ids=[0, 4, 1]), ValueError, "user_ids"),
    ("negative user id", dict(user_ids=[0, 1, -1]), ValueError, "user_ids"),
    ("item id out of range", dict(positive_item_ids=[5, 0, 0]), ValueError, "positive_item_ids"),
    ("negative item id", dict(positive_item_ids=[0, -2, 0]), ValueError, "positive_item_ids"),
    ("shuffle position out of range", dict(shuffle_indices=[0, 3, 1]), ValueError, "shuffle_indices"),
    ("negative shuffle position", dict(shuffle_indices=[0, -1, 1]), ValueError, "shuffle_indices"),
    ("shuffle_indices shorter than user_ids", dict(shuffle_indices=[0, 1]), ValueError, "shuffle_indices"),
    ("shuffle_indices None", dict(shuffle_indices=None), ValueError, "shuffle_indices"),
    ("positive_item_ids shorter than a visited position", dict(positive_item_ids=[0, 1]), ValueError,
     "positive_item_ids"),
    ("positive_item_ids None", dict(positive_item_ids=None), ValueError, "positive_item_ids"),
    ("item table with no rows", dict(model=_no_items), ValueError, "item_embeddings"),
]


@pytest.mark.parametrize("name, change, error, text", FIT_REFUSALS, ids=[c[0] for c in FIT_REFUSALS])
def test_fit_two_tower_refuses_contract_violations(small, name, change, error, text):
    args = dict(small["args"])
    for key, value in change.items():
        args[key] = value(small) if callable(value) else value if value is None else np.array(value, np.int32)
    state = args["random_state"].bit_generator.state
    with pytest.raises(error, match=text):
        kr.fit_two_tower(**args)
    assert_same_arrays(small["arrays"], small["before"])
    assert args["random_state"].bit_generator.state == state, "random state advanced"


def test_two_threads_learn_group_preferences():
    """Users prefer the items of their own group. Two threads train the model on half of
    each user's group; held-out items of the own group then outrank other groups' items."""
    rng = np.random.default_rng(21)
    n_users, n_items, groups = 120, 80, 4
    arrays = model_arrays(rng, n_users, n_items, 16, 32, 16)
    for f in arrays:
        if f.endswith("_velocity"):
            arrays[f][:] = 0
    model = native_model(arrays)
    items_of = [np.flatnonzero(np.arange(n_items) % groups == g) for g in range(groups)]
    train, held_out = {}, {}
    for u in range(n_users):
        own = rng.permutation(items_of[u % groups])
        train[u], held_out[u] = own[:10], own[10:]
    user_ids = np.repeat(np.arange(n_users), 10).astype(np.int32)
    item_ids = np.concatenate([train[u] for u in range(n_users)]).astype(np.int32)
    state = np.random.default_rng(4)
    for epoch in range(10):
        kr.fit_two_tower(user_ids, item_ids, rng.permutation(len(user_ids)).astype(np.int32), model, 0.01, 0.5,
                         2, state)
    assert all(np.all(np.isfinite(a)) for a in arrays.values())

    def outputs(side, rows):
        t = {name: arrays[f"{side}_{name}"] for name in PARAMS}
        hidden, out = np.zeros((rows, 32), F32), np.zeros((rows, 16), F32)
        kf.tower_forward(np.arange(rows, dtype=np.int32), *(t[name] for name in PARAMS), hidden, out, 2)
        return out.astype(np.float64)

    scores = outputs("user", n_users) @ outputs("item", n_items).T
    aucs = []
    for u in range(n_users):
        others = np.setdiff1d(np.arange(n_items), items_of[u % groups])
        pos, neg = scores[u, held_out[u]][:, None], scores[u, others][None, :]
        aucs.append(np.mean((pos > neg) + 0.5 * (pos == neg)))
    assert np.mean(aucs) > 0.8, np.mean(aucs)
