"""The synthetic generator and the MovieLens readers."""

import numpy as np
import pytest

import halvendrix as hx
from halvendrix import datasets

# user, item, rating, timestamp: user 1 rated 10, 20, 30; user 2 rated 10 and 40; user 7
# rated 20. Item 50 has a title and genres but no rating, so it is no item of the data.
RATINGS = [(1, 10, 5.0, 881250949), (1, 20, 3.0, 881250950), (2, 10, 4.0, 881250951),
           (1, 30, 1.0, 881250952), (2, 40, 4.5, 881250953), (7, 20, 2.0, 881250954)]
GENRES = {10: ["Comedy"], 20: ["Action", "Drama"], 30: [], 40: ["Sci-Fi"], 50: ["Drama"]}
TITLES = {10: "Toy Story (1995)", 20: "Heat, The (1995)", 30: "Nothing (1990)",
          40: "Alien (1979)", 50: "Unrated (2000)"}
GENRES_100K = ["unknown", "Action", "Adventure", "Animation", "Children's", "Comedy", "Crime",
               "Documentary", "Drama", "Fantasy", "Film-Noir", "Horror", "Musical", "Mystery",
               "Romance", "Sci-Fi", "Thriller", "War", "Western"]
USERS = {1: (24, "M", "technician"), 2: (53, "F", "other"), 7: (57, "M", "administrator")}


def write_100k(folder):
    (folder / "u.data").write_text("".join(f"{u}\t{i}\t{int(r)}\t{t}\n" for u, i, r, t in RATINGS
                                           if r == int(r)))
    lines = []
    for item, title in TITLES.items():
        flags = ["1" if g in GENRES[item] else "0" for g in GENRES_100K]
        if not GENRES[item]:
            flags[0] = "1"
        lines.append("|".join([str(item), title, "01-Jan-1995", "", "http://x"] + flags))
    # Latin-1 title bytes, as in the original files.
    (folder / "u.item").write_bytes(("\n".join(lines) + "\n").replace("Alien", "Ali\xe9n").encode("latin-1"))
    (folder / "u.user").write_text("".join(f"{u}|{a}|{g}|{o}|55105\n" for u, (a, g, o) in USERS.items()))


def write_csv(folder):
    (folder / "ratings.csv").write_text(
        "userId,movieId,rating,timestamp\n" + "".join(f"{u},{i},{r},{t}\n" for u, i, r, t in RATINGS))
    rows = [f'{item},"{title}",{"|".join(GENRES[item]) or "(no genres listed)"}'
            for item, title in TITLES.items()]
    (folder / "movies.csv").write_text("movieId,title,genres\n" + "\n".join(rows) + "\n")


def write_dat(folder):
    (folder / "ratings.dat").write_text("".join(f"{u}::{i}::{int(r)}::{t}\n" for u, i, r, t in RATINGS
                                                if r == int(r)))
    (folder / "movies.dat").write_text("".join(f"{item}::{title}::{'|'.join(GENRES[item])}\n"
                                               for item, title in TITLES.items()))
    codes = {24: 18, 53: 50, 57: 56}
    (folder / "users.dat").write_text("".join(f"{u}::{g}::{codes[a]}::{o}::55105\n"
                                              for u, (a, g, o) in USERS.items()))


def write_inter(folder):
    """The tab-separated layout with typed header lines (ratings, items, users)."""
    (folder / "ml.inter").write_text("user_id:token\titem_id:token\trating:float\ttimestamp:float\n"
                                     + "".join(f"{u}\t{i}\t{r}\t{t}\n" for u, i, r, t in RATINGS))
    rows = []
    for item, title in TITLES.items():
        name, year = title[:-7], title[-5:-1]
        rows.append(f"{item}\t{name}\t{year}\t{' '.join(GENRES[item])}\n")
    (folder / "ml.item").write_text("item_id:token\tmovie_title:token_seq\trelease_year:token\t"
                                    "class:token_seq\n" + "".join(rows).replace("Alien", "Ali\xe9n"))
    (folder / "ml.user").write_text("user_id:token\tage:token\tgender:token\toccupation:token\tzip_code:token\n"
                                    + "".join(f"{u}\t{a}\t{g}\t{o}\t55105\n" for u, (a, g, o) in USERS.items()))


@pytest.fixture(params=["arrow", "numpy", "lines"])
def reader(request, monkeypatch):
    """Each test of a ratings file runs with pyarrow's reader, with NumPy's (what a plain
    install uses) and with the line reader alone; all must read every file alike."""
    if request.param == "arrow":
        pytest.importorskip("pyarrow")
    else:
        monkeypatch.setattr(datasets, "_has_pyarrow", lambda: False)
    if request.param == "lines":
        monkeypatch.setattr(datasets, "_read_ratings_numpy", lambda *args: None)
    return request.param


