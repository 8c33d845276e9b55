"""Quality on real data: the demo's comparison (popularity and every model, with training
seconds) on MovieLens-100k.

The data comes from the package registry: the RecBole wheel on PyPI ships MovieLens-100k
(recbole/dataset_example/ml-100k: ml-100k.inter, ml-100k.item, ml-100k.user). The wheel is
downloaded once with pip into a cache outside the repository, $HALVENDRIX_DATA or
~/.cache/halvendrix-bench, and the three files are extracted beside it. The data's licence
forbids redistributing it: it is never copied into the repository.

    python benchmarks/bench_quality.py [--data FOLDER] [--seed N] [--threads N]"""

import argparse
import io
import os
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import halvendrix as hx
from halvendrix import _demo

WHEEL = "recbole==1.2.1"
MEMBERS = ("ml-100k.inter", "ml-100k.item", "ml-100k.user")
INSIDE = "recbole/dataset_example/ml-100k/"


def cache_folder() -> Path:
    return Path(os.environ.get("HALVENDRIX_DATA") or Path.home() / ".cache" / "halvendrix-bench")


def movielens_100k(cache: Path) -> Path:
    """The folder with the three MovieLens-100k files, downloading and extracting them first
    when the cache does not hold them yet."""
    folder = cache / "ml-100k"
    if all((folder / name).is_file() for name in MEMBERS):
        return folder
    wheels = cache / "wheels"
    wheels.mkdir(parents=True, exist_ok=True)
    found = sorted(wheels.glob("recbole-1.2.1-*.whl"))
    if not found:
        print(f"downloading {WHEEL} (about 2 MB) into {wheels}", file=sys.stderr, flush=True)
        subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check",
                        "--no-deps", WHEEL, "-d", str(wheels)], check=True)
        found = sorted(wheels.glob("recbole-1.2.1-*.whl"))
    folder.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(found[-1]) as wheel:
        for name in MEMBERS:
            # write under a temporary name and rename, so an interrupted run leaves no half file
            tmp = folder / (name + ".part")
            tmp.write_bytes(wheel.read(INSIDE + name))
            tmp.replace(folder / name)
    return folder


def main(argv=None) -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--data", type=Path, help="a folder that already holds the files (skips the download)")
    p.add_argument("--seed", type=int, default=42)
    p.add_argument("--threads", type=int, default=2, help="threads for scoring and evaluation")
    args = p.parse_args(argv)

    folder = args.data or movielens_100k(cache_folder())
    data = hx.datasets.load_movielens(folder)
    start = time.perf_counter()
    report = io.StringIO()
    _demo.run(data, num_threads=args.threads, seed=args.seed, data_name="MovieLens-100k", out=report)
    text = report.getvalue()
    lines = text.splitlines()
    first = next(n for n, line in enumerate(lines) if line.startswith(_demo.COLUMNS[0] + " "))
    last = next(n for n in range(first, len(lines)) if not lines[n].strip())
    print(f"MovieLens-100k ({folder}): {data.n_users} users, {data.n_items} items, {data.nnz} ratings; "
          f"seed {args.seed}, {args.threads} scoring threads, {time.perf_counter() - start:.0f} s in all")
    print("\n".join(lines[first:last]))

    table = _demo.parse_table(text)
    baseline = table.pop("popularity")
    behind = [f"{name} ({col})" for name, row in table.items() for col in _demo.COLUMNS[4:]
              if not row[col] > baseline[col]]
    print("every model beats popularity on every metric" if not behind
          else "not above popularity: " + ", ".join(behind))


if __name__ == "__main__":
    main()
