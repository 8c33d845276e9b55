"""Top-k recommendation (recommend_quorvane) for 20,000 users x 40,000 items,
no_components 64, k = 10, 2 threads, excluding about 20 train items per user (identity
plus side features).

Per instruction-set variant (each in its own process, HALVENDRIX_ISA being read once at
import, with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE removed from its environment):
users/s of recommend_quorvane, of predict_ranks on the same model, users and train
items (10 test items per user), of recommend_dense on 64-wide vectors of the same
shapes, and of a NumPy float32 matrix product of the same shapes timed in that process
(BLAS scores only, no selection), with the ratios and the speed-up over the AVX2
variant. Then, with the best variant: the public recommend of a fitted hx.Quorvane
against predict_ranks on its record, and the speed-up over the straightforward loops on
a subset of the users (checked bit for bit).

Sizes are options: python benchmarks/bench_topk.py --users 2000 --items 4000 for a
quick run."""

import argparse
import ctypes
import json
import os
import subprocess
import sys
import time
import types

import numpy as np
import scipy.sparse as sp

import halvendrix.models.quorvane.Tesslemark._kern_predict as kp
import halvendrix.models.quorvane.Tesslemark._kern_topk as ktop
import halvendrix.models.quorvane.Tesslemark._kern_types as kt
from bench_predict import ModelArg, csr_arg
from harness import (ARRAY_FIELDS, blas_info, blas_yardstick, compile_straightforward, identity_plus_side,
                     interleaved, model_arrays, ptr)

VARIANTS = ("baseline", "avx2", "avx512")


def options(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--users", type=int, default=20000)
    p.add_argument("--items", type=int, default=40000)
    p.add_argument("--components", type=int, default=64)
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--variants", default="avx2,avx512", help=f"comma-separated, of {', '.join(VARIANTS)}")
    p.add_argument("--blas-block", type=int, default=0,
                   help="users per BLAS product (the output block is reused); 0: all users in one product")
    p.add_argument("--baseline-users", type=int, default=1000, help="users given to the straightforward loops")
    p.add_argument("--no-layer", action="store_true", help="skip the fitted hx.Quorvane (public recommend)")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args(argv)


def test_and_train(rng, n_users, n_items, n_test=10, n_train=20, exponent=1.1):
    """Per user n_test test items and up to n_train train items, disjoint, drawn with
    power-law popularity; sorted CSR rows."""
    weights = 1.0 / np.arange(1, n_items + 1) ** exponent
    weights /= weights.sum()
    draws = rng.choice(n_items, size=(n_users, 2 * (n_test + n_train)), p=weights)
    test_rows, train_rows = [], []
    for row in draws:
        _, first = np.unique(row, return_index=True)
        distinct = row[np.sort(first)]
        test_rows.append(np.sort(distinct[:n_test]))
        train_rows.append(np.sort(distinct[n_test:n_test + n_train]))

    def csr(rows):
        indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int32)
        indices = np.concatenate(rows).astype(np.int32)
        return sp.csr_matrix((np.ones(len(indices), np.float32), indices, indptr), shape=(n_users, n_items))

    return csr(test_rows), csr(train_rows)


def problem(args):
    """The model, its feature matrices, test and train items, and dense vectors."""
    rng = np.random.default_rng(0)
    test, train = test_and_train(rng, args.users, args.items)
    item_features = identity_plus_side(rng, args.items, 50, 3)
    user_features = identity_plus_side(rng, args.users, 20, 2)
    arrays = model_arrays(rng, item_features.shape[1], user_features.shape[1], args.components)
    for side in ("item", "user"):   # non-zero biases, so the bias slots take part in every score
        arrays[f"{side}_biases"][:] = (rng.random(arrays[f"{side}_biases"].shape[0]) - 0.5).astype(np.float32)
    return types.SimpleNamespace(
        test=test, train=train, item_features=item_features, user_features=user_features, arrays=arrays,
        model=kt.FastQuorvane(*(arrays[f] for f in ARRAY_FIELDS), args.components, 0, 0.05, 0.95, 1e-6, 10),
        I=kt.CSRMatrix(item_features), U=kt.CSRMatrix(user_features), T=kt.CSRMatrix(test), X=kt.CSRMatrix(train),
        user_vectors=rng.normal(size=(args.users, args.components)).astype(np.float32),
        item_vectors=rng.normal(size=(args.items, args.components)).astype(np.float32))


