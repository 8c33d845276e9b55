"""Hostile callers: inputs that must raise a Python exception, never kill the interpreter.

Every scenario runs in its own interpreter (a crash there fails one test instead of
ending the run) and prints "ok" when it ends normally. Scenarios are the functions
named scenario_*; the tests run them by name.
"""

import mmap
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import scipy.sparse as sp

QUORVANE = "halvendrix.models.quorvane.Tesslemark"
DUMBRELLIS = "halvendrix.models.plinthwise.Dumbrellis"
HERE = os.path.dirname(os.path.abspath(__file__))


def run_isolated(scenario, *args):
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {HERE!r})
        import test_hardening
        test_hardening.{scenario}(*{args!r})
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), (
        f"{scenario}{args} ended with {done.returncode}\n{done.stdout}\n{done.stderr[-4000:]}")


# ---- small problems --------------------------------------------------------------

def kern(name):
    """A native module by its short name; the two-tower modules carry a "tower:" prefix."""
    import importlib
    family, _, short = name.rpartition(":")
    return importlib.import_module(f"{DUMBRELLIS if family == 'tower' else QUORVANE}.{short}")


QUORVANE_ARRAYS = ("item_features", "item_feature_gradients", "item_feature_momentum", "item_biases",
                   "item_bias_gradients", "item_bias_momentum", "user_features", "user_feature_gradients",
                   "user_feature_momentum", "user_biases", "user_bias_gradients", "user_bias_momentum")


def quorvane_arrays(n_items, n_users, no_components, rows=None, seed=0):
    rng = np.random.default_rng(seed)
    arrays = {}
    for side, n in (("item", n_items), ("user", n_users)):
        shape = (n if rows is None else rows, no_components)
        arrays[f"{side}_features"] = (rng.random(shape, np.float32) - 0.5)
        arrays[f"{side}_feature_gradients"] = np.ones(shape, np.float32)
        arrays[f"{side}_feature_momentum"] = np.ones(shape, np.float32)
        arrays[f"{side}_biases"] = np.zeros(shape[0], np.float32)
        arrays[f"{side}_bias_gradients"] = np.ones(shape[0], np.float32)
        arrays[f"{side}_bias_momentum"] = np.ones(shape[0], np.float32)
    return arrays


def quorvane_problem(n_items=5, n_users=4, no_components=3):
    """Identity feature matrices, every user interacting with item 0, one example per user."""
    kt = kern("_kern_types")
    arrays = quorvane_arrays(n_items, n_users, no_components)
    model = kt.FastQuorvane(*(arrays[f] for f in QUORVANE_ARRAYS), no_components, 0, 0.05, 0.95, 1e-6, 10)
    interactions = sp.csr_matrix((np.ones(n_users, np.float32), (np.arange(n_users), np.zeros(n_users))),
                                 shape=(n_users, n_items))
    return dict(
        arrays=arrays, model=model,
        item_features=kt.CSRMatrix(sp.identity(n_items, np.float32, format="csr")),
        user_features=kt.CSRMatrix(sp.identity(n_users, np.float32, format="csr")),
        interactions=kt.CSRMatrix(interactions),
        user_ids=np.arange(n_users, dtype=np.int32), item_ids=np.zeros(n_users, np.int32),
        Y=np.ones(n_users, np.float32), sample_weight=np.ones(n_users, np.float32),
        shuffle_indices=np.arange(n_users, dtype=np.int32))


def fit_warp_args(p, random_state, **changes):
    args = dict(item_features=p["item_features"], user_features=p["user_features"],
                interactions=p["interactions"], user_ids=p["user_ids"], item_ids=p["item_ids"], Y=p["Y"],
                sample_weight=p["sample_weight"], shuffle_indices=p["shuffle_indices"], model=p["model"],
                learning_rate=0.05, item_alpha=0.0, user_alpha=0.0, num_threads=1, random_state=random_state)
    args.update(changes)
    return args


def fit_warp_kos_args(p, random_state, **changes):
    args = dict(item_features=p["item_features"], user_features=p["user_features"], data=p["interactions"],
                user_ids=p["user_ids"], shuffle_indices=p["shuffle_indices"], model=p["model"], learning_rate=0.05,
                item_alpha=0.0, user_alpha=0.0, k=1, n=2, num_threads=1, random_state=random_state)
    args.update(changes)
    return args


TOWER_PARTS = ("embeddings", "w1", "b1", "w2", "b2")


