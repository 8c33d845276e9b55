"""Sphinx configuration of the halvendrix documentation (``./dev docs`` builds it; the test
suite builds it with warnings as errors)."""

import importlib.util

import halvendrix

project = "halvendrix"
author = "the halvendrix developers"
copyright = "the halvendrix developers"
release = halvendrix.__version__
version = ".".join(release.split(".")[:2])

# numpydoc reads the docstrings, which are written in its format (as NumPy's, SciPy's and
# scikit-learn's are); MyST reads the pages, which are Markdown like the README.
extensions = ["sphinx.ext.autodoc", "numpydoc", "myst_parser"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
myst_heading_anchors = 3

# The API pages list the members themselves, so numpydoc's own member tables stay off;
# parameter types are read as written.
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
autodoc_typehints = "none"
autodoc_member_order = "bysource"
# halvendrix.spark imports the spark extra at the top; without it the reference is still
# built from the docstrings.
autodoc_mock_imports = [name for name in ("pyspark", "pyarrow", "pandas") if importlib.util.find_spec(name) is None]

exclude_patterns = ["_build"]
html_theme = "alabaster"
html_title = "halvendrix"
html_theme_options = {"description": "Hybrid factorization and two-tower recommenders on an exact native core"}
