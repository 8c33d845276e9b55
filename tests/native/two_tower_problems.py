"""Random small two-tower problems shared by the two-tower tests: one tower's ten
arrays, a model's twenty, the native TwoTowerModel over them, and bitwise comparison."""

import numpy as np

import halvendrix.models.plinthwise.Dumbrellis._kern_types as tt
from factorization_problems import assert_same_bits
from reference import two_tower as ref

F32 = np.float32
MODEL_FIELDS = ref.MODEL_FIELDS   # constructor order of the twenty arrays
PARAMS = ref.TOWER_FIELDS[:5]     # one tower's parameters, without the velocities


def tower_arrays(rng, rows, E, H, O, pad=0):
    """One tower's ten arrays with random values (about half the hidden units active).
    With pad > 0 every 2-D array is the left part of a wider array, so its row stride
    exceeds its row length."""
    shapes = {"embeddings": (rows, E), "w1": (E, H), "b1": (H,), "w2": (H, O), "b2": (O,)}
    scales = {"embeddings": 1.0, "w1": 1 / np.sqrt(max(E, 1)), "b1": 0.3, "w2": 1 / np.sqrt(max(H, 1)), "b2": 0.3}
    t = {}
    for name, shape in shapes.items():
        for field, scale in ((name, scales[name]), (f"{name}_velocity", 0.02)):
            wide = shape if len(shape) == 1 else (shape[0], shape[1] + pad)
            t[field] = (rng.normal(size=wide) * scale).astype(F32)[..., :shape[-1]]
    return t


def model_arrays(rng, users, items, E, H, O):
    arrays = {f"user_{k}": v for k, v in tower_arrays(rng, users, E, H, O).items()}
    arrays.update({f"item_{k}": v for k, v in tower_arrays(rng, items, E, H, O).items()})
    return arrays


def native_model(arrays):
    E, H = arrays["user_w1"].shape
    return tt.TwoTowerModel(*(arrays[f] for f in MODEL_FIELDS), E, H, arrays["user_w2"].shape[1])


def constructor_arguments(embedding_dim=3, hidden_dim=4, output_dim=2, users=5, items=6):
    """Positional TwoTowerModel arguments; every array filled with its position within
    its tower, so a swapped field shows."""
    def tower(rows):
        shapes = [(rows, embedding_dim), (embedding_dim, hidden_dim), (hidden_dim,), (hidden_dim, output_dim),
                  (output_dim,)]
        return [np.full(shape, i, F32) for i, shape in enumerate(shapes * 2)]
    return [*tower(users), *tower(items), embedding_dim, hidden_dim, output_dim]


def copies(arrays):
    return {f: a.copy() for f, a in arrays.items()}


def assert_same_arrays(actual, expected, fields=None):
    for f in fields or expected:
        assert_same_bits(actual[f], expected[f], f)


def draw_seeds(random_state, n):
    """The seeds the entry point draws from the caller's random state."""
    if hasattr(random_state, "integers"):
        return random_state.integers(1, 2147483647, size=n, dtype=np.uint32)
    return random_state.randint(1, 2147483647, size=n).astype(np.uint32)
