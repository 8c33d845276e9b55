// Contract checks of the factorization training entry points, made with the GIL held
// before an epoch runs: each refusal is a Python exception naming the argument. Shared
// by the single-threaded and the parallel epochs, which take the same examples.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "binding.h"
#include "contract.h"
#include "model_access.h"
#include "plain_model.h"

// The plain views an epoch reads, each taken after its contract check. `known` is
// the interaction matrix whose rows reject known positives as negatives (and, for
// k-OS, supply the positives).
struct EpochInputs {
    CsrView item_features, user_features, known;
    FactorizationModel model;
    int32_t no_examples;
};

// The three matrices and the model as plain views, after their checks.
inline bool take_epoch_views(PyObject* item_features, PyObject* user_features, PyObject* known,
                             const char* known_name, PyObject* model, EpochInputs* in) {
    return csr_from_arg(item_features, "item_features", &in->item_features) &&
           csr_from_arg(user_features, "user_features", &in->user_features) &&
           csr_from_arg(known, known_name, &in->known) && model_from_arg(model, "model", &in->model) &&
           check_feature_matrices(in->item_features, in->user_features, in->model);
}

// Positions visited by the epoch must index all four example arrays, and the user
// and item of every visited example must be rows of the matrices they index.
// check_warp_positions checks the positions begin .. end-1 only (a part of an epoch;
// 0 <= begin <= end <= no_examples, checked by the caller).
inline bool check_warp_positions(const ArrayView& user_ids, const ArrayView& item_ids, const ArrayView& Y,
                                 const ArrayView& sample_weight, const ArrayView& shuffle_indices,
                                 int32_t no_examples, int32_t begin, int32_t end, const CsrView& item_features,
                                 const CsrView& user_features, const CsrView& interactions) {
    if (!check_length_at_least(shuffle_indices, no_examples, "shuffle_indices", "the examples (len(Y))")) return false;
    std::ptrdiff_t positions = Y.shape[0];
    for (const ArrayView* v : {&user_ids, &item_ids, &sample_weight}) {
        if (v->shape[0] < positions) positions = v->shape[0];
    }
    const int32_t* order = view_data<int32_t>(shuffle_indices);
    if (!check_ids_below(order + begin, end - begin, positions, "shuffle_indices",
                         "the shortest of user_ids, item_ids, Y and sample_weight")) {
        return false;
    }
    const int32_t* users = view_data<int32_t>(user_ids);
    const int32_t* items = view_data<int32_t>(item_ids);
    const int32_t user_rows = user_features.rows < interactions.rows ? user_features.rows : interactions.rows;
    for (int32_t i = begin; i < end; ++i) {
        const int32_t row = order[i];
        if (!check_ids_below(users + row, 1, user_rows, "user_ids", "the rows of user_features and interactions") ||
            !check_ids_below(items + row, 1, item_features.rows, "item_ids", "the rows of item_features")) {
            return false;
        }
    }
    return true;
}

inline bool check_warp_examples(const ArrayView& user_ids, const ArrayView& item_ids, const ArrayView& Y,
                                const ArrayView& sample_weight, const ArrayView& shuffle_indices,
                                int32_t no_examples, const CsrView& item_features, const CsrView& user_features,
                                const CsrView& interactions) {
    return check_warp_positions(user_ids, item_ids, Y, sample_weight, shuffle_indices, no_examples, 0, no_examples,
                                item_features, user_features, interactions);
}

// Visited positions index user_ids; every visited user is a row of user_features and
// data; every positive listed in data is a row of item_features. check_kos_positions
// checks the positions begin .. end-1 only, as check_warp_positions.
inline bool check_kos_positions(const ArrayView& user_ids, const ArrayView& shuffle_indices, int32_t no_examples,
                                int32_t begin, int32_t end, const CsrView& item_features,
                                const CsrView& user_features, const CsrView& data) {
    if (!check_length_at_least(shuffle_indices, no_examples, "shuffle_indices", "the examples (len(user_ids))")) {
        return false;
    }
    const int32_t* order = view_data<int32_t>(shuffle_indices);
    const int32_t* users = view_data<int32_t>(user_ids);
    if (!check_ids_below(order + begin, end - begin, no_examples, "shuffle_indices", "user_ids")) return false;
    const int32_t user_rows = user_features.rows < data.rows ? user_features.rows : data.rows;
    for (int32_t i = begin; i < end; ++i) {
        if (!check_ids_below(users + order[i], 1, user_rows, "user_ids", "the rows of user_features and data")) {
            return false;
        }
    }
    return check_columns_below(data, item_features.rows, "data", "the rows of item_features");
}

inline bool check_kos_examples(const ArrayView& user_ids, const ArrayView& shuffle_indices, int32_t no_examples,
                               const CsrView& item_features, const CsrView& user_features, const CsrView& data) {
    return check_kos_positions(user_ids, shuffle_indices, no_examples, 0, no_examples, item_features, user_features,
                               data);
}
