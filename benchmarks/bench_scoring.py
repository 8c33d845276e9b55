"""Catalogue scoring against the machine's limit: predict_ranks and the cross join of
predict_quorvane on 20,000 users x 40,000 items, no_components 64, 2 threads, under every
instruction-set variant the CPU runs, each against a float32 BLAS product of the same
shapes timed in the same process (the yardstick: it computes only the scores, with fused
multiply-adds and reordered sums the kernels may not use) and against the AVX2 variant.

Each variant runs in its own process (HALVENDRIX_ISA is read once at import), with
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE removed from its environment. Sizes:
    python benchmarks/bench_scoring.py [--users N] [--items N] [--components N]
                                       [--threads N] [--runs N] [--variants a,b]
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

VARIANTS = ("baseline", "avx2", "avx512")


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--users", type=int, default=20_000)
    p.add_argument("--items", type=int, default=40_000)
    p.add_argument("--components", type=int, default=64)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--variants", default=",".join(VARIANTS))
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args()


def median_time(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def child(args):
    """One variant: data, the BLAS yardstick and both kernels, interleaved."""
    import scipy.sparse as sp
    import threadpoolctl

    import halvendrix.models.quorvane.Tesslemark._kern_predict as kp
    import halvendrix.models.quorvane.Tesslemark._kern_types as kt
    from bench_ranks import split_interactions
    from harness import ARRAY_FIELDS, model_arrays

    rng = np.random.default_rng(0)
    n_users, n_items, nc, threads = args.users, args.items, args.components, args.threads
    # Identity features: a representation is the row's embedding and bias, so the BLAS
    # product below has exactly the kernels' shapes.
    items = sp.identity(n_items, format="csr", dtype=np.float32)
    users = sp.identity(n_users, format="csr", dtype=np.float32)
    arrays = model_arrays(rng, n_items, n_users, nc)
    for side in ("item", "user"):
        arrays[f"{side}_biases"][:] = (rng.random(arrays[f"{side}_biases"].shape[0]) - 0.5).astype(np.float32)
    model = kt.FastQuorvane(*(arrays[f] for f in ARRAY_FIELDS), nc, 0, 0.05, 0.95, 1e-6, 10)
    test, train = split_interactions(rng, n_users, n_items, n_test=10, train_per_user=30)
    I, U, T, X = (kt.CSRMatrix(m) for m in (items, users, test, train))

    out = np.empty((n_users, n_items), np.float32)   # shared by BLAS and the cross join
    a, b = arrays["user_features"], arrays["item_features"].T
    ranks = np.zeros(test.nnz, np.float32)
    user_ids, item_ids = np.zeros(n_users, np.int32), np.zeros(n_items, np.int32)

    def blas():
        np.matmul(a, b, out=out)

    def rank():
        ranks[:] = 0
        kp.predict_ranks(I, U, T, X, ranks, model, threads)

    def cross():
        kp.predict_quorvane(I, U, user_ids, item_ids, out.reshape(-1), model, threads, cross_join=True)

    with threadpoolctl.threadpool_limits(limits=threads, user_api="blas"):
        info = [{k: d.get(k) for k in ("internal_api", "version", "architecture", "num_threads")}
                for d in threadpoolctl.threadpool_info() if d.get("user_api") == "blas"]
        for fn in (blas, rank, cross):   # warm up: page in every buffer once
            fn()
        times = {"blas": [], "rank": [], "cross": []}
        for _ in range(args.runs):
            for name, fn in (("blas", blas), ("rank", rank), ("cross", cross)):
                times[name].append(median_time(fn, 1))
    med = {k: float(np.median(v)) for k, v in times.items()}
    print(json.dumps({"info": info, "times": med, "pairs": n_users * n_items, "test": int(test.nnz)}))


def run_variant(variant, args):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    env["HALVENDRIX_ISA"] = variant
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--users", str(args.users), "--items",
           str(args.items), "--components", str(args.components), "--threads", str(args.threads), "--runs",
           str(args.runs)]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True,
                          cwd=os.path.dirname(os.path.abspath(__file__)))
    if proc.returncode != 0:
        reason = proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else f"exit {proc.returncode}"
        return None, reason
    return json.loads(proc.stdout.strip().splitlines()[-1]), None


def main():
    args = parse()
    if args.child:
        child(args)
        return
    print(f"catalogue scoring: {args.users:,} users x {args.items:,} items, no_components {args.components}, "
          f"{args.threads} threads; median of {args.runs} interleaved runs per variant")
    results = {}
    for variant in args.variants.split(","):
        result, reason = run_variant(variant, args)
        if result is None:
            print(f"  {variant}: not run ({reason})")
            continue
        results[variant] = result
        t = result["times"]
        pairs = result["pairs"]
        if len(results) == 1:
            print(f"  BLAS as threadpoolctl reports it: {result['info']}")
        print(f"  {variant:8s} BLAS float32 product {t['blas']:.3f} s ({pairs / t['blas'] / 1e6:,.0f}M pairs/s); "
              f"predict_ranks {t['rank']:.3f} s ({pairs / t['rank'] / 1e6:,.0f}M pairs/s, "
              f"{t['rank'] / t['blas']:.2f}x BLAS); cross join {t['cross']:.3f} s "
              f"({pairs / t['cross'] / 1e6:,.0f}M pairs/s, {t['cross'] / t['blas']:.2f}x BLAS)")
    if "avx2" in results:
        base = results["avx2"]["times"]
        for variant, result in results.items():
            t = result["times"]
            print(f"  {variant:8s} against avx2: predict_ranks x{base['rank'] / t['rank']:.2f}, "
                  f"cross join x{base['cross'] / t['cross']:.2f} (speed-up; >1 is faster)")


if __name__ == "__main__":
    main()
