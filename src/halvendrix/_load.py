"""``hx.load``: which model class a file rebuilds. It lives beside the model classes, so
the file format module (``_persist``) needs to know none of them."""

from __future__ import annotations

from typing import Any

from . import _persist
from ._als import QuorvaneALS
from ._popularity import Popularity
from ._quorvane import Quorvane
from ._two_tower import TwoTower

__all__ = ["load"]

MODEL_CLASSES = {cls._kind: cls for cls in (Quorvane, QuorvaneALS, TwoTower, Popularity)}


def load(file: Any) -> Quorvane | QuorvaneALS | TwoTower | Popularity:
    """Load a model saved with ``model.save``; returns a ``Quorvane``, ``QuorvaneALS``, ``TwoTower`` or
    ``Popularity``.

    Parameters
    ----------
    file : str, os.PathLike or binary file object
        The ``.npz`` file (or an open binary file, e.g. ``io.BytesIO``).

    Raises
    ------
    ValueError
        When the file is missing, truncated, corrupt, not a model file, of a newer format,
        or holds settings or arrays a model could not have.

    Examples
    --------
    >>> import io, scipy.sparse as sp, halvendrix as hx
    >>> files = []
    >>> for model in (hx.Quorvane(no_components=2, random_state=0), hx.Popularity()):
    ...     files.append(io.BytesIO())
    ...     model.fit(sp.eye(4, format="csr")).save(files[-1])
    ...     _ = files[-1].seek(0)
    >>> [type(hx.load(f)).__name__ for f in files]
    ['Quorvane', 'Popularity']
    """
    kind, settings, archive = _persist.read(file)
    cls = MODEL_CLASSES.get(kind)
    if cls is None:
        raise ValueError(f"model file {_persist._describe(file)} holds an unknown model class {kind!r}")
    return cls._from_file(file, settings, archive)
