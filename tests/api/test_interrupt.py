"""Interrupted and killed fits: an epoch counts whole or not at all, so after Ctrl-C the
model is the one of its last completed epoch (parameters, generator, epochs_, history_,
best_epoch_ all agree) and continues as the uninterrupted run; checkpoints let a killed
run resume bit for bit, and never overwrite a file that is not this model's."""

import io
import os
import pathlib
import signal
import subprocess
import sys

import numpy as np
import pytest

import halvendrix as hx
import halvendrix._base as base
from halvendrix._base import generator_state
from layer_problems import structured_matrix

HERE = pathlib.Path(__file__).parent
TRAIN = structured_matrix(n_users=300, n_items=100)   # 6,321 examples: several blocks an epoch

# name: (a fresh model, fit arguments)
MODELS = {
    "warp": (lambda: hx.Quorvane(no_components=5, item_alpha=1e-3, user_alpha=1e-3, random_state=4), {}),
    "warp-kos": (lambda: hx.Quorvane(no_components=5, loss="warp-kos", random_state=4), {}),
    "warp on two threads": (lambda: hx.Quorvane(no_components=5, random_state=4), {"num_threads": 2}),
    "two-tower": (lambda: hx.TwoTower(embedding_dim=4, hidden_dim=8, output_dim=4, random_state=4), {}),
    # an iteration reports after solving the users, then the items
    "least squares": (lambda: hx.QuorvaneALS(no_components=4, random_state=4), {}),
}


@pytest.fixture
def small_blocks(monkeypatch):
    monkeypatch.setattr(base, "FIRST_BLOCK", 500)
    monkeypatch.setattr(base, "BLOCK_SECONDS", 0.0)


def state(model):
    return {f: a.copy() for f, a in model._arrays.items()}, generator_state(model._rng)


def assert_same_state(model, expected):
    arrays, generator = expected
    for f, a in arrays.items():
        assert model._arrays[f].tobytes() == a.tobytes(), f
    assert generator_state(model._rng) == generator


def interrupt_at(monkeypatch, epoch, report=None, action=None):
    """Make the epoch loop raise KeyboardInterrupt in ``epoch`` (0-based) at its report
    number ``report`` (0-based); ``action(model state)`` instead of raising when given.
    Returns the model states seen at the start of every epoch."""
    seen, counts = [], {}
    start, update = base.EpochProgress.start_epoch, base.EpochProgress.update

    def start_epoch(self, n):
        seen.append(n)
        start(self, n)

    def report_hook(self, done, total):
        n = seen[-1]
        counts[n] = counts.get(n, 0) + 1
        update(self, done, total)
        if n == epoch and counts[n] == report + 1:
            (action or _raise)()

    monkeypatch.setattr(base.EpochProgress, "start_epoch", start_epoch)
    monkeypatch.setattr(base.EpochProgress, "update", report_hook)
    return counts


def _raise():
    raise KeyboardInterrupt


@pytest.mark.parametrize("name", MODELS)
def test_an_epoch_interrupted_part_way_is_undone(monkeypatch, small_blocks, name):
    make, fit_args = MODELS[name]
    model = make()
    captured = []
    original = base.EpochProgress.start_epoch
    monkeypatch.setattr(base.EpochProgress, "start_epoch",
                        lambda self, n: (captured.append(state(model)), original(self, n)))
    reports = interrupt_at(monkeypatch, 2, report=0)
    with pytest.raises(KeyboardInterrupt):
        model.fit(TRAIN, epochs=4, **fit_args)
    assert reports[2] == 1   # it stopped part way, after the first block of the third epoch
    assert model.epochs_ == 2 and [h["epoch"] for h in model.history_] == [1, 2]
    assert_same_state(model, captured[2])   # the state the third epoch started from
    if name != "two-tower":
        assert model._record.item_scale == model._record.user_scale == 1.0
    monkeypatch.undo()
    if "num_threads" not in fit_args:
        # continuing gives the uninterrupted run, bit for bit
        model.fit_partial(TRAIN, epochs=2)
        assert_same_state(model, state(make().fit(TRAIN, epochs=4)))


