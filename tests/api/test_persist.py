"""Saving and loading: bit-identical round trips, continued training, and clear errors
for every kind of bad file."""

import io
import json
import os
import zipfile

import numpy as np
import pytest

import halvendrix as hx


@pytest.fixture(scope="module")
def models(structured, labelled):
    train, _ = structured
    return {
        "matrix": (hx.Quorvane(no_components=5, random_state=0).fit(train, epochs=2), np.arange(20), np.arange(20)),
        "labels": (hx.Quorvane(no_components=5, loss="warp-kos", learning_schedule="adadelta", random_state=0)
                   .fit(labelled, epochs=2), labelled.user_labels[:10], labelled.item_labels[:10]),
    }


@pytest.mark.parametrize("name", ["matrix", "labels"])
@pytest.mark.parametrize("via", ["path", "bytes"])
def test_round_trip_is_bit_identical_and_trainable(models, name, via, tmp_path):
    model, users, items = models[name]
    if via == "path":
        target = tmp_path / "model.npz"
        model.save(target)
        loaded = hx.Quorvane.load(target)
        assert isinstance(hx.load(str(target)), hx.Quorvane)
    else:
        buf = io.BytesIO()
        model.save(buf)
        loaded = hx.load(io.BytesIO(buf.getvalue()))
    u, i = np.meshgrid(users, items)
    np.testing.assert_array_equal(loaded.predict(u.ravel(), i.ravel()).view(np.uint32),
                                  model.predict(u.ravel(), i.ravel()).view(np.uint32))
    a, b = model.recommend(users, k=4), loaded.recommend(users, k=4)
    np.testing.assert_array_equal(a[0], b[0])
    assert loaded.get_params() == model.get_params() and loaded.history_ == model.history_
    # training continues, from the saved generator state, like the original would
    buf = io.BytesIO()
    model.save(buf)
    twin = hx.load(io.BytesIO(buf.getvalue()))
    loaded.fit_partial(model.train_matrix_, epochs=1)
    twin.fit_partial(model.train_matrix_, epochs=1)
    assert loaded.epochs_ == model.epochs_ + 1
    np.testing.assert_array_equal(loaded.predict(u.ravel(), i.ravel()), twin.predict(u.ravel(), i.ravel()))


def _saved(model):
    buf = io.BytesIO()
    model.save(buf)
    return buf.getvalue()


def _rewrite(raw, compress=False, **changes):
    """The archive with some members replaced (None removes one), compressed if asked; its
    list of members follows, so that each damage meets the check made for it."""
    with np.load(io.BytesIO(raw)) as f:
        arrays = {k: f[k] for k in f.files}
    for k, v in changes.items():
        if v is None:
            arrays.pop(k)
        else:
            arrays[k] = v
    if "__members__" not in changes:
        arrays["__members__"] = np.array(json.dumps(sorted(k for k in arrays if not k.startswith("__"))))
    out = io.BytesIO()
    (np.savez_compressed if compress else np.savez)(out, **arrays)
    return out.getvalue()


