"""Recommendation and evaluation on a real local Spark give the one-machine answers."""

from __future__ import annotations

import os
import sys

import pytest

pytest.importorskip("pyspark", reason="needs the spark extra: pip install '.[spark]'")
import pyarrow as pa  # noqa: E402

pytestmark = pytest.mark.spark


def test_workers_run_this_interpreter(spark):
    def where(batches):
        for batch in batches:
            yield pa.RecordBatch.from_arrays([pa.array([sys.executable] * batch.num_rows)], names=["python"])

    seen = {r.python for r in spark.range(8, numPartitions=2).mapInArrow(where, "python string").collect()}
    assert seen == {sys.executable}
