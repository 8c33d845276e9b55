"""Loading a MovieLens-style ratings.csv: hx.datasets.load_movielens against pandas.

A ratings file (``userId,movieId,rating,timestamp``, sorted by user, items in random order
within a user, power-law item popularity) is generated in a temporary folder and read
five ways, each in its own process so that its peak memory (ru_maxrss) is its own:

- ``straightforward``: every line split into Python strings, the columns converted with
  ``np.array(list)``, then ``Interactions.from_records`` (how the loader used to read);
- ``load_movielens``: the loader as shipped (pyarrow's CSV reader into typed arrays);
- ``load_movielens, no pyarrow``: the loader without pyarrow (NumPy's text reader);
- ``pandas.read_csv``: reading the columns alone, the peer;
- ``read_csv + from_records``: the peer followed by building the Interactions.

Printed: seconds (imports excluded), peak resident memory (imports included), time over ``pandas.read_csv`` alone and peak
memory over the file's size. Targets: load_movielens within 1.5x the time of
``pandas.read_csv`` and 3x the file's size in memory.

    python benchmarks/bench_loader.py                  # 1M lines (~25 MB), about a minute
    python benchmarks/bench_loader.py --lines 10000000 # 10M lines (~250 MB); the straightforward
                                                       # reader alone then takes minutes and ~6 GB
    python benchmarks/bench_loader.py --skip-straightforward --repeat 3

Needs pandas and pyarrow (``pip install 'halvendrix[data]' pandas``).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

STRAIGHTFORWARD = '''
def load(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    rows = [line.split(",") for line in text.splitlines()[1:] if line.strip()]
    users = np.array([r[0] for r in rows]).astype(np.int64)
    items = np.array([r[1] for r in rows]).astype(np.int64)
    np.array([r[2] for r in rows], dtype=np.float64)
    times = np.array([r[3] for r in rows], dtype=np.float64)
    return hx.Interactions.from_records(users, items, timestamps=times)
'''

RUNS = {
    "straightforward": STRAIGHTFORWARD + "data = load(PATH)",
    "load_movielens": "data = hx.datasets.load_movielens(PATH)",
    "load_movielens, no pyarrow": "data = hx.datasets.load_movielens(PATH)",
    "pandas.read_csv": "data = pd.read_csv(PATH)",
    "read_csv + from_records": ("df = pd.read_csv(PATH)\n"
                                "data = hx.Interactions.from_records(df['userId'].to_numpy(), "
                                "df['movieId'].to_numpy(), timestamps=df['timestamp'].to_numpy())"),
}

CHILD = '''
import json, resource, sys, time
{block}
import numpy as np
import halvendrix as hx
{pandas}
PATH = {path!r}
start = time.perf_counter()
{run}
seconds = time.perf_counter() - start
print(json.dumps({{"seconds": seconds, "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
                   "nnz": int(data.nnz if hasattr(data, "nnz") else len(data))}}))
'''


def generate(path: str, n_lines: int, seed: int = 0) -> None:
    """A ratings.csv of n_lines ratings, written in blocks."""
    import pyarrow as pa
    import pyarrow.csv as pa_csv
    rng = np.random.default_rng(seed)
    n_users = max(2, n_lines // 150)
    n_items = max(10, min(60_000, n_lines // 100))
    activity = rng.lognormal(0.0, 1.0, n_users)
    counts = np.floor(activity / activity.sum() * n_lines).astype(np.int64) + 1
    counts[-1] += n_lines - counts.sum()
    while counts[-1] < 1:   # the rounding took too much from the last user
        counts[np.argmax(counts)] -= 1
        counts[-1] += 1
    popularity = 1.0 / (np.arange(n_items) + 10.0) ** 1.1
    popularity /= popularity.sum()
    ids = rng.permutation(n_items) + 1
    with open(path, "wb") as f:
        f.write(b"userId,movieId,rating,timestamp\n")
        block_users = np.array_split(np.arange(n_users), max(1, n_lines // 2_000_000))
        for users in block_users:
            user_ids = np.repeat(users + 1, counts[users])
            n = len(user_ids)
            table = pa.table({"userId": user_ids,
                              "movieId": ids[rng.choice(n_items, size=n, p=popularity)],
                              "rating": rng.integers(1, 11, n) / 2,
                              "timestamp": rng.integers(800_000_000, 1_500_000_000, n)})
            pa_csv.write_csv(table, f, pa_csv.WriteOptions(include_header=False))


def measure(name: str, path: str) -> dict:
    block = "sys.modules['pyarrow'] = None" if name.endswith("no pyarrow") else ""
    # imports stay outside the timings: pandas for the peers, pyarrow's reader for the loader
    pandas = "import pandas as pd" if "read_csv" in name else (
        "import pyarrow.csv" if name == "load_movielens" else "")
    code = CHILD.format(block=block, pandas=pandas, path=path, run=RUNS[name])
    env = dict(os.environ)
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "src")
    if os.path.isdir(src) and "PYTHONPATH" not in env:
        env["PYTHONPATH"] = os.path.abspath(src)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if out.returncode:
        raise RuntimeError(f"{name} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--lines", type=int, default=1_000_000, help="ratings in the file (default 1,000,000)")
    parser.add_argument("--skip-straightforward", action="store_true",
                        help="leave out the line-splitting reader (minutes and gigabytes at 10M lines)")
    parser.add_argument("--skip-lines", action="store_true",
                        help="leave out the loader without pyarrow")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each reader, taken in turn (the least time and peak are kept; a busy "
                             "machine skews single runs)")
    parser.add_argument("--dir", default=None, help="folder for the generated file (default: a temporary one)")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="bench_loader_", dir=args.dir)
    try:
        path = os.path.join(folder, "ratings.csv")
        generate(path, args.lines)
        size = os.path.getsize(path)
        print(f"{args.lines:,} ratings, {size / 2**20:.0f} MiB file ({path})")
        names = [n for n in RUNS if not (args.skip_straightforward and n == "straightforward")
                 and not (args.skip_lines and n.endswith("no pyarrow"))]
        results: dict = {}
        for _ in range(max(1, args.repeat)):
            for name in names:
                r = measure(name, path)
                best = results.setdefault(name, r)
                best["seconds"], best["peak"] = min(best["seconds"], r["seconds"]), min(best["peak"], r["peak"])
        base = results["pandas.read_csv"]["seconds"]
        print(f"{'reader':<28} {'seconds':>8} {'peak MiB':>9} {'x read_csv':>11} {'peak / file':>12}")
        for name, r in results.items():
            print(f"{name:<28} {r['seconds']:8.2f} {r['peak'] / 2**20:9.0f} {r['seconds'] / base:11.2f} "
                  f"{r['peak'] / size:12.2f}")
        nnz = {r["nnz"] for n, r in results.items() if n != "pandas.read_csv"}
        print("same number of interactions everywhere:", len(nnz) == 1)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
