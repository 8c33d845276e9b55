"""What a long fit pays for showing progress inside an epoch, for being interruptible
and for validating, on generated data (hx.datasets.synthetic, one training thread):

1. one epoch run in blocks (a range kernel call each, a report between them, as fit
   runs it, with and without a visible progress bar) against the same epoch as one
   whole-epoch native call, and the copy of the parameters a fit keeps so that an
   interrupted epoch can be undone;
2. per-epoch validation as fit now runs it (a fixed sample of 10,000 users, precision,
   recall and NDCG at 10 from the fused top-k) against the full validation with AUC it
   ran before, each as a ratio to one epoch, and extrapolated to 10M interactions.

Everything runs on one thread and is timed in CPU seconds of this process, so that the
other processes of a shared machine do not blur ratios of a few percent; the runs of
part 1 alternate their order.
"""

import contextlib
import io
import time

import numpy as np

import halvendrix as hx
import halvendrix._base as base
from halvendrix._base import EpochProgress, RandintAdapter, draw_uint32, seed_c_rand
from halvendrix._quorvane import warp_examples
from halvendrix.models.quorvane.Tesslemark import _kern_fit_warp, _kern_types

RUNS = 6


def interleaved(runs, fns):
    """Median CPU seconds of each function over `runs` rounds, every other round in
    reverse order."""
    times = {name: [] for name in fns}
    for r in range(runs):
        for name, fn in (reversed(fns.items()) if r % 2 else fns.items()):
            start = time.process_time()
            fn()
            times[name].append(time.process_time() - start)
    return {name: float(np.median(t)) for name, t in times.items()}


def cpu_seconds(fn):
    start = time.process_time()
    fn()
    return time.process_time() - start


def epoch_costs():
    data = hx.datasets.synthetic(n_users=20_000, n_items=5_000, n_interactions=500_000, random_state=1)
    model = hx.Quorvane(no_components=32, item_alpha=1e-6, user_alpha=1e-6, random_state=0).fit(data, epochs=1)
    s, matrix = model._fitted_settings, model.train_matrix_
    rng = model._rng
    user_ids, item_ids, y = warp_examples(matrix)
    data_rec = _kern_types.CSRMatrix(matrix)
    blocked = model._epoch_runner(s, matrix, None, 1)

    def whole():
        order = rng.permutation(len(user_ids)).astype(np.int32)
        seed_c_rand(draw_uint32(rng))
        _kern_fit_warp.fit_warp(model._item_features_rec, model._user_features_rec, data_rec, user_ids, item_ids,
                                y, y, order, model._record, s["learning_rate"], s["item_alpha"], s["user_alpha"], 1,
                                RandintAdapter(rng))

    blocks = []

    def quiet():
        blocked(lambda done, total: blocks.append(done))

    def with_bar():
        with contextlib.redirect_stderr(io.StringIO()):
            bar = EpochProgress("Quorvane", 1, True)
            bar.start_epoch(0)
            blocked(bar.update)
            bar.close()

    backup = {f: np.empty_like(a) for f, a in model._arrays.items()}

    def snapshot():
        for f, a in model._arrays.items():
            np.copyto(backup[f], a)

    t = interleaved(RUNS, {"whole": whole, "blocks": quiet, "blocks + bar": with_bar, "snapshot": snapshot})
    n = len(user_ids)
    print(f"one epoch, {n:,} examples, {data.n_users:,} users, {data.n_items:,} items, no_components 32, "
          f"median CPU seconds of {RUNS} interleaved runs")
    print(f"  whole-epoch native call     {t['whole']:7.3f} s  {n / t['whole']:12,.0f} examples/s")
    print(f"  blocks, no bar              {t['blocks']:7.3f} s  {n / t['blocks']:12,.0f} examples/s  "
          f"ratio {t['blocks'] / t['whole']:.3f}  ({len(blocks) // RUNS} blocks an epoch)")
    print(f"  blocks, progress bar        {t['blocks + bar']:7.3f} s  {n / t['blocks + bar']:12,.0f} examples/s  "
          f"ratio {t['blocks + bar'] / t['whole']:.3f}")
    size = sum(a.nbytes for a in model._arrays.values())
    print(f"  parameter copy per epoch    {t['snapshot']:7.3f} s  ({size / 2**20:.0f} MiB)  "
          f"ratio {t['snapshot'] / t['whole']:.4f} of the epoch")


def validation_costs():
    n_users, n_items, n_interactions = 100_000, 50_000, 1_000_000
    data = hx.datasets.synthetic(n_users=n_users, n_items=n_items, n_interactions=n_interactions, random_state=2)
    train, valid = data.split(test_fraction=0.2, random_state=0)
    model = hx.Quorvane(no_components=32, random_state=0).fit(train, epochs=1)
    epoch = cpu_seconds(lambda: model.fit_partial(train, epochs=1))
    vmatrix = valid.matrix
    users = int(np.count_nonzero(np.diff(vmatrix.indptr)))
    sample = base.validation_sample(vmatrix, base.VALIDATION_USERS)
    default = cpu_seconds(lambda: model._validation_metrics(sample, model.train_matrix_, 1, auc=False))
    before = cpu_seconds(lambda: hx.evaluate(model, valid, train, k=10, num_threads=1))
    print(f"\nvalidation after an epoch: {train.matrix.nnz:,} training interactions, {users:,} validation users, "
          f"{n_items:,} items, one thread, CPU seconds")
    print(f"  epoch                                   {epoch:7.2f} s")
    print(f"  validation, sample of {base.VALIDATION_USERS:,} users, top-k  {default:7.2f} s  "
          f"ratio {default / epoch:.2f} of the epoch")
    print(f"  validation, all users with AUC (before) {before:7.2f} s  ratio {before / epoch:.2f} of the epoch  "
          f"({before / default:.1f}x the default)")
    # At 10M interactions with the same catalogue an epoch takes about ten times as long
    # (its cost is per interaction); the default validation does not grow (10,000 users
    # against the same items), the full one grows with the validation users.
    scale = 10_000_000 / train.matrix.nnz
    print(f"  extrapolated to 10M interactions ({scale:.1f}x the examples, {n_items:,} items): default validation "
          f"~{default / (epoch * scale):.2f} of an epoch; the full one with AUC over 5x the users "
          f"~{before * 5 / (epoch * scale):.2f}")


if __name__ == "__main__":
    epoch_costs()
    validation_costs()
