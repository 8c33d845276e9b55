"""The least-squares trainer, hx.QuorvaneALS: seconds per iteration on generated data
(hx.datasets.synthetic, about 25 interactions per user and 60 per item, with its user
and item side features) and what they say about the cost.

1. Scaling: per-iteration seconds at several sizes (one thread, 128 components,
   conjugate gradient over identity and side features), and at one size for 32, 64
   and 128 components; divided by the interactions N and by rows x k^2 (rows R =
   users + items), and a fit of the two terms the conjugate-gradient half-steps cost,
   t = a R k^2 (each row's system applied to its vector through the k x k Gramian,
   the Gramians themselves) + b N k (every observed pair gathers and updates one
   vector of the other side per step).
2. Threads: one against two at the largest default size; the ratio, and whether the
   parameters are the same bits (every run, every thread count).
3. The peer: implicit's alternating least squares (float32) against ids-only
   QuorvaneALS (its solves in double) on the same matrix, with the same factors,
   regularization, confidence scale and number of iterations (each with its default
   solver), on one and two threads, BLAS held to one thread.
4. The solvers, ids only: conjugate gradient against the exact per-row Cholesky.

Every configuration is fitted ``--runs`` times, the runs interleaved (one round fits
each configuration once), and the median is quoted. Per-iteration seconds of the
scaling, thread and solver tables are the solves alone (both half-steps of one
iteration); beside the peer, both fits are timed whole and divided by the iterations
(set-up included for both). Wall and CPU seconds are both printed: on a machine that
other work keeps busy the wall clock counts the waits for a core, so the scaling fit
uses the CPU seconds of one thread, and equal CPU seconds at one and two threads show
that the threads cost each other nothing while the wall-clock ratio shows the cores
this process got. The load average is printed for each round.

    python benchmarks/bench_fit_als.py [--sizes 100k 300k 1M] [--large] [--runs 3]
        [--iterations 1] [--components-size 300k] [--solver-size 100k] [--no-peer]

The defaults fit about 25 iterations of up to a million interactions: about 100 CPU
seconds, 3 to 7 minutes of wall time on two cores shared at load 8-13. --large adds
3M interactions (and runs the thread and peer comparisons there)."""

import argparse
import hashlib
import os
import time

import numpy as np
import scipy.sparse as sp

import halvendrix as hx
from bench_peers import blas_threads
from harness import interleaved

SEED = 0
PER_USER, PER_ITEM = 25, 60
COMPONENTS = 128
REGULARIZATION, ALPHA = 30.0, 5.0   # QuorvaneALS's defaults, given to the peer as well


def size(text):
    """100k, 1M, 3m or 250000."""
    scale = {"k": 1_000, "m": 1_000_000}.get(text[-1:].lower(), 1)
    return int(float(text[:-1] if scale > 1 else text) * scale)


def options(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--sizes", type=size, nargs="+", default=[100_000, 300_000, 1_000_000],
                   help="interactions of the scaling table (default 100k 300k 1M)")
    p.add_argument("--large", action="store_true", help="add 3M interactions; threads and peer run there")
    p.add_argument("--components-size", type=size, default=300_000,
                   help="interactions of the 32/64/128-components rows (default 300k)")
    p.add_argument("--solver-size", type=size, default=100_000,
                   help="interactions of the cg/exact comparison (default 100k)")
    p.add_argument("--runs", type=int, default=3, help="interleaved fits of every configuration (default 3)")
    p.add_argument("--iterations", type=int, default=1, help="iterations per fit (default 1)")
    p.add_argument("--no-peer", action="store_true", help="leave out implicit")
    args = p.parse_args(argv)
    if args.large and 3_000_000 not in args.sizes:
        args.sizes.append(3_000_000)
    args.sizes.sort()
    return args


