"""Parallel factorization epochs (fit_warp_parallel, fit_warp_kos_parallel) on a
workload of about 1.05M interactions (64,000 users, 20,000 items with power-law
popularity, identity plus side features, no_components 32): examples/s at one and two
threads, the ratio two threads / one thread, the exact single-threaded epochs for
comparison, and what the relaxed atomic accesses cost against plain ones (the same
epoch built with plain loads and stores, which is only defined with one thread).

Besides wall-clock examples/s it prints examples per CPU-second of the process: on a
machine that other work keeps busy, the wall-clock ratio shows the cores this process
got, while equal examples per CPU-second at one and two threads show that the threads
cost each other nothing (no contention) and the ratio would reach 2 on idle cores."""

import ctypes
import os
import time

import numpy as np
import scipy.sparse as sp

import halvendrix.models.quorvane.Tesslemark._kern_fit_parallel as kp
import halvendrix.models.quorvane.Tesslemark._kern_fit_warp as kw
import halvendrix.models.quorvane.Tesslemark._kern_fit_warp_kos as kk
import halvendrix.models.quorvane.Tesslemark._kern_types as kt
from harness import (ARRAY_FIELDS, compile_straightforward, csr_pointers, float_table, identity_plus_side,
                     interleaved, model_arrays, ptr)

NO_COMPONENTS = 32
N_USERS, N_ITEMS, PER_USER = 64_000, 20_000, 20
K, N = 2, 5
RUNS = 3
libc = ctypes.CDLL(None)


def power_law_interactions(rng):
    """About N_USERS * PER_USER distinct (user, item) pairs, item popularity ~ 1/rank^1.1."""
    weights = 1.0 / np.arange(1, N_ITEMS + 1) ** 1.1
    weights /= weights.sum()
    counts = np.maximum(1, rng.poisson(PER_USER, N_USERS))
    rows = np.repeat(np.arange(N_USERS), counts)
    cols = rng.choice(N_ITEMS, size=len(rows), p=weights)
    m = sp.csr_matrix((np.ones(len(rows), np.float32), (rows, cols)), shape=(N_USERS, N_ITEMS))
    m.sum_duplicates()
    m.data[:] = 1.0
    m.sort_indices()
    return m


def main():
    rng = np.random.default_rng(0)
    interactions = power_law_interactions(rng)
    item_features = identity_plus_side(rng, N_ITEMS, 50, 3)
    user_features = identity_plus_side(rng, N_USERS, 20, 2)
    coo = interactions.tocoo()
    users, items = coo.row.astype(np.int32), coo.col.astype(np.int32)
    ones = np.ones(len(users), np.float32)
    order = rng.permutation(len(users)).astype(np.int32)
    base = model_arrays(rng, item_features.shape[1], user_features.shape[1], NO_COMPONENTS)
    I, U, X = kt.CSRMatrix(item_features), kt.CSRMatrix(user_features), kt.CSRMatrix(interactions)
    variants = compile_straightforward("parallel_access_variants.cpp")
    state = np.random.RandomState(0)
    n = len(users)
    print(f"{n:,} interactions, {N_USERS:,} users, {N_ITEMS:,} items, no_components {NO_COMPONENTS}; "
          f"{os.cpu_count()} CPUs")

    def model_of(arrays):
        return kt.FastQuorvane(*(arrays[f] for f in ARRAY_FIELDS), NO_COMPONENTS, 0, 0.05, 0.95, 1e-6, 10)

    def fresh():
        return {f: a.copy() for f, a in base.items()}

    def native(kos, threads):
        def run():
            model = model_of(fresh())
            if kos:
                kp.fit_warp_kos_parallel(I, U, X, users, order, model, 1e-6, 1e-6, K, N, threads, 7)
            else:
                kp.fit_warp_parallel(I, U, X, users, items, ones, ones, order, model, 1e-6, 1e-6, threads, 7)
        return run

    def exact(kos):
        def run():
            model = model_of(fresh())
            libc.srand(7)
            if kos:
                kk.fit_warp_kos(I, U, X, users, order, model, 0.05, 1e-6, 1e-6, K, N, 1, state)
            else:
                kw.fit_warp(I, U, X, users, items, ones, ones, order, model, 0.05, 1e-6, 1e-6, 1, state)
        return run

    def built(kos, threads, plain):
        fn = variants.parallel_epoch_plain if plain else variants.parallel_epoch_relaxed

        def run():
            arrays = fresh()
            fn(*csr_pointers(I), ctypes.c_int32(N_ITEMS), *csr_pointers(U), ctypes.c_int32(N_USERS),
               *csr_pointers(X), ctypes.c_int32(N_USERS), ptr(users), ptr(items), ptr(ones), ptr(ones), ptr(order),
               ctypes.c_int32(n), float_table(arrays), ctypes.c_int64(item_features.shape[1]),
               ctypes.c_int64(user_features.shape[1]), ctypes.c_int32(NO_COMPONENTS), ctypes.c_float(0.05),
               ctypes.c_int32(10), ctypes.c_double(1e-6), ctypes.c_int32(K if kos else 0), ctypes.c_int32(N),
               ctypes.c_int(threads), ctypes.c_uint64(7))
        return run

    cpu = {}

    def cpu_timed(key, fn):
        def run():
            start = time.process_time()
            fn()
            cpu.setdefault(key, []).append(time.process_time() - start)
        return run

    for kos, name in ((False, "WARP"), (True, f"WARP k-OS (k={K}, n={N})")):
        cpu.clear()
        times = interleaved(RUNS, {key: cpu_timed(key, fn) for key, fn in {
            "exact": exact(kos), "1 thread": native(kos, 1), "2 threads": native(kos, 2),
            "relaxed 1": built(kos, 1, False), "plain 1": built(kos, 1, True),
            "relaxed 2": built(kos, 2, False), "plain 2": built(kos, 2, True),
        }.items()})
        rate = {key: n / t for key, t in times.items()}
        per_cpu = {key: n / float(np.median(t)) for key, t in cpu.items()}
        print(f"{name}: parallel epoch {rate['1 thread']:,.0f} examples/s on 1 thread, "
              f"{rate['2 threads']:,.0f} on 2; ratio 2 threads / 1 thread x{rate['2 threads'] / rate['1 thread']:.2f}; "
              f"2 threads / exact one-thread epoch x{rate['2 threads'] / rate['exact']:.2f} "
              f"(exact {rate['exact']:,.0f} examples/s)")
        print(f"  per CPU-second: {per_cpu['1 thread']:,.0f} examples on 1 thread, {per_cpu['2 threads']:,.0f} on 2 "
              f"(x{per_cpu['2 threads'] / per_cpu['1 thread']:.2f}); exact {per_cpu['exact']:,.0f}")
        print(f"  atomic accesses: relaxed / plain x{rate['relaxed 1'] / rate['plain 1']:.3f} on 1 thread, "
              f"x{rate['relaxed 2'] / rate['plain 2']:.3f} on 2 (plain on 2 threads is racy, shown for "
              f"reference; medians of {RUNS} interleaved runs)")


if __name__ == "__main__":
    main()
