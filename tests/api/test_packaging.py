"""What the package declares about itself holds: the Python versions it installs on, its
public names, its type marker, and the demo plot's title."""

import importlib.resources
import re
import sys
import tomllib
from pathlib import Path
from types import SimpleNamespace

import pytest

import halvendrix as hx

PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"


def test_declared_python_versions_are_those_the_native_modules_run_on():
    specifiers = pytest.importorskip("packaging.specifiers")
    declared = specifiers.SpecifierSet(tomllib.loads(PYPROJECT.read_text())["project"]["requires-python"])
    # Each native module is built for one CPython minor version (its file name carries the
    # tag, e.g. cpython-312) and warns at import on any other: the declared range must admit
    # that version and no other.
    from halvendrix.models.quorvane.Tesslemark import _kern_types
    tag = re.search(r"cpython-3(\d+)", Path(_kern_types.__file__).name)
    assert tag is not None, _kern_types.__file__
    built = int(tag.group(1))
    assert built == sys.version_info.minor
    accepted = [minor for minor in range(8, 20) if f"3.{minor}.0" in declared]
    assert accepted == [built], str(declared)


def test_public_names_and_type_marker():
    assert dir(hx) == sorted(hx.__all__)
    assert set(hx.__all__) == {"Interactions", "Quorvane", "QuorvaneALS", "TwoTower", "Popularity", "evaluate", "load",
                               "ItemIndex", "datasets", "__version__"}
    for name in ("import_module", "PackageNotFoundError", "version"):
        assert not hasattr(hx, name), name
    assert hx.datasets.synthetic is not None          # submodules still load on first use
    # Type checkers read the annotations only when the installed package carries the marker.
    assert importlib.resources.files("halvendrix").joinpath("py.typed").is_file()


def test_demo_plot_names_its_data_set(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    from halvendrix import _demo

    titles = []
    monkeypatch.setattr(Figure, "savefig", lambda fig, *a, **k: titles.append(fig.get_suptitle()))
    model = SimpleNamespace(history_=[{"epoch": 1, "precision@10": 0.2, "auc": 0.8}])
    entry = _demo.Entry("WARP", "warp", None, side_features=False, max_epochs=1, patience=1, model=model, kept=1)
    baseline = {"precision@10": 0.1, "auc": 0.7}
    _demo.plot_curves(str(tmp_path / "c.png"), [entry], baseline, str(tmp_path / "ml-100k") + "/")
    _demo.plot_curves(str(tmp_path / "c.png"), [entry], baseline, "synthetic")
    assert titles[0].startswith("Learning curves on ml-100k.") and titles[1].startswith("Learning curves on synthetic.")