def child(args):
    """One variant: the kernels and the BLAS yardstick, interleaved; prints JSON."""
    import threadpoolctl

    p = problem(args)
    k, threads = args.k, args.threads
    rows = np.arange(args.users, dtype=np.int32)
    items, scores = np.empty(args.users * k, np.int32), np.empty(args.users * k, np.float32)
    ranks = np.zeros(p.test.nnz, np.float32)
    items_t = np.ascontiguousarray(p.item_vectors.T)
    blas = blas_yardstick(p.user_vectors, items_t, args.blas_block if args.blas_block > 0 else args.users)
    fns = {
        "topk": lambda: ktop.recommend_quorvane(p.I, p.U, rows, p.X, p.model, k, items, scores, threads),
        "dense": lambda: ktop.recommend_dense(p.user_vectors, p.item_vectors, rows, p.X, k, items, scores, threads),
        "ranks": lambda: kp.predict_ranks(p.I, p.U, p.T, p.X, ranks, p.model, threads),
        "blas": blas,
    }
    with threadpoolctl.threadpool_limits(limits=threads, user_api="blas"):
        info = blas_info()
        for fn in fns.values():   # warm up: page in every buffer once
            fn()
        times = interleaved(args.runs, fns)
    print(json.dumps({"info": info, "times": times}))


def run_variant(variant, args):
    env = {key: v for key, v in os.environ.items() if key not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    env["HALVENDRIX_ISA"] = variant
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--users", str(args.users), "--items",
           str(args.items), "--components", str(args.components), "--k", str(args.k), "--threads",
           str(args.threads), "--runs", str(args.runs), "--blas-block", str(args.blas_block)]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    if proc.returncode != 0:
        reason = proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else f"exit {proc.returncode}"
        return None, reason
    return json.loads(proc.stdout.strip().splitlines()[-1]), None


def public_api_seconds(args, p):
    """The public recommend of a Quorvane fitted for one epoch on the train items, and
    predict_ranks on the same model, users and train items: median seconds of each."""
    import halvendrix as hx

    side_items = p.item_features[:, args.items:].tocsr()
    side_users = p.user_features[:, args.users:].tocsr()
    model = hx.Quorvane(no_components=args.components, random_state=0)
    model.fit(p.train, user_features=side_users, item_features=side_items, epochs=1, num_threads=args.threads)
    users = np.arange(args.users)
    record, U, I = model._record, model._user_features_rec, model._item_features_rec

    def ranks():
        kp.predict_ranks(I, U, p.T, p.X, np.zeros(p.test.nnz, np.float32), record, args.threads)

    return interleaved(args.runs, {"recommend": lambda: model.recommend(users, k=args.k, num_threads=args.threads),
                                   "ranks": ranks})


