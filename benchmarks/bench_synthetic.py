"""The synthetic data generator, hx.datasets.synthetic: wall and CPU seconds and
interactions/s for 1,000,000 users x 100,000 items x 10,000,000 interactions (and the
default 1,000 x 1,700 x 100,000 call); then, on a smaller set, the ratio against the
straightforward way, which ranks the whole catalogue for every user (logit plus Gumbel
noise over all items, the generator's own exact path for heavy users, applied to all).

The generator runs in NumPy on one thread; CPU seconds show its cost on a shared
machine, where wall time also counts the other processes.

Sizes are options: python benchmarks/bench_synthetic.py --users 100000 --items 10000
--interactions 3000000."""

import argparse
import time

import numpy as np

from halvendrix import datasets


def options(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--users", type=int, default=1_000_000)
    parser.add_argument("--items", type=int, default=100_000)
    parser.add_argument("--interactions", type=int, default=10_000_000)
    parser.add_argument("--compare-users", type=int, default=2_000,
                        help="users of the comparison with ranking every item (default 2000)")
    return parser.parse_args(argv)


def timed(call):
    wall, cpu = time.perf_counter(), time.process_time()
    result = call()
    return result, time.perf_counter() - wall, time.process_time() - cpu


def report(label, n, wall, cpu):
    print(f"{label:<44} {wall:8.2f} s wall {cpu:8.2f} s CPU {n / wall:14,.0f} interactions/s "
          f"({n / cpu:,.0f} per CPU second)")


def ranking_everything(n_users, n_items, n_interactions, seed):
    """The same data set's model, every user's items chosen by ranking the catalogue."""
    rng = np.random.default_rng(seed)
    items = datasets._synthetic_items(rng, n_items, 1.2)
    users = datasets._synthetic_users(rng, n_users)
    counts = datasets._activity(rng, n_users, n_interactions, datasets._activity_floor(n_users, n_interactions),
                                max(20, int(0.4 * n_items)))
    chooser = datasets._Chooser(items, users, 6.0)
    return chooser._dense(rng, np.arange(n_users), counts)


def main(argv=None):
    args = options(argv)
    data, wall, cpu = timed(lambda: datasets.synthetic())
    report(f"default call ({data.n_users:,} x {data.n_items:,})", data.nnz, wall, cpu)
    data, wall, cpu = timed(lambda: datasets.synthetic(args.users, args.items, args.interactions, random_state=1))
    report(f"{data.n_users:,} users x {data.n_items:,} items", data.nnz, wall, cpu)

    n_users = args.compare_users
    n = max(n_users, args.interactions * n_users // args.users)
    data, wall, cpu = timed(lambda: datasets.synthetic(n_users, args.items, n, random_state=2))
    report(f"{n_users:,} users x {args.items:,} items", data.nnz, wall, cpu)
    keys, wall_s, cpu_s = timed(lambda: ranking_everything(n_users, args.items, n, 2))
    report("  the same, ranking every item for every user", len(keys), wall_s, cpu_s)
    print(f"  speed-up of drawing per interaction: {cpu_s / cpu:.1f}x (CPU seconds)")


if __name__ == "__main__":
    main()
