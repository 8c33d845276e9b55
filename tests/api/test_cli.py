"""The `halvendrix` command: error paths, the train/evaluate/recommend round trip, and the
demo end to end through the installed console script."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import halvendrix as hx
from halvendrix import _cold_demo, _demo, cli

SCRIPT = Path(sys.executable).with_name("halvendrix")


def call(argv, capsys):
    try:
        code = cli.main(argv)
    except SystemExit as stop:      # argparse's own exits (--help, bad options)
        code = stop.code
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture(scope="module")
def movielens(tmp_path_factory):
    """A small u.data folder drawn from the generator (integer ids, as MovieLens has), with
    titles (some with commas) for the even items."""
    folder = tmp_path_factory.mktemp("ml")
    data = hx.datasets.synthetic(n_users=60, n_items=90, n_interactions=1800, random_state=1)
    coo = data.matrix.tocoo()
    (folder / "u.data").write_text("".join(f"{u + 1}\t{i + 1}\t{3 + (u + i) % 3}\t0\n"
                                           for u, i in zip(coo.row, coo.col)))
    (folder / "u.item").write_text("".join(f"{i}|Film {i}, The (1990)|01-Jan-1990||x\n" for i in range(2, 91, 2)))
    return folder


@pytest.fixture(scope="module")
def movielens_csv(tmp_path_factory):
    """A ratings.csv + movies.csv folder in which every fourth movie has "(no genres listed)",
    so it loads with no feature at all, as in the newer MovieLens sets."""
    folder = tmp_path_factory.mktemp("ml_csv")
    data = hx.datasets.synthetic(n_users=60, n_items=90, n_interactions=1800, random_state=2)
    coo = data.matrix.tocoo()
    (folder / "ratings.csv").write_text("userId,movieId,rating,timestamp\n" + "".join(
        f"{u + 1},{i + 1},4.0,{n}\n" for n, (u, i) in enumerate(zip(coo.row, coo.col))))
    names = [n.split(":", 1)[1] for n in data.item_feature_names]
    genres = ["|".join(names[j] for j in data.item_features[i].indices) if i % 4 else "(no genres listed)"
              for i in range(data.n_items)]
    (folder / "movies.csv").write_text("movieId,title,genres\n" + "".join(
        f'{i + 1},"Film {i + 1}, The (1990)",{g}\n' for i, g in enumerate(genres)))
    return folder


@pytest.fixture(scope="module")
def saved_model(movielens, tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "q.npz"
    assert cli.main(["train", "--data", str(movielens), "--model", "quorvane", "--epochs", "2",
                     "--save", str(path)]) == 0
    return path


def bad_cases(movielens, saved_model, tmp):
    (tmp / "notes.txt").write_text("not ratings\n")
    (tmp / "history.csv").write_text("userId,movieId,rating,timestamp\n1,2,1,0\n")
    (tmp / "corrupt.npz").write_bytes(b"PK\x03\x04 truncated")
    (tmp / "a_file").write_text("")
    data = ["--data", str(movielens)]
    return [
        ([], "required"),
        (["fly"], "invalid choice"),
        (["demo", "--epochs", "0"], "expected a positive integer"),
        (["demo", "--threads", "many"], "expected an integer >= 0"),
        (["demo", "--bogus"], "unrecognized arguments"),
        (["demo", "--data", str(tmp / "absent")], "no such file"),
        (["demo", "--data", str(tmp / "notes.txt")], "not a MovieLens ratings file"),
        (["demo", "--data", str(tmp)], "no MovieLens ratings file"),
        (["demo", "--plot", str(tmp / "no" / "dir.png")], "does not exist"),
        (["demo", "--save", str(tmp / "a_file")], "not a folder"),
        (["train", "--model", "quorvane"], "required: --data"),
        (["train", *data, "--model", "svd"], "invalid choice"),
        (["train", *data, "--model", "quorvane", "--test-fraction", "1.5"], "between 0 and 1"),
        (["train", *data, "--model", "quorvane", "--save", str(tmp / "no" / "m.npz")], "does not exist"),
        # targets are checked before any training
        (["train", *data, "--model", "quorvane", "--save", str(tmp)], "is a folder"),
        (["demo", "--plot", str(tmp)], "ending in .png"),
        (["demo", "--plot", str(tmp / "curves")], "ending in .png"),
        (["train", *data, "--model", "quorvane", "--min-rating", "nan"], "expected a finite number, got 'nan'"),
        (["train", *data, "--model", "two-tower", "--clusters"], "--clusters adds side features"),
        (["train", *data, "--model", "quorvane", "--min-rating", "6"], "no ratings of at least 6"),
        (["train", "--data", "synthetic", "--model", "quorvane", "--min-rating", "4"], "--min-rating 4: the synthetic"),
        (["evaluate", "--model", str(tmp / "absent.npz"), *data], "no such file"),
        (["evaluate", "--model", str(tmp / "corrupt.npz"), *data], "corrupt.npz"),
        (["evaluate", "--model", str(saved_model), "--data", "synthetic"], "trained on"),
        (["recommend", "--model", str(tmp / "notes.txt"), "--users", "1"], "notes.txt' is not a halvendrix model"),
        (["recommend", "--model", str(saved_model), "--users", "1", "x"], "integers, got 'x'"),
        (["recommend", "--model", str(saved_model), "--users", "99999", "1", "-3"],
         "--users: 99999, -3: not a user of this model (it knows 60 users, ids 1 to 60)"),
        (["recommend", "--model", str(saved_model), "--users", "1", "--k", "0"], "positive integer"),
        (["recommend", "--model", str(saved_model)], "one of the arguments --users --all is required"),
        (["recommend", "--model", str(saved_model), "--all", "--users", "1"], "not allowed with"),
        (["recommend", "--model", str(saved_model), "--all", "--output", str(tmp / "recs.txt")], "ending in .csv"),
        (["recommend", "--model", str(saved_model), "--all", "--output", str(tmp / "no" / "r.csv")], "does not exist"),
        (["recommend", "--model", str(saved_model), "--all", "--exclude", str(tmp / "history.csv"),
          "--output", str(tmp / "history.csv")], "is an input of this command"),
        (["evaluate", "--model", str(saved_model), *data, "--test-fraction", "0"], "between 0 and 1"),
        (["train", *data, "--model", "quorvane", "--test-fraction", "-0.1"], "expected 0 or a number between"),
    ]


def test_errors_are_one_line_with_status_2(movielens, saved_model, tmp_path, capsys):
    for argv, message in bad_cases(movielens, saved_model, tmp_path):
        code, out, err = call(argv, capsys)
        assert code == 2, argv
        assert err.count("\n") == 1 and message in err, (argv, err)
        assert "np." not in err and "pickle" not in err, err      # the user's values, plainly
        assert "Traceback" not in err and out == ""


@pytest.mark.parametrize("model", cli.MODELS)
def test_train_evaluate_recommend(movielens, tmp_path, capsys, model):
    path = tmp_path / "m.npz"
    code, out, _ = call(["train", "--data", str(movielens), "--model", model, "--epochs", "2",
                         "--save", str(path)], capsys)
    assert code == 0 and f"saved to {path}" in out
    trained = dict(zip(out.split()[0:8:2], map(float, out.split()[1:8:2])))
    assert set(trained) == {"auc", "precision@10", "recall@10", "ndcg@10"}

    code, out, _ = call(["evaluate", "--model", str(path), "--data", str(movielens), "--k", "10"], capsys)
    assert code == 0
    # The same split of the same data: the same numbers as printed after training.
    assert dict(zip(out.split()[0::2], map(float, out.split()[1::2]))) == trained

    code, out, _ = call(["recommend", "--model", str(path), "--users", "3", "1", "--k", "4"], capsys)
    lines = out.splitlines()
    assert code == 0 and [line.split(":")[0] for line in lines] == ["3", "1"]
    loaded = hx.load(path)
    expected, _ = loaded.recommend([3], k=4)
    assert [_shown_id(x) for x in lines[0].split(": ", 1)[1].split("; ")] == expected[0].tolist()
    assert all(x.startswith(f"Film {i}, The (1990) [{i}]") == (i % 2 == 0)
               for x, i in zip(lines[0].split(": ", 1)[1].split("; "), expected[0].tolist()))


@pytest.mark.parametrize("extra", [[], ["--no-side-features"]])
def test_train_with_clusters_keeps_them_in_the_saved_model(movielens, tmp_path, capsys, extra):
    path = tmp_path / "m.npz"
    code, out, _ = call(["train", "--data", str(movielens), "--model", "quorvane", "--epochs", "2", "--clusters",
                         *extra, "--save", str(path)], capsys)
    assert code == 0
    model, data = hx.load(path), hx.datasets.load_movielens(movielens)
    for side in ("user", "item"):
        own = [] if extra else (getattr(data, f"{side}_feature_names") or [])
        names = getattr(model, f"{side}_feature_names_")
        assert names[:len(own)] == own and names[len(own):] == [f"cluster {c}" for c in range(len(names) - len(own))]
        assert len(names) > len(own)
    code, again, _ = call(["evaluate", "--model", str(path), "--data", str(movielens)], capsys)
    assert code == 0 and again.split() == out.split()[:8]


def _shown_id(text):
    """The item id of one 'title [id] (score)' or 'id (score)' entry of recommend's output."""
    head = text.rsplit(" (", 1)[0]
    return int(head.rsplit("[", 1)[1].rstrip("]") if head.endswith("]") else head)