def pairs(data):
    users, items, weights = data.to_pairs()
    return sorted(zip(users.tolist(), items.tolist(), weights.tolist()))


def features_of(data, which):
    matrix = getattr(data, f"{which}_features")
    names = getattr(data, f"{which}_feature_names")
    labels = getattr(data, f"{which}_labels")
    return {labels[r]: sorted(names[c] for c in matrix.indices[matrix.indptr[r]:matrix.indptr[r + 1]])
            for r in range(matrix.shape[0])}


@pytest.mark.parametrize("writer, name, has_users", [
    (write_100k, "u.data", True), (write_csv, "ratings.csv", False), (write_dat, "ratings.dat", True),
    (write_inter, "ml.inter", True)])
def test_movielens_formats(tmp_path, writer, name, has_users, reader):
    writer(tmp_path)
    fast = {"arrow": datasets._read_ratings_arrow, "numpy": datasets._read_ratings_numpy}.get(reader)
    if fast is not None and not (reader == "numpy" and name == "ratings.dat"):
        # the fast readers take these files as they are (NumPy's reads no "::": line by line)
        assert fast(*(lambda f, fmt: (f, datasets._layout(f, fmt)))(*datasets._find_ratings(tmp_path)), True)
    fractional = name in ("ratings.csv", "ml.inter")
    kept = [(u, i, r, t) for u, i, r, t in RATINGS if fractional or r == int(r)]
    expected = sorted((u, i, 1.0) for u, i, _, _ in kept)
    by_folder = hx.datasets.load_movielens(tmp_path)
    by_file = hx.datasets.load_movielens(str(tmp_path / name))
    for data in (by_folder, by_file):
        assert pairs(data) == expected
        assert set(data.item_labels.tolist()) == {i for _, i, _ in expected}   # item 50 left out
        titles = dict(zip(data.item_labels.tolist(), data.item_names.tolist()))
        assert titles == {i: TITLES[i].replace("Alien", "Ali\xe9n" if name in ("u.data", "ml.inter") else "Alien")
                          for i in titles}
        coo = data.matrix.tocoo()
        times = {(u, i): float(t) for u, i, _, t in kept}
        assert data.timestamps.tolist() == [times[(data.user_labels[r], data.item_labels[c])]
                                            for r, c in zip(coo.row, coo.col)]
        item_features = features_of(data, "item")
        for item in data.item_labels.tolist():
            genres = GENRES[item] or (["unknown"] if name == "u.data" else [])
            assert item_features[item] == sorted(f"genre:{g}" for g in genres)
        if has_users:
            assert features_of(data, "user") == {
                1: ["age:18-24", "gender:M", "occupation:technician"],
                2: ["age:50-55", "gender:F", "occupation:other"],
                7: ["age:56+", "gender:M", "occupation:administrator"]}
        else:
            assert data.user_features is None

    liked = hx.datasets.load_movielens(tmp_path, min_rating=4)
    assert pairs(liked) == sorted((u, i, 1.0) for u, i, r, _ in kept if r >= 4)
    assert len(liked.timestamps) == liked.nnz


def test_movielens_ratings_alone_and_renamed(tmp_path):
    # No movie or user file: interactions without features; a renamed u.data is recognised.
    write_100k(tmp_path)
    (tmp_path / "alone").mkdir()
    renamed = tmp_path / "alone" / "mine.tsv"
    renamed.write_bytes((tmp_path / "u.data").read_bytes())
    data = hx.datasets.load_movielens(renamed)
    assert data.item_features is None and data.user_features is None
    assert data.nnz == sum(r == int(r) for _, _, r, _ in RATINGS)


