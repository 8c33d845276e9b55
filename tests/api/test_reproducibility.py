"""Equal random_state and data give bit-identical models, in this process and in a
fresh one; a different seed gives a different model."""

import hashlib
import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import halvendrix as hx
from layer_problems import structured_matrix

CONFIGS = {
    "warp": lambda seed: hx.Quorvane(no_components=6, loss="warp", random_state=seed),
    "warp-kos": lambda seed: hx.Quorvane(no_components=6, loss="warp-kos", random_state=seed),
    "adadelta": lambda seed: hx.Quorvane(no_components=6, learning_schedule="adadelta", random_state=seed),
    "two-tower": lambda seed: hx.TwoTower(embedding_dim=6, hidden_dim=8, output_dim=6, random_state=seed),
}


def fingerprint(name, seed, num_threads=1, generator=False):
    """Hash of every parameter array and of a recommend call after three epochs."""
    model = CONFIGS[name](np.random.default_rng(seed) if generator else seed)
    model.fit(structured_matrix(n_users=40, n_items=30), epochs=3, num_threads=num_threads)
    h = hashlib.sha256()
    for key in sorted(model._arrays):
        h.update(model._arrays[key].tobytes())
    for part in model.recommend(np.arange(model.n_users_), k=5):
        h.update(part.tobytes())
    return h.hexdigest()


@pytest.mark.parametrize("name", CONFIGS)
def test_same_seed_same_model_different_seed_different_model(name):
    first = fingerprint(name, 42)
    assert fingerprint(name, 42) == first
    assert fingerprint(name, 42, generator=True) == fingerprint(name, 42, generator=True)
    assert fingerprint(name, 43) != first
    assert fingerprint(name, 42, num_threads=1) == first   # the default: one thread, exact


def test_a_fresh_process_trains_the_same_models():
    here = str(pathlib.Path(__file__).parent)
    script = (
        "import json, sys; sys.path.insert(0, " + json.dumps(here) + ")\n"
        "from test_reproducibility import CONFIGS, fingerprint\n"
        "print(json.dumps({name: fingerprint(name, 7) for name in CONFIGS}))\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         cwd=here)
    assert json.loads(out.stdout) == {name: fingerprint(name, 7) for name in CONFIGS}


def whole_epoch_fit(model, train, epochs):
    """``model.fit(train, epochs)`` on one thread as a loop of whole-epoch calls of the
    native entry points (one call per epoch, the seed draws in that order): what a fit
    computed before epochs ran in blocks."""
    from halvendrix._base import RandintAdapter, draw_uint32, seed_c_rand
    from halvendrix._quorvane import kos_examples, warp_examples
    from halvendrix.models.quorvane.Tesslemark import _kern_fit_warp, _kern_fit_warp_kos, _kern_types

    fresh = model.fit(train, epochs=1)   # the model's matrices and records; its parameters are reset below
    s = fresh._fitted_settings
    rng = np.random.default_rng(model.random_state)
    start = fresh._init_arrays(s, fresh.user_feature_matrix_.shape[1], fresh.item_feature_matrix_.shape[1], rng)
    for f, a in start.items():
        np.copyto(fresh._arrays[f], a)
    matrix = fresh.train_matrix_
    data_rec = _kern_types.CSRMatrix(matrix)
    items_rec, users_rec, rec = fresh._item_features_rec, fresh._user_features_rec, fresh._record
    for _ in range(epochs):
        if s["loss"] == "warp":
            user_ids, item_ids, y = warp_examples(matrix)
            order = rng.permutation(len(user_ids)).astype(np.int32)
            seed_c_rand(draw_uint32(rng))
            _kern_fit_warp.fit_warp(items_rec, users_rec, data_rec, user_ids, item_ids, y, y, order, rec,
                                    s["learning_rate"], s["item_alpha"], s["user_alpha"], 1, RandintAdapter(rng))
        else:
            user_ids = kos_examples(matrix)
            order = rng.permutation(len(user_ids)).astype(np.int32)
            seed_c_rand(draw_uint32(rng))
            n = min(s["n"], int(np.diff(matrix.indptr).max()))
            _kern_fit_warp_kos.fit_warp_kos(items_rec, users_rec, data_rec, user_ids, order, rec, s["learning_rate"],
                                            s["item_alpha"], s["user_alpha"], s["k"], n, 1, RandintAdapter(rng))
    return fresh, rng


@pytest.mark.parametrize("settings", [
    dict(loss="warp"),
    dict(loss="warp", learning_schedule="adadelta", item_alpha=1e-3, user_alpha=2e-3),
    dict(loss="warp", item_alpha=30.0, user_alpha=30.0),   # scales pass their limit part way through epochs
    dict(loss="warp-kos", item_alpha=1e-3, user_alpha=1e-3),
])
@pytest.mark.parametrize("first_block", [7, 100_000])
def test_epochs_in_blocks_give_the_bits_of_whole_epochs(monkeypatch, settings, first_block):
    import halvendrix._base as base
    monkeypatch.setattr(base, "FIRST_BLOCK", first_block)
    monkeypatch.setattr(base, "BLOCK_SECONDS", 0.0)   # every block as small as the first
    train = structured_matrix(n_users=60, n_items=40)
    reported = []
    monkeypatch.setattr(base.EpochProgress, "update", lambda self, done, total: reported.append(done))
    model = hx.Quorvane(no_components=5, random_state=11, **settings).fit(train, epochs=3)
    assert len(reported) == 3 * -(-train.nnz // first_block)   # a report after every block
    expected, rng = whole_epoch_fit(hx.Quorvane(no_components=5, random_state=11, **settings), train, 3)
    for f in model._arrays:
        assert model._arrays[f].tobytes() == expected._arrays[f].tobytes(), f
    assert model._rng.bit_generator.state == rng.bit_generator.state
