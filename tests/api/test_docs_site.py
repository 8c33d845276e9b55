"""The documentation site: every Python example of its pages runs, the command synopsis
lists every option, and Sphinx builds the site with warnings as errors."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

DOCS = Path(__file__).resolve().parents[2] / "docs"
PAGES = sorted(p for p in DOCS.rglob("*.md") if "_build" not in p.parts)
# A page leaves an example out of this run by a MyST comment line right before it.
NOT_RUN = "% not run:"
OPTIONAL = ("pandas", "pyarrow")

GENRES = ["unknown", "Action", "Adventure", "Animation", "Children's", "Comedy", "Crime", "Documentary",
          "Drama", "Fantasy", "Film-Noir", "Horror", "Musical", "Mystery", "Romance", "Sci-Fi", "Thriller",
          "War", "Western"]


def python_blocks(page: Path) -> list[str]:
    """The page's ```python blocks, in order, less those marked as not run."""
    lines = page.read_text().splitlines()
    blocks, start = [], None
    for number, line in enumerate(lines):
        if start is None and line.strip() == "```python":
            start = number
        elif start is not None and line.strip() == "```":
            previous = next((text for text in reversed(lines[:start]) if text.strip()), "")
            if not previous.startswith(NOT_RUN):
                blocks.append("\n".join(lines[start + 1:number]))
            start = None
    assert start is None, f"{page}: a ```python block is not closed"
    return blocks


def write_movielens_100k(folder: Path, n_users: int = 300, n_items: int = 400, seed: int = 0) -> None:
    """A small download in the MovieLens-100k layout (u.data, u.item, u.user), with
    popular and rare movies, so the pages that load "ml-100k" run without the real data."""
    rng = np.random.default_rng(seed)
    folder.mkdir()
    popularity = 1.0 / (np.arange(n_items) + 10.0)
    popularity /= popularity.sum()
    lines = []
    for user in range(1, n_users + 1):
        for item in rng.choice(n_items, size=int(rng.integers(15, 60)), replace=False, p=popularity) + 1:
            lines.append(f"{user}\t{item}\t{rng.integers(1, 6)}\t{880000000 + len(lines)}\n")
    (folder / "u.data").write_text("".join(lines))
    movies = []
    for item in range(1, n_items + 1):
        flags = np.zeros(len(GENRES), dtype=int)
        flags[rng.choice(np.arange(1, len(GENRES)), size=int(rng.integers(1, 4)), replace=False)] = 1
        movies.append("|".join([str(item), f"Movie {item} ({1950 + item % 50})", "01-Jan-1995", "", "http://x"]
                               + [str(f) for f in flags]))
    (folder / "u.item").write_text("\n".join(movies) + "\n")
    occupations = ["student", "writer", "engineer", "librarian"]
    (folder / "u.user").write_text("".join(f"{u}|{rng.integers(15, 70)}|{'MF'[u % 2]}|{occupations[u % 4]}|00000\n"
                                           for u in range(1, n_users + 1)))


EXAMPLES = [page for page in PAGES if python_blocks(page)]


def test_the_pages_are_found():
    assert {p.name for p in PAGES} >= {"index.md", "install.md", "tutorial.md", "models.md", "benchmarks.md"}
    assert {p.name for p in EXAMPLES} >= {"tutorial.md", "data.md", "models.md", "evaluation.md", "cold_start.md",
                                          "serving.md", "exactness.md"}


@pytest.mark.parametrize("page", EXAMPLES, ids=[str(p.relative_to(DOCS)) for p in EXAMPLES])
def test_page_examples_run(page, tmp_path, monkeypatch, capsys):
    blocks = python_blocks(page)
    monkeypatch.chdir(tmp_path)
    write_movielens_100k(tmp_path / "ml-100k")
    namespace = {"__name__": "__docs__"}
    for number, block in enumerate(blocks, start=1):
        # An example of an optional extra runs where the extra is installed (not in the
        # sanitizer venv); pages put such examples after those that do not need them.
        if any(f"import {package}" in block and importlib.util.find_spec(package) is None for package in OPTIONAL):
            continue
        exec(compile(block, f"{page} (example {number})", "exec"), namespace)
    check = CHECKS.get(page.name)
    if check is not None:
        check(namespace, capsys.readouterr().out)


def check_tutorial(ns, printed):
    assert "Interactions(n_users=300, n_items=400" in printed
    assert ns["items"].shape == (2, 5) and ns["stopped"].best_epoch_ <= ns["stopped"].epochs_
    assert set(ns["model"].describe_items(ns["items"]).ravel()) <= set(ns["data"].item_names.tolist())


def check_models(ns, printed):
    # The lifting recipe: groups as features, three models combined into one.
    model, train = ns["model"], ns["train"]
    assert model.no_components == 3 * 32 and model.item_feature_names_[-1] == "cluster 49"
    assert model.recommend(train.user_labels[:2], k=3)[0].shape == (2, 3)


def check_cold_start(ns, printed):
    model, items = ns["model"], ns["neighbours"]
    assert "film-x" in set(model.item_labels_.tolist()) and items.shape == (1, 3)
    assert "auc" in printed


CHECKS = {"tutorial.md": check_tutorial, "models.md": check_models, "cold_start.md": check_cold_start}


def test_command_synopsis_lists_every_option():
    from halvendrix.cli import build_parser

    text = (DOCS / "guide" / "cli.md").read_text()
    start = text.index("\n## Synopsis\n")
    block = re.search(r"```text\n(.*?)```", text[start:], re.S).group(1)
    listed: dict[str, set] = {}
    command = None
    for line in block.splitlines():
        if line.startswith("halvendrix "):
            command = line.split()[1]
            listed[command] = set()
        listed[command] |= set(re.findall(r"--[a-z][a-z-]*", line))
    commands = build_parser()._subparsers._group_actions[0].choices
    assert set(listed) == set(commands)
    for name, parser in commands.items():
        options = {o for action in parser._actions for o in action.option_strings if o.startswith("--")}
        assert listed[name] == options - {"--help"}, name


@pytest.mark.skipif(any(importlib.util.find_spec(m) is None for m in ("sphinx", "numpydoc", "myst_parser")),
                    reason="needs the docs extra (Sphinx, numpydoc, MyST-Parser)")
def test_site_builds_without_warnings(tmp_path):
    # -W: a broken cross-reference, a page left out of every table of contents or a
    # docstring that does not parse fails the build; the API reference imports the package.
    result = subprocess.run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html",
                             "-d", str(tmp_path / "doctrees"), str(DOCS), str(tmp_path / "html")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    api = (tmp_path / "html" / "api.html").read_text()
    for name in ("Interactions", "Quorvane", "TwoTower", "Popularity", "evaluate", "load_movielens"):
        assert f'id="halvendrix.{name}' in api or f"halvendrix.datasets.{name}" in api, name
