"""The README's quick start runs as written."""

import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def python_blocks(section: str) -> list[str]:
    text = README.read_text()
    start = text.index(f"\n## {section}\n")
    end = text.find("\n## ", start + 1)
    return re.findall(r"```python\n(.*?)```", text[start:end if end > 0 else None], re.S)


def test_quick_start_runs(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    block = python_blocks("Quick start")[0]
    namespace = {}
    exec(compile(block, str(README), "exec"), namespace)
    model, same = namespace["model"], namespace["same"]
    assert (tmp_path / "model.npz").is_file()
    printed = capsys.readouterr().out
    assert "precision@10" in printed
    # The loaded model recommends what the trained one does.
    users = ["user-0001", "user-0002"]
    assert (same.recommend(users, k=5)[0] == model.recommend(users, k=5)[0]).all()


def test_cold_start_example_runs(capsys):
    block = python_blocks("Cold start: new users and items")[0]
    namespace = {}
    exec(compile(block, str(README), "exec"), namespace)
    model, users, items = namespace["model"], namespace["users"], namespace["item_vectors"]
    assert "film-x" in set(namespace["items"].tolist()[0]) | set(model.item_labels_.tolist())
    assert namespace["best"].shape == (5,) and items.shape[0] == model.n_items_
    assert "auc" in capsys.readouterr().out


def test_command_synopsis_lists_every_option():
    from halvendrix.cli import build_parser

    text = README.read_text()
    start = text.index("\n## Command line\n")
    block = text[start:text.index("\n## ", start + 1)]
    listed: dict[str, set] = {}
    command = None
    for line in block.splitlines():
        if line.startswith("    halvendrix "):
            command = line.split()[1]
            listed[command] = set()
        elif not line.startswith("     "):
            command = None
        if command is not None:
            listed[command] |= set(re.findall(r"--[a-z][a-z-]*", line))
    commands = build_parser()._subparsers._group_actions[0].choices
    assert set(listed) == set(commands)
    for name, parser in commands.items():
        options = {o for action in parser._actions for o in action.option_strings if o.startswith("--")}
        assert listed[name] == options - {"--help"}, name


def test_which_model_recipe_runs():
    import halvendrix as hx
    block = python_blocks("Which model")[0]
    namespace = {"hx": hx, "data": hx.datasets.synthetic(n_users=200, n_items=150, n_interactions=4000,
                                                         random_state=0)}
    exec(compile(block, str(README), "exec"), namespace)
    model, train = namespace["model"], namespace["train"]
    assert model.no_components == 3 * 32 and model.item_feature_names_[-1] == "cluster 49"
    assert model.recommend(train.user_labels[:2], k=3)[0].shape == (2, 3)
