"""Validation during fit: a fixed random sample of the validation users (all of them up
to validation_users), the cheap top-k metrics every epoch and AUC on request, stated in
history_; validating never changes what is trained."""

import numpy as np
import pytest

import halvendrix as hx
from halvendrix._base import validation_sample


def test_a_large_validation_is_judged_on_a_fixed_sample_of_users(structured):
    train, test = structured
    model = hx.Quorvane(no_components=4, random_state=0).fit(train, epochs=3, validation=test, validation_users=25)
    assert [h["validation_users"] for h in model.history_] == [25, 25, 25]
    assert all("auc" not in h for h in model.history_)
    sample = validation_sample(test.matrix, 25)
    assert np.count_nonzero(np.diff(sample.indptr)) == 25
    # the sample holds whole users: all their validation items, and nothing else
    rows = np.flatnonzero(np.diff(sample.indptr))
    assert np.array_equal(sample[rows].toarray(), test.matrix[rows].toarray())
    assert sample.nnz == test.matrix[rows].nnz
    assert validation_sample(test.matrix, 25).nnz == sample.nnz   # the same users every time
    last = hx.evaluate(model, sample, train, k=10)
    assert model.history_[-1]["precision@10"] == last["precision@10"]
    assert model.history_[-1]["ndcg@10"] == last["ndcg@10"]


def test_all_users_up_to_the_limit_and_auc_on_request(structured):
    train, test = structured
    users = int(np.count_nonzero(np.diff(test.matrix.indptr)))
    model = hx.Quorvane(no_components=4, random_state=0).fit(train, epochs=2, validation=test, validation_auc=True)
    full = hx.evaluate(model, test, train, k=10)
    assert model.history_[-1]["validation_users"] == users
    assert {k: model.history_[-1][k] for k in full} == full
    every = hx.Quorvane(no_components=4, random_state=0).fit(train, epochs=2, validation=test, validation_users=None)
    assert every.history_[-1]["validation_users"] == users and "auc" not in every.history_[-1]


def test_validating_does_not_change_what_is_trained(structured):
    train, test = structured
    plain = hx.Quorvane(no_components=4, random_state=3).fit(train, epochs=2)
    judged = hx.Quorvane(no_components=4, random_state=3).fit(train, epochs=2, validation=test, validation_users=7)
    for f, a in plain._arrays.items():
        assert a.tobytes() == judged._arrays[f].tobytes(), f


@pytest.mark.parametrize("model", [hx.Quorvane(no_components=2), hx.TwoTower(embedding_dim=2, hidden_dim=2,
                                                                             output_dim=2)])
@pytest.mark.parametrize("options,error,text", [
    (dict(validation_users=0), ValueError, "validation_users"),
    (dict(validation_users=2.5), TypeError, "validation_users"),
    (dict(validation_auc="yes"), TypeError, "validation_auc"),
])
def test_bad_validation_options_are_refused_before_any_work(structured, model, options, error, text):
    train, test = structured
    with pytest.raises(error, match=text):
        model.fit(train, epochs=1, validation=test, **options)
    assert not getattr(model, "_fitted", False)