@pytest.mark.parametrize("files, target, min_rating, message", [
    ({}, None, None, "no MovieLens ratings file"),
    ({"notes.txt": "hello\n"}, "notes.txt", None, "not a MovieLens ratings file"),
    ({}, "absent", None, "no such file"),
    ({"u.data": "1\t2\t3\t4\n1\t2\n"}, None, None, "line 2 has 2 fields"),
    ({"u.data": "1\t2\t3\t4\nx\ty\t1\t1\n"}, None, None, r"u.data: line 2: user id 'x' is not a non-neg"),
    ({"ratings.dat": "1::2.5::3::4\n"}, None, None, "line 1: item id '2.5' is not a non-negative integer"),
    ({"u.data": "1\t2\t3\t4\n99999999999999999999\t2\t3\t4\n"}, None, None, "line 2: user id '9999"),
    ({"u.data": "1\t-2\t3\t4\n"}, None, None, "line 1: item id '-2'"),
    ({"u.data": "1\t2\t3\t4\n1\t3\t3\tinf\n"}, None, None, "line 2: timestamp 'inf' is not a finite"),
    ({"ratings.csv": "userId,movieId,rating,timestamp\n1,2,nan,4\n"}, None, None, "line 2: rating 'nan'"),
    ({"u.data": "1\t2\t3\t4\n", "u.item": "2|A|x\nfive|B|y\n"}, None, None, r"u.item: line 2: movie id 'five'"),
    ({"a.inter": "user_id:token\titem_id:token\n1\t2\n", "b.inter": ""}, None, None, "more than one"),
    ({"a.inter": "user:token\titem_id:token\n1\t2\n"}, None, None, "must name user_id and item_id"),
    ({"a.inter": "user_id:token\titem_id:token\n1\t2\n"}, None, 4.0, "no rating column"),
    ({"ratings.csv": "a,b\n1,2\n"}, None, None, "expected the header"),
    ({"u.data": "\n"}, None, None, "no ratings"),
    ({"ratings.csv": "userId,movieId,rating,timestamp\n1,2,3,4\n1,3,4\n"}, None, None, "line 3 has 3 fields"),
    ({"ratings.csv": "userId,movieId,rating,timestamp\n1,2,3,4\n\n1,3,4,5,6\n"}, None, None,
     "ratings.csv: line 4 has 5 fields"),
    ({"ratings.csv": "userId,movieId,rating,timestamp\n1,2,3,4\n1,3,x,5\n"}, None, None, "line 3: rating 'x'"),
    ({"ratings.csv": "userId,movieId,rating,timestamp\n1,2,3,4\n1,3,,5\n"}, None, None, "line 3: rating ''"),
    ({"ratings.csv": "userId,movieId,rating,timestamp\n1,2,3,4\n1,1_0,3,5\n"}, None, None,
     "line 3: item id '1_0'"),
    ({"ratings.csv": 'userId,movieId,rating,timestamp\n1,"2",3,4\n'}, None, None, "line 2: item id '\"2\"'"),
    ({"ratings.dat": "1::2::3::4\n1::3:x:3::4\n"}, None, None, "line 2 has 3 fields"),
    ({"a.inter": "user_id:token\titem_id:token\titem_id:token\n1\t2\t3\n"}, None, None,
     "a.inter: the header line names the field 'item_id' twice"),
    ({"a.inter": "user_id:token\titem_id:token\n1\t2\n", "a.item": "class:token\titem_id:token\nx\t2\nHeat\n"},
     None, None, "a.item: line 3 has 1 fields and no item_id"),
    ({"u.data": "1\t2\t3\t4\n"}, None, 4.5, "no ratings of at least 4.5"),
])
def test_movielens_refuses(tmp_path, files, target, min_rating, message, reader):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    with pytest.raises((ValueError, OSError), match=message):
        hx.datasets.load_movielens(tmp_path / target if target else tmp_path, min_rating=min_rating)


@pytest.mark.parametrize("writer", [write_100k, write_csv, write_dat, write_inter])
def test_movielens_reads_files_as_written(tmp_path, writer, reader):
    # Windows line ends, blank and blank-looking lines, a byte-order mark on every file,
    # runs of blanks in u.data: read as the plain files are, side files included.
    writer(tmp_path)
    plain = hx.datasets.load_movielens(tmp_path)
    for path in tmp_path.iterdir():
        text = path.read_bytes().replace(b"\n", b"\r\n")
        if path.name in ("u.data", "ratings.dat", "ml.inter", "ratings.csv"):
            text = text.replace(b"\r\n", b"\r\n\r\n \t\r\n", 1)
        if path.name == "u.data":
            text = text.replace(b"\t", b" \t ")
        path.write_bytes(b"\xef\xbb\xbf" + text)
    odd = hx.datasets.load_movielens(tmp_path)
    ratings = datasets._find_ratings(tmp_path)[0]   # blocks cut anywhere give the same lines
    assert list(datasets._lines(ratings, block=5)) == list(datasets._lines(ratings))
    assert pairs(odd) == pairs(plain) and odd.timestamps.tolist() == plain.timestamps.tolist()
    assert odd.item_names.tolist() == plain.item_names.tolist()
    for which in ("item", "user"):
        if getattr(plain, f"{which}_features") is not None:
            assert features_of(odd, which) == features_of(plain, which)


