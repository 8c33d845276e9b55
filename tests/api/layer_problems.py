"""Generated problems and brute-force references shared by the Python-layer tests."""

import numpy as np
import scipy.sparse as sp


def structured_matrix(seed=0, n_users=120, n_items=80, rank=3, threshold=1.2):
    """Users like items whose hidden taste vector points their way: a low-rank set that a
    factorization model should rank far better than item popularity does."""
    rng = np.random.default_rng(seed)
    users = rng.normal(size=(n_users, rank))
    items = rng.normal(size=(n_items, rank))
    liked = (users @ items.T) > threshold
    liked[np.arange(n_users), rng.integers(0, n_items, n_users)] = True  # nobody without interactions
    return sp.csr_matrix(liked.astype(np.float32))



def popularity_precision(train, test, k=10):
    """precision@k of recommending the most popular unseen items to everybody."""
    pop = np.asarray(train.matrix.sum(axis=0)).ravel()
    hits, users = 0.0, 0
    for u in range(train.n_users):
        t = test.matrix.indices[test.matrix.indptr[u]:test.matrix.indptr[u + 1]]
        if t.size == 0:
            continue
        seen = set(train.matrix.indices[train.matrix.indptr[u]:train.matrix.indptr[u + 1]])
        ranked = [i for i in np.argsort(-pop, kind="stable") if i not in seen][:k]
        hits += len(set(ranked) & set(t)) / k
        users += 1
    return hits / users



def brute_topk(scores, k, exclude_rows):
    out = []
    for u, s in enumerate(scores):
        cand = [i for i in range(len(s)) if i not in exclude_rows[u] and not np.isnan(s[i])]
        cand.sort(key=lambda i: (-s[i], i))
        out.append((cand + [-1] * k)[:k])
    return np.array(out, np.int32)



def brute_metrics(scores, test, train, k):
    """Per-user metrics straight from their definitions, in float64 except the AUC, which
    follows the float32 accumulation of the native AUC routine."""
    n_items = scores.shape[1]
    out = {"user": [], "auc": [], "precision": [], "recall": [], "ndcg": []}
    for u in range(test.shape[0]):
        t = list(test.indices[test.indptr[u]:test.indptr[u + 1]])
        if not t:
            continue
        seen = set(train.indices[train.indptr[u]:train.indptr[u + 1]]) if train is not None else set()
        s = scores[u]
        # each test item against the negatives only: the user's other test items never count
        ranks = sorted(sum(1 for f in range(n_items) if f not in t and f not in seen and s[f] >= s[i]) for i in t)
        n_neg = n_items - len(seen) - len(t)
        if n_neg <= 0:
            auc = np.float32(0.5)
        else:
            acc = np.float32(0)
            for r in ranks:
                acc = (np.float32(1) - np.float32(r) / np.float32(n_neg)) + acc
            auc = acc / np.float32(len(t))
        order = sorted((f for f in range(n_items) if f not in seen and not np.isnan(s[f])), key=lambda f: (-s[f], f))
        hits = [f in t for f in order[:k]]
        dcg = sum(1 / np.log2(p + 2) for p, h in enumerate(hits) if h)
        ideal = sum(1 / np.log2(p + 2) for p in range(min(k, len(t))))
        out["user"].append(u)
        out["auc"].append(float(auc))
        out["precision"].append(sum(hits) / k)
        out["recall"].append(sum(hits) / len(t))
        out["ndcg"].append(dcg / ideal)
    return out
