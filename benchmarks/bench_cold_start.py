"""Scoring users and items the model has not seen, against scoring known ones, through the
public API: top-10 recommendations over a 4,000-item catalogue for 2,000 users, and
200,000 (user, item) pair scores, with 1 and 2 threads. New entities are described by
their features (a {label: names} mapping, and a (labels, matrix) pair); the ratio is new
over known time, so 1.0 means no cost for being new."""

import time

import numpy as np
import scipy.sparse as sp

import halvendrix as hx

N_USERS, N_ITEMS, N_USER_FEATURES, N_ITEM_FEATURES = 5000, 4000, 20, 50
RUNS = 5


def best_of(fn):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    rng = np.random.default_rng(0)
    users = rng.integers(0, N_USERS, 200_000)
    items = np.minimum(rng.zipf(1.3, 200_000) - 1, N_ITEMS - 1)
    user_features = {f"u{u}": [f"uf{f}" for f in rng.choice(N_USER_FEATURES, 2, replace=False)]
                     for u in range(N_USERS)}
    item_features = {f"i{i}": [f"if{f}" for f in rng.choice(N_ITEM_FEATURES, 3, replace=False)]
                     for i in range(N_ITEMS)}
    data = hx.Interactions.from_records([f"u{u}" for u in users], [f"i{i}" for i in items],
                                        user_features=user_features, item_features=item_features)
    model = hx.Quorvane(no_components=32, random_state=0).fit(data, epochs=1)

    # 2,000 new users, each described like a known one (same numbers of features)
    known = data.user_labels[:2000]
    new = {f"new{u}": [f"uf{f}" for f in rng.choice(N_USER_FEATURES, 2, replace=False)] for u in range(2000)}
    names = model.user_feature_names_
    index = {n: j for j, n in enumerate(names)}
    rows = [[index[f] for f in feats] for feats in new.values()]
    matrix = sp.csr_matrix((np.ones(4000, np.float32), np.concatenate(rows), np.arange(0, 4001, 2)),
                           shape=(2000, len(names)))
    pair = (list(new), matrix)
    new_items = {f"newi{i}": [f"if{f}" for f in rng.choice(N_ITEM_FEATURES, 3, replace=False)] for i in range(400)}

    pair_users = rng.integers(0, 2000, 200_000)
    pair_items = data.item_labels[rng.integers(0, N_ITEMS, 200_000)]
    new_labels = np.array(list(new), dtype=object)[pair_users]

    print(f"{N_USERS} users, {N_ITEMS} items, no_components 32; best of {RUNS} runs")
    print(f"{'task':<52}{'threads':>8}{'known/s':>12}{'new/s':>12}{'new/known time':>16}")
    for threads in (1, 2):
        cases = [
            ("recommend top-10, 2,000 users (mapping)",
             lambda: model.recommend(known, k=10, num_threads=threads),
             lambda: model.recommend(list(new), k=10, num_threads=threads, user_features=new), 2000),
            ("recommend top-10, 2,000 users (labels, matrix)",
             lambda: model.recommend(known, k=10, num_threads=threads),
             lambda: model.recommend(pair[0], k=10, num_threads=threads, user_features=pair), 2000),
            ("recommend top-10 with 400 new items in the catalogue",
             lambda: model.recommend(known, k=10, num_threads=threads),
             lambda: model.recommend(known, k=10, num_threads=threads, item_features=new_items), 2000),
            ("predict 200,000 pairs (mapping)",
             lambda: model.predict(data.user_labels[pair_users], pair_items, num_threads=threads),
             lambda: model.predict(new_labels, pair_items, num_threads=threads, user_features=new), 200_000),
        ]
        for name, known_call, new_call, count in cases:
            t_known, t_new = best_of(known_call), best_of(new_call)
            print(f"{name:<52}{threads:>8}{count / t_known:>12,.0f}{count / t_new:>12,.0f}{t_new / t_known:>16.2f}")


if __name__ == "__main__":
    main()