def test_movielens_parquet(tmp_path, monkeypatch):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq
    write_csv(tmp_path)
    from_csv = hx.datasets.load_movielens(tmp_path, min_rating=3)
    table = pa.table({"user_id": [u for u, _, _, _ in RATINGS], "item_id": [i for _, i, _, _ in RATINGS],
                      "rating": [r for _, _, r, _ in RATINGS], "timestamp": [t for _, _, _, t in RATINGS]})
    (tmp_path / "ratings.csv").unlink()
    pq.write_table(table, tmp_path / "ratings.parquet")
    data = hx.datasets.load_movielens(tmp_path, min_rating=3)
    assert pairs(data) == pairs(from_csv) and data.timestamps.tolist() == from_csv.timestamps.tolist()
    assert data.item_names.tolist() == from_csv.item_names.tolist()
    pq.write_table(table.set_column(1, "item_id", pa.array([1.5] * len(RATINGS))), tmp_path / "bad.parquet")
    with pytest.raises(ValueError, match="bad.parquet: column item_id must hold integer ids"):
        hx.datasets.load_movielens(tmp_path / "bad.parquet")
    monkeypatch.setitem(__import__("sys").modules, "pyarrow.parquet", None)
    with pytest.raises(ImportError, match=r"halvendrix\[data\]"):
        hx.datasets.load_movielens(tmp_path)