def test_trained_model_never_recommends_seen_items(movielens, tmp_path, capsys):
    # train sets a validation cut aside to choose the epoch; those pairs are seen items too
    path = tmp_path / "m.npz"
    code, out, _ = call(["train", "--data", str(movielens), "--model", "quorvane", "--epochs", "3",
                         "--patience", "2", "--save", str(path)], capsys)
    assert code == 0 and "epochs: 3 run, epoch" in out and "popularity on the same split: auc" in out
    data = hx.datasets.load_movielens(movielens)
    train, _ = data.split(test_fraction=0.25, random_state=42)
    users = data.user_labels.tolist()
    code, out, _ = call(["recommend", "--model", str(path), "--users", *map(str, users), "--k", "10"], capsys)
    shown = {int(line.split(":")[0]): [_shown_id(x) for x in line.split(": ", 1)[1].split("; ")]
             for line in out.splitlines()}
    seen = {u: set(train.matrix[r].indices + 1) for r, u in enumerate(users)}   # item ids are rows + 1
    assert code == 0 and not any(seen[u] & set(items) for u, items in shown.items())

    # --exclude adds a history file's pairs (unknown users and items in it are ignored)
    (tmp_path / "history.csv").write_text("userId,movieId,rating,timestamp\n"
                                          + "".join(f"{users[0]},{i},1,0\n" for i in shown[users[0]][:3])
                                          + "99999,1,1,0\n1,99999,1,0\n")
    code, out, _ = call(["recommend", "--model", str(path), "--users", str(users[0]),
                         "--exclude", str(tmp_path / "history.csv")], capsys)
    again = [_shown_id(x) for x in out.split(": ", 1)[1].split("; ")]
    assert code == 0 and again[:7] == shown[users[0]][3:] and not set(again) & seen[users[0]]


