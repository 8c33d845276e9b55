// Two-tower training: one parallel lock-free BPR epoch (fit_two_tower).
#include "two_tower_imports.h"

#include <cstdlib>
#include <iterator>

#include "capi_table.h"
#include "diagnostics.h"
#include "entry_function.h"
#include "pyref.h"
#include "tower.h"
#include "contract.h"

namespace {

const char fit_two_tower_doc[] =
    "fit_two_tower(int[::1] user_ids, int[::1] positive_item_ids, int[::1] shuffle_indices, "
    "TwoTowerModel model, double learning_rate, double momentum_coef, int num_threads, random_state, "
    "bool verbose=False)\n"
    "\n"
    "One epoch of pairwise two-tower training (BPR loss).\n"
    "Allocates thread-safe contiguous scratch space prior to parallel execution.";

// The arguments of fit_two_tower, in declaration order.
struct FitTwoTowerArgs {
    ArrayView user_ids;
    ArrayView positive_item_ids;
    ArrayView shuffle_indices;
    PyObject* model;
    double learning_rate;
    double momentum_coef;
    int32_t num_threads;
    PyObject* random_state;
    bool verbose;
};

const Param fit_two_tower_params[] = {
    PARAM(FitTwoTowerArgs, user_ids, IntArray1),
    PARAM(FitTwoTowerArgs, positive_item_ids, IntArray1),
    PARAM(FitTwoTowerArgs, shuffle_indices, IntArray1),
    CLASS_PARAM(FitTwoTowerArgs, model, &TwoTowerModel_type),
    PARAM(FitTwoTowerArgs, learning_rate, CDouble),
    PARAM(FitTwoTowerArgs, momentum_coef, CDouble),
    PARAM(FitTwoTowerArgs, num_threads, CInt),
    PARAM(FitTwoTowerArgs, random_state, Object),
    PARAM(FitTwoTowerArgs, verbose, Truth),
};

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

void run_epoch(const EpochModel& model, ArrayView user_ids, ArrayView positive_item_ids, ArrayView shuffle_indices,
               double learning_rate, double momentum_coef, int num_threads, ArrayView random_states,
               float* scratch_pool, int verbose) {
    const int32_t no_examples = static_cast<int32_t>(user_ids.shape[0]);
    if (verbose) {
        diag_line("DEBUG", "c_fit_two_tower", "no_examples=%d num_threads=%d learning_rate=%.5f momentum=%.3f",
                  no_examples, num_threads, learning_rate, momentum_coef);
    }
    Py_BEGIN_ALLOW_THREADS
    if (no_examples > 0) {
        two_tower_epoch(model.user, model.item, model.embedding_dim, model.hidden_dim, model.output_dim,
                        model.n_items, view_data<int32_t>(user_ids), view_data<int32_t>(positive_item_ids),
                        view_data<int32_t>(shuffle_indices), no_examples, learning_rate, momentum_coef, num_threads,
                        view_data<unsigned int>(random_states), scratch_pool);
    }
    Py_END_ALLOW_THREADS
}

}  // namespace

// The epoch driver, also published in __capi__. Called with the GIL held; runs the
// parallel loop without it. random_states and scratch_pool hold an entry and a block
// of 4*hidden_dim + 6*output_dim floats for every thread of the team. When another
// training call is updating the same model it trains nothing and leaves a
// RuntimeError set for its caller.
void c_fit_two_tower(ArrayView user_ids, ArrayView positive_item_ids, ArrayView shuffle_indices,
                     TwoTowerModelObject* model, double learning_rate, double momentum_coef, int num_threads,
                     ArrayView random_states, float* scratch_pool, int verbose) {
    EpochClaim claim;
    if (!claim.take(model, "c_fit_two_tower")) return;
    run_epoch(epoch_model(model), user_ids, positive_item_ids, shuffle_indices, learning_rate, momentum_coef,
              num_threads, random_states, scratch_pool, verbose);
}

