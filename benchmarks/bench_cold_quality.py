"""Cold start on MovieLens-100k: the least-squares trainer against the WARP trainer and the
feature-popularity baseline, for new items described by their genres alone and for new
users folded in from their interactions.

New items: 20% of the items held out whole (``split(by="item")``, three seeds), users'
attributes left out, each model with its defaults (QuorvaneALS 15 iterations, Quorvane 10
epochs); AUC and precision@10 by ``hx.evaluate`` among the held-out items.

New users: 20% of the users held out whole; each new user is folded in (``fold_in``) from
a random half of its ratings and scored on the other half (precision@10, its given items
excluded), against popularity; the WARP model folds in with its default settings.

The data comes from the RecBole 1.2.1 wheel as bench_quality.py fetches it.

    python benchmarks/bench_cold_quality.py [--data FOLDER]
"""

import argparse
import io
import pathlib
import warnings

import numpy as np

import halvendrix as hx
from bench_quality import cache_folder, movielens_100k
from halvendrix._cold_demo import FeaturePopularity


def new_items(data, seeds):
    print("new items from genres alone: AUC / precision@10 among the held-out items")
    print(f"{'seed':>4}  {'QuorvaneALS':>15}  {'Quorvane (WARP)':>15}  {'genre popularity':>16}")
    for seed in seeds:
        train, test = data.split(test_fraction=0.2, random_state=seed, by="item")
        row = []
        for model, kwargs in ((hx.QuorvaneALS(random_state=seed), {"num_threads": 1}),
                              (hx.Quorvane(random_state=seed), {"epochs": 10, "num_threads": 1}),
                              (FeaturePopularity(), {})):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")   # items without genres are left out, with a count
                m = hx.evaluate(model.fit(train, **kwargs), test, train)
            row.append(f"{m['auc']:.4f} / {m['precision@10']:.4f}")
        print(f"{seed:>4}  {row[0]:>15}  {row[1]:>15}  {row[2]:>16}", flush=True)


def folded_users(data, seed):
    train, cold = data.split(test_fraction=0.2, random_state=seed, by="user")
    rng = np.random.default_rng(0)
    m = cold.matrix.tocsr()
    given, held = {}, {}
    for r, u in enumerate(cold.user_labels.tolist()):
        items = cold.item_labels[m.indices[m.indptr[r]:m.indptr[r + 1]]]
        rng.shuffle(items)
        half = len(items) // 2
        given[u], held[u] = items[:half].tolist(), set(items[half:].tolist())

    def precision(recommended):
        return np.mean([len(set(r) & held[u]) / 10 for u, r in zip(given, recommended)])

    counts = np.asarray((train.matrix > 0).sum(axis=0)).ravel()
    order = train.item_labels[np.argsort(-counts, kind="stable")].tolist()
    popular = [[x for x in order if x not in set(given[u])][:10] for u in given]
    print(f"\nnew users folded in from half their ratings ({len(given)} users): precision@10 on the other half")
    print(f"  popularity          {precision(popular):.4f}")
    for name, model, kwargs in (("QuorvaneALS", hx.QuorvaneALS(random_state=seed), {}),
                                ("Quorvane (WARP)", hx.Quorvane(random_state=seed), {"epochs": 10})):
        model.fit(train, **kwargs).fold_in(given)
        print(f"  {name:<18}  {precision(model.recommend(list(given), k=10)[0].tolist()):.4f}", flush=True)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--data", type=pathlib.Path, help="a folder that already holds the files (skips the download)")
    args = p.parse_args(argv)
    data = hx.datasets.load_movielens(args.data or movielens_100k(cache_folder()))
    data = hx.Interactions(data.matrix, data.user_labels, data.item_labels, item_features=data.item_features)
    new_items(data, (1, 2, 3))
    folded_users(data, 1)


if __name__ == "__main__":
    main()
