"""The least-squares half-step and fold-in kernels against the slow reference, bit for
bit, and the conjugate-gradient solver against the dense solution of the same system."""

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix.models.quorvane.Tesslemark._kern_fit_als as ka
import halvendrix.models.quorvane.Tesslemark._kern_types as kt
from reference import least_squares as ref


def csr32(m):
    m = sp.csr_matrix(m, dtype=np.float32)
    m.sort_indices()
    return m


def problem(seed, n=9, m=11, n_side=3, other_side=2, width=5, alpha=4.0, identity=True):
    """One side's problem: n rows (identity + n_side side features unless identity is
    False), m rows on the other side (identity + other_side features)."""
    rng = np.random.default_rng(seed)
    side = sp.random(n, n_side, density=0.5, random_state=seed, dtype=np.float32)
    features = csr32(sp.identity(n, dtype=np.float32) if identity and n_side == 0
                     else sp.hstack([sp.identity(n), side]) if identity else side)
    other_side_m = sp.random(m, other_side, density=0.6, random_state=seed + 1, dtype=np.float32)
    other = csr32(sp.hstack([sp.identity(m), other_side_m]))
    weights = sp.random(n, m, density=0.3, random_state=seed + 2, dtype=np.float32)
    weights.data[:] = rng.integers(1, 4, weights.nnz)
    conf = csr32(weights * np.float32(alpha))
    return {
        "features": features, "features_t": csr32(features.T), "interactions": conf, "other_features": other,
        "other_params": (rng.standard_normal((other.shape[1], width)) * 0.3).astype(np.float32),
        "params": (rng.standard_normal((features.shape[1], width)) * 0.1).astype(np.float32),
        "n_identity": n if identity else 0,
    }


def native_side(p, regularization, side_regularization, biases, exact, cg_steps, num_threads, block=4096):
    """regularization: one value, or one per identity feature."""
    params = p["params"].copy()
    own = regularization if isinstance(regularization, np.ndarray) else None
    ka.fit_als_side(kt.CSRMatrix(p["features"]), kt.CSRMatrix(p["features_t"]), kt.CSRMatrix(p["interactions"]),
                    kt.CSRMatrix(p["other_features"]), p["other_params"], params, p["n_identity"],
                    1.0 if own is not None else regularization, side_regularization, biases, exact, cg_steps, block,
                    num_threads, identity_regularization=own)
    return params


def penalties(n, seed):
    """Distinct per-row penalties around 2."""
    return np.random.default_rng(seed).uniform(0.5, 4.0, n)


# block 3 cuts the 9 rows, 11 other rows and 12 features into several blocks (the last
# one short); 4096 keeps everything in one
@pytest.mark.parametrize("seed, biases, exact, cg_steps, n_side, width, block", [
    (0, False, False, 3, 3, 5, 4096),
    (1, True, False, 3, 3, 5, 3),
    (2, False, False, 0, 2, 9, 4),     # width past one run of eight lanes
    (3, True, False, 1, 4, 17, 1),
    (4, False, True, 0, 0, 5, 3),
    (5, True, True, 0, 0, 8, 4096),
    (6, True, False, 4, 3, 6, 5),
])
@pytest.mark.parametrize("own_penalties", [False, True])
def test_half_step_matches_reference_bit_for_bit(seed, biases, exact, cg_steps, n_side, width, block, own_penalties):
    p = problem(seed, n_side=n_side, width=width)
    lam = penalties(p["n_identity"], seed) if own_penalties else 2.0
    expected = ref.fit_side(p["features"], p["features_t"], p["interactions"], p["other_features"],
                            p["other_params"], p["params"], p["n_identity"], lam, 7.0, biases, exact, cg_steps, block)
    for num_threads in (1, 2, 3):
        got = native_side(p, lam, 7.0, biases, exact, cg_steps, num_threads, block)
        assert np.array_equal(got.view(np.uint32), expected.view(np.uint32)), num_threads


@pytest.mark.parametrize("exact, n_side, biases", [(False, 3, False), (True, 0, False), (False, 2, True)])
def test_an_identity_other_side_is_read_as_its_parameters_with_the_same_bits(exact, n_side, biases):
    """Without biases, other rows with only their identity feature are their parameters: the
    solves read the float parameters directly, and must give the reference's bits."""
    p = problem(30 + n_side, n=14, m=13, n_side=n_side, other_side=0, width=7)
    expected = ref.fit_side(p["features"], p["features_t"], p["interactions"], p["other_features"],
                            p["other_params"], p["params"], p["n_identity"], 2.0, 7.0, biases, exact, 3, 4)
    for num_threads in (1, 2):
        got = native_side(p, 2.0, 7.0, biases, exact, 3, num_threads, 4)
        assert np.array_equal(got.view(np.uint32), expected.view(np.uint32))


