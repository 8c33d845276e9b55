"""fit_warp_parallel and fit_warp_kos_parallel: with one thread bit-for-bit the slow
reference driven by the thread's generator; with two, the scales neither lose a factor
nor settle one twice, every value stays finite; refusals before any work, and of a
second training call on a model that is being trained."""

import struct
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix.models.quorvane.Tesslemark._kern_fit_parallel as kp
import halvendrix.models.quorvane.Tesslemark._kern_types as kt
from factorization_problems import ARRAY_FIELDS, model_arrays, native_model, reference_model
from reference import factorization_training as ref
from test_training import check_model, make_problem


def matrices(p):
    return kt.CSRMatrix(p["item_features"]), kt.CSRMatrix(p["user_features"]), kt.CSRMatrix(p["interactions"])


def kos_user_ids(p):
    return np.flatnonzero(np.diff(p["interactions"].indptr) > 0).astype(np.int32)


def run_warp(p, order, seed, num_threads=1, alpha=0.0, model=None):
    I, U, X = matrices(p)
    kp.fit_warp_parallel(I, U, X, p["user_ids"], p["item_ids"], p["Y"], p["weights"], order,
                         p["model"] if model is None else model, alpha, alpha, num_threads, seed)


def run_kos(p, user_ids, order, seed, k, n, num_threads=1, alpha=0.0):
    I, U, X = matrices(p)
    kp.fit_warp_kos_parallel(I, U, X, user_ids, order, p["model"], alpha, alpha, k, n, num_threads, seed)


# seed, no_components, adadelta, alpha, max_sampled
CASES = [
    (1, 4, 0, 0.0, 6),
    (2, 4, 1, 0.0, 6),
    (3, 3, 0, 0.01, 5),
    (4, 3, 1, 0.02, 5),
    (5, 0, 0, 0.01, 4),
    (7, 5, 0, 3e5, 6),   # alpha large enough to regularise in the middle of the epoch
    (8, 5, 1, 3e5, 6),
]


@pytest.mark.parametrize("seed,no_components,adadelta,alpha,max_sampled", CASES)
def test_one_thread_warp_matches_reference(seed, no_components, adadelta, alpha, max_sampled):
    p = make_problem(seed, no_components=no_components, adadelta=adadelta, max_sampled=max_sampled)
    expected = reference_model(p["arrays"], p["model"])
    rng = np.random.default_rng(seed)
    for epoch in range(3):
        order = rng.permutation(len(p["Y"])).astype(np.int32)
        run_warp(p, order, 2**64 - 1 - epoch, alpha=alpha)
        ref.fit_warp(p["item_features"], p["user_features"], p["interactions"], p["user_ids"], p["item_ids"],
                     p["Y"], p["weights"], order, expected, alpha, alpha, draw=ref.ThreadDraw(2**64 - 1 - epoch))
        check_model(p["model"], expected)


@pytest.mark.parametrize("seed,no_components,adadelta,alpha,max_sampled", CASES)
@pytest.mark.parametrize("k,n", [(1, 1), (2, 5), (3, 2)])
def test_one_thread_kos_matches_reference(seed, no_components, adadelta, alpha, max_sampled, k, n):
    p = make_problem(seed, no_components=no_components, adadelta=adadelta, max_sampled=max_sampled)
    expected = reference_model(p["arrays"], p["model"])
    # every user, some twice, and users without positives
    user_ids = np.concatenate([np.arange(p["interactions"].shape[0]), kos_user_ids(p)]).astype(np.int32)
    rng = np.random.default_rng(seed)
    for epoch in range(2):
        order = rng.permutation(len(user_ids)).astype(np.int32)
        run_kos(p, user_ids, order, epoch, k, n, alpha=alpha)
        ref.fit_warp_kos(p["item_features"], p["user_features"], p["interactions"], user_ids, order, expected,
                         alpha, alpha, k, n, draw=ref.ThreadDraw(epoch))
        check_model(p["model"], expected)


@pytest.mark.parametrize("loss", ["warp", "warp-kos"])
def test_two_threads_keep_values_finite_and_scales_settled(loss):
    p = make_problem(11, n_users=40, n_items=60, no_components=6, max_sampled=10)
    user_ids = kos_user_ids(p)
    rng = np.random.default_rng(0)
    for epoch in range(4):
        if loss == "warp":
            run_warp(p, rng.permutation(len(p["Y"])).astype(np.int32), epoch, num_threads=2, alpha=1e-3)
        else:
            run_kos(p, user_ids, rng.permutation(len(user_ids)).astype(np.int32), epoch, 2, 5, num_threads=2,
                    alpha=1e-3)
    assert p["model"].item_scale == p["model"].user_scale == 1.0
    for f in ARRAY_FIELDS:
        assert np.isfinite(p["arrays"][f]).all(), f


