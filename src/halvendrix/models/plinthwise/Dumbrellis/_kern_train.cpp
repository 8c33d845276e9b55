// Two-tower training: one parallel lock-free BPR epoch (fit_two_tower).
#include "two_tower_imports.h"

#include <cstdlib>
#include <iterator>

#include "capi_table.h"
#include "diagnostics.h"
#include "entry_function.h"
#include "tower_training.h"

namespace {

// Docstring of the Python function. Its signature lists the nine parameters in the same order as
// fit_two_tower_params, and verbose is the only one with a default.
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

// One binding entry per FitTwoTowerArgs member, in declaration order. n_required = 8 in
// fit_two_tower_spec covers the first eight, so only the ninth, verbose, may be omitted. Adding or
// moving a member means updating the struct, this table and that count together.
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

// Shared by the published c_fit_two_tower and the Python entry fit_two_tower. It must be entered
// with the GIL held, because it logs through diag_line first and only then releases the GIL around
// the kernel.
void run_epoch(const EpochModel& model, ArrayView user_ids, ArrayView positive_item_ids, ArrayView shuffle_indices,
               double learning_rate, double momentum_coef, int num_threads, ArrayView random_states,
               float* scratch_pool, int verbose) {
    // The count comes from user_ids alone. The kernel then reads user_ids[e] and
    // positive_item_ids[e] for each e in shuffle_indices[0..no_examples), so the other two arrays
    // must cover those indices.
    const int32_t no_examples = static_cast<int32_t>(user_ids.shape[0]);
    if (verbose) {
        diag_line("DEBUG", "c_fit_two_tower", "no_examples=%d num_threads=%d learning_rate=%.5f momentum=%.3f",
                  no_examples, num_threads, learning_rate, momentum_coef);
    }
    // From here to Py_END_ALLOW_THREADS no Python API may be called. With no examples the kernel
    // is skipped, but control still passes through the release/reacquire pair.
    Py_BEGIN_ALLOW_THREADS
    if (no_examples > 0) {
        // two_tower_epoch gives thread t random_states[t] and scratch block t of scratch_pool, so
        // both must hold an entry for every thread of the team.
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
    // The claim is a local, so it spans the whole run_epoch call below. When take fails, the
    // function returns with the error already set.
    EpochClaim claim;
    if (!claim.take(model, "c_fit_two_tower")) return;
    // epoch_model turns the Python object into the pointer-and-stride form that run_epoch passes
    // to the kernel. random_states and scratch_pool are used exactly as the caller supplied them.
    run_epoch(epoch_model(model), user_ids, positive_item_ids, shuffle_indices, learning_rate, momentum_coef,
              num_threads, random_states, scratch_pool, verbose);
}

namespace {

// Validates in this order: empty input, thread count, thread limit, then the epoch inputs.
// EpochSetup then prepares the per-thread state and one epoch runs. The result is None on success
// or empty input, and NULL with a Python exception set on any failure.
PyObject* fit_two_tower(FitTwoTowerArgs& a) {
    const ArrayView& user_ids = a.user_ids;
    const int32_t no_examples = static_cast<int32_t>(user_ids.shape[0]);
    const int32_t num_threads = a.num_threads;
    const bool verbose = a.verbose;
    // An empty batch returns before any check. For example, zero examples with num_threads = 0
    // still yields None.
    if (no_examples == 0) {
        if (verbose) diag_line("WARN", "fit_two_tower", "no_examples=0, skipping");
        Py_RETURN_NONE;
    }
    // The kernel would read 0 as omp_get_max_threads(), while setup sizes per-thread seeds and
    // scratch from this exact count, so 0 and negative values are refused.
    if (num_threads <= 0) {
        PyErr_SetString(PyExc_ValueError, "num_threads must be > 0");
        return nullptr;
    }
    // Each check sets its own exception. The thread checks come first, so a bad thread count is
    // reported before any shape problem.
    if (!check_num_threads_at_most_limit(num_threads) ||
        !check_epoch_inputs(a.model, user_ids, a.positive_item_ids, a.shuffle_indices, no_examples)) {
        return nullptr;
    }
    // prepare runs only after all validation, so a rejected call never touches random_state.
    EpochSetup setup;
    if (!setup.prepare(a.model, user_ids, a.positive_item_ids, a.shuffle_indices, no_examples, num_threads,
                       a.random_state, "fit_two_tower")) {
        return nullptr;
    }
    // verbose is narrowed to the int flag that run_epoch shares with the C entry point.
    run_epoch(setup.epoch, user_ids, a.positive_item_ids, a.shuffle_indices, a.learning_rate, a.momentum_coef,
              num_threads, setup.random_states(), setup.scratch_pool, verbose ? 1 : 0);
    Py_RETURN_NONE;
}

// n_required must match the doc signature: eight required arguments followed by the optional
// verbose.
const EntrySpec fit_two_tower_spec = {
    .name = "fit_two_tower",
    .doc = fit_two_tower_doc,
    .params = fit_two_tower_params,
    .n_params = std::size(fit_two_tower_params),
    .n_required = 8,
    .call = call_with_args<FitTwoTowerArgs, fit_two_tower>,
};

// C function table installed by set_capi_table. Each entry pairs a name and a signature text with
// a function address, and the text must describe that function's prototype exactly.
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

// Stores the module dict in g_module_dict, exposes numpy as attribute np, registers fit_two_tower
// and then installs the C table. Any failure returns -1 with the Python error set.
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