def test_a_real_ctrl_c_is_taken_part_way_through_an_epoch(monkeypatch, small_blocks):
    model = hx.Quorvane(no_components=5, random_state=2)
    counts = interrupt_at(monkeypatch, 1, report=2, action=lambda: os.kill(os.getpid(), signal.SIGINT))
    with pytest.raises(KeyboardInterrupt):
        model.fit(TRAIN, epochs=3)
    assert counts[1] == 3   # the signal stopped the epoch at once, with blocks left to train
    assert model.epochs_ == 1 and len(model.history_) == 1
    monkeypatch.undo()
    assert_same_state(model, state(hx.Quorvane(no_components=5, random_state=2).fit(TRAIN, epochs=1)))


@pytest.mark.parametrize("patience", [None, 5])
def test_an_interrupt_during_validation_undoes_that_epoch_and_a_save_keeps_the_agreement(monkeypatch, patience,
                                                                                         structured):
    train, test = structured
    calls = []
    validate = base.ModelBase._validation_metrics

    def interrupted(self, *args):
        calls.append(None)
        if len(calls) == 3:
            raise KeyboardInterrupt
        return validate(self, *args)

    monkeypatch.setattr(base.ModelBase, "_validation_metrics", interrupted)
    model = hx.Quorvane(no_components=4, learning_rate=0.3, random_state=1)
    with pytest.raises(KeyboardInterrupt):
        model.fit(train, epochs=6, validation=test, patience=patience)
    monkeypatch.undo()
    reference = hx.Quorvane(no_components=4, learning_rate=0.3, random_state=1).fit(
        train, epochs=2, validation=test, patience=patience)
    assert model.epochs_ == 2 and model.history_ == [dict(h, seconds=m["seconds"])
                                                     for h, m in zip(reference.history_, model.history_)]
    assert model.best_epoch_ == reference.best_epoch_
    assert_same_state(model, state(reference))
    buf = io.BytesIO()
    model.save(buf)
    buf.seek(0)
    loaded = hx.load(buf)
    assert (loaded.epochs_, len(loaded.history_), loaded.best_epoch_) == (2, 2, model.best_epoch_)


# ----------------------------------------------------------------------------- checkpoints


