"""Top-k recommendation (recommend_quorvane) for 20,000 users x 40,000 items,
no_components 64, k = 10, 2 threads, excluding about 20 train items per user (identity
plus side features): users/s against predict_ranks on the same model, users and train
items (10 test items per user), against a NumPy float32 matrix product of the same
shapes (BLAS scores only, no selection; timed in a child process with
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset), and against the straightforward loops
on a subset of the users. recommend_dense on 64-wide vectors of the same shapes is
timed beside it.

Sizes are options: python benchmarks/bench_topk.py --users 2000 --items 4000 for a
quick run."""

import argparse
import ctypes
import json
import os
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp

import halvendrix.models.quorvane.Tesslemark._kern_predict as kp
import halvendrix.models.quorvane.Tesslemark._kern_topk as ktop
import halvendrix.models.quorvane.Tesslemark._kern_types as kt
from bench_predict import ModelArg, csr_arg
from harness import ARRAY_FIELDS, compile_straightforward, identity_plus_side, interleaved, model_arrays, ptr

BLAS_BLOCK = 2048   # users per matrix product; the output block is reused


def options(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--users", type=int, default=20000)
    p.add_argument("--items", type=int, default=40000)
    p.add_argument("--components", type=int, default=64)
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--baseline-users", type=int, default=1000, help="users given to the straightforward loops")
    p.add_argument("--no-layer", action="store_true", help="skip the fitted hx.Quorvane (public recommend)")
    p.add_argument("--blas-only", action="store_true", help=argparse.SUPPRESS)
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


def blas_seconds(args):
    """Median seconds of the float32 product of (users x d) by (d x items), in blocks of
    users, run in a child process whose environment lacks the OpenBLAS tuning variables;
    also what threadpoolctl reports about the BLAS library."""
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    cmd = [sys.executable, __file__, "--blas-only", "--users", str(args.users), "--items", str(args.items),
           "--components", str(args.components), "--threads", str(args.threads), "--runs", str(args.runs)]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def blas_child(args):
    try:
        from threadpoolctl import threadpool_info, threadpool_limits
    except ImportError:
        threadpool_info, threadpool_limits = (lambda: []), None
    rng = np.random.default_rng(1)
    users = rng.normal(size=(args.users, args.components)).astype(np.float32)
    items_t = np.ascontiguousarray(rng.normal(size=(args.items, args.components)).astype(np.float32).T)
    out = np.empty((min(BLAS_BLOCK, args.users), args.items), np.float32)

    def product():
        for b in range(0, args.users, BLAS_BLOCK):
            block = users[b:b + BLAS_BLOCK]
            np.matmul(block, items_t, out=out[:len(block)])

    limits = threadpool_limits(args.threads, user_api="blas") if threadpool_limits else None
    product()   # warm-up
    times = []
    for _ in range(args.runs):
        start = time.perf_counter()
        product()
        times.append(time.perf_counter() - start)
    info = [{k: lib.get(k) for k in ("internal_api", "version", "architecture", "num_threads")}
            for lib in threadpool_info() if lib.get("user_api") == "blas"]
    del limits
    print(json.dumps({"seconds": float(np.median(times)), "blas": info}))


def public_api_seconds(args, train, test, item_features, user_features):
    """The public recommend of a Quorvane fitted for one epoch on the train items, and
    predict_ranks on the same model, users and train items: median seconds of each."""
    import halvendrix as hx

    side_items = item_features[:, args.items:].tocsr()
    side_users = user_features[:, args.users:].tocsr()
    model = hx.Quorvane(no_components=args.components, random_state=0)
    model.fit(train, user_features=side_users, item_features=side_items, epochs=1, num_threads=args.threads)
    users = np.arange(args.users)
    record, U, I = model._record, model._user_features_rec, model._item_features_rec
    T, X = kt.CSRMatrix(test), kt.CSRMatrix(train)

    def ranks():
        kp.predict_ranks(I, U, T, X, np.zeros(test.nnz, np.float32), record, args.threads)

    return interleaved(args.runs, {"recommend": lambda: model.recommend(users, k=args.k, num_threads=args.threads),
                                   "ranks": ranks})


def main():
    args = options()
    if args.blas_only:
        blas_child(args)
        return
    rng = np.random.default_rng(0)
    n_users, n_items, nc, k, threads = args.users, args.items, args.components, args.k, args.threads
    test, train = test_and_train(rng, n_users, n_items)
    item_features = identity_plus_side(rng, n_items, 50, 3)
    user_features = identity_plus_side(rng, n_users, 20, 2)
    arrays = model_arrays(rng, item_features.shape[1], user_features.shape[1], nc)
    for side in ("item", "user"):   # non-zero biases, so the bias slots take part in every score
        arrays[f"{side}_biases"][:] = (rng.random(arrays[f"{side}_biases"].shape[0]) - 0.5).astype(np.float32)
    model = kt.FastQuorvane(*(arrays[f] for f in ARRAY_FIELDS), nc, 0, 0.05, 0.95, 1e-6, 10)
    I, U, T, X = (kt.CSRMatrix(m) for m in (item_features, user_features, test, train))
    user_vectors = rng.normal(size=(n_users, nc)).astype(np.float32)
    item_vectors = rng.normal(size=(n_items, nc)).astype(np.float32)
    rows = np.arange(n_users, dtype=np.int32)
    items, scores = np.empty(n_users * k, np.int32), np.empty(n_users * k, np.float32)

    def topk():
        ktop.recommend_quorvane(I, U, rows, X, model, k, items, scores, threads)

    def dense():
        ktop.recommend_dense(user_vectors, item_vectors, rows, X, k, items, scores, threads)

    def ranks():
        kp.predict_ranks(I, U, T, X, np.zeros(test.nnz, np.float32), model, threads)

    # The straightforward loops on the first baseline-users users, checked bit for bit.
    naive = compile_straightforward("straightforward_topk.cpp")
    nb = min(args.baseline_users, n_users)
    I_arg, U_arg, X_arg = csr_arg(I), csr_arg(U), csr_arg(X)
    m_arg = ModelArg(arrays["item_features"].ctypes.data, arrays["item_biases"].ctypes.data,
                     arrays["user_features"].ctypes.data, arrays["user_biases"].ctypes.data, nc, 1.0, 1.0)
    sub = rows[:nb].copy()
    b_items, b_scores = np.empty(nb * k, np.int32), np.empty(nb * k, np.float32)
    s_items, s_scores = np.empty(nb * k, np.int32), np.empty(nb * k, np.float32)

    def topk_subset():
        ktop.recommend_quorvane(I, U, sub, X, model, k, s_items, s_scores, threads)

    def naive_subset():
        naive.topk_quorvane_straightforward(ctypes.byref(I_arg), ctypes.byref(U_arg), ptr(sub), ctypes.c_int32(nb),
                                            ctypes.byref(X_arg), ctypes.byref(m_arg), ctypes.c_int32(k),
                                            ptr(b_items), ptr(b_scores), ctypes.c_int(threads))

    def dense_subset():
        ktop.recommend_dense(user_vectors, item_vectors, sub, X, k, s_items, s_scores, threads)

    def naive_dense_subset():
        naive.topk_dense_straightforward(ptr(user_vectors), ptr(item_vectors), ctypes.c_int32(n_items),
                                         ctypes.c_int32(nc), ptr(sub), ctypes.c_int32(nb), ctypes.byref(X_arg),
                                         ctypes.c_int32(k), ptr(b_items), ptr(b_scores), ctypes.c_int(threads))

    identical = True
    for ours, theirs in ((topk_subset, naive_subset), (dense_subset, naive_dense_subset)):
        ours()
        theirs()
        identical &= np.array_equal(s_items, b_items) and np.array_equal(s_scores.view(np.uint32),
                                                                        b_scores.view(np.uint32))
    t = interleaved(args.runs, {"topk": topk, "ranks": ranks, "dense": dense})
    base = interleaved(max(1, args.runs - 1), {"topk": topk_subset, "naive": naive_subset,
                                                "dense": dense_subset, "naive_dense": naive_dense_subset})
    layer = None if args.no_layer else public_api_seconds(args, train, test, item_features, user_features)
    blas = blas_seconds(args)

    print(f"top-k: {n_users:,} users x {n_items:,} items, no_components {nc}, k {k}, {threads} threads, "
          f"{train.nnz:,} excluded train items ({test.nnz:,} test items for predict_ranks); "
          f"identical to the straightforward loops on {nb:,} users: {identical}")
    print(f"BLAS product ({n_users:,} x {nc}) @ ({nc} x {n_items:,}) float32 in blocks of {BLAS_BLOCK} users: "
          f"{blas['seconds'] * 1e3:.0f} ms; threadpoolctl: {blas['blas'] or 'not installed'}")
    rows_out = [("recommend_quorvane", t["topk"]), ("predict_ranks", t["ranks"]), ("recommend_dense", t["dense"]),
                ("BLAS scores", blas["seconds"])]
    for name, seconds in rows_out:
        print(f"  {name:<20} {n_users / seconds:>12,.0f} users/s  {n_users * n_items / seconds / 1e6:>8,.0f}M pairs/s  "
              f"({seconds * 1e3:.0f} ms)")
    print(f"recommend_quorvane / predict_ranks time: x{t['topk'] / t['ranks']:.2f} (target <= 1.5); "
          f"recommend_quorvane / BLAS: x{t['topk'] / blas['seconds']:.2f} (target <= 3); "
          f"recommend_dense / BLAS: x{t['dense'] / blas['seconds']:.2f}")
    if layer is not None:
        print(f"public API on a fitted hx.Quorvane (one epoch, identity plus the same side features): "
              f"model.recommend(all users, k={k}, exclude='train') {n_users / layer['recommend']:,.0f} users/s "
              f"({layer['recommend'] * 1e3:.0f} ms), its predict_ranks {n_users / layer['ranks']:,.0f} users/s "
              f"({layer['ranks'] * 1e3:.0f} ms): x{layer['recommend'] / layer['ranks']:.2f}; "
              f"against BLAS x{layer['recommend'] / blas['seconds']:.2f}")
    print(f"speed-up over the straightforward loops ({nb:,} users): recommend_quorvane "
          f"x{base['naive'] / base['topk']:.1f}, recommend_dense x{base['naive_dense'] / base['dense']:.1f}")


if __name__ == "__main__":
    main()
