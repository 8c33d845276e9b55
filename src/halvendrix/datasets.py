"""Data sets: a seeded generator of implicit feedback and readers of MovieLens downloads.

Both return an :class:`~halvendrix.Interactions` with item side features (genre tags)
and, where the source has them, user side features.
"""

from __future__ import annotations

import math
import os
import re
import warnings
from pathlib import Path

import numpy as np
import scipy.sparse as sp

__all__ = ["synthetic", "load_movielens"]

# Genre names shared by the generator and the MovieLens 100k reader (whose u.item stores
# genres as 19 flags in this order when no u.genre file is present).
_GENRES_100K = ("unknown", "Action", "Adventure", "Animation", "Children's", "Comedy", "Crime",
                "Documentary", "Drama", "Fantasy", "Film-Noir", "Horror", "Musical", "Mystery",
                "Romance", "Sci-Fi", "Thriller", "War", "Western")
_GENRES = _GENRES_100K[1:]
# How common each genre is as an item's main genre: a few broad genres, many niche ones.
_GENRE_PREVALENCE = np.array([8, 4, 1.5, 2, 14, 4, 1.5, 22, 1, 0.8, 3, 1.5, 2, 6, 3, 7, 1.5, 1])
_AGE_GROUPS = ("age:under-18", "age:18-24", "age:25-34", "age:35-44", "age:45-49", "age:50-55",
               "age:56+")
_AGE_SHARE = np.array([0.05, 0.2, 0.35, 0.18, 0.08, 0.08, 0.06])
_OCCUPATIONS = ("administrator", "artist", "doctor", "educator", "engineer", "entertainment",
                "executive", "healthcare", "homemaker", "lawyer", "librarian", "marketing",
                "none", "other", "programmer", "retired", "salesman", "scientist", "student",
                "technician", "writer")


def synthetic(n_users: int = 1000, n_items: int = 1700, n_interactions: int = 100_000, *,
              popularity_exponent: float = 1.2, taste_strength: float = 6.0,
              random_state: int | None = 42):
    """Generate implicit feedback with the structure of a small movie-rating data set.

    Items have a power-law popularity and one to three genre tags (item features
    ``"genre:<name>"``); users have an age group and an occupation (user features
    ``"age:<range>"``, ``"occupation:<name>"``) and a few genre tastes. A user's tastes
    are drawn partly from preferences shared by their age group and occupation, so the
    user features carry part of the signal; the rest is personal. Every item also belongs
    to one of 16 private clusters that no tag describes, and every user likes each cluster
    more or less, which only per-item and per-user (identity) parameters can learn. Each
    user picks a heavy-tailed (log-normal) number of distinct items: at least 20, or a
    fifth of the mean when that is smaller, so that most interactions come from the
    heavy tail at any scale (short and long histories, as in real data). One pick chooses a genre, with probability growing with the genre's
    popularity and the user's taste for it, then an item of that genre, with probability
    proportional to its popularity times exp(the user's liking of its cluster); a user's
    repeats are dropped.

    The cost grows with the number of interactions, not with users x items: picks are
    drawn one by one, and only users who pick a large share of the catalogue (or keep
    drawing the same items) have every item's chance computed, to choose by ranking with
    the same distribution. A million users, 100,000 items and ten million interactions
    take about half a minute of one core.

    Parameters
    ----------
    n_users, n_items : int
        Number of users and items (at least 2 and 25).
    n_interactions : int
        Total number of interactions; at least one per user, at most 40% of the
        catalogue (or 20) per user.
    popularity_exponent : float
        Exponent ``s`` of the item popularity ``(rank + 10) ** -s``; larger makes the few
        popular items dominate and a popularity ranking harder to beat.
    taste_strength : float
        Weight of the user-item taste match in the choice of items; 0 gives choices
        driven by popularity alone.
    random_state : int or None
        Seed; the same seed gives the same data set.

    Returns
    -------
    Interactions
        Binary interactions; user labels ``"user-0001"``..., item labels
        ``"<main genre>-0001"``..., with user and item side features and item names
        such as ``"Drama #12 (Romance, War)"`` (main genre, number, further genres).

    Examples
    --------
    >>> import halvendrix as hx
    >>> data = hx.datasets.synthetic(n_users=100, n_items=200, n_interactions=3000)
    >>> data.shape
    (100, 200)
    """
    n_users = _check_count("n_users", n_users, 2)
    n_items = _check_count("n_items", n_items, 25)
    n_interactions = _check_count("n_interactions", n_interactions, n_users)
    cap = max(20, int(0.4 * n_items))
    if n_interactions > n_users * cap:
        raise ValueError(f"n_interactions must be at most n_users * 40% of n_items "
                         f"({n_users * cap}), got {n_interactions}")
    popularity_exponent = _check_real("popularity_exponent", popularity_exponent)
    taste_strength = _check_real("taste_strength", taste_strength)
    if random_state is not None and (isinstance(random_state, bool)
                                     or not isinstance(random_state, (int, np.integer))):
        raise TypeError(f"random_state must be an integer or None, got {type(random_state).__name__}")
    rng = np.random.default_rng(random_state)
    items = _synthetic_items(rng, n_items, popularity_exponent)
    users = _synthetic_users(rng, n_users)
    counts = _activity(rng, n_users, n_interactions, _activity_floor(n_users, n_interactions), cap)
    chooser = _Chooser(items, users, taste_strength)
    user_index, item_index = chooser.choose(rng, counts)
    return _interactions(items, users, user_index, item_index)


def _check_count(name: str, value, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return int(value)


def _check_real(name: str, value, minimum: float = 0.0) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}")
    if not np.isfinite(value) or value < minimum:
        raise ValueError(f"{name} must be a finite number >= {minimum}, got {value}")
    return float(value)


# Number of private item clusters; spread of a user's private liking of a cluster.
_PRIVATE_CLUSTERS = 16
_PRIVATE_SPREAD = 1.0


