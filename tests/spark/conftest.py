"""One local Spark session for every Spark test."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys

import pytest


def java_major_version() -> int | None:
    """Major version of the Java that Spark will start (JAVA_HOME first, then PATH)."""
    home = os.environ.get("JAVA_HOME")
    java = os.path.join(home, "bin", "java") if home else shutil.which("java")
    if not java or not os.path.exists(java):
        return None
    try:
        out = subprocess.run([java, "-version"], capture_output=True, text=True, check=False)
    except OSError:
        return None
    match = re.search(r'version "(\d+)(?:\.(\d+))?', out.stderr + out.stdout)
    if match is None:
        return None
    major = int(match.group(1))
    return int(match.group(2) or 0) if major == 1 else major    # "1.8.0" is Java 8


@pytest.fixture(scope="session")
def spark(tmp_path_factory):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("Spark's JVM does not run under the ASan preload")
    major = java_major_version()
    if major is None or major < 17:
        found = "no java found" if major is None else f"found Java {major}"
        pytest.fail(f"the Spark tests need Java 17 or newer on PATH or in JAVA_HOME ({found})", pytrace=False)
    # Without this the Python workers start the machine's default interpreter, which need
    # not be this one (nor have halvendrix installed); the spark.pyspark.python setting
    # alone does not reach them.
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from pyspark.sql import SparkSession

    session = (SparkSession.builder.master("local[2]").appName("halvendrix-tests")
               .config("spark.ui.enabled", "false")
               .config("spark.ui.showConsoleProgress", "false")
               .config("spark.driver.host", "127.0.0.1")
               .config("spark.driver.bindAddress", "127.0.0.1")
               .config("spark.sql.shuffle.partitions", "4")
               .config("spark.default.parallelism", "2")
               .config("spark.sql.execution.arrow.pyspark.enabled", "true")
               .config("spark.sql.warehouse.dir", str(tmp_path_factory.mktemp("spark-warehouse")))
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()