def test_bad_side_file_is_one_line_from_the_command(tmp_path, capsys):
    from halvendrix import cli
    write_inter(tmp_path)
    (tmp_path / "ml.item").write_text("movie_title:token_seq\titem_id:token\nToy Story\t10\nHeat\n")
    assert cli.main(["train", "--data", str(tmp_path), "--model", "quorvane", "--epochs", "1"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "ml.item: line 3 has 1 fields and no item_id" in err


def test_movielens_ids_are_exact_integers(tmp_path):
    # Through a float these three users would merge into one.
    big = [2**53 + 1, 2**53 + 2, 2**63 - 1]
    (tmp_path / "u.data").write_text("".join(f"{u}\t7\t4\t0\n" for u in big))
    data = hx.datasets.load_movielens(tmp_path)
    assert data.user_labels.tolist() == big and data.user_labels.dtype == np.int64


def test_synthetic_is_seeded_and_structured():
    data = hx.datasets.synthetic(n_users=300, n_items=500, n_interactions=15_000, random_state=3)
    again = hx.datasets.synthetic(n_users=300, n_items=500, n_interactions=15_000, random_state=3)
    other = hx.datasets.synthetic(n_users=300, n_items=500, n_interactions=15_000, random_state=4)
    assert data.shape == (300, 500) and data.nnz == 15_000
    assert (data.matrix != again.matrix).nnz == 0
    assert (data.matrix != other.matrix).nnz > 0
    assert np.all(data.matrix.data == 1.0)
    per_user = np.diff(data.matrix.indptr)
    assert per_user.min() >= 10   # a fifth of the mean of 50
    # Power-law popularity: the top 10% of items take a large share, and the tail exists.
    per_item = np.sort(np.asarray(data.matrix.sum(axis=0)).ravel())[::-1]
    assert per_item[:50].sum() > 0.25 * data.nnz
    assert np.median(per_item) < per_item.mean()
    assert all(n.startswith("genre:") for n in data.item_feature_names)
    assert all(n.split(":")[0] in ("age", "occupation") for n in data.user_feature_names)
    assert np.all(np.diff(data.item_features.indptr) >= 1)
    assert np.all(np.diff(data.user_features.indptr) == 2)
    # every item is named after its genres: "Drama #12 (Romance, War)" for "drama-0012"
    for label, name, row in zip(data.item_labels, data.item_names, range(data.n_items)):
        genres = {data.item_feature_names[c][6:] for c in data.item_features[row].indices}
        main, rest = name.split(" #")
        assert main.lower() + "-" + rest.split(" (")[0].zfill(4) == label
        assert genres == {main} | (set(rest.split(" (")[1][:-1].split(", ")) if " (" in rest else set())
    # An item's label carries one of its genres.
    r = 0
    genres = {data.item_feature_names[c].split(":")[1].lower()
              for c in data.item_features.indices[data.item_features.indptr[r]:data.item_features.indptr[r + 1]]}
    assert data.item_labels[r].rsplit("-", 1)[0] in genres


def test_synthetic_tastes_follow_user_features():
    # Users sharing an occupation and age group share part of their tastes: their genre
    # profiles are closer than those of random pairs of users.
    data = hx.datasets.synthetic(n_users=400, n_items=600, n_interactions=20_000, random_state=5)
    profile = (data.matrix @ data.item_features).toarray()
    profile /= np.linalg.norm(profile, axis=1, keepdims=True)
    profile -= profile.mean(axis=0)
    groups = data.user_features.toarray()
    same = (groups @ groups.T) == 2
    np.fill_diagonal(same, False)
    similarity = profile @ profile.T
    others = ~same
    np.fill_diagonal(others, False)
    assert similarity[same].mean() > similarity[others].mean() + 0.006


def one_draw_probabilities(items, users, taste_strength, user):
    """One draw of the generator, from its definition: a genre with probability
    proportional to its items' total popularity times exp(strength * taste), then an item
    of that genre by popularity times exp(the user's liking of its cluster)."""
    popularity = np.exp(items["log_popularity"])
    liking = np.exp(users["private"][user])[items["cluster"]]
    p = np.zeros(len(popularity))
    genre_weight = np.array([popularity[items["tags"][:, g]].sum() for g in range(items["tags"].shape[1])])
    genre_weight = genre_weight * np.exp(taste_strength * users["taste"][user])
    for g in range(items["tags"].shape[1]):
        members = items["tags"][:, g]
        if members.any():
            w = popularity * liking * members
            p += genre_weight[g] / genre_weight.sum() * w / w.sum()
    return p


@pytest.mark.parametrize("count", [1, 3])
def test_synthetic_sampling_matches_ranking_and_definition(count):
    # Many copies of one user: drawing with replacement (dropping repeats) and ranking the
    # whole catalogue with Gumbel noise must choose the same way; one pick must follow
    # the one-draw probabilities of the definition.
    rng = np.random.default_rng(count)
    items = datasets._synthetic_items(rng, 40, 1.2)
    one = datasets._synthetic_users(rng, 2)
    n = 20_000
    users = {key: np.repeat(value[:1], n, axis=0) for key, value in one.items()}
    chooser = datasets._Chooser(items, users, 6.0)
    counts = np.full(n, count)
    everyone = np.arange(n)
    sampled, ranked = chooser._sampled(rng, everyone, counts), chooser._dense(rng, everyone, counts)
    for keys in (sampled, ranked):   # count distinct items per user
        assert np.array_equal(np.unique(keys), np.sort(keys)) and np.array_equal(np.unique(keys // 40), everyone)
        assert len(keys) == n * count
    sampled, ranked = (np.bincount(keys % 40, minlength=40) / n for keys in (sampled, ranked))
    assert np.abs(sampled - ranked).max() < 0.02
    if count == 1:
        assert np.abs(sampled - one_draw_probabilities(items, one, 6.0, 0)).max() < 0.015


@pytest.mark.parametrize("n_users, n_interactions, floor", [(5_000, 100_000, 4), (1_000, 100_000, 20)])
def test_synthetic_histories_are_short_and_long(n_users, n_interactions, floor):
    # Activity is heavy-tailed at any mean (20 per user here, as in the scale benchmarks):
    # many short histories, a few long ones; the default keeps its floor of 20.
    counts = datasets._activity(np.random.default_rng(0), n_users, n_interactions,
                                datasets._activity_floor(n_users, n_interactions), 10**6)
    mean = n_interactions / n_users
    assert counts.sum() == n_interactions and floor <= counts.min() < floor + 5
    assert np.median(counts) < 0.85 * mean and counts.max() > 8 * mean


def test_synthetic_cost_follows_interactions():
    # 10^10 user-item cells: only drawing per interaction finishes; a mean of 3 per user
    # lowers the floor to 1.
    data = hx.datasets.synthetic(n_users=100_000, n_items=100_000, n_interactions=300_000, random_state=1)
    per_user = np.diff(data.matrix.indptr)
    assert data.shape == (100_000, 100_000) and data.nnz == 300_000 and per_user.min() == 1
    assert data.user_labels[:2].tolist() == ["user-0001", "user-0002"]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(n_users=1), ValueError, "n_users must be at least 2"),
    (dict(n_items=10), ValueError, "n_items must be at least 25"),
    (dict(n_users=10, n_interactions=5), ValueError, "n_interactions must be at least 10"),
    (dict(n_users=10, n_items=100, n_interactions=900), ValueError, "n_interactions must be at most"),
    (dict(n_users=2.5), TypeError, "n_users must be an integer"),
    (dict(popularity_exponent=-1.0), ValueError, "popularity_exponent"),
    (dict(taste_strength=float("nan")), ValueError, "taste_strength"),
    (dict(random_state="seed"), TypeError, "random_state"),
])
def test_synthetic_refuses(kwargs, error, message):
    with pytest.raises(error, match=message):
        datasets.synthetic(**kwargs)
