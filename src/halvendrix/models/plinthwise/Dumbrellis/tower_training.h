// What the two-tower training entry points share with the GIL held: the model's
// arrays as kernel towers, the guard that keeps two training calls off one model, the
// contract checks made before any work and the per-thread seed draw. Each training
// module compiles its own copy (one guard registry per module).
#pragma once

#include "two_tower_imports.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "contract.h"
#include "pyref.h"
#include "tower.h"

namespace {

PyObject* g_module_dict = nullptr;   // borrowed; the module lives for the whole process

TowerParams tower_params(const TwoTowerModelObject* m, bool user) {
    if (user) {
        return tower_params_from_views(m->user_embeddings, m->user_w1, m->user_b1, m->user_w2, m->user_b2,
                                       m->user_embeddings_velocity, m->user_w1_velocity, m->user_b1_velocity,
                                       m->user_w2_velocity, m->user_b2_velocity);
    }
    return tower_params_from_views(m->item_embeddings, m->item_w1, m->item_b1, m->item_w2, m->item_b2,
                                   m->item_embeddings_velocity, m->item_w1_velocity, m->item_b1_velocity,
                                   m->item_w2_velocity, m->item_b2_velocity);
}

// Everything one epoch reads from the model, taken in one go with the GIL held: the
// pool is sized from these widths and the kernel receives the same ones.
struct EpochModel {
    TowerParams user;
    TowerParams item;
    int32_t embedding_dim;
    int32_t hidden_dim;
    int32_t output_dim;
    int32_t n_items;
};

EpochModel epoch_model(const TwoTowerModelObject* m) {
    return EpochModel{tower_params(m, true),
                      tower_params(m, false),
                      m->embedding_dim,
                      m->hidden_dim,
                      m->output_dim,
                      static_cast<int32_t>(m->item_embeddings.shape[0])};
}

// ---- one training call per model at a time ------------------------------------------
//
// With one thread the epoch updates the model with plain loads and stores, which is
// defined only while no other call updates the same arrays. A second training call on
// arrays that a running epoch updates is refused. The registry is touched only with
// the GIL held; a claim covers the data of all twenty arrays of the model.

struct Claim {
    const char* data[kTowerArrays];
};
Claim* g_claims[64];
int g_n_claims = 0;

bool claimed(const TwoTowerModelObject* m) {
    for (int c = 0; c < g_n_claims; ++c) {
        for (const TowerArrayField& f : kTowerArrayFields) {
            const char* data = (m->*f.member).data;
            for (const char* running : g_claims[c]->data) {
                if (data != nullptr && data == running) return true;
            }
        }
    }
    return false;
}

bool refuse_if_claimed(const TwoTowerModelObject* m, const char* function) {
    if (!claimed(m)) return true;
    PyErr_Format(PyExc_RuntimeError,
                 "%s: another training call is updating this model's arrays; train one model from one call at a time",
                 function);
    return false;
}

class EpochClaim {
public:
    // Registers the model's arrays, or refuses (RuntimeError) when a running epoch
    // updates any of them.
    bool take(const TwoTowerModelObject* m, const char* function) {
        if (!refuse_if_claimed(m, function)) return false;
        if (g_n_claims == static_cast<int>(std::size(g_claims))) {
            PyErr_Format(PyExc_RuntimeError, "%s: too many training calls running at once", function);
            return false;
        }
        for (int i = 0; i < kTowerArrays; ++i) claim_.data[i] = (m->*kTowerArrayFields[i].member).data;
        g_claims[g_n_claims++] = &claim_;
        taken_ = true;
        return true;
    }
    ~EpochClaim() {
        if (!taken_) return;
        for (int c = 0; c < g_n_claims; ++c) {
            if (g_claims[c] == &claim_) {
                g_claims[c] = g_claims[--g_n_claims];
                break;
            }
        }
    }

private:
    Claim claim_{};
    bool taken_ = false;
};

// Everything the epoch reads must exist: all twenty arrays bound with the shapes the
// widths give, a per-thread scratch count that fits 32 bits, at least one item to
// draw negatives from, shuffle positions inside both example arrays, and every
// visited user and positive item a row of its embedding table.
bool check_epoch_inputs(PyObject* model_obj, const ArrayView& user_ids, const ArrayView& positive_item_ids,
                        const ArrayView& shuffle_indices, int32_t no_examples) {
    if (!require_object(model_obj, "model", "TwoTowerModel")) return false;
    const TwoTowerModelObject* m = reinterpret_cast<const TwoTowerModelObject*>(model_obj);
    for (const TowerArrayField& f : kTowerArrayFields) {
        if (!require_array_field(m->*f.member, "model", "TwoTowerModel", f.name)) return false;
    }
    const int32_t E = m->embedding_dim, H = m->hidden_dim, O = m->output_dim;
    for (const TowerArrayField& f : kTowerArrayFields) {
        const ArrayView& v = m->*f.member;
        const ArrayView& table = f.user_tower ? m->user_embeddings : m->item_embeddings;
        const ExpectedShape want = expected_tower_shape(f.shape, table.shape[0], E, H, O);
        if (has_expected_shape(v, want)) continue;
        if (f.ndim == 2) {
            PyErr_Format(PyExc_ValueError, "Argument 'model': %s has shape (%zd, %zd), the widths give %s = (%zd, %zd)",
                         f.name, v.shape[0], v.shape[1], want.text, want.dims[0], want.dims[1]);
        } else {
            PyErr_Format(PyExc_ValueError, "Argument 'model': %s has shape (%zd,), the widths give %s = (%zd,)", f.name,
                         v.shape[0], want.text, want.dims[0]);
        }
        return false;
    }
    const int64_t block = 4 * static_cast<int64_t>(H) + 6 * static_cast<int64_t>(O);
    if (block > INT32_MAX) {
        PyErr_Format(PyExc_ValueError,
                     "Argument 'model': hidden_dim = %d and output_dim = %d need 4*hidden_dim + 6*output_dim = %lld "
                     "scratch floats per thread, more than a 32-bit count holds",
                     H, O, static_cast<long long>(block));
        return false;
    }
    if (m->item_embeddings.shape[0] < 1) {
        PyErr_SetString(PyExc_ValueError, "model.item_embeddings has no rows: there is no item to draw negatives from");
        return false;
    }
    if (!check_length_at_least(shuffle_indices, no_examples, "shuffle_indices", "len(user_ids)")) return false;
    const std::ptrdiff_t positions = user_ids.shape[0] < positive_item_ids.shape[0] ? user_ids.shape[0]
                                                                                     : positive_item_ids.shape[0];
    const int32_t* order = view_data<int32_t>(shuffle_indices);
    if (!check_ids_below(order, no_examples, positions, "shuffle_indices",
                         "the shorter of user_ids and positive_item_ids")) {
        return false;
    }
    for (int32_t i = 0; i < no_examples; ++i) {
        const int32_t e = order[i];
        if (!check_ids_below(view_data<int32_t>(user_ids) + e, 1, m->user_embeddings.shape[0], "user_ids",
                             "the rows of model.user_embeddings") ||
            !check_ids_below(view_data<int32_t>(positive_item_ids) + e, 1, m->item_embeddings.shape[0],
                             "positive_item_ids", "the rows of model.item_embeddings")) {
            return false;
        }
    }
    return true;
}

// random_state.integers(1, 2147483647, size=n, dtype=np.uint32) when the object has
// `integers`, else random_state.randint(1, 2147483647, size=n).astype(np.uint32).
PyObject* draw_seeds(PyObject* random_state, int32_t num_threads) {
    // A new reference: the calls below run Python code, which may rebind the global.
    PyRef np(Py_XNewRef(PyDict_GetItemString(g_module_dict, "np")));
    if (!np) {
        PyErr_SetString(PyExc_NameError, "name 'np' is not defined");
        return nullptr;
    }
    PyRef uint32(PyObject_GetAttrString(np.get(), "uint32"));
    if (!uint32) return nullptr;
    PyRef args(Py_BuildValue("(ii)", 1, 2147483647));
    if (!args) return nullptr;
    PyRef integers(PyObject_GetAttrString(random_state, "integers"));
    if (integers) {
        PyRef kwargs(Py_BuildValue("{sisO}", "size", static_cast<int>(num_threads), "dtype", uint32.get()));
        if (!kwargs) return nullptr;
        return PyObject_Call(integers.get(), args.get(), kwargs.get());
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    PyRef randint(PyObject_GetAttrString(random_state, "randint"));
    if (!randint) return nullptr;
    PyRef kwargs(Py_BuildValue("{si}", "size", static_cast<int>(num_threads)));
    if (!kwargs) return nullptr;
    PyRef drawn(PyObject_Call(randint.get(), args.get(), kwargs.get()));
    if (!drawn) return nullptr;
    return PyObject_CallMethod(drawn.get(), "astype", "O", uint32.get());
}

// The steps every training entry point takes once its own arguments are checked: draw
// the per-thread seeds from the caller's random state, check the epoch's inputs again
// (the draw ran the caller's Python code), take the model's views, keep its arrays
// alive, claim them, and allocate the scratch pool. Everything it took is released
// when it goes out of scope.
class EpochSetup {
public:
    EpochSetup() = default;
    EpochSetup(const EpochSetup&) = delete;
    EpochSetup& operator=(const EpochSetup&) = delete;
    ~EpochSetup() { std::free(scratch_pool); }

    // false with a Python exception set when anything is refused or fails.
    bool prepare(PyObject* model_obj, const ArrayView& user_ids, const ArrayView& positive_item_ids,
                 const ArrayView& shuffle_indices, int32_t no_examples, int32_t num_threads, PyObject* random_state,
                 const char* function) {
        TwoTowerModelObject* model = reinterpret_cast<TwoTowerModelObject*>(model_obj);
        if (!refuse_if_claimed(model, function)) return false;

        PyRef seed_values(draw_seeds(random_state, num_threads));
        if (!seed_values) return false;
        ArrayView& states = seeds_.view;
        if (!bind_array(seed_values.get(), 1, ElemType::UInt32, &states)) return false;
        if (states.shape[0] < num_threads) {
            PyErr_Format(PyExc_ValueError, "random_state drew %zd seeds, fewer than num_threads = %d",
                         states.shape[0], num_threads);
            return false;
        }
        // Rewritten ids, replaced arrays or a re-run constructor are caught here; from
        // now on no Python code runs until the epoch is over.
        if (!check_epoch_inputs(model_obj, user_ids, positive_item_ids, shuffle_indices, no_examples)) return false;
        epoch = epoch_model(model);
        for (const TowerArrayField& f : kTowerArrayFields) held_.hold(model->*f.member);
        if (!claim_.take(model, function)) return false;

        // Per-thread count in 32-bit arithmetic (checked to fit), the pool size in 64-bit.
        const int32_t block = 4 * epoch.hidden_dim + 6 * epoch.output_dim;
        const int64_t floats = static_cast<int64_t>(num_threads) * block;
        scratch_pool = static_cast<float*>(std::malloc(static_cast<size_t>(floats > 0 ? floats : 1) * sizeof(float)));
        if (scratch_pool == nullptr) {
            PyErr_Format(PyExc_MemoryError, "Failed to allocate thread scratch buffer for %s", function);
            return false;
        }
        return true;
    }

    ArrayView random_states() const { return seeds_.view; }

    EpochModel epoch{};
    float* scratch_pool = nullptr;

private:
    OwnedView seeds_;
    HeldArrays held_;
    EpochClaim claim_;
};

}  // namespace