def _synthetic_items(rng, n_items: int, popularity_exponent: float) -> dict:
    """A main genre by prevalence, up to two more, a private cluster, and a popularity
    that falls as a power of a random rank."""
    n_genres = len(_GENRES)
    prevalence = _GENRE_PREVALENCE / _GENRE_PREVALENCE.sum()
    main = rng.choice(n_genres, size=n_items, p=prevalence)
    tags = np.zeros((n_items, n_genres), bool)
    tags[np.arange(n_items), main] = True
    extra = rng.choice(n_genres, size=(n_items, 2), p=prevalence)
    keep_extra = rng.random((n_items, 2)) < np.array([0.5, 0.2])
    for column in range(2):
        rows = np.flatnonzero(keep_extra[:, column])
        tags[rows, extra[rows, column]] = True
    cluster = rng.integers(0, _PRIVATE_CLUSTERS, size=n_items)
    log_popularity = -popularity_exponent * np.log(rng.permutation(n_items) + 10.0)
    return {"main": main, "tags": tags, "cluster": cluster, "log_popularity": log_popularity}


def _synthetic_users(rng, n_users: int) -> dict:
    """An age group and an occupation, each with shared genre preferences, mixed with a
    personal pick of one to three genres; a private liking of each item cluster."""
    n_genres = len(_GENRES)
    age = rng.choice(len(_AGE_GROUPS), size=n_users, p=_AGE_SHARE)
    occupation = rng.choice(len(_OCCUPATIONS), size=n_users)
    age_pref = rng.dirichlet(np.full(n_genres, 0.3), size=len(_AGE_GROUPS))
    occupation_pref = rng.dirichlet(np.full(n_genres, 0.3), size=len(_OCCUPATIONS))
    # One to three distinct genres per user with Dirichlet(1, ..., 1) weights (normalised
    # exponential draws): the j-th pick is uniform among the genres not picked before.
    n_personal = rng.integers(1, 4, size=n_users)
    picks = np.zeros((n_users, 3), np.int64)
    for j in range(3):
        pick = rng.integers(0, n_genres - j, size=n_users)
        for earlier in np.sort(picks[:, :j], axis=1).T:   # skip past the genres taken
            pick += pick >= earlier
        picks[:, j] = pick
    weights = rng.standard_exponential((n_users, 3)) * (np.arange(3) < n_personal[:, None])
    personal = np.zeros((n_users, n_genres))
    np.put_along_axis(personal, picks, weights / weights.sum(axis=1, keepdims=True), axis=1)
    taste = 0.3 * age_pref[age] + 0.3 * occupation_pref[occupation] + 0.4 * personal
    taste /= np.linalg.norm(taste, axis=1, keepdims=True)
    private = _PRIVATE_SPREAD * rng.normal(size=(n_users, _PRIVATE_CLUSTERS))
    return {"age": age, "occupation": occupation, "taste": taste, "private": private}