namespace {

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

PyObject* fit_two_tower(FitTwoTowerArgs& a) {
    const ArrayView& user_ids = a.user_ids;
    const int32_t no_examples = static_cast<int32_t>(user_ids.shape[0]);
    const int32_t num_threads = a.num_threads;
    const bool verbose = a.verbose;
    if (no_examples == 0) {
        if (verbose) diag_line("WARN", "fit_two_tower", "no_examples=0, skipping");
        Py_RETURN_NONE;
    }
    if (num_threads <= 0) {
        PyErr_SetString(PyExc_ValueError, "num_threads must be > 0");
        return nullptr;
    }
    if (!check_num_threads_at_most_limit(num_threads) ||
        !check_epoch_inputs(a.model, user_ids, a.positive_item_ids, a.shuffle_indices, no_examples)) {
        return nullptr;
    }
    TwoTowerModelObject* model = reinterpret_cast<TwoTowerModelObject*>(a.model);
    if (!refuse_if_claimed(model, "fit_two_tower")) return nullptr;

    PyRef seed_values(draw_seeds(a.random_state, num_threads));
    if (!seed_values) return nullptr;
    OwnedView seeds;
    ArrayView& random_states = seeds.view;
    if (!bind_array(seed_values.get(), 1, ElemType::UInt32, &random_states)) return nullptr;
    if (random_states.shape[0] < num_threads) {
        PyErr_Format(PyExc_ValueError, "random_state drew %zd seeds, fewer than num_threads = %d",
                     random_states.shape[0], num_threads);
        return nullptr;
    }
    // The draw (and binding its result) ran the caller's Python code, which may have
    // rewritten ids, replaced the model's arrays or re-run its constructor: check
    // again, then take the model's views, keep its arrays alive and claim them, all
    // without running Python code in between.
    if (!check_epoch_inputs(a.model, user_ids, a.positive_item_ids, a.shuffle_indices, no_examples)) return nullptr;
    const EpochModel epoch = epoch_model(model);
    HeldArrays held;
    for (const TowerArrayField& f : kTowerArrayFields) held.hold(model->*f.member);
    EpochClaim claim;
    if (!claim.take(model, "fit_two_tower")) return nullptr;

    // Per-thread count in 32-bit arithmetic (checked to fit), the pool size in 64-bit.
    const int32_t block = 4 * epoch.hidden_dim + 6 * epoch.output_dim;
    const int64_t floats = static_cast<int64_t>(num_threads) * block;
    float* scratch_pool = static_cast<float*>(std::malloc(static_cast<size_t>(floats > 0 ? floats : 1) * sizeof(float)));
    if (scratch_pool == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate thread scratch buffer for fit_two_tower");
        return nullptr;
    }
    run_epoch(epoch, user_ids, a.positive_item_ids, a.shuffle_indices, a.learning_rate, a.momentum_coef, num_threads,
              random_states, scratch_pool, verbose ? 1 : 0);
    std::free(scratch_pool);
    Py_RETURN_NONE;
}

const EntrySpec fit_two_tower_spec = {
    .name = "fit_two_tower",
    .doc = fit_two_tower_doc,
    .params = fit_two_tower_params,
    .n_params = std::size(fit_two_tower_params),
    .n_required = 8,
    .call = call_with_args<FitTwoTowerArgs, fit_two_tower>,
};

const CapiEntry capi[] = {
    {"c_dot", "flt (flt *, flt *, int)", function_address(&c_dot)},
    {"c_sigmoid", "flt (flt)", function_address(&c_sigmoid)},
    {"c_rand_r", "unsigned int (unsigned int *)", function_address(&c_rand_r)},
    {"tower_backward_update",
     "void (ArrayView, ArrayView, ArrayView, ArrayView, ArrayView, ArrayView, ArrayView, ArrayView, ArrayView, "
     "ArrayView, int, flt *, flt *, int, int, int, double, double, flt *)",
     function_address(&tower_backward_update)},
    {"tower_forward_single", "void (ArrayView, ArrayView, ArrayView, ArrayView, ArrayView, int, int, int, int, flt *, flt *)",
     function_address(&tower_forward_single)},
    {"c_fit_two_tower",
     "void (ArrayView, ArrayView, ArrayView, struct TwoTowerModelObject *, double, double, int, ArrayView, flt *, int)",
     function_address(&c_fit_two_tower)},
};

int body(PyObject* module) {
    g_module_dict = PyModule_GetDict(module);
    PyRef np(PyImport_ImportModule("numpy"));
    if (!np || PyModule_AddObjectRef(module, "np", np.get()) < 0) return -1;
    if (add_entry_function(module, &fit_two_tower_spec) < 0) return -1;
    return set_capi_table(module, capi, std::size(capi));
}

ModuleInfo info = {
    .short_name = "_kern_train",
    .full_name = "halvendrix.models.plinthwise.Dumbrellis._kern_train",
    .source_file = "_kern_train.cpp",
    .binds_numpy = false,
    .imports = two_tower_imports,
    .n_imports = std::size(two_tower_imports),
    .body = body,
    .isa_variants = true,
};

}  // namespace

HALVENDRIX_MODULE(_kern_train, info)