def test_min_rating_trains_and_evaluates_on_the_kept_ratings(movielens, tmp_path, capsys):
    path = tmp_path / "liked.npz"
    code, out, _ = call(["train", "--data", str(movielens), "--model", "quorvane", "--epochs", "1",
                         "--min-rating", "4", "--save", str(path)], capsys)
    kept = hx.datasets.load_movielens(movielens, min_rating=4)
    assert code == 0 and (hx.load(path).n_users_, hx.load(path).n_items_) == kept.shape
    code, again, _ = call(["evaluate", "--model", str(path), "--data", str(movielens), "--min-rating", "4"], capsys)
    assert code == 0 and again.splitlines()[0] == out.splitlines()[0]


def test_help_is_there(capsys):
    for argv in (["--help"], ["demo", "--help"], ["train", "--help"], ["recommend", "--help"]):
        code, out, _ = call(argv, capsys)
        assert code == 0 and "usage: halvendrix" in out


def test_demo_end_to_end(tmp_path):
    # The plot needs the plot extra, which the sanitizer environment leaves out.
    plot, save = tmp_path / "curves.png", tmp_path / "models"
    draw = importlib.util.find_spec("matplotlib") is not None
    result = subprocess.run(
        [str(SCRIPT), "demo", "--users", "120", "--items", "150", "--interactions", "3600",
         "--epochs", "3", "--threads", "2", "--save", str(save)] + (["--plot", str(plot)] if draw else []),
        capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    table = _demo.parse_table(result.stdout)
    names = ["popularity"] + [entry.name for entry in _demo.default_entries()]
    assert list(table) == names
    for name, row in table.items():
        if name == "popularity":
            assert row["epochs"] == row["kept"] == "-"
        else:
            assert 1 <= int(row["kept"]) <= int(row["epochs"]) <= 3
        assert 0.5 < row["AUC"] <= 1.0
        assert all(0.0 < row[c] <= 1.0 for c in _demo.COLUMNS[4:])
    assert result.stdout.count("held out") == 3
    assert "new items: feature popularity" in result.stdout and "new users: popularity" in result.stdout
    assert re.search(r"held out +[A-Z][\w'-]+ #\d+", result.stdout)   # items show by name
    assert "precision@10" in result.stderr          # the progress bars show the metric
    assert not draw or plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    saved = sorted(p.name for p in save.iterdir())
    assert saved == sorted(entry.slug + ".npz" for entry in _demo.default_entries())
    assert isinstance(hx.load(save / "two_tower.npz"), hx.TwoTower)


def test_running_out_of_memory_is_one_line(monkeypatch, capsys):
    def exhausted(*args, **kwargs):
        raise MemoryError

    monkeypatch.setattr(cli, "load_data", exhausted)
    code, out, err = call(["train", "--data", "synthetic", "--model", "quorvane"], capsys)
    assert code == 2 and "out of memory" in err and "Traceback" not in err


@pytest.mark.filterwarnings("default")
def test_evaluating_on_pairs_the_model_trained_on_warns_in_one_line(movielens, saved_model, capsys):
    code, out, err = call(["evaluate", "--model", str(saved_model), "--data", str(movielens), "--seed", "7"], capsys)
    assert code == 0 and "auc" in out
    assert err.startswith("halvendrix evaluate: warning: ") and "trained on" in err and err.count("\n") == 1


def test_no_command_writes_over_what_it_reads(movielens, tmp_path, capsys):
    """Outputs that are inputs are refused before any work, however they are named."""
    folder = tmp_path / "csv"
    folder.mkdir()
    ratings = folder / "ratings.csv"
    ratings.write_text("userId,movieId,rating,timestamp\n" + "".join(f"{u},{i},4,0\n" for u in range(1, 9)
                                                                   for i in range(1, 9) if (u + i) % 3))
    (tmp_path / "hard.csv").hardlink_to(ratings)
    (tmp_path / "soft.csv").symlink_to(ratings)
    train = ["train", "--model", "quorvane", "--epochs", "1"]
    cases = [
        ([*train, "--data", str(ratings), "--save", str(ratings)], "is a file this command reads"),
        ([*train, "--data", str(ratings), "--save", str(folder / "movies.csv")], "is a file this command reads"),
        ([*train, "--data", str(ratings), "--save", str(tmp_path / "hard.csv")], "is a file this command reads"),
        ([*train, "--data", str(tmp_path / "soft.csv"), "--save", str(ratings)], "is a file this command reads"),
        ([*train, "--data", str(movielens), "--save", str(movielens / "model.npz")], "inside the data folder"),
        (["demo", "--data", str(movielens), "--save", str(movielens / "models")], "inside the data folder"),
        (["demo", "--data", str(movielens), "--plot", str(movielens / "curves.png")], "inside the data folder"),
    ]
    before = {p: p.read_bytes() for p in (ratings, *movielens.iterdir())}
    for argv, message in cases:
        code, out, err = call(argv, capsys)
        assert code == 2 and err.count("\n") == 1 and message in err and out == "", (argv, err)
    assert {p: p.read_bytes() for p in before} == before
    assert sorted(movielens.iterdir()) == sorted(p for p in before if p.parent == movielens)   # nothing written
    # beside a ratings file, files the loader does not read may be written
    code, out, _ = call([*train, "--data", str(ratings), "--save", str(folder / "m.npz")], capsys)
    assert code == 0 and ratings.read_bytes() == before[ratings]


def test_evaluate_refuses_data_of_other_users(movielens, saved_model, tmp_path, capsys):
    # the same shape and items, every user id shifted: none of them is the model's
    (tmp_path / "u.data").write_text("".join(f"{int(u) + 1000}\t{rest}\n" for u, rest in (
        line.split("\t", 1) for line in (movielens / "u.data").read_text().splitlines())))
    code, out, err = call(["evaluate", "--model", str(saved_model), "--data", str(tmp_path)], capsys)
    assert code == 2 and out == "" and "60 of its 60 users and 0 of its 90 items are not the model's" in err


def test_demo_on_movies_without_genres(movielens_csv, tmp_path, capsys):
    data = hx.datasets.load_movielens(movielens_csv)
    bare = np.flatnonzero(np.diff(data.item_features.indptr) == 0)
    assert data.n_items == 90 and data.item_labels[bare].tolist() == list(range(1, 91, 4))   # kept, no feature
    code, out, err = call(["demo", "--data", str(movielens_csv), "--epochs", "2", "--save", str(tmp_path)], capsys)
    assert code == 0, err
    assert list(_demo.parse_table(out)) == ["popularity"] + [e.name for e in _demo.default_entries()]
    cold = _demo.parse_table(out[out.index("cold start:"):])
    assert list(cold) == ["new items: WARP + side features", "new items: ALS + side features",
                          "new items: feature popularity"]
    assert re.search(r"\(left out of the evaluation: \d+ of the 18 new items \(\[\d+", out)


@pytest.mark.parametrize("failing", ["two_tower", "cold start"])
def test_demo_keeps_what_finished_when_a_later_part_fails(movielens_csv, tmp_path, capsys, monkeypatch, failing):
    def fail(*args, **kwargs):
        raise ValueError("this part failed")

    if failing == "cold start":
        monkeypatch.setattr(_cold_demo, "cold_start_rows", fail)
    else:
        entries = _demo.default_entries()
        entries[-1].build = fail
        monkeypatch.setattr(_demo, "default_entries", lambda: entries)
    code, out, err = call(["demo", "--data", str(movielens_csv), "--epochs", "1", "--save", str(tmp_path)], capsys)
    assert code == 2 and "this part failed" in err
    names = [e.name for e in _demo.default_entries()]
    done = names if failing == "cold start" else names[:-1]
    assert list(_demo.parse_table(out)) == ["popularity"] + done
    assert len(list(tmp_path.glob("*.npz"))) == len(done)
    assert ("example users" in out) == (failing == "cold start")


@pytest.mark.parametrize("epochs, chosen", [(["--epochs", "3"], False), (["--epochs", "3", "--patience", "0"], False),
                                            ([], True)])
def test_train_on_all_the_data(movielens, tmp_path, capsys, epochs, chosen):
    path = tmp_path / "all.npz"
    code, out, err = call(["train", "--data", str(movielens), "--model", "quorvane", "--test-fraction", "0",
                           *epochs, "--save", str(path)], capsys)
    assert code == 0, err
    data, model = hx.datasets.load_movielens(movielens), hx.load(path)
    # every interaction trained on and seen, nothing held out and nothing measured
    assert (model.train_matrix_ != (data.matrix > 0)).nnz == 0 and "auc" not in out
    if chosen:   # the number of epochs the validation cut kept, trained again from the start
        kept = int(re.search(r"epoch (\d+) kept", out)[1])
        assert f"training again on all {data.nnz} interactions for {kept} epochs" in out
        assert model.epochs_ == kept and model.best_epoch_ is None
    else:
        assert out.startswith(f"epochs: 3 on all {data.nnz} interactions") and model.epochs_ == 3


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_recommend_every_user_to_a_file(saved_model, tmp_path, capsys, monkeypatch, suffix):
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    monkeypatch.setattr(cli, "RECOMMEND_BLOCK", 7)            # several blocks, the last one short
    target = tmp_path / f"recs{suffix}"
    target.write_text("an earlier file")
    code, out, err = call(["recommend", "--model", str(saved_model), "--all", "--k", "4", "--output", str(target)],
                          capsys)
    assert code == 0 and out == f"top 4 of 60 users written to {target}\n" and "60/60" in err
    assert [p.name for p in tmp_path.iterdir()] == [target.name]     # no temporary file left
    model = hx.load(saved_model)
    items, scores = model.recommend(model.user_labels_, k=4)
    if suffix == ".csv":
        import csv
        with open(target, newline="") as f:
            table = list(csv.DictReader(f))
        rows = [(int(r["user"]), int(r["rank"]), int(r["item"]), r["title"], np.float32(r["score"])) for r in table]
    else:
        import pyarrow.parquet as pq
        rows = [tuple(r.values()) for r in pq.read_table(target).to_pylist()]
        rows = [(u, r, i, t or "", np.float32(s)) for u, r, i, t, s in rows]
    expected = [(u, r + 1, i, f"Film {i}, The (1990)" if i % 2 == 0 else "", s)
                for u, row, row_scores in zip(model.user_labels_.tolist(), items.tolist(), scores)
                for r, (i, s) in enumerate(zip(row, row_scores))]
    assert rows == expected
    # a failure half way leaves the earlier file as it was and no partial one
    target.write_text("an earlier file")
    monkeypatch.setattr(cli, "_check_threads", lambda n, work: 1 / 0 if work < 7 else 1)
    with pytest.raises(ZeroDivisionError):
        cli.main(["recommend", "--model", str(saved_model), "--all", "--output", str(target)])
    assert target.read_text() == "an earlier file" and [p.name for p in tmp_path.iterdir()] == [target.name]