def tower_arrays(users, items, E, H, O, seed=0):
    rng = np.random.default_rng(seed)
    shapes = {"embeddings": None, "w1": (E, H), "b1": (H,), "w2": (H, O), "b2": (O,)}
    arrays = {}
    for side, rows in (("user", users), ("item", items)):
        for part in TOWER_PARTS:
            shape = (rows, E) if part == "embeddings" else shapes[part]
            arrays[f"{side}_{part}"] = (rng.random(shape, np.float32) - 0.5)
            arrays[f"{side}_{part}_velocity"] = np.zeros(shape, np.float32)
    return arrays


def tower_field_order():
    return [f"{side}_{part}{suffix}" for side in ("user", "item") for suffix in ("", "_velocity")
            for part in TOWER_PARTS]


def two_tower_model(arrays, E, H, O):
    return kern("tower:_kern_types").TwoTowerModel(*(arrays[f] for f in tower_field_order()), E, H, O)


def two_tower_args(model, n, users, items, random_state, **changes):
    args = dict(user_ids=np.arange(n, dtype=np.int32) % users, positive_item_ids=np.arange(n, dtype=np.int32) % items,
                shuffle_indices=np.arange(n, dtype=np.int32), model=model, learning_rate=0.05, momentum_coef=0.9,
                num_threads=1, random_state=random_state)
    args.update(changes)
    return args


def copies(arrays):
    return {name: array.copy() for name, array in arrays.items()}


def changed(arrays, before):
    return {name for name in arrays if not np.array_equal(arrays[name], before[name])}


class Untouchable:
    """A random state that records every attribute looked up on it and has none."""

    def __init__(self):
        object.__setattr__(self, "seen", [])

    def __getattribute__(self, name):
        object.__getattribute__(self, "seen").append(name)
        raise AttributeError(name)


class Callback:
    """A random state whose draw first runs `action` (legacy randint or new integers)."""

    def __init__(self, action):
        self.action = action

    def randint(self, low, high, size):
        self.action()
        return np.ones(size, np.int64)

    def integers(self, low, high, size, dtype):
        self.action()
        return np.ones(size, dtype)


def huge_array(entries, dtype, shape=None):
    """A writable C-contiguous array of `entries` elements whose pages are never
    touched: an anonymous private mapping reserves no memory."""
    size = entries * np.dtype(dtype).itemsize
    flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | 0x4000   # MAP_NORESERVE
    return np.frombuffer(mmap.mmap(-1, size, flags=flags), dtype).reshape(shape or (entries,))


# ---- the seed draw runs the caller's code ------------------------------------------

def scenario_draw_rewrites_ids(entry):
    p = quorvane_problem()
    before = copies(p["arrays"])

    def rewrite():
        p["user_ids"][:] = 40_000_000

    call = {"fit_warp": (kern("_kern_fit_warp").fit_warp, fit_warp_args),
            "fit_warp_kos": (kern("_kern_fit_warp_kos").fit_warp_kos, fit_warp_kos_args)}[entry]
    with pytest.raises(ValueError, match="user_ids"):
        call[0](**call[1](p, Callback(rewrite)))
    assert changed(p["arrays"], before) == set()


def scenario_draw_replaces_model_arrays(entry):
    """Arrays assigned during the draw are the ones trained; the replaced ones are not touched."""
    p = quorvane_problem()
    old = p["arrays"]
    fresh = quorvane_arrays(5, 4, 3, seed=1)
    fresh_before = copies(fresh)
    old_before = copies(old)

    def replace():
        for name in QUORVANE_ARRAYS:
            setattr(p["model"], name, fresh[name])

    call = {"fit_warp": (kern("_kern_fit_warp").fit_warp, fit_warp_args),
            "fit_warp_kos": (kern("_kern_fit_warp_kos").fit_warp_kos, fit_warp_kos_args)}[entry]
    call[0](**call[1](p, Callback(replace)))
    assert changed(old, old_before) == set()
    assert changed(fresh, fresh_before)


def scenario_draw_shrinks_model():
    p = quorvane_problem()
    small = quorvane_arrays(1, 1, 3)

    def shrink():
        for name in QUORVANE_ARRAYS:
            setattr(p["model"], name, small[name])

    with pytest.raises(ValueError, match="item_features"):
        kern("_kern_fit_warp").fit_warp(**fit_warp_args(p, Callback(shrink)))


def scenario_draw_rebuilds_two_tower_model():
    """__init__ re-run during the draw with wider layers: the epoch trains the new arrays."""
    old = tower_arrays(3, 4, 2, 2, 2)
    model = two_tower_model(old, 2, 2, 2)
    old_before = copies(old)
    wide = tower_arrays(3, 4, 2, 64, 48, seed=1)
    wide_before = copies(wide)

    def rebuild():
        model.__init__(*(wide[f] for f in tower_field_order()), 2, 64, 48)

    kern("tower:_kern_train").fit_two_tower(**two_tower_args(model, 6, 3, 4, Callback(rebuild)))
    assert changed(old, old_before) == set()
    assert "item_w2" in changed(wide, wide_before)


