"""The two-tower model."""

from __future__ import annotations

from ._base import ModelBase

__all__ = ["TwoTower"]


class TwoTower(ModelBase):
    """Two-tower recommender (training lands separately)."""

    _kind = "TwoTower"

    def __init__(self, *args, **kwargs):
        raise NotImplementedError("TwoTower is not available yet")

    @classmethod
    def _from_file(cls, file, settings, arrays):
        raise ValueError("TwoTower model files cannot be read yet")
