"""The README's quick start runs as written, and its links lead to pages that exist."""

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


def test_links_lead_to_documentation_pages():
    links = re.findall(r"\]\(([^)#]+)\)", README.read_text())
    assert len(links) >= 10
    for link in links:
        assert (README.parent / link).is_file(), link