def scenario_draw_rewrites_two_tower_ids():
    arrays = tower_arrays(3, 4, 2, 2, 2)
    model = two_tower_model(arrays, 2, 2, 2)
    before = copies(arrays)
    args = two_tower_args(model, 6, 3, 4, None)

    def rewrite():
        args["positive_item_ids"][:] = 40_000_000

    args["random_state"] = Callback(rewrite)
    with pytest.raises(ValueError, match="positive_item_ids"):
        kern("tower:_kern_train").fit_two_tower(**args)
    assert changed(arrays, before) == set()


@pytest.mark.parametrize("scenario, args", [
    ("scenario_draw_rewrites_ids", ("fit_warp",)),
    ("scenario_draw_rewrites_ids", ("fit_warp_kos",)),
    ("scenario_draw_replaces_model_arrays", ("fit_warp",)),
    ("scenario_draw_replaces_model_arrays", ("fit_warp_kos",)),
    ("scenario_draw_shrinks_model", ()),
    ("scenario_draw_rebuilds_two_tower_model", ()),
    ("scenario_draw_rewrites_two_tower_ids", ()),
])
def test_seed_draw_cannot_invalidate_the_checks(scenario, args):
    run_isolated(scenario, *args)


# ---- arrays replaced by another thread while a kernel runs -----------------------

def replace_while(call, replace, calls=40):
    """Runs call() `calls` times while another thread keeps running replace()."""
    done = threading.Event()

    def churn():
        while not done.is_set():
            replace()

    thread = threading.Thread(target=churn)
    thread.start()
    try:
        for _ in range(calls):
            call()
    finally:
        done.set()
        thread.join()


def scenario_replaced_during_prediction():
    # Item arrays above the allocator's largest mmap threshold (32 MiB): a freed one is
    # unmapped at once, so reading it faults instead of reading stale memory.
    n_items, n_users, nc = 40_000, 4, 256
    p = quorvane_problem(n_items, n_users, nc)
    predict = kern("_kern_predict").predict_quorvane
    out = np.zeros(n_users * n_items, np.float32)
    model = p["model"]

    def replace():
        # Fresh arrays, so each replaced buffer is freed unless the call holds it.
        model.item_features = np.zeros((n_items, nc), np.float32)
        model.item_biases = np.zeros(n_items, np.float32)

    replace_while(lambda: predict(p["item_features"], p["user_features"], np.zeros(n_users, np.int32),
                                  np.zeros(n_items, np.int32), out, model, 2, True), replace, calls=20)


def scenario_replaced_during_two_tower_training():
    users, items, E, H, O = 50, 60, 16, 32, 16
    arrays = tower_arrays(users, items, E, H, O)
    model = two_tower_model(arrays, E, H, O)
    train = kern("tower:_kern_train").fit_two_tower

    def replace():
        fresh = tower_arrays(users, items, E, H, O)
        model.__init__(*(fresh[f] for f in tower_field_order()), E, H, O)

    replace_while(lambda: train(**two_tower_args(model, 3000, users, items, np.random.default_rng(0),
                                                 num_threads=2)), replace, calls=10)


@pytest.mark.parametrize("scenario", ["scenario_replaced_during_prediction",
                                      "scenario_replaced_during_two_tower_training"])
def test_arrays_replaced_while_the_kernel_runs(scenario):
    run_isolated(scenario)


# ---- sizes above 32 bits and widths whose counts wrap --------------------------------

