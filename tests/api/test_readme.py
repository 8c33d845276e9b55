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
