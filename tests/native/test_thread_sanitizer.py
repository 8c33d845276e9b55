"""The lock-free parallel epochs under ThreadSanitizer, where the machine has what that
needs: clang with ThreadSanitizer and LLVM's OpenMP runtime with its Archer tool, which
tells the detector about OpenMP's own synchronisation (with GCC's runtime every fork,
join and barrier would be reported). Skipped elsewhere.

The package's policy (relaxed atomic accesses to the shared model arrays, the pause
protocol for mid-epoch regularisation) must run without a single report; the same epochs
built with plain loads and stores must be reported, which shows the detector is awake."""

import glob
import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
INCLUDES = [os.path.join(ROOT, "src", "common"),
            os.path.join(ROOT, "src", "halvendrix", "models", "quorvane", "Tesslemark", "kernels")]


def _archer():
    found = sorted(glob.glob("/usr/lib/llvm-*/lib/libarcher.so"))
    return found[-1] if found else None


pytestmark = [
    pytest.mark.skipif(shutil.which("clang++") is None or _archer() is None,
                       reason="needs clang++ and LLVM's OpenMP runtime with Archer (Debian: clang libomp-dev)"),
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="a separate sanitizer build"),
]


def _run(tmp_path, access):
    exe = tmp_path / f"epochs_{access}"
    subprocess.run(["clang++", "-O1", "-g", "-std=c++20", "-fsanitize=thread", "-fopenmp", "-ffp-contract=off",
                    f"-DACCESS={access}", *(f"-I{p}" for p in INCLUDES),
                    os.path.join(HERE, "tsan_parallel_epochs.cpp"), "-o", str(exe)], check=True)
    lib = os.path.dirname(_archer())
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(OMP_TOOL_LIBRARIES=_archer(), ARCHER_OPTIONS="verbose=1", TSAN_OPTIONS="ignore_noninstrumented_modules=1",
               LD_LIBRARY_PATH=lib, OMP_NUM_THREADS="2")
    return subprocess.run([str(exe)], capture_output=True, text=True, env=env, timeout=300)


def test_parallel_epochs_have_no_data_race(tmp_path):
    done = _run(tmp_path, "RelaxedAccess")
    assert done.returncode == 0, done.stderr[-4000:]
    assert "Archer detected OpenMP application with TSan" in done.stdout   # the runtime's barriers are seen
    assert "WARNING: ThreadSanitizer" not in done.stderr, done.stderr[-4000:]
    assert done.stdout.strip().endswith("scales 1 1")


def test_the_detector_sees_plain_accesses_race(tmp_path):
    done = _run(tmp_path, "PlainAccess")
    assert "WARNING: ThreadSanitizer: data race" in done.stderr