def scenario_refused(case):
    big = 2**32 + 5
    if case == "predict_quorvane user_ids":
        p = quorvane_problem()
        with pytest.raises(ValueError, match="'user_ids'.*32-bit"):
            kern("_kern_predict").predict_quorvane(p["item_features"], p["user_features"], huge_array(big, np.int32),
                                                   np.zeros(5, np.int32), np.zeros(5, np.float32), p["model"], 1)
    elif case == "fit_warp Y":
        p = quorvane_problem()
        with pytest.raises(ValueError, match="'Y'.*32-bit"):
            kern("_kern_fit_warp").fit_warp(**fit_warp_args(p, Untouchable(), Y=huge_array(2**31, np.float32)))
    elif case == "tower_forward ids":
        a = tower_arrays(2, 2, 2, 2, 2)
        with pytest.raises(ValueError, match="'ids'.*32-bit"):
            kern("tower:_kern_forward").tower_forward(huge_array(2**31, np.int32), a["user_embeddings"], a["user_w1"],
                                                a["user_b1"], a["user_w2"], a["user_b2"],
                                                np.zeros((2, 2), np.float32), np.zeros((2, 2), np.float32), 1)
    elif case == "item table of 2**32 rows":
        arrays = tower_arrays(2, 2, 0, 2, 2)
        arrays["item_embeddings"] = arrays["item_embeddings_velocity"] = np.zeros((2**32, 0), np.float32)
        with pytest.raises(ValueError, match="'item_embeddings'.*32-bit"):
            two_tower_model(arrays, 0, 2, 2)
    elif case == "scratch count wraps":
        O = 357_913_942   # 6 * O wraps a 32-bit count
        arrays = tower_arrays(2, 2, 1, 0, 0)
        b2 = huge_array(O, np.float32)
        for side in ("user", "item"):
            arrays[f"{side}_w2"] = arrays[f"{side}_w2_velocity"] = np.zeros((0, O), np.float32)
            arrays[f"{side}_b2"] = arrays[f"{side}_b2_velocity"] = b2
        model = two_tower_model(arrays, 1, 0, O)
        state = Untouchable()
        with pytest.raises(ValueError, match="hidden_dim = 0 and output_dim = 357913942"):
            kern("tower:_kern_train").fit_two_tower(**two_tower_args(model, 2, 2, 2, state))
        assert object.__getattribute__(state, "seen") == []
    elif case == "representation length wraps":
        arrays = quorvane_arrays(0, 0, 2**31 - 1)
        kt = kern("_kern_types")
        model = kt.FastQuorvane(*(arrays[f] for f in QUORVANE_ARRAYS), 2**31 - 1, 0, 0.05, 0.95, 1e-6, 10)
        empty = kt.CSRMatrix(sp.csr_matrix((1, 1), dtype=np.float32))
        with pytest.raises(ValueError, match="no_components"):
            kern("_kern_predict").predict_quorvane(empty, empty, np.zeros(1, np.int32), np.zeros(1, np.int32),
                                                   np.zeros(1, np.float32), model, 1)
    else:
        raise AssertionError(case)


@pytest.mark.parametrize("case", ["predict_quorvane user_ids", "fit_warp Y", "tower_forward ids",
                                  "item table of 2**32 rows", "scratch count wraps", "representation length wraps"])
def test_sizes_beyond_32_bits_are_refused(case):
    run_isolated("scenario_refused", case)


# ---- module globals rebound while the native code holds them ---------------------

class Rebinding:
    """Stands in for NumPy in a module's globals; the first lookup of `trigger`
    rebinds the global to real NumPy, dropping the module's reference to this object."""

    def __init__(self, module, trigger):
        self.__dict__.update(module=module, trigger=trigger, seen=[])

    def __getattr__(self, name):
        self.seen.append(name)
        if name == self.trigger:
            self.module.np = np
        return getattr(np, name)


def scenario_rebound_numpy(where):
    if where == "CSRMatrix":
        kt = kern("_kern_types")
        stand_in = Rebinding(kt, "ascontiguousarray")
        kt.np, seen = stand_in, stand_in.seen
        del stand_in
        m = kt.CSRMatrix(sp.identity(3, np.float32, format="csr"))
        assert m.rows == 3 and "int32" in seen
    else:
        module = kern("_kern_fit_warp")
        p = quorvane_problem()
        state = np.random.RandomState(0)
        stand_in = Rebinding(module, "iinfo")
        module.np, seen = stand_in, stand_in.seen
        del stand_in
        module.fit_warp(**fit_warp_args(p, state))
        assert "uintc" in seen


@pytest.mark.parametrize("where", ["CSRMatrix", "fit_warp"])
def test_rebinding_numpy_during_a_call(where):
    run_isolated("scenario_rebound_numpy", where)


# ---- thread counts ---------------------------------------------------------------