@pytest.mark.parametrize("biases, block, own_penalties", [(False, 4096, False), (True, 4, False), (True, 4, True)])
def test_fold_in_matches_reference(biases, block, own_penalties):
    p = problem(7, width=6)
    rng = np.random.default_rng(7)
    prior = (rng.standard_normal((p["interactions"].shape[0], 6)) * 0.1).astype(np.float32)
    lam = penalties(prior.shape[0], 7) if own_penalties else 3.0
    expected = ref.fold_in(p["interactions"], p["other_features"], p["other_params"], prior, lam, biases, block)
    for num_threads in (1, 2):
        out = np.zeros_like(prior)
        ka.fold_in_rows(kt.CSRMatrix(p["interactions"]), kt.CSRMatrix(p["other_features"]), p["other_params"],
                        prior, out, 3.0, biases, block, num_threads,
                        row_regularization=lam if own_penalties else None)
        assert np.array_equal(out.view(np.uint32), expected.view(np.uint32))


@pytest.mark.parametrize("biases, identity", [(False, True), (True, True), (True, False)])
def test_many_conjugate_gradient_steps_reach_the_dense_solution(biases, identity):
    p = problem(11, n=8, m=10, n_side=3, width=4, identity=identity)
    args = (p["features"], p["interactions"], p["other_features"], p["other_params"])
    dense = ref.dense_solution(*args, p["n_identity"], 1.5, 6.0, biases)
    solved = native_side(p, 1.5, 6.0, biases, False, 300, 2)
    best = ref.side_loss(*args, dense.astype(np.float32), p["n_identity"], 1.5, 6.0, biases)
    loss = ref.side_loss(*args, solved, p["n_identity"], 1.5, 6.0, biases)
    assert loss == pytest.approx(best, rel=1e-6)
    np.testing.assert_allclose(solved, dense, atol=1e-5)
    # a few steps from a warm start already lower the loss
    start = ref.side_loss(*args, p["params"], p["n_identity"], 1.5, 6.0, biases)
    assert ref.side_loss(*args, native_side(p, 1.5, 6.0, biases, False, 3, 1), p["n_identity"], 1.5, 6.0,
                         biases) < start


def test_exact_rows_are_the_dense_solution():
    p = problem(12, n_side=0, width=5)
    dense = ref.dense_solution(p["features"], p["interactions"], p["other_features"], p["other_params"],
                               p["n_identity"], 2.0, 2.0, True)
    np.testing.assert_allclose(native_side(p, 2.0, 2.0, True, True, 0, 1), dense, atol=1e-5)


def _bad(p, **change):
    args = dict(features=kt.CSRMatrix(p["features"]), features_t=kt.CSRMatrix(p["features_t"]),
                interactions=kt.CSRMatrix(p["interactions"]), other_features=kt.CSRMatrix(p["other_features"]),
                other_params=p["other_params"], params=p["params"], n_identity=p["n_identity"], regularization=1.0,
                side_regularization=1.0, biases=False, exact=False, cg_steps=2, block_rows=4, num_threads=1)
    args.update(change)
    return args


def _negative(p):
    m = p["interactions"].copy()
    m.data[0] = -1.0
    return kt.CSRMatrix(m)


def _nan(p):
    m = p["interactions"].copy()
    m.data[1] = np.nan
    return kt.CSRMatrix(m)


@pytest.mark.parametrize("change, match", [
    (lambda p: {"regularization": 0.0}, "regularization"),
    (lambda p: {"side_regularization": np.inf}, "side_regularization"),
    (lambda p: {"interactions": _negative(p)}, "confidence"),
    (lambda p: {"interactions": _nan(p)}, "confidence"),
    (lambda p: {"exact": True}, "identity"),
    (lambda p: {"n_identity": 10**6}, "n_identity"),
    (lambda p: {"cg_steps": -1}, "cg_steps"),
    (lambda p: {"block_rows": 0}, "block_rows"),
    (lambda p: {"params": p["params"][:-1].copy()}, "params"),
    (lambda p: {"other_params": p["other_params"][:, :2].copy()}, "params"),
    (lambda p: {"features_t": kt.CSRMatrix(p["features"])}, "shapes|features_t"),
    (lambda p: {"interactions": kt.CSRMatrix(csr32(p["interactions"][:-1]))}, "shapes"),
    (lambda p: {"num_threads": -1}, "num_threads"),
    (lambda p: {"identity_regularization": np.ones(8)}, "identity_regularization.*8 values"),
    (lambda p: {"identity_regularization": np.r_[np.ones(8), 0.0]}, "identity_regularization.*positive"),
    (lambda p: {"identity_regularization": np.r_[np.nan, np.ones(8)]}, "identity_regularization.*positive"),
])
def test_bad_arguments_are_refused_before_any_change(change, match):
    p = problem(3)
    before = p["params"].copy()
    with pytest.raises(ValueError, match=match):
        ka.fit_als_side(**_bad(p, **change(p)))
    assert np.array_equal(p["params"], before)