def test_one_thread_is_deterministic_and_the_seed_matters():
    runs = []
    for seed in (5, 5, 6):
        p = make_problem(3, n_users=20, n_items=30)
        run_warp(p, np.arange(len(p["Y"]), dtype=np.int32), seed)
        runs.append(p["arrays"]["item_features"])
    assert np.array_equal(runs[0], runs[1]) and not np.array_equal(runs[0], runs[2])


def doubling_problem(n_users):
    """Every example doubles both scales and its user's bias, whatever the interleaving:
    no components, identity features, adagrad at rate 0.5 with every accumulator 1,
    both alphas 2, weight 0 (so every gradient is 0 and no accumulator moves) and item
    biases 0 (so every score is the user's bias and any drawn item that is not the
    user's one positive violates). Each user is one example, so no two threads ever
    step the same user bias. A lost factor halves the settled user biases; a
    regularisation undone or applied twice scales them by 2**20 or more."""
    n_items = 50
    item_features = sp.identity(n_items, format="csr", dtype=np.float32)
    user_features = sp.identity(n_users, format="csr", dtype=np.float32)
    interactions = sp.csr_matrix((np.ones(n_users, np.float32), (np.arange(n_users), np.arange(n_users) % n_items)),
                                 shape=(n_users, n_items))
    arrays = model_arrays(np.random.default_rng(0), n_items, n_users, 0)
    for side in ("item", "user"):
        arrays[f"{side}_bias_gradients"][:] = 1.0
        arrays[f"{side}_feature_gradients"][:] = 1.0
    arrays["item_biases"][:] = 0.0
    arrays["user_biases"][:] = np.random.default_rng(1).uniform(0.5, 1.0, n_users).astype(np.float32)
    coo = interactions.tocoo()
    return dict(arrays=arrays, model=native_model(arrays, 0, learning_rate=0.5, max_sampled=n_items),
                item_features=item_features, user_features=user_features, interactions=interactions,
                user_ids=coo.row.astype(np.int32), item_ids=coo.col.astype(np.int32),
                Y=np.ones(n_users, np.float32), weights=np.zeros(n_users, np.float32))


@pytest.mark.parametrize("num_threads", [1, 2, 3])
def test_scale_factors_are_neither_lost_nor_settled_twice(num_threads):
    # 100 examples: the scales pass the limit (2**20 > 1e6) every 20 of them, so the
    # epoch regularises in its middle several times, with the other threads paused
    n_users = 100
    for repeat in range(5):
        p = doubling_problem(n_users)
        start = p["arrays"]["user_biases"].copy()
        run_warp(p, np.arange(n_users, dtype=np.int32), repeat, num_threads=num_threads, alpha=2.0)
        # every bias doubled once, then divided by 2**n_users in all: exact powers of two
        np.testing.assert_array_equal(p["arrays"]["user_biases"], start * np.float32(2.0) / np.float32(2.0) ** 100)
        assert not p["arrays"]["item_biases"].any()
        assert p["model"].item_scale == p["model"].user_scale == 1.0


def test_verbose_lines_and_empty_epoch(capfd):
    p = make_problem(1)
    I, U, X = matrices(p)
    empty = np.zeros(0, np.int32)
    before = {f: p["arrays"][f].copy() for f in ARRAY_FIELDS}
    kp.fit_warp_parallel(I, U, X, empty, empty, np.zeros(0, np.float32), np.zeros(0, np.float32), empty,
                         p["model"], 0.0, 0.0, 2, 0)
    assert capfd.readouterr().err == "[WARN] fit_warp_parallel: no_examples=0, skipping\n"
    assert all(np.array_equal(before[f], p["arrays"][f]) for f in ARRAY_FIELDS)
    order = np.arange(len(p["Y"]), dtype=np.int32)
    kp.fit_warp_parallel(I, U, X, p["user_ids"], p["item_ids"], p["Y"], p["weights"], order, p["model"], 0.0, 0.0,
                         2, 0, verbose=True)
    assert capfd.readouterr().err == (f"[DEBUG] fit_warp_parallel: no_examples={len(p['Y'])} num_threads=2\n"
                                      "[DEBUG] fit_warp_parallel: epoch complete\n")


