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
