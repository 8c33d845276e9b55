"""Quorvane with num_threads > 1: the parallel epochs learn as well as the exact one,
continue with fit_partial, and a model is trained by one call at a time and left alone
by other threads while a parallel fit runs."""

import threading

import numpy as np
import pytest

import halvendrix as hx
from layer_problems import popularity_precision


@pytest.mark.parametrize("loss,schedule,epochs", [("warp", "adagrad", 15), ("warp-kos", "adagrad", 15),
                                                  ("warp", "adadelta", 15)])
def test_two_threads_learn_as_well_as_one(structured, loss, schedule, epochs):
    train, test = structured
    metrics = {}
    for nt in (1, 2):
        model = hx.Quorvane(no_components=16, loss=loss, learning_schedule=schedule, item_alpha=1e-4,
                            user_alpha=1e-4, random_state=3)
        model.fit(train, epochs=epochs, num_threads=nt)
        metrics[nt] = hx.evaluate(model, test, train, k=10)
        assert all(np.isfinite(a).all() for a in model._arrays.values())
    assert metrics[2]["auc"] > 0.8
    assert metrics[2]["precision@10"] > 1.3 * popularity_precision(train, test)
    assert abs(metrics[2]["auc"] - metrics[1]["auc"]) < 0.03


def test_fit_partial_continues_on_threads(structured):
    train, test = structured
    model = hx.Quorvane(no_components=8, random_state=1).fit(train, epochs=2, num_threads=2)
    model.fit_partial(train, epochs=2, num_threads=2, validation=test)
    assert model.epochs_ == 4 and len(model.history_) == 4 and "precision@10" in model.history_[-1]
    assert model._record.item_scale == model._record.user_scale == 1.0


class Hooked(np.random.RandomState):
    """A random state whose shuffle (drawn inside every epoch) runs a hook first."""

    def __init__(self, hook):
        super().__init__(0)
        self.hook = hook

    def permutation(self, n):
        self.hook()
        return super().permutation(n)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_a_model_is_trained_by_one_call_at_a_time(structured, num_threads):
    train, _ = structured
    seen = []
    model = None

    def hook():
        if seen:
            return
        seen.append(None)
        with pytest.raises(RuntimeError, match="already being trained"):
            model.fit_partial(train, epochs=1)
        box = []
        other = threading.Thread(target=lambda: box.append(_try(lambda: model.predict([0], [1]))))
        other.start()
        other.join()
        seen.append(box[0])

    model = hx.Quorvane(no_components=4, random_state=Hooked(hook))
    model.fit(train, epochs=2, num_threads=num_threads)
    # another thread may score while a one-thread fit runs (it holds the lock during an
    # epoch), not while a parallel one does
    if num_threads == 1:
        assert seen[1] is None
    else:
        assert isinstance(seen[1], RuntimeError) and "num_threads > 1" in str(seen[1])
    assert model.epochs_ == 2
    model.fit_partial(train, epochs=1, num_threads=num_threads)   # the guard is released
    assert model.epochs_ == 3


def _try(call):
    try:
        call()
    except RuntimeError as e:
        return e
    return None


@pytest.mark.parametrize("num_threads,error", [(0, ValueError), (-2, ValueError), (1.5, TypeError),
                                               (2**40, ValueError)])
def test_bad_num_threads_refused_before_any_work(structured, num_threads, error):
    train, _ = structured
    model = hx.Quorvane(no_components=4, random_state=0).fit(train, epochs=1)
    before = model.predict(np.arange(5), np.arange(5))
    with pytest.raises(error, match="num_threads"):
        model.fit_partial(train, num_threads=num_threads)
    np.testing.assert_array_equal(model.predict(np.arange(5), np.arange(5)), before)


@pytest.mark.parametrize("num_threads", [1, 2])
def test_no_call_replaces_or_saves_the_arrays_while_a_fit_runs(structured, num_threads, tmp_path):
    """Whatever the thread count: add_items (from the fitting thread itself or another)
    and a save from another thread would act on arrays part way through an epoch."""
    coo = structured[0].matrix.tocoo()
    data = hx.Interactions.from_records(coo.row, coo.col, item_features={i: ["red" if i % 2 else "blue"]
                                                                         for i in range(structured[0].shape[1])})
    outcomes = {}
    model = None

    def hook():
        if outcomes:
            return
        outcomes["add_items, same thread"] = _try(lambda: model.add_items({-1: ["red"]}))
        other = threading.Thread(target=lambda: outcomes.update({
            "add_items, other thread": _try(lambda: model.add_items({-1: ["red"]})),
            "save, other thread": _try(lambda: model.save(tmp_path / "m.npz"))}))
        other.start()
        other.join()

    model = hx.Quorvane(no_components=4, random_state=Hooked(hook))
    model.fit(data, epochs=2, num_threads=num_threads)
    assert set(outcomes) == {"add_items, same thread", "add_items, other thread", "save, other thread"}
    for what, error in outcomes.items():
        assert isinstance(error, RuntimeError) and "being trained" in str(error), what
    assert model.n_items_ == data.shape[1] and model.epochs_ == 2 and not (tmp_path / "m.npz").exists()
    assert model.add_items({-1: ["red"]}).n_items_ == data.shape[1] + 1   # once the fit has returned