def scenario_thread_count(entry, num_threads):
    p = quorvane_problem()
    a = tower_arrays(2, 2, 2, 2, 2)
    model = two_tower_model(a, 2, 2, 2)
    state = Untouchable()
    ranks = kern("_kern_types").CSRMatrix(sp.csr_matrix(np.ones((2, 2), np.float32)))
    calls = {
        "predict_quorvane": lambda: kern("_kern_predict").predict_quorvane(
            p["item_features"], p["user_features"], p["user_ids"], p["item_ids"], np.zeros(4, np.float32),
            p["model"], num_threads),
        "predict_ranks": lambda: kern("_kern_predict").predict_ranks(
            p["item_features"], p["user_features"], p["interactions"], p["interactions"], np.zeros(4, np.float32),
            p["model"], num_threads),
        "calculate_auc_from_rank": lambda: kern("_kern_evaluate").calculate_auc_from_rank(
            ranks, np.zeros(2, np.int32), np.zeros(4, np.float32), np.zeros(2, np.float32), num_threads),
        "tower_forward": lambda: kern("tower:_kern_forward").tower_forward(
            np.zeros(2, np.int32), a["user_embeddings"], a["user_w1"], a["user_b1"], a["user_w2"], a["user_b2"],
            np.zeros((2, 2), np.float32), np.zeros((2, 2), np.float32), num_threads),
        "fit_two_tower": lambda: kern("tower:_kern_train").fit_two_tower(**two_tower_args(
            model, 2, 2, 2, state, num_threads=num_threads)),
    }
    with pytest.raises(ValueError, match="'num_threads' is .*more than the 1024 threads"):
        calls[entry]()
    assert object.__getattribute__(state, "seen") == []


@pytest.mark.parametrize("num_threads", [1025, 100_000, 2**31 - 1])
@pytest.mark.parametrize("entry", ["predict_quorvane", "predict_ranks", "calculate_auc_from_rank", "tower_forward",
                                   "fit_two_tower"])
def test_thread_counts_beyond_the_limit_are_refused(entry, num_threads):
    run_isolated("scenario_thread_count", entry, num_threads)


# ---- two Python threads training one two-tower model -----------------------------

def scenario_concurrent_training():
    users, items, E, H, O = 20, 30, 8, 16, 8
    arrays = tower_arrays(users, items, E, H, O)
    model = two_tower_model(arrays, E, H, O)
    train = kern("tower:_kern_train").fit_two_tower
    outcomes = []
    started, finished = threading.Event(), threading.Event()

    def long_epoch():
        try:
            train(**two_tower_args(model, 400_000, users, items, Callback(started.set)))
            outcomes.append("long trained")
        except RuntimeError as error:
            assert "another training call" in str(error)
            outcomes.append("long refused")
        finally:
            finished.set()

    thread = threading.Thread(target=long_epoch)
    thread.start()
    started.wait()
    while not finished.is_set():
        try:
            train(**two_tower_args(model, 10, users, items, np.random.default_rng(1)))
            outcomes.append("short trained")
        except RuntimeError as error:
            assert "another training call" in str(error)
            outcomes.append("short refused")
            break
    thread.join()
    assert "short refused" in outcomes or "long refused" in outcomes, outcomes


def test_concurrent_training_of_one_model_is_refused():
    run_isolated("scenario_concurrent_training")


# ---- memory and thread limits ------------------------------------------------------

def limit_address_space(headroom):
    """Cap this process's address space at what it maps now plus ``headroom`` bytes."""
    import resource
    mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, resource.getrlimit(resource.RLIMIT_AS)[1]))


def scenario_kos_epoch_without_memory():
    p = quorvane_problem()
    before = copies(p["arrays"])
    limit_address_space(256 << 20)
    # n positive pairs of 8 bytes each: 16 GiB the epoch cannot have
    with pytest.raises(MemoryError, match="could not allocate"):
        kern("_kern_fit_warp_kos").fit_warp_kos(**fit_warp_kos_args(p, np.random.RandomState(0), n=2**31 - 1))
    assert not changed(p["arrays"], before)


def scenario_threads_refused():
    import halvendrix as hx
    X = sp.csr_matrix(np.eye(6, 5, dtype=np.float32) + np.eye(6, 5, 1, dtype=np.float32))
    model = hx.Quorvane(no_components=2, random_state=0).fit(X, epochs=1)
    expected = model.predict(np.arange(6), np.arange(6) % 5, num_threads=1)
    limit_address_space(4 << 20)   # no room for a second thread's stack
    with pytest.raises(RuntimeError, match="refused to start 2 threads"):
        model.predict(np.arange(6), np.arange(6) % 5, num_threads=2)
    np.testing.assert_array_equal(model.predict(np.arange(6), np.arange(6) % 5, num_threads=1), expected)


def under_sanitizer():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer runtime reserves more address space than the limit")
def test_a_kos_epoch_without_memory_raises_and_changes_nothing():
    run_isolated("scenario_kos_epoch_without_memory")


@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer runtime reserves more address space than the limit")
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: one thread is all the layer asks for")
def test_threads_the_system_refuses_are_a_python_error():
    run_isolated("scenario_threads_refused")
