"""Every instruction-set variant of the kernels gives the same bits: the differential
tests of the scoring, training and tower kernels rerun in a fresh interpreter with
HALVENDRIX_ISA forcing each variant this CPU can execute, and the switch itself
(refusals, the line each module prints when it is set)."""

import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent

# The modules whose kernels are compiled per variant, and the test modules that
# compare those kernels bit for bit with the slow reference.
VARIANT_MODULES = [
    "halvendrix.models.quorvane.Tesslemark._kern_predict",
    "halvendrix.models.quorvane.Tesslemark._kern_topk",
    "halvendrix.models.quorvane.Tesslemark._kern_fit_warp",
    "halvendrix.models.quorvane.Tesslemark._kern_fit_warp_kos",
    "halvendrix.models.quorvane.Tesslemark._kern_fit_parallel",
    "halvendrix.models.quorvane.Tesslemark._kern_fit_als",
    "halvendrix.models.quorvane.Tesslemark._kern_fit_range",
    "halvendrix.models.plinthwise.Dumbrellis._kern_train",
    "halvendrix.models.plinthwise.Dumbrellis._kern_forward",
]
DIFFERENTIAL_TESTS = [
    "test_prediction.py",
    "test_topk.py",
    "test_training.py",
    "test_fit_range.py",
    "test_parallel_training.py",
    "test_least_squares.py",
    "test_two_tower_kernels.py",
    "test_two_tower_training.py",
    "test_two_tower_forward.py",
]


def run_with_isa(value, args):
    env = dict(os.environ)
    env["HALVENDRIX_ISA"] = value
    return subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, cwd=HERE)


def import_all(value):
    return run_with_isa(value, ["-c", "import importlib\n"
                                      f"for name in {VARIANT_MODULES!r}: importlib.import_module(name)"])


@pytest.mark.parametrize("variant", ["baseline", "avx2", "avx512"])
def test_differential_tests_pass_under_each_variant(variant):
    probe = import_all(variant)
    if probe.returncode != 0 and "which this CPU cannot run" in probe.stderr:
        pytest.skip(f"this CPU cannot run the {variant} kernels")
    assert probe.returncode == 0, probe.stderr
    # Each module announces the variant it runs, so a switch that is ignored shows.
    assert sorted(probe.stderr.splitlines()) == sorted(
        f"[DEBUG] {name.rsplit('.', 1)[1]}: HALVENDRIX_ISA={variant}: running the {variant} kernels"
        for name in VARIANT_MODULES)
    paths = [HERE / name for name in DIFFERENTIAL_TESTS]
    assert all(p.exists() for p in paths), "a differential test module was moved; update DIFFERENTIAL_TESTS"
    run = run_with_isa(variant, ["-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", *map(str, paths)])
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]


@pytest.mark.parametrize("value, error", [
    ("sse9", "HALVENDRIX_ISA='sse9' names no instruction-set variant; expected one of auto, baseline, avx2, avx512"),
    ("AVX2", "HALVENDRIX_ISA='AVX2' names no instruction-set variant"),
])
def test_unknown_variant_fails_the_import(value, error):
    run = import_all(value)
    assert run.returncode != 0
    assert "ImportError: " + error in run.stderr


def test_auto_and_unset_pick_the_best_variant():
    auto = import_all("auto")
    assert auto.returncode == 0, auto.stderr
    lines = auto.stderr.splitlines()
    assert len(lines) == len(VARIANT_MODULES)
    best = {line.rsplit(" running the ", 1)[1] for line in lines}
    assert len(best) == 1 and best <= {"baseline kernels", "avx2 kernels", "avx512 kernels"}
    # Empty is the same as unset: the best variant, silently.
    unset = import_all("")
    assert unset.returncode == 0 and unset.stderr == ""
