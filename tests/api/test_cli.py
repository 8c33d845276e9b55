"""The `halvendrix` command: error paths, the train/evaluate/recommend round trip, and the
demo end to end through the installed console script."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx
from halvendrix import _demo, cli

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
    """A small u.data folder drawn from the generator (integer ids, as MovieLens has)."""
    folder = tmp_path_factory.mktemp("ml")
    data = hx.datasets.synthetic(n_users=60, n_items=90, n_interactions=1800, random_state=1)
    coo = data.matrix.tocoo()
    (folder / "u.data").write_text("".join(f"{u + 1}\t{i + 1}\t4\t0\n" for u, i in zip(coo.row, coo.col)))
    return folder


@pytest.fixture(scope="module")
def saved_model(movielens, tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "q.npz"
    assert cli.main(["train", "--data", str(movielens), "--model", "quorvane", "--epochs", "2",
                     "--save", str(path)]) == 0
    return path


def bad_cases(movielens, saved_model, tmp):
    (tmp / "notes.txt").write_text("not ratings\n")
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
        (["evaluate", "--model", str(tmp / "absent.npz"), *data], "no such file"),
        (["evaluate", "--model", str(tmp / "corrupt.npz"), *data], "corrupt.npz"),
        (["evaluate", "--model", str(saved_model), "--data", "synthetic"], "trained on"),
        (["recommend", "--model", str(saved_model), "--users", "1", "x"], "integers, got 'x'"),
        (["recommend", "--model", str(saved_model), "--users", "99999"], "99999"),
        (["recommend", "--model", str(saved_model), "--users", "1", "--k", "0"], "positive integer"),
    ]


def test_errors_are_one_line_with_status_2(movielens, saved_model, tmp_path, capsys):
    for argv, message in bad_cases(movielens, saved_model, tmp_path):
        code, out, err = call(argv, capsys)
        assert code == 2, argv
        assert err.count("\n") == 1 and message in err, (argv, err)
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
    assert lines[0].split(": ")[1].split(", ")[0].split(" ")[0] == str(expected[0][0])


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
        assert row["epochs"] == "-" if name == "popularity" else 1 <= int(row["epochs"]) <= 3
        assert 0.5 < row["AUC"] <= 1.0
        assert all(0.0 < row[c] <= 1.0 for c in _demo.COLUMNS[4:])
    assert result.stdout.count("held out") == 3
    assert "precision@10" in result.stderr          # the progress bars show the metric
    assert not draw or plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    saved = sorted(p.name for p in save.iterdir())
    assert saved == sorted(entry.slug + ".npz" for entry in _demo.default_entries())
    assert isinstance(hx.load(save / "two_tower.npz"), hx.TwoTower)


def brute_force_popularity(train, test, k):
    """Ranks and top-k of a popularity ranking, straight from their definitions."""
    counts = np.asarray((train > 0).sum(axis=0)).ravel().astype(np.float32)
    ranks, tops = [], []
    for u in range(train.shape[0]):
        seen = set(train[u].indices.tolist())
        for t in test[u].indices:
            ranks.append(sum(1 for f in range(train.shape[1])
                             if f != t and f not in seen and counts[f] >= counts[t]))
        candidates = sorted((f for f in range(train.shape[1]) if f not in seen),
                            key=lambda f: (-counts[f], f))[:k]
        tops.append(candidates + [-1] * (k - len(candidates)))
    return np.array(ranks, np.float32), np.array(tops, np.int32)


@pytest.mark.parametrize("seed", range(3))
def test_popularity_baseline_against_brute_force(seed):
    # Few items and many ties in the counts; some users have every item in training.
    rng = np.random.default_rng(seed)
    dense = (rng.random((12, 7)) < 0.5).astype(np.float32)
    dense[0] = 1.0
    data = hx.Interactions.from_matrix(sp.csr_matrix(dense))
    train, test = data.split(test_fraction=0.4, random_state=seed)
    model = _demo.Popularity().fit(train)
    ranks, tops = brute_force_popularity(train.matrix, test.matrix, 5)
    np.testing.assert_array_equal(model._ranks(test.matrix, train.matrix, 1), ranks)
    items, scores = model._recommend_rows(np.arange(12, dtype=np.int32), 5, train.matrix, 1)
    np.testing.assert_array_equal(items, tops)
    assert np.all(np.isneginf(scores[items < 0]))


def test_running_out_of_memory_is_one_line(monkeypatch, capsys):
    def exhausted(*args, **kwargs):
        raise MemoryError

    monkeypatch.setattr(cli, "load_data", exhausted)
    code, out, err = call(["train", "--data", "synthetic", "--model", "quorvane"], capsys)
    assert code == 2 and "out of memory" in err and "Traceback" not in err
