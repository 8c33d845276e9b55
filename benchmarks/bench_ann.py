"""Approximate top-k (``recommend(..., index=...)``) against exact top-k (the fused native
kernel of ``recommend``) on a Quorvane fitted to generated data, at 50,000 and 1,000,000
items: recall@10 and users/s with the training items excluded, for each backend.

Recall is the share of the exact top-10 the index path returns, over random users and
over the users with the longest histories (their exact lists reach further into the
catalogue, and more of their candidates are filtered out). The exact and approximate
paths score the same users in the same run, one after the other.

Sizes and settings are options: python benchmarks/bench_ann.py --items 50000 --queries 500
for a quick run; --items 1000000 builds indexes of a million items (minutes here)."""

import argparse
import pathlib
import time

import numpy as np

import halvendrix as hx


def options(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--items", default="50000,1000000", help="comma-separated catalogue sizes")
    p.add_argument("--users", type=int, default=0, help="users of the data set (default items / 10, at least 5000)")
    p.add_argument("--interactions-per-user", type=int, default=50,
                   help="mean; each user has at least 20 or half the mean, heavy-tailed above")
    p.add_argument("--components", type=int, default=64)
    p.add_argument("--epochs", type=int, default=5)
    p.add_argument("--queries", type=int, default=2000, help="random users asked (and as many long histories)")
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--backends", default="faiss,hnswlib")
    p.add_argument("--n-probe", default="default,16,32",
                   help="faiss search widths to measure; 'default': the width the index chose at build")
    p.add_argument("--ef", default="160,320", help="hnswlib search widths to measure")
    p.add_argument("--ef-construction", type=int, default=200)
    p.add_argument("--repeats", type=int, default=3, help="timed calls per measurement (the fastest counts)")
    p.add_argument("--cache", default="", help="folder keeping the fitted models between runs")
    return p.parse_args(argv)


def recall(approx, exact):
    """Share of the exact lists' items (labels; None in empty slots) found by the approximate ones."""
    hits = sum(len({x for x in a if x is not None} & {x for x in e if x is not None}) for a, e in zip(approx, exact))
    return hits / sum(x is not None for e in exact for x in e)


def timed(fn, repeats=1):
    """fn's result and its fastest time over ``repeats`` calls."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return out, best


def run(n_items, args):
    n_users = args.users or max(5000, n_items // 10)
    start = time.perf_counter()
    cached = (pathlib.Path(args.cache) / f"ann-{n_items}-{n_users}-{args.interactions_per_user}-{args.components}-"
              f"{args.epochs}.npz") if args.cache else None
    if cached is not None and cached.exists():
        model = hx.load(cached)
    else:
        data = hx.datasets.synthetic(n_users=n_users, n_items=n_items,
                                     n_interactions=n_users * args.interactions_per_user, random_state=0)
        model = hx.Quorvane(no_components=args.components, random_state=0).fit(data, epochs=args.epochs,
                                                                               num_threads=args.threads)
        if cached is not None:
            cached.parent.mkdir(parents=True, exist_ok=True)
            model.save(cached)
    print(f"\n{n_items:,} items, {n_users:,} users, {model.train_matrix_.nnz:,} interactions, no_components "
          f"{args.components}, {args.epochs} epochs (data and fit {time.perf_counter() - start:.0f} s)")
    counts = np.diff(model.train_matrix_.indptr)
    rng = np.random.default_rng(1)
    groups = {"random users": np.sort(rng.choice(model.n_users_, min(args.queries, model.n_users_), replace=False)),
              "longest histories": np.argsort(-counts, kind="stable")[:args.queries]}
    for name, rows in groups.items():
        print(f"  {name}: {len(rows):,} users, {np.mean(counts[rows]):.0f} train items each on average "
              f"(max {counts[rows].max()})")
    labels = {name: model.user_labels_[rows] for name, rows in groups.items()}
    exact = {}
    for name, users in labels.items():
        (items, _), seconds = timed(lambda: model.recommend(users, k=args.k, num_threads=args.threads), args.repeats)
        exact[name] = (items, len(users) / seconds)
    distinct = len(set(np.concatenate([e[0].ravel() for e in exact.values()]).tolist()))
    print(f"  exact: {exact['random users'][1]:,.0f} users/s (random), {exact['longest histories'][1]:,.0f} "
          f"users/s (long histories); {distinct:,} distinct items in the exact lists")
    print(f"  {'backend':<8} {'width':>6} {'build s':>8} {'recall@10':>10} {'users/s':>9} {'x exact':>8}"
          f" {'recall long':>12} {'users/s':>9} {'x exact':>8}")
    widths = {"faiss": args.n_probe.split(","), "hnswlib": args.ef.split(",")}
    for backend in args.backends.split(","):
        if backend not in hx.ItemIndex.backends():
            print(f"  {backend}: not installed, skipped")
            continue
        extra = {"ef_construction": args.ef_construction} if backend == "hnswlib" else {}
        index, build = timed(lambda: model.build_index(backend, num_threads=args.threads, **extra))
        chosen = index.params[{"faiss": "n_probe", "hnswlib": "ef"}[backend]]
        for width in widths[backend]:
            width = chosen if width == "default" else int(width)
            index.set_search(width)
            cells = []
            for name, users in labels.items():
                model.recommend(users[:10], k=args.k, index=index, num_threads=args.threads)   # warm
                (items, _), seconds = timed(lambda: model.recommend(users, k=args.k, index=index,
                                                                    num_threads=args.threads), args.repeats)
                qps = len(users) / seconds
                cells += [recall(items, exact[name][0]), qps, qps / exact[name][1]]
            width = f"{width}*" if width == chosen else str(width)
            print(f"  {backend:<8} {width:>6} {build:>8.1f} {cells[0]:>10.3f} {cells[1]:>9,.0f} {cells[2]:>7.1f}x"
                  f" {cells[3]:>12.3f} {cells[4]:>9,.0f} {cells[5]:>7.1f}x")
        del index


def main(argv=None):
    args = options(argv)
    print(f"k = {args.k}, {args.threads} threads, training items excluded; users/s: the fastest of {args.repeats} "
          f"calls; * the width the index chose at build (build s includes choosing it)")
    for n_items in (int(x) for x in args.items.split(",")):
        run(n_items, args)


if __name__ == "__main__":
    main()