def refusal_cases():
    """(name, overrides of the WARP call, exception) - each refused before any work."""
    return [
        ("user id out of range", {"user_ids": lambda p: np.full_like(p["user_ids"], 99)}, ValueError),
        ("negative item id", {"item_ids": lambda p: np.full_like(p["item_ids"], -1)}, ValueError),
        ("shuffle too short", {"order": lambda p: np.arange(len(p["Y"]) - 1, dtype=np.int32)}, ValueError),
        ("shuffle out of range", {"order": lambda p: np.full(len(p["Y"]), len(p["Y"]), np.int32)}, ValueError),
        ("sample_weight too short", {"weights": lambda p: p["weights"][:1].copy()}, ValueError),
        ("negative seed", {"seed": lambda p: -1}, ValueError),
        ("seed too large", {"seed": lambda p: 2**64}, ValueError),
        ("float seed", {"seed": lambda p: 1.0}, TypeError),
        ("bool seed", {"seed": lambda p: True}, TypeError),
        ("negative num_threads", {"num_threads": lambda p: -1}, ValueError),
        ("too many threads", {"num_threads": lambda p: 100000}, ValueError),
        ("no model", {"model": lambda p: None}, TypeError),
        ("wrong dtype", {"Y": lambda p: p["Y"].astype(np.float64)}, (TypeError, ValueError)),
    ]


@pytest.mark.parametrize("name,overrides,error", refusal_cases(), ids=[c[0] for c in refusal_cases()])
def test_warp_refusals_change_nothing(name, overrides, error):
    p = make_problem(2)
    I, U, X = matrices(p)
    args = dict(user_ids=p["user_ids"], item_ids=p["item_ids"], Y=p["Y"], weights=p["weights"],
                order=np.arange(len(p["Y"]), dtype=np.int32), model=p["model"], seed=0, num_threads=2)
    args.update({key: make(p) for key, make in overrides.items()})
    before = {f: p["arrays"][f].copy() for f in ARRAY_FIELDS}
    with pytest.raises(error):
        kp.fit_warp_parallel(I, U, X, args["user_ids"], args["item_ids"], args["Y"], args["weights"],
                             args["order"], args["model"], 0.0, 0.0, args["num_threads"], args["seed"])
    assert all(np.array_equal(before[f], p["arrays"][f]) for f in ARRAY_FIELDS)


@pytest.mark.parametrize("k,n,users,message", [
    (0, 5, None, "k and n"), (2, 0, None, "k and n"),
    (2, 5, lambda p: np.array([999], np.int32), "user_ids"),
])
def test_kos_refusals(k, n, users, message):
    p = make_problem(2)
    user_ids = kos_user_ids(p) if users is None else users(p)
    before = p["arrays"]["item_features"].copy()
    with pytest.raises(ValueError, match=message):
        run_kos(p, user_ids, np.arange(len(user_ids), dtype=np.int32), 0, k, n, num_threads=2)
    assert np.array_equal(before, p["arrays"]["item_features"])


def test_second_training_call_on_a_model_in_training_is_refused():
    rng = np.random.default_rng(0)
    n_users, n_items = 2000, 500
    interactions = (sp.random(n_users, n_items, density=0.05, random_state=1, format="csr") > 0).astype(np.float32)
    interactions.sort_indices()
    coo = interactions.tocoo()
    arrays = model_arrays(rng, n_items, n_users, 32)
    model = native_model(arrays, 32)
    I = kt.CSRMatrix(sp.identity(n_items, format="csr", dtype=np.float32))
    U = kt.CSRMatrix(sp.identity(n_users, format="csr", dtype=np.float32))
    X = kt.CSRMatrix(interactions)
    users, items = coo.row.astype(np.int32), coo.col.astype(np.int32)
    Y = np.ones(len(users), np.float32)
    order = rng.permutation(len(users)).astype(np.int32)

    errors = []
    finished = threading.Event()

    def train():
        for epoch in range(20):
            kp.fit_warp_parallel(I, U, X, users, items, Y, Y, order, model, 0.0, 0.0, 2, epoch)
        finished.set()

    worker = threading.Thread(target=train)
    worker.start()
    short = order[:1]   # refused as too short unless the model is in training
    while not finished.is_set():
        try:
            kp.fit_warp_parallel(I, U, X, users, items, Y, Y, short, model, 0.0, 0.0, 2, 0)
        except RuntimeError as e:
            errors.append(str(e))
            break
        except ValueError:
            pass
    worker.join()
    assert errors and "another training call is updating this model's arrays" in errors[0]
    # the claim is released with the call: the model trains again
    kp.fit_warp_parallel(I, U, X, users, items, Y, Y, order, model, 0.0, 0.0, 1, 0)
    assert struct.pack("d", model.item_scale) == struct.pack("d", 1.0)