def generated(n):
    return hx.datasets.synthetic(n_users=max(2, n // PER_USER), n_items=max(25, n // PER_ITEM), n_interactions=n,
                                 random_state=SEED)


def digest(model):
    h = hashlib.sha256()
    for field in model._param_fields:
        h.update(np.ascontiguousarray(model._arrays[field]).tobytes())
    return h.hexdigest()


class Results:
    """Per configuration and run: per-iteration wall seconds, CPU seconds per iteration and
    the parameters' digest."""

    def __init__(self):
        self.wall, self.cpu, self.digests = {}, {}, {}

    def add(self, key, wall, cpu, dig=None):
        self.wall.setdefault(key, []).append(wall)
        self.cpu.setdefault(key, []).append(cpu)
        if dig is not None:
            self.digests.setdefault(key, set()).add(dig)

    def seconds(self, key):
        return float(np.median(self.wall[key]))

    def cpu_seconds(self, key):
        return float(np.median(self.cpu[key]))


class Timed(hx.QuorvaneALS):
    """QuorvaneALS recording the wall and CPU seconds of each iteration's solves alone."""

    def _epoch_runner(self, *args):
        run = super()._epoch_runner(*args)
        self.iteration_times = []

        def timed(*report):
            wall, cpu = time.perf_counter(), time.process_time()
            run(*report)
            self.iteration_times.append((time.perf_counter() - wall, time.process_time() - cpu))
        return timed


def ours(results, key, data, k, solver, features, threads, iterations):
    kwargs = {} if features else {"user_features": sp.csr_matrix((data.n_users, 0), dtype=np.float32),
                                  "item_features": sp.csr_matrix((data.n_items, 0), dtype=np.float32)}

    def run():
        model = Timed(no_components=k, regularization=REGULARIZATION, alpha=ALPHA, solver=solver, random_state=SEED)
        wall, cpu = time.perf_counter(), time.process_time()
        model.fit(data, epochs=iterations, num_threads=threads, **kwargs)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        # the solves alone for the scaling; the whole fit per iteration (set-up included)
        # beside the peer, whose fit is timed the same way
        alone = np.median(np.array(model.iteration_times), axis=0)
        results.add(key, float(alone[0]), float(alone[1]), digest(model))
        results.add(key + ("fit",), wall / iterations, cpu / iterations)
    return run


def peer(results, key, matrix, k, threads, iterations):
    import implicit.cpu.als

    def run():
        with blas_threads(1):
            model = implicit.cpu.als.AlternatingLeastSquares(factors=k, regularization=REGULARIZATION, alpha=ALPHA,
                                                             iterations=iterations, num_threads=threads,
                                                             random_state=SEED)
            cpu = time.process_time()
            wall = time.perf_counter()
            model.fit(matrix, show_progress=False)
            wall = time.perf_counter() - wall
            cpu = time.process_time() - cpu
        results.add(key, wall / iterations, cpu / iterations)
    return run


def spread(values):
    """(max - min) / median of positive values, as a percentage."""
    values = np.asarray(values, float)
    return 100.0 * (values.max() - values.min()) / np.median(values)


def main(argv=None):
    args = options(argv)
    peer_ok = not args.no_peer
    if peer_ok:
        try:
            import implicit.cpu.als  # noqa: F401
        except ImportError:
            print("implicit is not importable: the peer rows are skipped (pip install implicit threadpoolctl)")
            peer_ok = False
    big = max(args.sizes)
    if big < 1_000_000:
        print(f"note: the thread comparison runs at {big:,} interactions (below 1M)")
    sizes = sorted({*args.sizes, args.components_size, args.solver_size})
    start = time.perf_counter()
    data = {n: generated(n) for n in sizes}
    print(f"data generated in {time.perf_counter() - start:.1f} s; {os.cpu_count()} CPUs; "
          f"load average {os.getloadavg()[0]:.1f} at the start; {args.runs} interleaved runs of "
          f"{args.iterations} iterations per configuration, medians quoted")

    results = Results()
    fns = {}
    # key: (interactions, components, solver, side features, threads)
    for n in args.sizes:
        fns[(n, COMPONENTS, "cg", True, 1)] = None
    for k in (32, 64, COMPONENTS):
        fns[(args.components_size, k, "cg", True, 1)] = None
    fns[(big, COMPONENTS, "cg", True, 2)] = None
    for threads in (1, 2):
        fns[(big, COMPONENTS, "cg", False, threads)] = None
    for solver in ("cg", "exact"):
        fns[(args.solver_size, COMPONENTS, solver, False, 1)] = None
    for key in fns:
        n, k, solver, features, threads = key
        fns[key] = ours(results, key, data[n], k, solver, features, threads, args.iterations)
    matrix = data[big].matrix.astype(np.float32).tocsr()
    if peer_ok:
        for threads in (1, 2):
            fns[("implicit", threads)] = peer(results, ("implicit", threads), matrix, COMPONENTS, threads,
                                              args.iterations)
    loads = []

    def load_mark():
        loads.append(os.getloadavg()[0])
    for _ in range(args.runs):
        load_mark()
        interleaved(1, fns)
    load_mark()
    print(f"{time.perf_counter() - start:.0f} s in all; load average (1 min) at each round: "
          + ", ".join(f"{x:.1f}" for x in loads))

    def rows_of(n):
        d = data[n]
        return d.n_users + d.n_items

    # ----------------------------------------------------------------- 1. scaling
    points = []   # (R k^2, N k, CPU seconds, interactions, k)
    print(f"\n1. Scaling, conjugate gradient with identity and side features, one thread "
          f"(about {PER_USER} interactions per user, {PER_ITEM} per item); per iteration, the solves alone")
    print(f"{'interactions':>12} {'users':>7} {'items':>7} {'k':>4} {'wall s':>7} {'CPU s':>7}   CPU ns per: "
          f"{'interaction':>11} {'row*k^2':>8} {'interaction*k':>13}")

    def line(n, k):
        key = (n, k, "cg", True, 1)
        wall, cpu = results.seconds(key), results.cpu_seconds(key)
        d = data[n]
        points.append((rows_of(n) * k * k, d.nnz * k, cpu, n, k))
        print(f"{d.nnz:>12,} {d.n_users:>7,} {d.n_items:>7,} {k:>4} {wall:>7.3f} {cpu:>7.3f}   {'':>11}"
              f"{cpu / d.nnz * 1e9:>11,.0f} {cpu / (rows_of(n) * k * k) * 1e9:>8.2f} {cpu / (d.nnz * k) * 1e9:>13.1f}")
    for n in args.sizes:
        line(n, COMPONENTS)
    for k in (32, 64) if args.components_size in args.sizes else (32, 64, COMPONENTS):
        line(args.components_size, k)
    by_size = sorted((p for p in points if p[4] == COMPONENTS), key=lambda p: p[3])
    if len(by_size) > 1:
        per_n = [p[2] / data[p[3]].nnz for p in by_size]
        steps = ", ".join(f"{b[3]:,}: x{pb / pa:.2f}" for a, b, pa, pb in zip(by_size, by_size[1:], per_n, per_n[1:]))
        print(f"   CPU seconds per interaction (rows grow alike), each size against the one before: {steps} "
              f"(x1.00: linear)")
    ks = sorted({p[4]: p for p in points if p[3] == args.components_size}.values(), key=lambda p: p[4])
    if len(ks) > 1:
        growth = np.log(ks[-1][2] / ks[0][2]) / np.log(ks[-1][4] / ks[0][4])
        print(f"   at {args.components_size:,} interactions, k {ks[0][4]} -> {ks[-1][4]}: CPU seconds "
              f"x{ks[-1][2] / ks[0][2]:.1f}, i.e. k^{growth:.2f} (k^2 would be x{(ks[-1][4] / ks[0][4]) ** 2:.0f}, "
              f"k x{ks[-1][4] / ks[0][4]:.0f})")
    # t = a R k^2 + b N k, least squares on relative errors (each point weighted 1/t)
    design = np.array([[p[0], p[1]] for p in points], float)
    seconds = np.array([p[2] for p in points])
    coef, *_ = np.linalg.lstsq(design / seconds[:, None], np.ones(len(points)), rcond=None)
    if len(points) >= 3 and (coef > 0).all():
        fitted = design @ coef
        share = design[:, 0] * coef[0] / fitted
        print(f"   fit CPU s = a R k^2 + b N k: a = {coef[0] * 1e9:.2f} ns, b = {coef[1] * 1e9:.1f} ns; the R k^2 "
              f"term is {share.min() * 100:.0f}-{share.max() * 100:.0f}% of the time; largest misfit "
              f"{np.abs(seconds / fitted - 1).max() * 100:.0f}%")
    else:
        print(f"   fit CPU s = a R k^2 + b N k: no positive fit (a, b = {coef * 1e9} ns)")

    # ----------------------------------------------------------------- 2. threads
    one, two = (big, COMPONENTS, "cg", True, 1), (big, COMPONENTS, "cg", True, 2)
    same = len(results.digests[one] | results.digests[two]) == 1
    ids1, ids2 = (big, COMPONENTS, "cg", False, 1), (big, COMPONENTS, "cg", False, 2)
    ids_same = len(results.digests[ids1] | results.digests[ids2]) == 1
    print(f"\n2. Threads at {data[big].nnz:,} interactions, k {COMPONENTS}, conjugate gradient")
    for label, a, b, equal in (("identity + side features", one, two, same), ("ids only", ids1, ids2, ids_same)):
        print(f"   {label}: {results.seconds(a):.3f} s/iteration on 1 thread, {results.seconds(b):.3f} on 2: "
              f"speed-up x{results.seconds(a) / results.seconds(b):.2f} (CPU s/iteration {results.cpu_seconds(a):.3f} "
              f"and {results.cpu_seconds(b):.3f}); parameters "
              f"{'bit-identical over all runs and both thread counts' if equal else 'DIFFER between runs or threads'}")

    # ----------------------------------------------------------------- 3. the peer
    print(f"\n3. Against implicit's ALS at {data[big].nnz:,} interactions ({data[big].n_users:,} x "
          f"{data[big].n_items:,}), {COMPONENTS} factors, regularization {REGULARIZATION:g}, alpha {ALPHA:g}, "
          f"{args.iterations} iterations per fit, BLAS on 1 thread")
    if peer_ok:
        print(f"   implicit computes in float32, QuorvaneALS's solves in double (parameters stored as float32); "
              f"QuorvaneALS runs its default {hx.QuorvaneALS().cg_steps} conjugate-gradient steps per half-step, "
              f"implicit its own defaults; both per iteration of the whole fit (set-up included)")
        for threads in (1, 2):
            mine = results.seconds((big, COMPONENTS, "cg", False, threads, "fit"))
            theirs = results.seconds(("implicit", threads))
            print(f"   {threads} thread{'s' if threads > 1 else ' '}: QuorvaneALS ids only {mine:.3f} s/iteration "
                  f"(CPU {results.cpu_seconds((big, COMPONENTS, 'cg', False, threads, 'fit')):.3f}), implicit "
                  f"{theirs:.3f} (CPU {results.cpu_seconds(('implicit', threads)):.3f}): ours / implicit "
                  f"x{mine / theirs:.2f}")
        with_features = results.seconds((big, COMPONENTS, "cg", True, 1, "fit"))
        print(f"   with side features, 1 thread: {with_features:.3f} s/iteration, "
              f"x{with_features / results.seconds(('implicit', 1)):.2f} implicit")
    else:
        print("   skipped")

    # ----------------------------------------------------------------- 4. solvers
    cg, exact = (args.solver_size, COMPONENTS, "cg", False, 1), (args.solver_size, COMPONENTS, "exact", False, 1)
    print(f"\n4. Solvers at {data[args.solver_size].nnz:,} interactions, ids only, k {COMPONENTS}, one thread: "
          f"conjugate gradient {results.seconds(cg):.3f} s/iteration (CPU {results.cpu_seconds(cg):.3f}), exact "
          f"(Cholesky per row) {results.seconds(exact):.3f} (CPU {results.cpu_seconds(exact):.3f}): exact / cg "
          f"x{results.seconds(exact) / results.seconds(cg):.1f} wall, x{results.cpu_seconds(exact) / results.cpu_seconds(cg):.1f} CPU")


if __name__ == "__main__":
    main()