def _activity_floor(n_users: int, n_interactions: int) -> int:
    """The fewest items a user picks: 20, or a fifth of the mean when that is smaller (a
    floor near the mean would give every user about the same count)."""
    return min(20, max(1, n_interactions // n_users // 5))


def _activity(rng, n_users: int, n_interactions: int, floor: int, cap: int) -> np.ndarray:
    """Heavy-tailed counts per user, between floor and cap, summing to the requested
    total (what the cap cuts off goes to the other users; remainders to the largest
    fractions)."""
    activity = rng.lognormal(mean=0.0, sigma=0.9, size=n_users)
    counts = np.full(n_users, floor, dtype=np.int64)
    while True:
        short = n_interactions - int(counts.sum())
        room = counts < cap
        if short <= 0 or not room.any():
            return counts
        ideal = activity * room / (activity * room).sum() * short
        add = np.floor(ideal).astype(np.int64)
        rest = short - int(add.sum())
        if rest > 0:
            add[np.argsort(-(ideal - add), kind="stable")[:rest]] += 1
        counts = np.minimum(counts + add, cap)


class _Chooser:
    """Draws each user's items without repetition. One draw picks a genre g with
    probability proportional to (popularity of g's items) * exp(taste_strength * the
    user's taste for g), then an item tagged g with probability proportional to its
    popularity times exp(the user's private liking of its cluster). Repeats are dropped
    until a user has ``count`` distinct items: the same selection as drawing one item
    after another from those left.

    The item probabilities are also computed whole for users who pick a large share of
    the catalogue (or whose draws keep repeating): the top ``count`` of log probability
    plus Gumbel noise is the same selection."""

    # Users whose count times this reaches the catalogue size rank the whole catalogue.
    DENSE_FACTOR = 8
    # Largest block of floats held for one block of users.
    BLOCK_FLOATS = 1 << 22

    def __init__(self, items: dict, users: dict, taste_strength: float):
        self.users = users
        self.n_items = len(items["main"])
        n_genres, k = items["tags"].shape[1], _PRIVATE_CLUSTERS
        # (at least the smallest normal double, so every item stays reachable)
        self.log_popularity = items["log_popularity"] - items["log_popularity"].max()
        popularity = np.maximum(np.exp(self.log_popularity), np.finfo(float).tiny)
        self.tags = items["tags"]
        self.cluster = items["cluster"]
        # every (genre, item) pair ordered by group = genre * k + cluster; within a group
        # the cumulative popularity over the group's total, offset by the group number
        item_of, genre_of = np.nonzero(items["tags"].T)[::-1]
        group = genre_of * k + self.cluster[item_of]
        order = np.argsort(group, kind="stable")
        self.group_item, group = item_of[order], group[order]
        weight = popularity[self.group_item]
        self.group_popularity = np.bincount(group, weights=weight, minlength=n_genres * k).reshape(n_genres, k)
        self.item_cdf = np.empty(len(group))
        ends = np.cumsum(np.bincount(group, minlength=n_genres * k))
        for g in np.flatnonzero(self.group_popularity.ravel() > 0):
            lo, hi = ends[g - 1] if g else 0, ends[g]
            within = np.cumsum(weight[lo:hi])
            self.item_cdf[lo:hi] = within / within[-1] + g
            self.item_cdf[hi - 1] = g + 1.0
        self.tag_matrix = items["tags"].T.astype(np.float64)
        # genre weights of every user: popularity of the genre times exp(strength * taste)
        genre_popularity = self.group_popularity.sum(axis=1)
        with np.errstate(divide="ignore"):
            self.log_genre = np.log(genre_popularity) + taste_strength * users["taste"]
        self.log_genre -= self.log_genre.max(axis=1, keepdims=True)

    def choose(self, rng, counts: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """(user rows, item rows) of every pick, sorted by user then item."""
        dense = counts * self.DENSE_FACTOR >= self.n_items
        parts = [self._dense(rng, np.flatnonzero(dense), counts),
                 self._sampled(rng, np.flatnonzero(~dense), counts)]
        keys = np.sort(np.concatenate(parts))
        return keys // self.n_items, keys % self.n_items

    def _group_weights(self, users: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Per user, the chance of each genre over the total weight of its items (0 for a
        genre without items), and exp(private liking) of each cluster."""
        liking = np.exp(self.users["private"][users])
        total = liking @ self.group_popularity.T
        genre = np.divide(np.exp(self.log_genre[users]), total, out=np.zeros_like(total), where=total > 0)
        return genre, liking

    def _log_probabilities(self, users: np.ndarray) -> np.ndarray:
        """(len(users), n_items) log of each item's chance in one draw (up to a constant
        per user)."""
        genre, _ = self._group_weights(users)
        with np.errstate(divide="ignore"):
            return (np.log(genre @ self.tag_matrix) + self.log_popularity
                    + self.users["private"][users][:, self.cluster])

    def _dense(self, rng, users: np.ndarray, counts: np.ndarray,
               exclude: np.ndarray | None = None) -> np.ndarray:
        """Top count[u] of log probability + Gumbel noise, as keys user * n_items + item;
        the keys in the ascending array ``exclude`` are left out."""
        out = []
        block = max(1, self.BLOCK_FLOATS // self.n_items)
        for start in range(0, len(users), block):
            rows = users[start:start + block]
            keys = self._log_probabilities(rows) + rng.gumbel(size=(len(rows), self.n_items))
            if exclude is not None:
                lo, hi = np.searchsorted(exclude, [rows[0] * self.n_items, (rows[-1] + 1) * self.n_items])
                pairs = exclude[lo:hi]
                at = np.minimum(np.searchsorted(rows, pairs // self.n_items), len(rows) - 1)
                mine = rows[at] == pairs // self.n_items
                keys[at[mine], pairs[mine] % self.n_items] = -np.inf
            order = np.argsort(-keys, axis=1, kind="stable")
            c = counts[rows]
            taken = np.arange(self.n_items) < c[:, None]
            out.append(rows.repeat(c) * self.n_items + order[taken])
        return np.concatenate(out) if out else np.zeros(0, np.int64)

    def _sampled(self, rng, users: np.ndarray, counts: np.ndarray) -> np.ndarray:
        """count[u] distinct draws with replacement per user, as keys user * n_items + item."""
        out = []
        n_groups = self.group_popularity.size
        block = max(1, (self.BLOCK_FLOATS >> 2) // n_groups)
        for start in range(0, len(users), block):
            rows = users[start:start + block]
            genre, liking = self._group_weights(rows)
            # chance of each (genre, cluster) group in one draw, as cumulative rows
            weights = (genre[:, :, None] * liking[:, None, :] * self.group_popularity).reshape(len(rows), n_groups)
            cdf = np.cumsum(weights, axis=1)
            cdf /= cdf[:, -1:]
            cdf[:, -1] = 1.0
            cdf += np.arange(len(rows))[:, None]
            picked, need = self._draw_distinct(rng, rows, counts[rows], cdf.ravel(), n_groups)
            out.append(picked)
            if need.any():
                # draws that keep repeating a few likely items: the rest by ranking the
                # catalogue without the items already drawn
                remaining = np.zeros(len(counts), np.int64)
                remaining[rows] = need
                out.append(self._dense(rng, rows[need > 0], remaining, picked))
        return np.concatenate(out) if out else np.zeros(0, np.int64)

    def _draw_distinct(self, rng, rows, need, group_cdf, n_groups) -> tuple[np.ndarray, np.ndarray]:
        """Ascending keys of the distinct draws, and what each user still needs. A user
        stops drawing once its draws reach a quarter of the catalogue: ranking the
        catalogue then costs about as much."""
        picked = np.zeros(0, np.int64)
        need = need.copy()
        spent = np.zeros(need.size, np.int64)
        budget = max(1, self.n_items // 4)
        growth = 1.25
        while True:
            active = np.flatnonzero((need > 0) & (spent < budget))
            if active.size == 0:
                return picked, need
            draws = np.ceil(need[active] * growth).astype(np.int64) + 1
            growth *= 2   # what is still missing after a round is mostly drawn again and again
            spent[active] += draws
            local = active.repeat(draws)
            group = np.searchsorted(group_cdf, local + rng.random(local.size), side="right") - local * n_groups
            position = np.searchsorted(self.item_cdf, group + rng.random(local.size), side="right")
            key = rows[local] * self.n_items + self.group_item[np.minimum(position, len(self.group_item) - 1)]
            # first draw of each new pair, in draw order, unless drawn in an earlier round
            first = _first_occurrences(key)
            first = first[~_in_sorted(key[first], picked)]
            local, key = local[first], key[first]
            fits = _rank_in_runs(local) < need[local]
            need -= np.bincount(local[fits], minlength=need.size)
            picked = np.sort(np.concatenate((picked, key[fits])))


def _rank_in_runs(values: np.ndarray) -> np.ndarray:
    """Position of each entry within its run of equal values (0 for the first)."""
    index = np.arange(len(values))
    starts = np.ones(len(values), bool)
    np.not_equal(values[1:], values[:-1], out=starts[1:])
    return index - np.maximum.accumulate(np.where(starts, index, 0))


def _first_occurrences(values: np.ndarray) -> np.ndarray:
    """Ascending positions of the first occurrence of every distinct value."""
    order = np.argsort(values, kind="stable")
    ordered = values[order]
    first = np.ones(len(values), bool)
    np.not_equal(ordered[1:], ordered[:-1], out=first[1:])
    return np.sort(order[first])


def _in_sorted(values: np.ndarray, sorted_array: np.ndarray) -> np.ndarray:
    """Whether each value occurs in the ascending array."""
    if sorted_array.size == 0:
        return np.zeros(len(values), bool)
    at = np.minimum(np.searchsorted(sorted_array, values), len(sorted_array) - 1)
    return sorted_array[at] == values


def _interactions(items: dict, users: dict, user_index: np.ndarray, item_index: np.ndarray):
    """The Interactions of the picks: labels in sorted order (as from_records orders them),
    feature columns in order of first appearance."""
    from ._data import Interactions, to_csr32
    n_users, n_items = len(users["age"]), len(items["main"])
    user_labels = np.array([f"user-{u + 1:04d}" for u in range(n_users)], dtype=object)
    item_labels = np.array([f"{_GENRES[g].lower()}-{i + 1:04d}" for i, g in enumerate(items["main"].tolist())],
                           dtype=object)
    user_order = np.argsort(user_labels.astype(str), kind="stable")
    item_order = np.argsort(item_labels.astype(str), kind="stable")
    user_row, item_row = np.empty(n_users, np.int64), np.empty(n_items, np.int64)
    user_row[user_order] = np.arange(n_users)
    item_row[item_order] = np.arange(n_items)
    # distinct pairs: sorted keys give the CSR arrays directly
    keys = np.sort(user_row[user_index] * n_items + item_row[item_index])
    indptr = np.zeros(n_users + 1, np.int64)
    np.cumsum(np.bincount(keys // n_items, minlength=n_users), out=indptr[1:])
    matrix = to_csr32(sp.csr_matrix((np.ones(len(keys), np.float32), (keys % n_items).astype(np.int32),
                                     indptr.astype(np.int32)), shape=(n_users, n_items)), "interactions")

    item_tag_rows, item_tag_genres = np.nonzero(items["tags"])
    item_features, item_names = _features_by_first_use(
        item_row[item_tag_rows], item_tag_genres, n_items, [f"genre:{g}" for g in _GENRES])
    owner = np.repeat(np.arange(n_users), 2)
    feature = np.column_stack((users["age"], len(_AGE_GROUPS) + users["occupation"])).ravel()
    user_features, user_names = _features_by_first_use(
        user_row[owner], feature, n_users, [*_AGE_GROUPS, *(f"occupation:{o}" for o in _OCCUPATIONS)])
    return Interactions(matrix, user_labels=user_labels[user_order], item_labels=item_labels[item_order],
                        user_features=user_features, item_features=item_features,
                        user_feature_names=user_names, item_feature_names=item_names,
                        item_names=_display_names(items)[item_order])


def _display_names(items: dict) -> np.ndarray:
    """Readable names from the genre tags: "Drama #12 (Romance, War)" for the twelfth item,
    whose main genre is drama and extra genres romance and war."""
    names = np.empty(len(items["main"]), dtype=object)
    for i, (main, tags) in enumerate(zip(items["main"].tolist(), items["tags"])):
        extra = [_GENRES[g] for g in np.flatnonzero(tags).tolist() if g != main]
        names[i] = f"{_GENRES[main]} #{i + 1}" + (f" ({', '.join(extra)})" if extra else "")
    return names


def _features_by_first_use(rows: np.ndarray, features: np.ndarray, n_rows: int, names: list):
    """A binary (rows x used features) CSR matrix from parallel (row, feature) arrays given
    in generation order, the columns numbered by first appearance; and the column names."""
    from ._data import to_csr32
    used, first = np.unique(features, return_index=True)
    used = used[np.argsort(first)]
    column = np.empty(len(names), np.int64)
    column[used] = np.arange(len(used))
    m = sp.csr_matrix((np.ones(len(rows), np.float32), (rows, column[features])), shape=(n_rows, len(used)))
    return to_csr32(m, "features", weights=False), [names[f] for f in used]


# ---------------------------------------------------------------------------------------
# MovieLens


def load_movielens(path: str | os.PathLike, *, min_rating: float | None = None):
    """Read a MovieLens download as implicit feedback.

    Recognised layouts (a folder holding one of them, or the ratings file itself):

    - the 100k folder: ``u.data`` (tab-separated user, item, rating, timestamp), titles
      and genres from ``u.item`` (genre names from ``u.genre``), users from ``u.user``;
    - ``ratings.csv`` (``userId,movieId,rating,timestamp`` with a header line), titles
      and genres from ``movies.csv`` beside it;
    - ``ratings.dat`` (``::``-separated), titles and genres from ``movies.dat``, users
      from ``users.dat``;
    - a folder with one ``*.inter`` file (tab-separated under a header naming the columns
      ``user_id``, ``item_id``, ``rating``, ``timestamp`` as ``name:type``), titles and
      genres from the ``*.item`` file beside it, users from the ``*.user`` file;
    - ``ratings.parquet`` (or any ``*.parquet`` file named directly) with integer
      ``userId`` (or ``user_id``) and ``movieId`` (or ``item_id``) columns and optional
      ``rating`` and ``timestamp`` columns, titles and genres from ``movies.csv`` beside
      it (needs pyarrow: ``pip install 'halvendrix[data]'``).

    With pyarrow installed, text ratings files are read by its CSV reader straight into
    typed arrays (ten million ratings in a few seconds, in about twice the file's size of
    memory); without it, line by line. A UTF-8 byte-order mark at the start of any file is
    skipped.

    Every rating becomes one interaction of weight 1 (or only ratings of at least
    ``min_rating``), with the rating's time in ``timestamps``. Labels are the user and
    movie ids of the files, read as integers exactly (an id that is not a non-negative
    integer below 2**63 is refused with its file and line). Item names are the titles
    (``"Toy Story (1995)"``), read in the file's encoding (Latin-1 in the older sets,
    UTF-8 in the newer ones). Item features are the genres (``"genre:<name>"``); user
    features are ``"age:<group>"``, ``"gender:<g>"`` and ``"occupation:<o>"`` where the
    user file is present. Missing side files are skipped; a ratings file with no usable
    rows, a line with too few or too many fields or a field that is not a number (each
    named by file and line), a header naming a field twice, or a file that is none of the
    above raises ``ValueError``.

    Parameters
    ----------
    path : str or os.PathLike
        Folder of a MovieLens download, or its ratings file.
    min_rating : float or None
        Keep only ratings of at least this value (e.g. 4 for "liked"); None keeps all.

    Returns
    -------
    Interactions

    Examples
    --------
    >>> import tempfile, pathlib, halvendrix as hx
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> _ = (folder / "u.data").write_text("1\\t10\\t5\\t7\\n1\\t20\\t3\\t8\\n2\\t10\\t4\\t9\\n")
    >>> _ = (folder / "u.item").write_text("10|Heat (1995)|01-Jan-1995||x|0|1\\n")
    >>> data = hx.datasets.load_movielens(folder)
    >>> data.shape, data.item_names.tolist(), data.timestamps.tolist()
    ((2, 2), ['Heat (1995)', None], [7.0, 8.0, 9.0])
    """
    path = Path(os.fspath(path))
    if min_rating is not None:
        min_rating = _check_real("min_rating", min_rating, -np.inf)
    ratings_file, fmt = _find_ratings(path)
    users, items, timestamps = _read_ratings(ratings_file, fmt, min_rating)
    if users.size == 0:
        raise ValueError(f"{ratings_file}: no ratings" + ("" if min_rating is None
                                                          else f" of at least {min_rating:g}"))
    titles, item_features = _read_movies(ratings_file, fmt)
    user_features = _read_user_profiles(ratings_file, fmt)
    # side-file entries of ids without ratings are left out
    if titles is not None or item_features is not None:
        item_set = set(np.unique(items).tolist())
        titles = titles and {k: v for k, v in titles.items() if k in item_set}
        item_features = item_features and {k: v for k, v in item_features.items() if k in item_set}
    if user_features is not None:
        user_set = set(np.unique(users).tolist())
        user_features = {k: v for k, v in user_features.items() if k in user_set}
    from ._data import Interactions
    # (handed over in a dict, so that each column is freed as soon as it is used)
    none = np.zeros(0, np.int64)
    columns = {"users": users, "items": items, "weights": None, "timestamps": timestamps,
               "extra_users": none, "extra_items": none}
    del users, items, timestamps
    return Interactions._from_columns(columns, user_features=user_features or None,
                                      item_features=item_features or None, item_names=titles or None)


def _sources(path: str | os.PathLike) -> tuple[Path, tuple[str, ...]]:
    """What ``load_movielens(path)`` reads: its ratings file, and the name patterns of the
    side files it reads from the ratings file's folder (whether they exist or not)."""
    ratings_file, fmt = _find_ratings(Path(os.fspath(path)))
    return ratings_file, _SIDE_FILES[fmt]


_RATINGS_FILES = (("u.data", "100k"), ("ratings.csv", "csv"), ("ratings.dat", "dat"), ("ratings.parquet", "parquet"))
# The side files read beside a ratings file of each format.
_SIDE_FILES = {"100k": ("u.item", "u.genre", "u.user"), "csv": ("movies.csv",), "dat": ("movies.dat", "users.dat"),
               "inter": ("*.item", "*.user"), "parquet": ("movies.csv",)}


def _find_ratings(path: Path) -> tuple[Path, str]:
    if path.is_dir():
        for name, fmt in _RATINGS_FILES:
            if (path / name).is_file():
                return path / name, fmt
        inter = sorted(p for p in path.glob("*.inter") if p.is_file())
        if len(inter) == 1:
            return inter[0], "inter"
        if len(inter) > 1:
            raise ValueError(f"{path}: more than one *.inter file ({', '.join(p.name for p in inter)}); "
                             f"pass the one to read")
        raise ValueError(f"{path}: no MovieLens ratings file in this folder "
                         f"(expected u.data, ratings.csv, ratings.dat, ratings.parquet or a *.inter file)")
    if not path.exists():
        raise FileNotFoundError(f"{path}: no such file or folder")
    for name, fmt in _RATINGS_FILES:
        if path.name == name:
            return path, fmt
    if path.suffix == ".inter":
        return path, "inter"
    if path.suffix == ".parquet":
        return path, "parquet"
    # A renamed file: recognise the format from its first line.
    first = _first_line(path)
    if re.fullmatch(r"\s*\d+\t\d+\t[\d.]+(\t\d+)?\s*", first):
        return path, "100k"
    if re.fullmatch(r"\s*\d+::\d+::[\d.]+(::\d+)?\s*", first):
        return path, "dat"
    if first.strip().lower().startswith("userid,movieid,rating"):
        return path, "csv"
    if first.startswith("user_id:"):
        return path, "inter"
    raise ValueError(f"{path}: not a MovieLens ratings file (expected u.data, ratings.csv, "
                     f"ratings.dat, ratings.parquet or a *.inter file)")


_BOM = b"\xef\xbb\xbf"


def _decode(data: bytes) -> str:
    # MovieLens files are Latin-1 in the older sets and UTF-8 in the newer ones; a file
    # that is not valid UTF-8 is Latin-1 (which decodes any byte). Every reader drops a
    # UTF-8 byte-order mark at the start of a file: it is no part of the first field.
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def _first_line(path: Path) -> str:
    with open(path, "rb") as f:
        return _decode(f.readline().removeprefix(_BOM)).rstrip("\r\n")


def _read_text(path: Path) -> str:
    with open(path, "rb") as f:
        return _decode(f.read().removeprefix(_BOM))


def _lines(path: Path, block: int = 1 << 22):
    """(line number, line) of every line, read a block at a time. Lines end at "\\n",
    "\\r\\n" or "\\r", as in pyarrow's reader and Python's text files."""
    number = 0
    with open(path, "rb") as f:
        rest = f.read(len(_BOM)).removeprefix(_BOM)
        while True:
            data = f.read(block)
            if data:   # whole lines only, so that no line (nor a character) is cut in two
                data, cut = rest + data, len(rest) + data.rfind(b"\n") + 1
                if cut == len(rest):
                    rest = data
                    continue
                data, rest = data[:cut], data[cut:]
            else:
                data, rest = rest, b""
            lines = _decode(data).replace("\r\n", "\n").replace("\r", "\n").split("\n")
            if lines[-1] == "":
                lines.pop()
            for line in lines:
                number += 1
                yield number, line
            if not rest and not data:
                return


def _header_columns(path: Path, header: str) -> dict[str, int]:
    """Column positions of a ``name:type`` tab-separated header line, by name; a name given
    twice is refused (which of the two columns is meant cannot be told)."""
    columns: dict[str, int] = {}
    for n, field in enumerate(header.split("\t")):
        name = field.split(":")[0].strip()
        if name and name in columns:
            raise ValueError(f"{path}: the header line names the field {name!r} twice")
        columns[name] = n
    return columns


def _table(path: Path, text: str, sep: str | None, start: int) -> list[tuple[int, list[str]]]:
    """(line number, fields) of the non-blank lines from line ``start`` (0-based) on."""
    return [(number, line.split(sep))
            for number, line in enumerate(text.splitlines()[start:], start=start + 1) if line.strip()]


class _Layout:
    """Where the fields of a ratings file are: the separator (None: any run of blanks),
    whether line 1 is a header, the number of fields per line (None: that of the first
    line read) and the column of the user, item, rating and time (None: absent)."""

    def __init__(self, sep: str | None, header: bool, width: int | None, columns: tuple):
        self.sep, self.header, self.width, self.columns = sep, header, width, columns

    def columns_for(self, width: int) -> tuple:
        return self.columns if self.columns is not None else (0, 1, 2, 3 if width == 4 else None)


def _layout(path: Path, fmt: str) -> _Layout:
    if fmt == "csv":
        header = _first_line(path)
        if not header.strip().lower().startswith("userid,movieid,rating"):
            raise ValueError(f"{path}: not a MovieLens ratings.csv (expected the header "
                             f"'userId,movieId,rating,timestamp', got {header.strip()[:60]!r})")
        return _Layout(",", True, None, None)
    if fmt == "inter":
        header = _first_line(path)
        columns = _header_columns(path, header)
        if "user_id" not in columns or "item_id" not in columns:
            raise ValueError(f"{path}: the header line must name user_id and item_id columns, "
                             f"got {header.strip()[:80]!r}")
        return _Layout("\t", True, len(header.split("\t")), (
            columns["user_id"], columns["item_id"], columns.get("rating"), columns.get("timestamp")))
    return _Layout("::" if fmt == "dat" else None, False, None, None)


def _read_ratings(path: Path, fmt: str, min_rating: float | None):
    """(users, items, timestamps or None) of the ratings of at least ``min_rating``.

    A Parquet file is read by its column names; a text file by pyarrow's CSV reader
    where it is installed, else by NumPy's (both into typed arrays, without a Python
    object per field). Whatever the fast reader does not take as it is (a short or long
    line, a field that is not a number, a negative id, NaN, or a layout it does not
    read) is read again line by line, which reads the file exactly as written or names
    the first line it cannot use."""
    if fmt == "parquet":
        users, items, ratings, times = _read_ratings_parquet(path, min_rating is not None)
    else:
        layout = _layout(path, fmt)
        fast = _read_ratings_arrow if _has_pyarrow() else _read_ratings_numpy
        found = fast(path, layout, min_rating is not None)
        users, items, ratings, times = found or _read_ratings_lines(path, layout, min_rating is not None)
    if min_rating is not None:
        if ratings is None:
            raise ValueError(f"{path}: no rating column, so min_rating={min_rating} cannot be applied")
        keep = ratings >= min_rating
        del ratings
        users, items = users[keep], items[keep]
        times = times[keep] if times is not None else None
    return users, items, times


def _read_ratings_lines(path: Path, layout: _Layout, keep_ratings: bool):
    """The columns of a text ratings file, read one line at a time into typed arrays."""
    from array import array
    users, items, ratings, times = array("q"), array("q"), array("d"), array("d")
    width, columns = layout.width, None
    for number, line in _lines(path):
        if (layout.header and number == 1) or not line.strip():
            continue
        fields = line.split(layout.sep)
        if width is None:
            width = len(fields)
            if width not in (3, 4):
                raise ValueError(f"{path}: line {number} has {width} fields, expected user, item, rating "
                                 f"and timestamp")
        if columns is None:
            columns = layout.columns_for(width)
        if len(fields) != width:
            raise ValueError(f"{path}: line {number} has {len(fields)} fields, expected {width}")
        user_col, item_col, rating_col, time_col = columns
        users.append(_id_field(path, number, fields[user_col], "user id"))
        items.append(_id_field(path, number, fields[item_col], "item id"))
        if rating_col is not None:
            rating = _number_field(path, number, fields[rating_col], "rating")
            if keep_ratings:
                ratings.append(rating)
        if time_col is not None:
            times.append(_number_field(path, number, fields[time_col], "timestamp"))
    if not users:
        raise ValueError(f"{path}: no ratings")
    user_col, item_col, rating_col, time_col = columns
    return (np.frombuffer(users, np.int64), np.frombuffer(items, np.int64),
            np.frombuffer(ratings, np.float64) if rating_col is not None and keep_ratings else None,
            np.frombuffer(times, np.float64) if time_col is not None else None)


def _has_pyarrow() -> bool:
    try:
        import pyarrow.csv  # noqa: F401
    except ImportError:
        return False
    return True


def _first_width(path: Path, layout: _Layout) -> int | None:
    """The number of fields of the first data line, None if there is none."""
    for number, line in _lines(path, block=1 << 12):
        if line.strip() and not (layout.header and number == 1):
            return len(line.split(layout.sep))
    return None


def _read_ratings_numpy(path: Path, layout: _Layout, keep_ratings: bool):
    """The columns of a text ratings file whose fields are all numbers, read by NumPy's
    text reader; None when it needs reading line by line (a "::" separator, other
    columns, or anything the reader refuses)."""
    width = layout.width or _first_width(path, layout)
    if layout.sep not in (",", "\t", None) or width not in (3, 4):
        return None
    columns = layout.columns_for(width)
    if sorted(c for c in columns if c is not None) != list(range(width)):
        return None   # other columns, of any content: only the line reader checks them
    kinds = ("q", "q", "d", "d")
    dtype = [(f"f{c}", kinds[k]) for c in range(width) for k in range(4) if columns[k] == c]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            table = np.loadtxt(path, dtype=dtype, delimiter=layout.sep, skiprows=int(layout.header),
                               comments=None, ndmin=1, encoding="latin-1")
    except (ValueError, TypeError, OverflowError, Warning):
        return None
    if table.size == 0:
        return None
    out = []
    for k, c in enumerate(columns):
        values = None if c is None or (k == 2 and not keep_ratings) else table[f"f{c}"].copy()
        if c is not None and (table[f"f{c}"].min() < 0 if k < 2 else not np.isfinite(table[f"f{c}"]).all()):
            return None
        out.append(values)
    return tuple(out)


def _read_ratings_arrow(path: Path, layout: _Layout, keep_ratings: bool):
    """The columns of a text ratings file read by pyarrow's CSV reader, or None when
    pyarrow is not installed or the file needs reading line by line."""
    try:
        import pyarrow as pa
        import pyarrow.csv as pa_csv
    except ImportError:
        return None
    width = layout.width or _first_width(path, layout)
    if width not in (3, 4):
        return None
    wanted = list(layout.columns_for(width))
    if layout.sep == "::":
        # "a::b" is a, an empty field and b under the separator ":"
        names = [f"f{k}" for k in range(2 * width - 1)]
        position = [2 * c if c is not None else None for c in wanted]
        types = {names[k]: pa.null() for k in range(1, len(names), 2)}
    else:
        names = [f"f{k}" for k in range(width)]
        position = wanted
        types = {}
    kinds = (pa.int64(), pa.int64(), pa.float64(), pa.float64())
    for at, kind in zip(position, kinds):
        if at is not None:
            types[names[at]] = kind
    # Room for as many lines as the file could hold (each field at least one character):
    # memory is taken only as it is filled, and what is left is given back at the end.
    n_max = os.path.getsize(path) // (len(layout.sep or "\t") * (width - 1) + width + 1) + 1
    out = [np.empty(n_max, np.int64), np.empty(n_max, np.int64), None, None]
    if position[2] is not None and keep_ratings:
        out[2] = np.empty(n_max, np.float64)
    if position[3] is not None:
        out[3] = np.empty(n_max, np.float64)
    n = 0
    try:
        reader = pa_csv.open_csv(
            path, read_options=pa_csv.ReadOptions(column_names=names, skip_rows=int(layout.header),
                                                  block_size=1 << 22),
            parse_options=pa_csv.ParseOptions(delimiter=layout.sep[0] if layout.sep else "\t", quote_char=False),
            convert_options=pa_csv.ConvertOptions(column_types=types, include_columns=list(types),
                                                  null_values=[""], strings_can_be_null=False))
        for batch in reader:
            size = batch.num_rows
            for k, at in enumerate(position):
                if at is None:
                    continue
                column = batch.column(names[at])
                if column.null_count:
                    return None
                # (the buffer itself: Array.to_numpy would import pandas)
                values = np.frombuffer(column.buffers()[1], np.int64 if k < 2 else np.float64,
                                       len(column), column.offset * 8)
                if k < 2 and values.size and values.min() < 0:
                    return None
                if k >= 2 and not np.isfinite(values).all():
                    return None
                if n + size > n_max:   # (empty fields, which the line reader names)
                    return None
                if out[k] is not None:
                    out[k][n:n + size] = values
            n += size
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError, ValueError):
        return None
    if n == 0:
        return None
    for a in out:
        if a is not None:
            a.resize(n, refcheck=False)
    return tuple(out)


_PARQUET_COLUMNS = (("userId", "user_id"), ("movieId", "item_id"), ("rating",), ("timestamp",))


def _read_ratings_parquet(path: Path, keep_ratings: bool):
    """The columns of a Parquet ratings file (``userId``/``user_id``, ``movieId``/``item_id``
    and optional ``rating`` and ``timestamp`` columns)."""
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise ImportError(f"{path}: reading Parquet needs pyarrow: pip install 'halvendrix[data]'") from None
    try:
        schema = pq.read_schema(path)
    except Exception as exc:  # pyarrow's errors for a file that is not Parquet vary by version
        raise ValueError(f"{path}: not a readable Parquet file ({exc})") from None
    found = []
    for choices in _PARQUET_COLUMNS:
        names = [c for c in choices if c in schema.names]
        found.append(names[0] if names else None)
    if found[0] is None or found[1] is None:
        raise ValueError(f"{path}: a Parquet ratings file needs userId (or user_id) and movieId (or item_id) "
                         f"columns, got {schema.names[:8]}")
    table = pq.read_table(path, columns=[c for c in found if c is not None])
    out = []
    for name, what in zip(found, ("user id", "item id", "rating", "timestamp")):
        if name is None:
            out.append(None)
            continue
        column = table.column(name)
        kind = column.type
        if column.null_count:
            raise ValueError(f"{path}: column {name} has {column.null_count} missing values")
        values = column.to_numpy()
        if what.endswith("id"):
            if values.dtype.kind not in "iu":
                raise ValueError(f"{path}: column {name} must hold integer ids, got {kind}")
            if values.size and (values.min() < 0 or values.max() > np.iinfo(np.int64).max):
                raise ValueError(f"{path}: column {name} must hold ids in [0, 2**63)")
            values = values.astype(np.int64)
        else:
            if values.dtype.kind not in "iuf":
                raise ValueError(f"{path}: column {name} must hold numbers, got {kind}")
            values = values.astype(np.float64)
            if not np.isfinite(values).all():
                raise ValueError(f"{path}: column {name} holds NaN or infinite values")
        out.append(values)
    if out[0].size == 0:
        raise ValueError(f"{path}: no ratings")
    if not keep_ratings:
        out[2] = None
    return tuple(out)


_INT64_MAX = 2**63 - 1


def _id_field(path: Path, number: int, text: str, what: str = "id") -> int:
    try:
        value = int(text) if "_" not in text else -1
    except ValueError:
        value = -1
    if not 0 <= value <= _INT64_MAX:
        raise ValueError(f"{path}: line {number}: {what} {text.strip()!r} is not a non-negative integer "
                         f"below 2**63")
    return value


def _number_field(path: Path, number: int, text: str, what: str) -> float:
    try:
        value = float(text) if "_" not in text else math.nan
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise ValueError(f"{path}: line {number}: {what} {text!r} is not a finite number")
    return value


def _side_file(ratings_file: Path, suffix: str) -> Path | None:
    """The ``*.item`` / ``*.user`` file beside a ``*.inter`` file: the one with its stem,
    else the only one in the folder."""
    same = ratings_file.with_suffix(suffix)
    if same.is_file():
        return same
    found = [p for p in ratings_file.parent.glob("*" + suffix) if p.is_file()]
    return found[0] if len(found) == 1 else None


def _read_movies(ratings_file: Path, fmt: str) -> tuple[dict[int, str] | None, dict[int, list[str]] | None]:
    """(titles, genre features) by movie id from the movie file beside the ratings, or
    (None, None) without one."""
    folder = ratings_file.parent
    titles: dict[int, str] = {}
    genres: dict[int, list[str]] = {}
    if fmt == "100k":
        path = folder / "u.item"
        if not path.is_file():
            return None, None
        names = _GENRES_100K
        genre_file = folder / "u.genre"
        if genre_file.is_file():
            pairs = [line.split("|") for line in _read_text(genre_file).splitlines() if "|" in line]
            names = tuple(name for name, _ in sorted(pairs, key=lambda p: int(p[1])))
        for number, fields in _table(path, _read_text(path), "|", 0):
            if len(fields) < 2:
                raise ValueError(f"{path}: line {number} has {len(fields)} fields, expected id|title|...")
            movie = _id_field(path, number, fields[0], "movie id")
            titles[movie] = fields[1].strip()
            if len(fields) >= 5 + len(names):
                flags = fields[-len(names):]
                genres[movie] = [f"genre:{n}" for n, flag in zip(names, flags) if flag.strip() == "1"]
    elif fmt in ("csv", "parquet", "dat"):
        path = folder / ("movies.dat" if fmt == "dat" else "movies.csv")
        if not path.is_file():
            return None, None
        text = _read_text(path)
        if fmt != "dat":
            import csv
            import io
            rows = list(enumerate(csv.reader(io.StringIO(text)), start=1))[1:]
        else:
            rows = [(n, line.split("::")) for n, line in enumerate(text.splitlines(), start=1)]
        for number, fields in rows:
            if not fields or not "".join(fields).strip():
                continue
            if len(fields) < 3:
                raise ValueError(f"{path}: line {number} has {len(fields)} fields, expected id, title and genres")
            movie = _id_field(path, number, fields[0], "movie id")
            titles[movie] = fields[1].strip()
            genres[movie] = _genre_list(fields[-1].split("|"))
    else:
        path = _side_file(ratings_file, ".item")
        if path is None:
            return None, None
        text = _read_text(path)
        columns = _header_columns(path, text.partition("\n")[0])
        if "item_id" not in columns:
            raise ValueError(f"{path}: the header line must name an item_id column")
        title_col, year_col = columns.get("movie_title", columns.get("title")), columns.get("release_year")
        genre_col = columns.get("class", columns.get("genre"))
        for number, fields in _table(path, text, "\t", 1):
            if len(fields) <= columns["item_id"]:
                raise ValueError(f"{path}: line {number} has {len(fields)} fields and no item_id")
            movie = _id_field(path, number, fields[columns["item_id"]], "item id")
            cell = (lambda col: fields[col].strip() if col is not None and col < len(fields) else "")
            title, year = cell(title_col), cell(year_col)
            if title:
                titles[movie] = f"{title} ({year})" if year.isdigit() else title
            if genre_col is not None:
                genres[movie] = _genre_list(cell(genre_col).split())
    return titles or None, genres or None


def _genre_list(names: list[str]) -> list[str]:
    return [f"genre:{g.strip()}" for g in names if g.strip() and g.strip() != "(no genres listed)"]


def _read_user_profiles(ratings_file: Path, fmt: str) -> dict[int, list[str]] | None:
    folder = ratings_file.parent
    if fmt == "100k":
        path, sep, order, start = folder / "u.user", "|", (1, 2, 3), 0   # id|age|gender|occupation|zip
    elif fmt == "dat":
        path, sep, order, start = folder / "users.dat", "::", (2, 1, 3), 0  # id::gender::age::occupation::zip
    elif fmt == "inter":
        path = _side_file(ratings_file, ".user")
        if path is None:
            return None
        columns = _header_columns(path, _first_line(path))
        if not {"user_id", "age", "gender", "occupation"} <= set(columns):
            return None
        sep, start = "\t", 1
        order = (columns["age"], columns["gender"], columns["occupation"])
        id_col = columns["user_id"]
    else:
        return None
    if path is None or not path.is_file():
        return None
    id_col = id_col if fmt == "inter" else 0
    profiles = {}
    for number, fields in _table(path, _read_text(path), sep, start):
        if len(fields) <= max(order + (id_col,)):
            raise ValueError(f"{path}: line {number} has {len(fields)} fields, expected the user's id, "
                             f"age, gender and occupation")
        age, gender, occupation = (fields[i].strip() for i in order)
        profiles[_id_field(path, number, fields[id_col], "user id")] = [
            f"age:{_age_group(age)}", f"gender:{gender}", f"occupation:{occupation}"]
    return profiles


def _age_group(age: str) -> str:
    # The 1M set already stores age groups (1, 18, 25, ...); the 100k set stores ages,
    # which are binned the same way so that nearby ages share a feature.
    if not age.isdigit():
        return age
    value = int(age)
    for bound, name in ((18, "under-18"), (25, "18-24"), (35, "25-34"), (45, "35-44"),
                        (50, "45-49"), (56, "50-55")):
        if value < bound:
            return name
    return "56+"
