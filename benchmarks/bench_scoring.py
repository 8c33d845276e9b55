"""Catalogue scoring against the machine's limit: predict_ranks and the cross join of
predict_quorvane on 20,000 users x 40,000 items, no_components 64, 2 threads, under every
instruction-set variant the CPU runs, each against a float32 BLAS product of the same
shapes timed in the same process (the yardstick: it computes only the scores, with fused
multiply-adds and reordered sums the kernels may not use) and against the AVX2 variant.

Each variant runs in its own process (HALVENDRIX_ISA is read once at import), with
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE removed from its environment. The processes
stay up and take turns: one round times BLAS, predict_ranks and the cross join once in
each variant's process, so every variant sees the same machine load. Sizes:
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
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--variants", default=",".join(VARIANTS))
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args()


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def child(args):
    """One variant: data, the BLAS yardstick and both kernels, interleaved."""
    import scipy.sparse as sp
    import threadpoolctl

    import halvendrix.models.quorvane.Tesslemark._kern_predict as kp
    import halvendrix.models.quorvane.Tesslemark._kern_types as kt
    from bench_ranks import split_interactions
    from harness import ARRAY_FIELDS, blas_info, model_arrays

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

    # The users x items output, shared by BLAS and the cross join, exists only during a
    # round, so the idle variants' processes hold no copy.
    out = None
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
        info = blas_info()
        rank()   # warm up
        print(json.dumps({"info": info, "pairs": n_users * n_items, "test": int(test.nnz)}), flush=True)
        # One timed round per "run" line on stdin, until stdin closes.
        for _ in sys.stdin:
            out = np.empty((n_users, n_items), np.float32)
            out.fill(0.0)   # paged in before the timing
            result = {name: seconds(fn) for name, fn in (("blas", blas), ("rank", rank), ("cross", cross))}
            out = None
            print(json.dumps(result), flush=True)


def start_variant(variant, args):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    env["HALVENDRIX_ISA"] = variant
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--users", str(args.users), "--items",
           str(args.items), "--components", str(args.components), "--threads", str(args.threads)]
    return subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, cwd=os.path.dirname(os.path.abspath(__file__)))


def read_result(proc):
    line = proc.stdout.readline()
    if not line:
        lines = proc.stderr.read().strip().splitlines()
        return None, lines[-1] if lines else f"exit {proc.wait()}"
    return json.loads(line), None


def main():
    args = parse()
    if args.child:
        child(args)
        return
    print(f"catalogue scoring: {args.users:,} users x {args.items:,} items, no_components {args.components}, "
          f"{args.threads} threads; median of {args.runs} rounds, the variants taking turns")
    procs, setup = {}, {}
    for variant in args.variants.split(","):
        proc = start_variant(variant, args)
        result, reason = read_result(proc)
        if result is None:
            print(f"  {variant}: not run ({reason})")
            continue
        procs[variant], setup[variant] = proc, result
    times = {variant: {"blas": [], "rank": [], "cross": []} for variant in procs}
    for _ in range(args.runs):
        for variant, proc in procs.items():
            proc.stdin.write("run\n")
            proc.stdin.flush()
            result, reason = read_result(proc)
            if result is None:
                raise SystemExit(f"{variant} failed: {reason}")
            for name, seconds in result.items():
                times[variant][name].append(seconds)
    for proc in procs.values():
        proc.stdin.close()
        proc.wait()
    med = {v: {k: float(np.median(ts)) for k, ts in t.items()} for v, t in times.items()}
    for i, (variant, t) in enumerate(med.items()):
        pairs = setup[variant]["pairs"]
        if i == 0:
            print(f"  BLAS as threadpoolctl reports it: {setup[variant]['info']}")
        print(f"  {variant:8s} BLAS float32 product {t['blas']:.3f} s ({pairs / t['blas'] / 1e6:,.0f}M pairs/s); "
              f"predict_ranks {t['rank']:.3f} s ({pairs / t['rank'] / 1e6:,.0f}M pairs/s, "
              f"{t['rank'] / t['blas']:.2f}x BLAS); cross join {t['cross']:.3f} s "
              f"({pairs / t['cross'] / 1e6:,.0f}M pairs/s, {t['cross'] / t['blas']:.2f}x BLAS)")
    if "avx2" in med:
        base = med["avx2"]
        for variant, t in med.items():
            print(f"  {variant:8s} against avx2: predict_ranks x{base['rank'] / t['rank']:.2f}, "
                  f"cross join x{base['cross'] / t['cross']:.2f} (speed-up; >1 is faster)")


if __name__ == "__main__":
    main()
