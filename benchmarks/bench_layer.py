"""Cost of the Python layer around the native entry points.

1. fit: the per-epoch time a Quorvane (and a TwoTower) spends outside the training kernel,
   as a share of the kernel's own time, on a ~100,000-interaction problem (target < 5%).
2. recommend: the public model.recommend for every user of a fitted Quorvane (20,000 users
   x 40,000 items, no_components 64, k = 10, 2 threads, train items excluded) against
   predict_ranks on the same model and users (target <= 1.5x) and against a NumPy float32
   matrix product of the same shapes (BLAS scores only, target <= 3x).

Sizes are options: python benchmarks/bench_layer.py --users 2000 --items 4000 for a quick run."""

import argparse
import time

import numpy as np

import halvendrix as hx
import halvendrix.models.quorvane.Tesslemark._kern_predict as kp
import halvendrix.models.quorvane.Tesslemark._kern_types as kt
from bench_topk import test_and_train
from harness import blas_info, blas_yardstick, identity_plus_side, interleaved, power_law_items


def options(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--fit-users", type=int, default=5000)
    p.add_argument("--fit-items", type=int, default=4000)
    p.add_argument("--per-user", type=int, default=26, help="mean interactions per user of the fit problem")
    p.add_argument("--fit-components", type=int, default=32)
    p.add_argument("--epochs", type=int, default=5)
    p.add_argument("--users", type=int, default=20000)
    p.add_argument("--items", type=int, default=40000)
    p.add_argument("--components", type=int, default=64)
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--blas-block", type=int, default=4096, help="users per BLAS product (output block reused)")
    return p.parse_args(argv)


class KernelClock:
    """Replaces one entry point of a native module by a wrapper that adds up its time."""

    def __init__(self, module, name):
        self.module, self.name, self.seconds, self.calls = module, name, 0.0, 0

    def __enter__(self):
        self.original = getattr(self.module, self.name)

        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return self.original(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start
                self.calls += 1

        setattr(self.module, self.name, timed)
        return self

    def __exit__(self, *exc):
        setattr(self.module, self.name, self.original)


def fit_overhead(args, data):
    """(label, epochs, kernel seconds, epoch seconds, call seconds) of one fit_partial call over
    args.epochs epochs: the kernel's own time, the epochs' time as history_ records it
    (shuffle, seeding, kernel) and the whole call (with checking and converting the data)."""
    import halvendrix._quorvane as q
    import halvendrix._two_tower as t

    cases = [
        ("Quorvane warp", hx.Quorvane(no_components=args.fit_components, random_state=0), q._kern_fit_warp,
         "fit_warp"),
        ("Quorvane warp-kos", hx.Quorvane(no_components=args.fit_components, loss="warp-kos", random_state=0),
         q._kern_fit_warp_kos, "fit_warp_kos"),
        ("TwoTower", hx.TwoTower(random_state=0), t._kern_train, "fit_two_tower"),
    ]
    out = []
    for label, model, module, name in cases:
        model.fit(data, epochs=1)
        with KernelClock(module, name) as clock:
            start = time.perf_counter()
            model.fit_partial(data, epochs=args.epochs)
            wall = time.perf_counter() - start
        epochs = sum(h["seconds"] for h in model.history_[-args.epochs:])
        out.append((label, clock.calls, clock.seconds, epochs, wall))
    return out


def main():
    args = options()
    rng = np.random.default_rng(0)

    data = power_law_items(rng, args.fit_users, args.fit_items, per_user=args.per_user)
    print(f"fit: {data.shape[0]:,} users x {data.shape[1]:,} items, {data.nnz:,} interactions, one "
          f"fit_partial call of {args.epochs} epochs; time outside the training kernel (target < 5%)")
    for label, calls, kernel, epochs, wall in fit_overhead(args, data):
        print(f"  {label:<18} kernel {kernel / calls * 1e3:7.1f} ms/epoch; per epoch outside it "
              f"{(epochs - kernel) / calls * 1e3:5.2f} ms = {(epochs - kernel) / kernel * 100:5.2f}%; "
              f"with the call's data checks spread over its epochs {(wall - kernel) / calls * 1e3:5.2f} ms = "
              f"{(wall - kernel) / kernel * 100:5.2f}%")

    n_users, n_items = args.users, args.items
    test, train = test_and_train(rng, n_users, n_items)
    side_items = identity_plus_side(rng, n_items, 50, 3)[:, n_items:].tocsr()
    side_users = identity_plus_side(rng, n_users, 20, 2)[:, n_users:].tocsr()
    model = hx.Quorvane(no_components=args.components, random_state=0)
    model.fit(train, user_features=side_users, item_features=side_items, epochs=1)
    users = np.arange(n_users)
    record, U, I = model._record, model._user_features_rec, model._item_features_rec
    T, X = kt.CSRMatrix(test), kt.CSRMatrix(train)

    def ranks():
        kp.predict_ranks(I, U, T, X, np.zeros(test.nnz, np.float32), record, args.threads)

    vectors = rng.normal(size=(n_users, args.components)).astype(np.float32)
    items_t = np.ascontiguousarray(rng.normal(size=(n_items, args.components)).astype(np.float32).T)
    step = max(1, args.blas_block)
    fns = {"recommend": lambda: model.recommend(users, k=args.k, num_threads=args.threads),
           "predict_ranks": ranks, "blas": blas_yardstick(vectors, items_t, step)}
    try:
        import threadpoolctl
        limits = threadpoolctl.threadpool_limits(limits=args.threads, user_api="blas")
        blas = [f"{d['internal_api']} {d['version']} {d['architecture']}" for d in blas_info()]
    except ImportError:
        limits, blas = None, "threadpoolctl not installed, BLAS threads not limited"
    for fn in fns.values():   # warm up: page in every buffer once
        fn()
    times = interleaved(args.runs, fns)
    del limits
    print(f"recommend: {n_users:,} users x {n_items:,} items, no_components {args.components}, k {args.k}, "
          f"{args.threads} threads, {train.nnz:,} train items excluded, {test.nnz:,} test items for predict_ranks")
    for name, seconds in (("model.recommend", times["recommend"]), ("predict_ranks", times["predict_ranks"]),
                          (f"BLAS scores ({step}-user blocks)", times["blas"])):
        print(f"  {name:<28} {seconds * 1e3:8.0f} ms  {n_users / seconds:>10,.0f} users/s")
    print(f"  model.recommend / predict_ranks x{times['recommend'] / times['predict_ranks']:.2f} (target <= 1.5); "
          f"model.recommend / BLAS x{times['recommend'] / times['blas']:.2f} (target <= 3); BLAS: {blas}")


if __name__ == "__main__":
    main()