def test_exact_solves_with_own_penalties_need_one_per_row():
    p = problem(5, n_side=0)
    before = p["params"].copy()
    with pytest.raises(ValueError, match="one penalty per row"):
        ka.fit_als_side(**_bad(p, exact=True, n_identity=4, identity_regularization=np.ones(4)))
    assert np.array_equal(p["params"], before)


def test_non_finite_parameters_are_refused_by_the_exact_solver_without_a_change():
    p = problem(4, n_side=0)
    p["other_params"][0, 0] = np.nan
    params = p["params"].copy()
    with pytest.raises(ValueError, match="not positive definite"):
        ka.fit_als_side(**_bad(p, params=params, exact=True))
    assert np.array_equal(params, p["params"])


# ---- the half-step taken apart by blocks of rows (what a Spark task runs)

def blocked_side(p, regularization, side_regularization, biases, exact, cg_steps, block, own=None):
    """The half-step through the per-block entry points, the blocks' terms added in order
    (own: the identity rows' own penalties)."""
    from halvendrix import _als_blocks as bl

    n_identity = p["n_identity"]
    records = bl.blocks_of(p["interactions"], p["features"], n_identity, p["params"], block, own)
    ctx = bl.other_side(p["other_features"], p["other_params"], biases, 2)
    m = p["other_features"].shape[0]
    ctx["gram"], ctx["g"] = bl.add_terms([bl.gramian_term(ctx, c, block) for c in range(-(-m // block))],
                                         ctx["z"].shape[1])
    side, identity = bl.solve_side(bl.local_runner(records, ctx), [r["touched"] for r in records],
                                   p["params"][n_identity:], n_identity, regularization, side_regularization,
                                   cg_steps, block, exact)
    return np.vstack(identity + [side]) if n_identity else side


@pytest.mark.parametrize("seed, biases, exact, cg_steps, n_side, block, identity", [
    (20, False, False, 3, 3, 4, True),
    (21, True, False, 4, 3, 3, True),
    (22, True, False, 2, 4, 5, False),     # side features only: all on the driver
    (23, False, True, 0, 0, 4, True),
    (24, True, False, 5, 2, 4096, True),
])
@pytest.mark.parametrize("own_penalties", [False, True])
def test_blocks_solved_apart_give_the_kernel_bits(seed, biases, exact, cg_steps, n_side, block, identity,
                                                  own_penalties):
    p = problem(seed, n=23, m=17, n_side=n_side, width=6, identity=identity)
    own = penalties(p["n_identity"], seed) if own_penalties and identity else None
    expected = native_side(p, 2.0 if own is None else own, 7.0, biases, exact, cg_steps, 1, block)
    got = blocked_side(p, 2.0, 7.0, biases, exact, cg_steps, block, own)
    assert np.array_equal(got.view(np.uint32), expected.view(np.uint32))


def test_block_entry_points_refuse_out_of_range_arguments():
    p = problem(25, width=4)
    z = np.zeros((p["other_features"].shape[0], 4))
    offsets, g, gram = np.zeros(z.shape[0]), np.zeros(4), np.zeros((4, 4))
    conf = kt.CSRMatrix(p["interactions"])
    with pytest.raises(ValueError, match="start"):
        ka.als_gramian_rows(z, offsets, 0, z.shape[0] + 1, False, gram, g)
    with pytest.raises(ValueError, match="interactions"):
        ka.als_block_rhs_diag(conf, z[:3], offsets[:3], g, gram, False, np.zeros((9, 4)), np.zeros((9, 4)), 1)
    with pytest.raises(ValueError, match="out"):
        ka.als_block_rhs_diag(conf, z, offsets, g, gram, False, np.zeros((8, 4)), np.zeros((9, 4)), 1)
    with pytest.raises(ValueError, match="double"):
        ka.als_dot_rows(np.zeros((2, 4), np.float32), np.zeros((2, 4)), np.zeros(2))
    with pytest.raises(ValueError, match="v"):
        ka.als_block_apply(kt.CSRMatrix(p["features"]), conf, z, offsets, g, gram, np.zeros((2, 4)),
                           np.zeros((9, 4)), 1)
