"""halvendrix: hybrid factorization and two-tower recommenders on an exact native core.

The public names load their modules on first use, so importing one native module
(``halvendrix.models...``) does not start the others.

Examples
--------
>>> import scipy.sparse as sp, halvendrix as hx
>>> data = hx.Interactions.from_matrix(sp.random(40, 30, density=0.2, random_state=0))
>>> train, test = data.split(random_state=0)
>>> model = hx.Quorvane(no_components=8, random_state=0).fit(train, epochs=3)
>>> sorted(hx.evaluate(model, test, train))
['auc', 'ndcg@10', 'precision@10', 'recall@10']
"""

import importlib as _importlib
import importlib.metadata as _metadata

try:
    __version__ = _metadata.version("halvendrix")
except _metadata.PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"

_EXPORTS = {
    "Interactions": "._data",
    "Quorvane": "._quorvane",
    "QuorvaneALS": "._als",
    "TwoTower": "._two_tower",
    "Popularity": "._popularity",
    "evaluate": "._evaluate",
    "load": "._load",
    "ItemIndex": "._index",
}

_SUBMODULES = ("datasets",)

__all__ = [*_EXPORTS, *_SUBMODULES, "__version__"]


def __getattr__(name):
    if name in _SUBMODULES:
        return _importlib.import_module(f".{name}", __name__)
    if name in _EXPORTS:
        value = getattr(_importlib.import_module(_EXPORTS[name], __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    # The public names only: what the module imports for itself, and the submodules
    # Python binds as attributes once imported (_data, models...), stay out of sight.
    return sorted(__all__)
