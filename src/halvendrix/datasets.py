"""Data sets: a seeded generator of implicit feedback and readers of MovieLens downloads.

Both return an :class:`~halvendrix.Interactions` with item side features (genre tags)
and, where the source has them, user side features.
"""

from __future__ import annotations

import os
import re
from pathlib import Path

import numpy as np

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
    ``"age:<range>"``, ``"occupation:<name>"``) and a few latent tastes. A user's tastes
    are drawn partly from preferences shared by their age group and occupation, so the
    user features carry part of the signal; the rest is personal. Every item and user
    also has a private latent profile that no tag describes, which only per-item and
    per-user (identity) parameters can learn. Each user picks between 20 and a
    heavy-tailed number of items, without repetition, with probability growing with
    item popularity and with the match between the item and the user's tastes.

    Parameters
    ----------
    n_users, n_items : int
        Number of users and items (at least 2 and 25).
    n_interactions : int
        Approximate total number of interactions; at least 20 per user.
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
        ``"<main genre>-0001"``..., with user and item side features.

    Examples
    --------
    >>> import halvendrix as hx
    >>> data = hx.datasets.synthetic(n_users=100, n_items=200, n_interactions=3000)
    >>> data.shape
    (100, 200)
    """
    users, items, user_features, item_features = _synthetic_records(
        n_users, n_items, n_interactions, popularity_exponent, taste_strength, random_state)
    from ._data import Interactions
    return Interactions.from_records(users, items, user_features=user_features,
                                     item_features=item_features)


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


def _synthetic_records(n_users, n_items, n_interactions, popularity_exponent, taste_strength,
                       random_state):
    """The generator behind :func:`synthetic`: parallel label arrays and feature dicts."""
    n_users = _check_count("n_users", n_users, 2)
    n_items = _check_count("n_items", n_items, 25)
    n_interactions = _check_count("n_interactions", n_interactions, 20 * n_users)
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
    n_genres = len(_GENRES)
    private_dims = 8

    # Items: a main genre by prevalence, up to two more, a private profile, and a
    # popularity that falls as a power of a random rank.
    main = rng.choice(n_genres, size=n_items, p=_GENRE_PREVALENCE / _GENRE_PREVALENCE.sum())
    tags = np.zeros((n_items, n_genres))
    tags[np.arange(n_items), main] = 1.0
    extra = rng.choice(n_genres, size=(n_items, 2), p=_GENRE_PREVALENCE / _GENRE_PREVALENCE.sum())
    keep_extra = rng.random((n_items, 2)) < np.array([0.5, 0.2])
    for column in range(2):
        rows = np.flatnonzero(keep_extra[:, column])
        tags[rows, extra[rows, column]] = 1.0
    item_taste = tags / np.sqrt(tags.sum(axis=1, keepdims=True))
    item_private = rng.normal(size=(n_items, private_dims)) / np.sqrt(private_dims)
    log_popularity = -popularity_exponent * np.log(rng.permutation(n_items) + 10.0)

    # Users: an age group and an occupation, each with shared genre preferences, mixed
    # with a personal pick of one to three genres.
    age = rng.choice(len(_AGE_GROUPS), size=n_users, p=_AGE_SHARE)
    occupation = rng.choice(len(_OCCUPATIONS), size=n_users)
    age_pref = rng.dirichlet(np.full(n_genres, 0.3), size=len(_AGE_GROUPS))
    occupation_pref = rng.dirichlet(np.full(n_genres, 0.3), size=len(_OCCUPATIONS))
    personal = np.zeros((n_users, n_genres))
    n_personal = rng.integers(1, 4, size=n_users)
    for u in range(n_users):
        picks = rng.choice(n_genres, size=n_personal[u], replace=False)
        personal[u, picks] = rng.dirichlet(np.ones(n_personal[u]))
    user_taste = 0.3 * age_pref[age] + 0.3 * occupation_pref[occupation] + 0.4 * personal
    user_taste /= np.linalg.norm(user_taste, axis=1, keepdims=True)
    user_private = rng.normal(size=(n_users, private_dims)) / np.sqrt(private_dims)

    # Activity: heavy-tailed, at least 20 per user, at most 40% of the catalogue, scaled
    # to the requested total (what the cap cuts off goes to the other users).
    activity = rng.lognormal(mean=0.0, sigma=0.9, size=n_users)
    counts = np.full(n_users, 20, dtype=np.int64)
    while True:
        short = n_interactions - int(counts.sum())
        room = counts < cap
        if short <= 0 or not room.any():
            break
        share = activity * room
        add = np.floor(share / share.sum() * short).astype(np.int64)
        if add.sum() == 0:   # a remainder smaller than the number of users
            add[np.argsort(-share)[:short]] = 1
        counts = np.minimum(counts + add, cap)

    # Choices: sampling without replacement proportional to exp(logit) is the top
    # count[u] of logit + Gumbel noise; users are processed in blocks to bound memory.
    user_index, item_index = [], []
    block = max(1, 2_000_000 // n_items)
    for start in range(0, n_users, block):
        stop = min(n_users, start + block)
        logits = (log_popularity
                  + taste_strength * (user_taste[start:stop] @ item_taste.T)
                  + 1.5 * (user_private[start:stop] @ item_private.T))
        keys = logits + rng.gumbel(size=logits.shape)
        order = np.argsort(-keys, axis=1, kind="stable")
        for offset, u in enumerate(range(start, stop)):
            chosen = np.sort(order[offset, :counts[u]])
            user_index.append(np.full(chosen.size, u))
            item_index.append(chosen)
    user_index = np.concatenate(user_index)
    item_index = np.concatenate(item_index)

    user_labels = np.array([f"user-{u + 1:04d}" for u in range(n_users)], dtype=object)
    item_labels = np.array([f"{_GENRES[main[i]].lower()}-{i + 1:04d}" for i in range(n_items)],
                           dtype=object)
    item_features = {item_labels[i]: [f"genre:{_GENRES[g]}" for g in np.flatnonzero(tags[i])]
                     for i in range(n_items)}
    user_features = {user_labels[u]: [_AGE_GROUPS[age[u]], f"occupation:{_OCCUPATIONS[occupation[u]]}"]
                     for u in range(n_users)}
    return user_labels[user_index], item_labels[item_index], user_features, item_features


# ---------------------------------------------------------------------------------------
# MovieLens


def load_movielens(path: str | os.PathLike, *, min_rating: float | None = None):
    """Read a MovieLens download as implicit feedback.

    Recognised layouts (a folder holding one of them, or the ratings file itself):

    - the 100k folder: ``u.data`` (tab-separated user, item, rating, timestamp), genres
      from ``u.item`` (and names from ``u.genre``), users from ``u.user``;
    - ``ratings.csv`` (``userId,movieId,rating,timestamp`` with a header line), genres
      from ``movies.csv`` beside it;
    - ``ratings.dat`` (``::``-separated), genres from ``movies.dat``, users from
      ``users.dat``.

    Every rating becomes one interaction of weight 1 (or only ratings of at least
    ``min_rating``). Labels are the integer user and movie ids of the files. Item
    features are the genres (``"genre:<name>"``) where the movie file is present; user
    features are ``"age:<n>"``, ``"gender:<g>"`` and ``"occupation:<o>"`` where the user
    file is present. Missing side files are skipped; a ratings file with no usable rows
    or a file that is none of the above raises ``ValueError``.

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
    >>> _ = (folder / "u.data").write_text("1\\t10\\t5\\t0\\n1\\t20\\t3\\t0\\n2\\t10\\t4\\t0\\n")
    >>> hx.datasets.load_movielens(folder).shape
    (2, 2)
    """
    path = Path(os.fspath(path))
    if min_rating is not None:
        min_rating = _check_real("min_rating", min_rating, -np.inf)
    ratings_file, fmt = _find_ratings(path)
    users, items, ratings = _read_ratings(ratings_file, fmt)
    if min_rating is not None:
        keep = ratings >= min_rating
        users, items = users[keep], items[keep]
    if users.size == 0:
        raise ValueError(f"{ratings_file}: no ratings" + ("" if min_rating is None
                                                          else f" of at least {min_rating}"))
    folder = ratings_file.parent
    item_features = _read_movie_genres(folder, fmt)
    user_features = _read_user_profiles(folder, fmt)
    item_set = set(np.unique(items).tolist())
    user_set = set(np.unique(users).tolist())
    if item_features is not None:
        item_features = {k: v for k, v in item_features.items() if k in item_set}
    if user_features is not None:
        user_features = {k: v for k, v in user_features.items() if k in user_set}
    from ._data import Interactions
    return Interactions.from_records(users, items, user_features=user_features or None,
                                     item_features=item_features or None)


_RATINGS_FILES = (("u.data", "100k"), ("ratings.csv", "csv"), ("ratings.dat", "dat"))


def _find_ratings(path: Path) -> tuple[Path, str]:
    if path.is_dir():
        for name, fmt in _RATINGS_FILES:
            if (path / name).is_file():
                return path / name, fmt
        raise ValueError(f"{path}: no MovieLens ratings file in this folder "
                         f"(expected u.data, ratings.csv or ratings.dat)")
    if not path.exists():
        raise FileNotFoundError(f"{path}: no such file or folder")
    for name, fmt in _RATINGS_FILES:
        if path.name == name:
            return path, fmt
    # A renamed file: recognise the format from its first line.
    first = _first_line(path)
    if re.fullmatch(r"\s*\d+\t\d+\t[\d.]+(\t\d+)?\s*", first):
        return path, "100k"
    if re.fullmatch(r"\s*\d+::\d+::[\d.]+(::\d+)?\s*", first):
        return path, "dat"
    if first.strip().lower().startswith("userid,movieid,rating"):
        return path, "csv"
    raise ValueError(f"{path}: not a MovieLens ratings file (expected u.data, ratings.csv "
                     f"or ratings.dat)")


def _first_line(path: Path) -> str:
    with open(path, "rb") as f:
        return f.readline(4096).decode("latin-1")


def _read_text(path: Path) -> str:
    # MovieLens files are Latin-1 in the older sets and UTF-8 in the newer ones; Latin-1
    # decodes any byte, and only titles and names (not used for numbers) differ.
    with open(path, "rb") as f:
        data = f.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def _read_ratings(path: Path, fmt: str) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    text = _read_text(path)
    if fmt == "csv":
        header, _, text = text.partition("\n")
        if not header.strip().lower().startswith("userid,movieid,rating"):
            raise ValueError(f"{path}: not a MovieLens ratings.csv (expected the header "
                             f"'userId,movieId,rating,timestamp', got {header.strip()[:60]!r})")
        text = text.replace(",", " ")
    elif fmt == "dat":
        text = text.replace("::", " ")
    lines = [line.split() for line in text.splitlines() if line.strip()]
    if not lines:
        raise ValueError(f"{path}: no ratings")
    width = len(lines[0])
    if width not in (3, 4):
        raise ValueError(f"{path}: line 1 has {width} fields, expected user, item, rating "
                         f"and timestamp")
    for number, fields in enumerate(lines, start=1 + (fmt == "csv")):
        if len(fields) != width:
            raise ValueError(f"{path}: line {number} has {len(fields)} fields, expected {width}")
    try:
        table = np.array(lines, dtype=np.float64)
    except ValueError:
        bad = next(n for n, fields in enumerate(lines, start=1 + (fmt == "csv"))
                   if not all(_is_number(x) for x in fields))
        raise ValueError(f"{path}: line {bad} is not numeric "
                         f"(expected user, item, rating, timestamp)") from None
    ids = table[:, :2]
    if np.any(ids != np.floor(ids)) or np.any(ids < 0):
        raise ValueError(f"{path}: user and item ids must be non-negative integers")
    return ids[:, 0].astype(np.int64), ids[:, 1].astype(np.int64), table[:, 2]


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _read_movie_genres(folder: Path, fmt: str) -> dict[int, list[str]] | None:
    if fmt == "100k":
        path = folder / "u.item"
        if not path.is_file():
            return None
        names = _GENRES_100K
        genre_file = folder / "u.genre"
        if genre_file.is_file():
            pairs = [line.split("|") for line in _read_text(genre_file).splitlines() if "|" in line]
            names = tuple(name for name, _ in sorted(pairs, key=lambda p: int(p[1])))
        genres = {}
        for line in _read_text(path).splitlines():
            fields = line.split("|")
            if len(fields) < 5 + len(names):
                continue
            flags = fields[-len(names):]
            genres[int(fields[0])] = [f"genre:{n}" for n, flag in zip(names, flags)
                                      if flag.strip() == "1"]
        return genres
    if fmt == "csv":
        path = folder / "movies.csv"
        if not path.is_file():
            return None
        import csv
        genres = {}
        with open(path, newline="", encoding="utf-8", errors="replace") as f:
            rows = csv.reader(f)
            next(rows, None)
            for row in rows:
                if len(row) >= 3 and row[0].strip().isdigit():
                    genres[int(row[0])] = _genre_list(row[-1])
        return genres
    path = folder / "movies.dat"
    if not path.is_file():
        return None
    genres = {}
    for line in _read_text(path).splitlines():
        fields = line.split("::")
        if len(fields) >= 3 and fields[0].strip().isdigit():
            genres[int(fields[0])] = _genre_list(fields[-1])
    return genres


def _genre_list(field: str) -> list[str]:
    return [f"genre:{g.strip()}" for g in field.split("|")
            if g.strip() and g.strip() != "(no genres listed)"]


def _read_user_profiles(folder: Path, fmt: str) -> dict[int, list[str]] | None:
    if fmt == "100k":
        path, sep, order = folder / "u.user", "|", (1, 2, 3)     # id|age|gender|occupation|zip
    elif fmt == "dat":
        path, sep, order = folder / "users.dat", "::", (2, 1, 3)  # id::gender::age::occupation::zip
    else:
        return None
    if not path.is_file():
        return None
    profiles = {}
    for line in _read_text(path).splitlines():
        fields = line.split(sep)
        if len(fields) < 4 or not fields[0].strip().isdigit():
            continue
        age, gender, occupation = (fields[i].strip() for i in order)
        profiles[int(fields[0])] = [f"age:{_age_group(age)}", f"gender:{gender}",
                                    f"occupation:{occupation}"]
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