def straightforward_speedup(args, p):
    """Kernels and straightforward loops on the first baseline-users users: whether they
    agree bit for bit, and the speed-up of each kernel."""
    naive = compile_straightforward("straightforward_topk.cpp")
    n, k, threads = min(args.baseline_users, args.users), args.k, args.threads
    I_arg, U_arg, X_arg = csr_arg(p.I), csr_arg(p.U), csr_arg(p.X)
    a = p.arrays
    m_arg = ModelArg(a["item_features"].ctypes.data, a["item_biases"].ctypes.data, a["user_features"].ctypes.data,
                     a["user_biases"].ctypes.data, args.components, 1.0, 1.0)
    rows = np.arange(n, dtype=np.int32)
    ours = np.empty(n * k, np.int32), np.empty(n * k, np.float32)
    theirs = np.empty(n * k, np.int32), np.empty(n * k, np.float32)
    c = ctypes.c_int32
    fns = {
        "topk": lambda: ktop.recommend_quorvane(p.I, p.U, rows, p.X, p.model, k, *ours, threads),
        "naive": lambda: naive.topk_quorvane_straightforward(
            ctypes.byref(I_arg), ctypes.byref(U_arg), ptr(rows), c(n), ctypes.byref(X_arg), ctypes.byref(m_arg),
            c(k), ptr(theirs[0]), ptr(theirs[1]), ctypes.c_int(threads)),
        "dense": lambda: ktop.recommend_dense(p.user_vectors, p.item_vectors, rows, p.X, k, *ours, threads),
        "naive_dense": lambda: naive.topk_dense_straightforward(
            ptr(p.user_vectors), ptr(p.item_vectors), c(args.items), c(args.components), ptr(rows), c(n),
            ctypes.byref(X_arg), c(k), ptr(theirs[0]), ptr(theirs[1]), ctypes.c_int(threads)),
    }
    identical = True
    for kernel, baseline in (("topk", "naive"), ("dense", "naive_dense")):
        fns[kernel]()
        fns[baseline]()
        identical &= np.array_equal(ours[0], theirs[0]) and np.array_equal(ours[1].view(np.uint32),
                                                                           theirs[1].view(np.uint32))
    t = interleaved(max(1, args.runs - 1), fns)
    return n, identical, t["naive"] / t["topk"], t["naive_dense"] / t["dense"]


def main():
    args = options()
    if args.child:
        child(args)
        return
    n_users, n_items = args.users, args.items
    print(f"top-k: {n_users:,} users x {n_items:,} items, no_components {args.components}, k {args.k}, "
          f"{args.threads} threads, about 20 excluded train items per user (10 test items for predict_ranks); "
          f"median of {args.runs} interleaved runs")
    results = {}
    for variant in args.variants.split(","):
        result, reason = run_variant(variant, args)
        if result is None:
            print(f"  {variant}: not run ({reason})")
            continue
        results[variant] = t = result["times"]
        if len(results) == 1:
            blocks = f"in blocks of {args.blas_block} users" if 0 < args.blas_block < n_users else "in one product"
            print(f"  BLAS: ({n_users:,} x {args.components}) @ ({args.components} x {n_items:,}) float32 {blocks}; "
                  f"threadpoolctl: {result['info']}")
        print(f"  {variant:8s} " + "; ".join(
            f"{name} {n_users / t[key]:,.0f} users/s ({n_users * n_items / t[key] / 1e6:,.0f}M pairs/s)"
            for name, key in (("recommend_quorvane", "topk"), ("predict_ranks", "ranks"),
                              ("recommend_dense", "dense"), ("BLAS", "blas"))))
        print(f"  {variant:8s} recommend_quorvane time x{t['topk'] / t['ranks']:.2f} predict_ranks, "
              f"x{t['topk'] / t['blas']:.2f} BLAS; recommend_dense x{t['dense'] / t['blas']:.2f} BLAS")
    if "avx2" in results:
        base = results["avx2"]
        for variant, t in results.items():
            print(f"  {variant:8s} against avx2 (speed-up): recommend_quorvane x{base['topk'] / t['topk']:.2f}, "
                  f"recommend_dense x{base['dense'] / t['dense']:.2f}, predict_ranks x{base['ranks'] / t['ranks']:.2f}")

    p = problem(args)
    if not args.no_layer:
        layer = public_api_seconds(args, p)
        print(f"public API, best variant, hx.Quorvane fitted one epoch (identity plus the same side features): "
              f"model.recommend(all users, k={args.k}, exclude='train') {n_users / layer['recommend']:,.0f} users/s, "
              f"predict_ranks on its record {n_users / layer['ranks']:,.0f} users/s: "
              f"x{layer['recommend'] / layer['ranks']:.2f}")
    n, identical, speedup, speedup_dense = straightforward_speedup(args, p)
    print(f"straightforward loops on {n:,} users, best variant: identical {identical}; speed-up recommend_quorvane "
          f"x{speedup:.1f}, recommend_dense x{speedup_dense:.1f}")


if __name__ == "__main__":
    main()