def test_a_killed_run_resumes_from_its_checkpoint_bit_for_bit(tmp_path):
    path = tmp_path / "run.npz"
    script = f"""
import os, signal, sys
sys.path.insert(0, {str(HERE)!r})
import halvendrix as hx, halvendrix._base as base
from test_interrupt import TRAIN
start = base.EpochProgress.start_epoch
def start_epoch(self, n):
    if n == 2:
        os.kill(os.getpid(), signal.SIGKILL)   # killed at the start of the third epoch
    start(self, n)
base.EpochProgress.start_epoch = start_epoch
hx.Quorvane(no_components=5, item_alpha=1e-3, random_state=9).fit(TRAIN, epochs=4, checkpoint={str(path)!r})
"""
    # the child imports the same halvendrix as this process
    package_root = os.path.dirname(os.path.dirname(hx.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=HERE, env=env)
    assert run.returncode == -signal.SIGKILL, run.stderr
    resumed = hx.load(path)
    assert resumed.epochs_ == 2 and len(resumed.history_) == 2
    resumed.fit_partial(TRAIN, epochs=2, checkpoint=path)   # its own checkpoint: continued
    whole = hx.Quorvane(no_components=5, item_alpha=1e-3, random_state=9).fit(TRAIN, epochs=4)
    assert_same_state(resumed, state(whole))
    assert_same_state(hx.load(path), state(whole))


def test_checkpoints_follow_checkpoint_every_and_the_last_epoch(tmp_path, monkeypatch):
    saved = []
    save = hx.Quorvane.save
    monkeypatch.setattr(hx.Quorvane, "save", lambda self, file: (saved.append(self.epochs_), save(self, file)))
    hx.Quorvane(no_components=4, random_state=0).fit(TRAIN, epochs=5, checkpoint=tmp_path / "m.npz",
                                                     checkpoint_every=2)
    assert saved == [2, 4, 5]


def _other_model(path):
    hx.Quorvane(no_components=4, random_state=5).fit(TRAIN, epochs=1).save(path)


def _text(path):
    path.write_text("user,item\n1,2\n")


def _own_earlier_fit(path):
    return "refit"


@pytest.mark.parametrize("prepare,error,text", [
    (_text, ValueError, "not a halvendrix model file"),
    (_other_model, ValueError, "holds another model"),
    (lambda p: hx.TwoTower(embedding_dim=2, hidden_dim=2, output_dim=2).fit(TRAIN, epochs=1).save(p), ValueError,
     "holds another model"),
    (_own_earlier_fit, ValueError, "holds another model"),   # a new fit is a new model
])
def test_a_checkpoint_path_holding_anything_else_is_refused_and_left_alone(tmp_path, prepare, error, text):
    path = tmp_path / "target.npz"
    model = hx.Quorvane(no_components=4, random_state=0)
    if prepare(path) == "refit":
        model.fit(TRAIN, epochs=1, checkpoint=path)
    before = path.read_bytes()
    fitted = getattr(model, "_fitted", False)
    arrays = state(model)[0] if fitted else None
    with pytest.raises(error, match=text):
        model.fit(TRAIN, epochs=1, checkpoint=path)
    assert path.read_bytes() == before
    assert getattr(model, "_fitted", False) == fitted
    if fitted:
        assert all(model._arrays[f].tobytes() == a.tobytes() for f, a in arrays.items())
    # continuing another model into that file is refused as well
    other = hx.Quorvane(no_components=4, random_state=1).fit(TRAIN, epochs=1)
    with pytest.raises(error, match=text):
        other.fit_partial(TRAIN, epochs=1, checkpoint=path)
    assert path.read_bytes() == before and other.epochs_ == 1


@pytest.mark.parametrize("checkpoint,every,error,text", [
    (lambda tmp: tmp, 1, ValueError, "is a folder"),
    (lambda tmp: tmp / "missing" / "m.npz", 1, ValueError, "does not exist"),
    (lambda tmp: open(os.devnull, "wb"), 1, TypeError, "checkpoint must be a path"),
    (lambda tmp: tmp / "m.npz", 0, ValueError, "checkpoint_every"),
    (lambda tmp: tmp / "m.npz", 1.5, TypeError, "checkpoint_every"),
])
def test_bad_checkpoint_arguments_are_refused_before_any_work(tmp_path, checkpoint, every, error, text):
    model = hx.Quorvane(no_components=4, random_state=0)
    target = checkpoint(tmp_path)
    try:
        with pytest.raises(error, match=text):
            model.fit(TRAIN, epochs=1, checkpoint=target, checkpoint_every=every)
    finally:
        if hasattr(target, "close"):
            target.close()
    assert not getattr(model, "_fitted", False) and not (tmp_path / "m.npz").exists()


def test_a_checkpoint_that_fails_to_save_leaves_the_previous_one_whole(tmp_path, monkeypatch):
    import halvendrix._persist as persist
    path = tmp_path / "m.npz"
    savez, calls = persist.np.savez, []

    def failing(file, **payload):
        calls.append(None)
        if len(calls) == 2:
            file.write(b"PK\x03\x04 half an archive")
            raise OSError(28, "No space left on device")
        savez(file, **payload)

    monkeypatch.setattr(persist.np, "savez", failing)
    model = hx.Quorvane(no_components=4, random_state=0)
    with pytest.raises(OSError, match="No space"):
        model.fit(TRAIN, epochs=3, checkpoint=path)
    assert model.epochs_ == 2 and len(model.history_) == 2   # the epoch was whole; its save was not
    assert hx.load(path).epochs_ == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.npz"]   # no temporary file left



def test_a_model_from_a_file_without_lineage_checkpoints_as_a_new_one(tmp_path):
    """Files written before checkpoints name no model: such a file is never taken for the
    loaded model's own checkpoint, and the checkpoints the model then writes are its own."""
    import halvendrix._persist as persist
    path = tmp_path / "old.npz"
    model = hx.Quorvane(no_components=4, random_state=0).fit(TRAIN, epochs=1)
    model._lineage = None
    model.save(path)
    old = hx.load(path)
    with pytest.raises(ValueError, match="holds another model"):
        old.fit_partial(TRAIN, epochs=1, checkpoint=path)
    assert old.epochs_ == 1 and persist.read(path)[1]["lineage"] is None
    old.fit_partial(TRAIN, epochs=1, checkpoint=tmp_path / "new.npz")
    old.fit_partial(TRAIN, epochs=1, checkpoint=tmp_path / "new.npz")   # its own checkpoint now
    assert hx.load(tmp_path / "new.npz").epochs_ == 3
