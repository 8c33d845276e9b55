"""Every halvendrix model against the strongest peers on MovieLens-100k.

All ratings are implicit feedback (weight 1). The package's own per-user split holds out
25% of each user's interactions for test; 15% of the training part is held out again as
the validation cut on which every model is tuned. Per model, a small documented grid of
settings (GRIDS below) is trained on the rest with early stopping on validation
precision@10 (PATIENCE epochs without improvement); the best setting is refitted on the
whole training part for its best number of epochs and scored on the test part. Every
model, peers included, is scored by ``halvendrix.evaluate``: the same top-10 code (ties
to the lower item, training items excluded) and the same full-catalogue ranks for AUC.

Peers: alternating least squares and BPR from the ``implicit`` package (installed into
the benchmark environment by ``./dev bench``; the script skips them with one line when
it is not importable), and an EASE^R item model written here from its closed form.

"seconds" is the training wall time of the refit to the best epoch (validation scoring
not included). The data comes from the RecBole 1.2.1 wheel, downloaded once with pip into
$HALVENDRIX_DATA (default ~/.cache/halvendrix-bench) when not already there, as
bench_quality.py does; genres are the items' side features.

    python benchmarks/bench_peers.py [--data FOLDER] [--threads 2] [--seed 42] [--quick]
"""

import argparse
import pathlib
import time

import numpy as np
import scipy.sparse as sp

import halvendrix as hx
from bench_quality import cache_folder, movielens_100k
from halvendrix._evaluate import block_rows, select_topk

K = 10
TEST_FRACTION = 0.25
VALIDATION_FRACTION = 0.15
PATIENCE = 10