BAD_FILES = [
    ("missing", None, "does not exist"),
    ("truncated", lambda raw: raw[: len(raw) // 2], "not a readable"),
    ("empty", lambda raw: b"", "not a readable"),
    ("garbage", lambda raw: b"PK\x03\x04" + b"\x00" * 200, "not a readable"),
    ("flipped", lambda raw: raw[:200] + bytes([raw[200] ^ 0xFF]) + raw[201:], "model file"),
    ("foreign npz", lambda raw: _rewrite(raw, __format__=None), "not a halvendrix model"),
    ("other format", lambda raw: _rewrite(raw, __format__=np.array("other")), "'other'"),
    ("newer", lambda raw: _rewrite(raw, __version__=np.array(99)), "newer"),
    ("unknown class", lambda raw: _rewrite(raw, __class__=np.array("Forest")), "unknown model class"),
    ("missing array", lambda raw: _rewrite(raw, item_biases=None), "missing array"),
    ("wrong shape", lambda raw: _rewrite(raw, user_biases=np.zeros(3, np.float32)), "user_biases"),
    ("wrong dtype", lambda raw: _rewrite(raw, user_biases=np.zeros(1, np.float64)), "user_biases"),
    ("pickled labels", lambda raw: _rewrite(raw, user_labels=np.array([object()] * 2)), "holds objects"),
    # members are read only as asked for, each checked against its declared size and the settings
    ("compressed member", lambda raw: _rewrite(raw, compress=True), "compressed"),
    ("size claimed by the header", lambda raw: _claim_shape(raw, "user_biases", 2**40), "disagrees with its size"),
    ("bogus loss", lambda raw: _resettle(raw, ("fitted_settings", "loss"), "bogus"), "loss"),
    ("NaN learning rate", lambda raw: _resettle(raw, ("params", "learning_rate"), float("nan")), "learning_rate"),
    ("rho 5", lambda raw: _resettle(raw, ("fitted_settings", "rho"), 5.0), "rho"),
    ("huge count", lambda raw: _resettle(raw, ("n_users",), 10**30), "n_users"),
    ("text count", lambda raw: _resettle(raw, ("epochs",), "2"), "epochs"),
    ("deeply nested settings", lambda raw: _rewrite(raw, __settings__=np.array("[" * 100_000 + "]" * 100_000)),
     "damaged header"),
    ("duplicate labels", lambda raw: _rewrite(raw, user_labels=np.zeros(_settings(raw)["n_users"], np.int64)),
     "not distinct"),
]


def _settings(raw):
    with np.load(io.BytesIO(raw)) as f:
        return json.loads(str(f["__settings__"]))


def _resettle(raw, path, value):
    """The archive with one setting (a path of keys into the settings record) replaced."""
    settings = _settings(raw)
    node = settings
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value
    return _rewrite(raw, __settings__=np.array(json.dumps(settings)))


def _claim_shape(raw, name, n):
    """The archive with the array header of one member claiming n elements."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(raw)) as src, zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            data = src.read(info)
            if info.filename == f"{name}.npy":
                f = io.BytesIO(data)
                np.lib.format.read_magic(f)
                _, _, dtype = np.lib.format.read_array_header_1_0(f)
                head = io.BytesIO()
                np.lib.format.write_array_header_1_0(head, {"descr": dtype.str, "fortran_order": False,
                                                            "shape": (n,)})
                data = head.getvalue() + data[f.tell():]
            dst.writestr(info, data)
    return out.getvalue()


@pytest.mark.parametrize("name,damage,message", BAD_FILES, ids=[c[0] for c in BAD_FILES])
def test_bad_files_give_a_clear_value_error(models, tmp_path, name, damage, message):
    path = tmp_path / "model.npz"
    if damage is not None:
        path.write_bytes(damage(_saved(models["matrix"][0])))
    with pytest.raises(ValueError, match=message) as info:
        hx.load(path)
    assert str(path) in str(info.value)


def test_unsaveable_labels_are_refused_before_writing(tmp_path):
    model = hx.Quorvane(no_components=2, random_state=0).fit(
        hx.Interactions.from_records([1, 2], [(1, 2), (3, 4)]), epochs=1)
    with pytest.raises(ValueError, match="labels"):
        model.save(tmp_path / "m.npz")
    assert not (tmp_path / "m.npz").exists()


@pytest.mark.parametrize("cls", [hx.Quorvane, hx.TwoTower])
def test_item_names_are_kept_and_saved(cls):
    # a lone surrogate (a file name decoded by the system) is kept, as in labels
    odd = os.fsdecode(b"Caf\xe9")
    data = hx.Interactions.from_records([1, 1, 2, 3], ["x", "y", "z", "x"],
                                        item_names={"x": "Amélie (2001)", "z": "", "y": odd})
    model = cls(random_state=0).fit(data, epochs=1)
    assert model.item_names_.tolist() == ["Amélie (2001)", odd, ""]
    assert hx.load(io.BytesIO(_saved(model))).item_names_.tolist() == ["Amélie (2001)", odd, ""]
    plain = cls(random_state=0).fit(data.matrix, epochs=1)
    assert plain.item_names_ is None and hx.load(io.BytesIO(_saved(plain))).item_names_ is None


def _rezip(raw, rename=(), drop=(), header=None):
    """The archive with members renamed ((old, new) pairs) or dropped, or one member's array
    header replaced ((member, new header bytes)), every other byte of the members kept."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(raw)) as src, zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            data = src.read(info)
            name = dict(rename).get(info.filename, info.filename)
            if info.filename in drop:
                continue
            if header is not None and info.filename == header[0]:
                length = int.from_bytes(data[8:10], "little")
                data = data[:8] + len(header[1]).to_bytes(2, "little") + header[1] + data[10 + length:]
            dst.writestr(name, data)
    return out.getvalue()


def _flip(name):
    """The member name with one bit flipped in its first letter."""
    return chr(ord(name[0]) ^ 1) + name[1:]


@pytest.fixture(scope="module")
def named():
    data = hx.Interactions.from_records(["a", "b", "b"], ["x", "y", "x"], item_names={"x": "X"})
    return {"Quorvane": _saved(hx.Quorvane(no_components=2, random_state=0).fit(data, epochs=1)),
            "TwoTower": _saved(hx.TwoTower(random_state=0).fit(data, epochs=1)),
            "Popularity": _saved(hx.Popularity().fit(data))}


@pytest.mark.parametrize("kind,member", [
    ("Quorvane", "item_labels.utf8.npy"), ("Quorvane", "user_labels.offsets.npy"),
    ("Quorvane", "item_names.lengths.npy"), ("TwoTower", "average_blocks.npy"),
    ("Popularity", "item_labels.offsets.npy"),
])
@pytest.mark.parametrize("damage", ["renamed", "renamed, no member list", "removed"])
def test_every_member_a_model_needs_is_required(named, kind, member, damage):
    raw = named[kind]
    if damage != "renamed":
        listless = _rezip(raw, drop={"__members__.npy"})
        assert type(hx.load(io.BytesIO(listless))).__name__ == kind   # files written before the list still load
        raw = listless if damage == "renamed, no member list" else raw
    if damage == "removed":
        with pytest.raises(ValueError, match=f"missing array '{member[:-4]}'"):
            hx.load(io.BytesIO(_rezip(raw, drop={member})))
    else:
        # named either way: the member that is missing, or the one found in its place
        with pytest.raises(ValueError, match=f"missing array '{member[:-4]}'|'{_flip(member)[:-4]}'.*renamed"):
            hx.load(io.BytesIO(_rezip(raw, rename=[(member, _flip(member))])))


@pytest.mark.parametrize("header", [b"{'descr': '<f4', 'fortran_order': False, 'shape': (", b"\xff" * 40, b"(" * 300],
                         ids=["cut short", "not text", "deeply nested"])
def test_a_damaged_array_header_is_a_value_error(models, tmp_path, capsys, header):
    path = tmp_path / "model.npz"
    path.write_bytes(_rezip(_saved(models["labels"][0]), header=("item_biases.npy", header)))
    with pytest.raises(ValueError, match="'item_biases' has a damaged array header"):
        hx.load(path)
    from halvendrix import cli
    assert cli.main(["recommend", "--model", str(path), "--users", "1"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "damaged array header" in err
