"""halvendrix: hybrid factorization and two-tower recommenders on an exact native core.

Examples
--------
>>> import scipy.sparse as sp, halvendrix as hx
>>> data = hx.Interactions.from_matrix(sp.random(40, 30, density=0.2, random_state=0))
>>> train, test = data.split(random_state=0)
>>> model = hx.Quorvane(no_components=8, random_state=0).fit(train, epochs=3)
>>> sorted(hx.evaluate(model, test, train))
['auc', 'ndcg@10', 'precision@10', 'recall@10']
"""

from importlib.metadata import PackageNotFoundError, version as _version

from ._data import Interactions
from ._evaluate import evaluate
from ._persist import load
from ._quorvane import Quorvane
from ._two_tower import TwoTower

try:
    __version__ = _version("halvendrix")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"

__all__ = ["Interactions", "Quorvane", "TwoTower", "evaluate", "load", "__version__"]