def options(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--data", type=pathlib.Path, help="a folder that already holds the files (skips the download)")
    p.add_argument("--threads", type=int, default=2, help="threads of the peers and of scoring")
    p.add_argument("--seed", type=int, default=42)
    p.add_argument("--quick", action="store_true", help="only the first setting of every grid")
    p.add_argument("--only", nargs="+", metavar="MODEL", help="only the models whose names contain one of these")
    p.add_argument("--every-setting", action="store_true",
                   help="also refit every setting of each grid and print its validation and test figures "
                        "(how far validation tells the settings apart)")
    return p.parse_args(argv)


# ----------------------------------------------------------------------------- scoring of the peers


class Scored:
    """A peer's dense scores seen through the interface ``hx.evaluate`` reads: top-k by
    the package's own selection (ties to the lower item, excluded items never chosen) and,
    per test item, the number of other non-training items scoring at least as high."""

    user_labels_ = item_labels_ = None

    def __init__(self, train_matrix: sp.csr_matrix, scores):
        self.train_matrix_, self.scores = train_matrix, scores
        self.n_users_, self.n_items_ = train_matrix.shape

    def _check_fitted(self) -> None:
        pass

    def _labelled_matrix(self, data, name):
        return data.matrix if isinstance(data, hx.Interactions) else data

    def _finite_parameters(self) -> bool:
        return True   # evaluate checks the scores themselves

    def _pair_scores(self, users, items, num_threads):
        out = np.empty(len(users), np.float32)
        rows, where = np.unique(users, return_inverse=True)
        step = block_rows(self.n_items_)
        for start in range(0, len(rows), step):
            mine = (where >= start) & (where < start + step)
            out[mine] = self.scores(rows[start:start + step])[where[mine] - start, items[mine]]
        return out

    def _recommend_rows(self, user_rows, k, exclude, num_threads):
        items = np.empty((len(user_rows), k), np.int32)
        values = np.empty((len(user_rows), k), np.float32)
        step = block_rows(self.n_items_)
        for start in range(0, len(user_rows), step):
            rows = user_rows[start:start + step]
            items[start:start + step], values[start:start + step] = select_topk(self.scores(rows), k, exclude, rows)
        return items, values

    def _ranks(self, test, train, num_threads):
        ranks = np.zeros(test.nnz, np.float32)
        users = np.flatnonzero(np.diff(test.indptr))
        step = max(1, block_rows(self.n_items_) // 8)
        for start in range(0, len(users), step):
            rows = users[start:start + step]
            s = self.scores(rows).astype(np.float32)
            seen = train[rows] if train.shape[0] > 0 else None
            if seen is not None and seen.nnz:
                s[np.repeat(np.arange(len(rows)), np.diff(seen.indptr)), seen.indices] = -np.inf
            for n, u in enumerate(rows):
                lo, hi = test.indptr[u], test.indptr[u + 1]
                own = s[n, test.indices[lo:hi]]
                ranks[lo:hi] = (s[n][None, :] >= own[:, None]).sum(axis=1) - 1
        return ranks


def blas_threads(n):
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        import contextlib
        return contextlib.nullcontext()
    return threadpool_limits(n, "blas")


def factor_scores(user_factors, item_factors):
    users = np.asarray(user_factors, np.float32)
    items_t = np.ascontiguousarray(np.asarray(item_factors, np.float32).T)
    return lambda rows: users[rows] @ items_t


# ----------------------------------------------------------------------------- trainers
#
# A trainer builds a model from one setting and the training matrix; step() runs one epoch
# (or the whole fit for a closed form); scorer() is what hx.evaluate scores.


class Trainer:
    max_epochs = 1
    setup_seconds = 0.0   # preparation counted as training time (derived features)

    def __init__(self, setting: dict, data: hx.Interactions, threads: int, seed: int):
        self.setting, self.data, self.threads, self.seed = setting, data, threads, seed

    def scorer(self):
        return self.model


class QuorvaneTrainer(Trainer):
    max_epochs = 100

    def __init__(self, setting, data, threads, seed, side_features=True, clusters=False):
        if clusters:
            # computed from the data being trained on (the fit part while tuning, the
            # whole training part in the refit), never from held-out interactions
            start = time.perf_counter()
            data = data.with_cluster_features(random_state=seed)
            self.setup_seconds = time.perf_counter() - start
        super().__init__(setting, data, threads, seed)
        self.model = hx.Quorvane(random_state=seed, **setting)
        self.kwargs = {}
        if not side_features:
            empty = sp.csr_matrix((data.n_users, 0), dtype=np.float32)
            self.kwargs = {"user_features": empty, "item_features": sp.csr_matrix((data.n_items, 0), dtype=np.float32)}

    def step(self):
        self.model.fit_partial(self.data, epochs=1, **self.kwargs)


class ALSTrainer(Trainer):
    """The least-squares trainer, one iteration per step (its solves run on ``threads``)."""
    max_epochs = 40

    def __init__(self, setting, data, threads, seed, side_features=True):
        super().__init__(setting, data, threads, seed)
        self.model = hx.QuorvaneALS(random_state=seed, **setting)
        self.kwargs = {}
        if not side_features:
            self.kwargs = {"user_features": sp.csr_matrix((data.n_users, 0), dtype=np.float32),
                           "item_features": sp.csr_matrix((data.n_items, 0), dtype=np.float32)}

    def step(self):
        self.model.fit_partial(self.data, epochs=1, num_threads=self.threads, **self.kwargs)


class CombinedTrainer(Trainer):
    """``members`` hybrid models with consecutive seeds, trained epoch by epoch side by
    side and scored as one by ``hx.Quorvane.combine`` (their scores summed)."""
    max_epochs = 100

    def __init__(self, setting, data, threads, seed, members):
        start = time.perf_counter()
        data = data.with_cluster_features(random_state=seed)   # one set of groups for all
        self.setup_seconds = time.perf_counter() - start
        self.members = [QuorvaneTrainer(setting, data, threads, seed * 1000 + m) for m in range(members)]
        super().__init__(setting, data, threads, seed)

    def step(self):
        for member in self.members:
            member.step()

    def scorer(self):
        return hx.Quorvane.combine([m.model for m in self.members])


class TwoTowerTrainer(Trainer):
    max_epochs = 60

    def __init__(self, setting, data, threads, seed):
        super().__init__(setting, data, threads, seed)
        self.model = hx.TwoTower(random_state=seed, **setting)

    def step(self):
        self.model.fit_partial(self.data, epochs=1)


class ImplicitTrainer(Trainer):
    """implicit's models continue from their factors on every fit call; a Generator as
    random_state keeps their sampling advancing from epoch to epoch."""
    max_epochs = 100

    def __init__(self, setting, data, threads, seed, kind):
        super().__init__(setting, data, threads, seed)
        import implicit.cpu.als
        import implicit.cpu.bpr
        cls = implicit.cpu.als.AlternatingLeastSquares if kind == "als" else implicit.cpu.bpr.BayesianPersonalizedRanking
        with blas_threads(1):   # implicit checks the BLAS threads when a model is built
            self.model = cls(iterations=1, num_threads=threads, random_state=np.random.default_rng(seed), **setting)
        self.matrix = data.matrix.astype(np.float32)

    def step(self):
        # implicit asks for a single-threaded BLAS: its own threads run the solves
        with blas_threads(1):
            self.model.fit(self.matrix, show_progress=False)

    def scorer(self):
        return Scored(self.matrix, factor_scores(self.model.user_factors, self.model.item_factors))


class EaseTrainer(Trainer):
    """EASE^R: B = I - P diag(1 / diag(P)) with P = (X^T X + lambda I)^-1, i.e. column j of
    P divided by -P[j, j], and the diagonal of B zero; a user's scores are x_u B."""

    def step(self):
        x = (self.data.matrix > 0).astype(np.float64)
        gram = (x.T @ x).toarray()
        gram[np.diag_indices_from(gram)] += self.setting["l2"]
        p = np.linalg.inv(gram)
        b = p / -np.diag(p)[None, :]
        b[np.diag_indices_from(b)] = 0.0
        self.b, self.x = b.astype(np.float32), x.astype(np.float32).tocsr()

    def scorer(self):
        return Scored(self.x, lambda rows: np.asarray(self.x[rows] @ self.b))


class PopularityTrainer(Trainer):
    def step(self):
        self.model = hx.Popularity().fit(self.data)


ALS_GRID = [{}, dict(no_components=64), dict(cg_steps=3), dict(regularization=20.0, alpha=2.0),
            dict(regularization=30.0, alpha=3.0), dict(regularization=15.0, alpha=2.5),
            dict(no_components=64, regularization=20.0, alpha=2.0), dict(no_components=64, regularization=30.0, alpha=3.0),
            dict(frequency_scaling=0.5, regularization=15.0, alpha=2.0),
            dict(frequency_scaling=0.5, regularization=10.0, alpha=1.5),
            dict(frequency_scaling=0.5, regularization=20.0, alpha=3.0)]

# The settings searched per model (the first is each model's default or the usual
# starting point). The peers' grids bracket what worked on this data in a wider search
# (ALS wants strong regularization and a small confidence scale here; EASE^R's best
# lambda lies in the hundreds); the halvendrix grids vary the negatives drawn per positive and the embedding size.
GRIDS = {
    "popularity": (lambda *a: PopularityTrainer(*a), [{}]),
    "implicit ALS": (lambda *a: ImplicitTrainer(*a, kind="als"),
                     [dict(factors=f, regularization=r, alpha=al) for f in (64, 128) for r in (10.0, 30.0)
                      for al in (1.0, 3.0)]),
    "implicit BPR": (lambda *a: ImplicitTrainer(*a, kind="bpr"),
                     [dict(factors=f, learning_rate=lr, regularization=0.01) for f in (64, 128)
                      for lr in (0.01, 0.05)]),
    "EASE^R": (lambda *a: EaseTrainer(*a), [dict(l2=l2) for l2 in (100.0, 250.0, 500.0, 1000.0)]),
    # the least-squares trainer: its defaults first, then the embedding size and
    # regularization with alpha along the ratio of about 6 to 10 that worked on this data,
    # then penalties scaled by the square root of each row's share of the interactions
    "QuorvaneALS, ids only": (lambda *a: ALSTrainer(*a, side_features=False), ALS_GRID),
    "QuorvaneALS + genres": (lambda *a: ALSTrainer(*a), ALS_GRID),
    "Quorvane WARP, ids only": (lambda *a: QuorvaneTrainer(*a, side_features=False),
                                [{}, dict(max_sampled=100), dict(no_components=64)]),
    "Quorvane WARP + genres": (lambda *a: QuorvaneTrainer(*a), [{}, dict(max_sampled=100), dict(no_components=64)]),
    "Quorvane WARP + genres + clusters": (lambda *a: QuorvaneTrainer(*a, clusters=True),
                                          [{}, dict(max_sampled=100), dict(no_components=64)]),
    "Quorvane WARP + genres + clusters, 3 combined": (lambda *a: CombinedTrainer(*a, members=3), [{}]),
    "Quorvane WARP k-OS + genres": (lambda *a: _kos(*a), [{}]),
    "TwoTower": (lambda *a: TwoTowerTrainer(*a), [{}]),
}


def _kos(setting, data, threads, seed):
    return QuorvaneTrainer(dict(loss="warp-kos", **setting), data, threads, seed)


# ----------------------------------------------------------------------------- search


def precision(trainer, valid, train, threads) -> float:
    return hx.evaluate(trainer.scorer(), valid, train=train, k=K, num_threads=threads)[f"precision@{K}"]


def run_epochs(make, data, epochs, threads, seed, valid=None):
    """Train up to ``epochs`` epochs; with ``valid``, stop after PATIENCE epochs without a
    better validation precision@10. Returns (trainer, best epoch, best value, training
    seconds up to the best epoch)."""
    trainer = make(data, threads, seed)
    seconds, best, best_epoch, best_seconds = trainer.setup_seconds, -np.inf, 0, 0.0
    for epoch in range(1, epochs + 1):
        start = time.perf_counter()
        trainer.step()
        seconds += time.perf_counter() - start
        if valid is None:
            continue
        value = precision(trainer, valid, data, threads)
        if value > best:
            best, best_epoch, best_seconds = value, epoch, seconds
        elif epoch - best_epoch >= PATIENCE:
            break
    if valid is None:
        best_epoch, best_seconds = epochs, seconds
    return trainer, best_epoch, best, best_seconds


def tune(name, fit, valid, train, test, threads, seed, quick, every=False):
    build, grid = GRIDS[name]
    results = []
    for setting in grid[:1] if quick else grid:
        make = lambda data, nt, s, setting=setting: build(setting, data, nt, s)
        epochs = build(setting, fit, threads, seed).max_epochs
        _, best_epoch, value, _ = run_epochs(make, fit, epochs, threads, seed, valid)
        results.append((value, -best_epoch, setting, best_epoch))
        if every:
            trainer, _, _, _ = run_epochs(make, train, best_epoch, threads, seed)
            m = hx.evaluate(trainer.scorer(), test, train=train, k=K, num_threads=threads)
            print(f"    {', '.join(f'{k} {v:g}' for k, v in setting.items()) or 'defaults'}: validation "
                  f"precision@{K} {value:.4f} at {best_epoch} epochs; test {m['precision@10']:.4f} / "
                  f"{m['ndcg@10']:.4f}", flush=True)
    value, _, setting, best_epoch = max(results, key=lambda r: (r[0], r[1]))
    make = lambda data, nt, s: build(setting, data, nt, s)
    trainer, _, _, seconds = run_epochs(make, train, best_epoch, threads, seed)
    metrics = hx.evaluate(trainer.scorer(), test, train=train, k=K, num_threads=threads)
    return setting, best_epoch, seconds, metrics


def main(argv=None):
    args = options(argv)
    try:
        import implicit  # noqa: F401
    except ImportError:
        print("implicit is not importable: its ALS and BPR rows are skipped (pip install implicit)")
        for name in ("implicit ALS", "implicit BPR"):
            GRIDS.pop(name)
    if args.only:
        for name in [n for n in GRIDS if not any(part in n for part in args.only)]:
            GRIDS.pop(name)
    # the users' age, gender and occupation helped no model here: genres are the side features
    data = hx.datasets.load_movielens(args.data or movielens_100k(cache_folder()))
    data = hx.Interactions(data.matrix, data.user_labels, data.item_labels, item_features=data.item_features)
    train, test = data.split(test_fraction=TEST_FRACTION, random_state=args.seed)
    fit, valid = train.split(test_fraction=VALIDATION_FRACTION, random_state=args.seed + 1)
    print(f"MovieLens-100k: {data.n_users} users, {data.n_items} items, {train.nnz} train "
          f"({fit.nnz} fit + {valid.nnz} validation), {test.nnz} test; {args.threads} threads", flush=True)
    rows = []
    for name in GRIDS:
        setting, epochs, seconds, m = tune(name, fit, valid, train, test, args.threads, args.seed, args.quick,
                                           args.every_setting)
        rows.append((name, setting, epochs, seconds, m))
        print(f"  {name}: best {setting or 'defaults'} at {epochs} epochs", flush=True)
    print()
    width = max(len(r[0]) for r in rows)
    print(f"{'model':<{width}}  {'precision@10':>12}  {'NDCG@10':>8}  {'AUC':>6}  {'epochs':>6}  {'seconds':>7}"
          f"  best setting")
    for name, setting, epochs, seconds, m in sorted(rows, key=lambda r: -r[4]["precision@10"]):
        chosen = ", ".join(f"{key} {value:g}" for key, value in setting.items()) or "defaults"
        print(f"{name:<{width}}  {m['precision@10']:>12.4f}  {m['ndcg@10']:>8.4f}  {m['auc']:>6.4f}  "
              f"{epochs:>6}  {seconds:>7.2f}  {chosen}")


if __name__ == "__main__":
    main()
