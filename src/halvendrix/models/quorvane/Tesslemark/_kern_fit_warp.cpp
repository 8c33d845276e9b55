// One WARP training epoch of the factorization model (fit_warp).
#include "quorvane_imports.h"

#include <initializer_list>

#include "diagnostics.h"
#include "entry_function.h"
#include "model_access.h"
#include "pyref.h"
#include "seed_draw.h"
#include "training.h"
#include "training_inputs.h"

namespace {

const char fit_warp_doc[] =
    "fit_warp(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix interactions, "
    "int[::1] user_ids, int[::1] item_ids, flt[::1] Y, flt[::1] sample_weight, int[::1] shuffle_indices, "
    "FastQuorvane model, double learning_rate, double item_alpha, double user_alpha, int num_threads, "
    "random_state, bool verbose=False)\n"
    "\n"
    "Run one training epoch with the WARP ranking loss, updating model in place.\n"
    "\n"
    "For every interaction with Y > 0, in shuffle order, items are drawn at random until one\n"
    "that the user has not interacted with scores within a margin of 1 of the positive item;\n"
    "the user's, the positive item's and the negative item's features are then stepped\n"
    "(adagrad or adadelta, with lazy L2 regularisation). The model's learning_rate field is\n"
    "used; the learning_rate argument is accepted for compatibility and has no effect.\n"
    "Rows of interactions must list their item indices sorted ascending. The epoch runs on\n"
    "the calling thread; num_threads only sizes the seed draw from random_state.\n";

// The arguments of fit_warp, in declaration order.
struct FitWarpArgs {
    PyObject* item_features;
    PyObject* user_features;
    PyObject* interactions;
    ArrayView user_ids;
    ArrayView item_ids;
    ArrayView Y;
    ArrayView sample_weight;
    ArrayView shuffle_indices;
    PyObject* model;
    // Taken as a parameter, but fit_warp passes it to nothing below.
    double learning_rate;
    double item_alpha;
    double user_alpha;
    // Used only for the debug line and as the size argument of the seed draw in start_epoch.
    int32_t num_threads;
    // Passed to start_epoch, whose draw can run the caller's Python code.
    PyObject* random_state;
    // The only optional parameter: fit_warp_spec requires the first 14 of these 15.
    bool verbose;
};

const Param fit_warp_params[] = {
    CLASS_PARAM(FitWarpArgs, item_features, &CSRMatrix_type),
    CLASS_PARAM(FitWarpArgs, user_features, &CSRMatrix_type),
    CLASS_PARAM(FitWarpArgs, interactions, &CSRMatrix_type),
    PARAM(FitWarpArgs, user_ids, IntArray1),
    PARAM(FitWarpArgs, item_ids, IntArray1),
    PARAM(FitWarpArgs, Y, FltArray1),
    PARAM(FitWarpArgs, sample_weight, FltArray1),
    PARAM(FitWarpArgs, shuffle_indices, IntArray1),
    CLASS_PARAM(FitWarpArgs, model, &FastQuorvane_type),
    PARAM(FitWarpArgs, learning_rate, CDouble),
    PARAM(FitWarpArgs, item_alpha, CDouble),
    PARAM(FitWarpArgs, user_alpha, CDouble),
    PARAM(FitWarpArgs, num_threads, CInt),
    PARAM(FitWarpArgs, random_state, Object),
    PARAM(FitWarpArgs, verbose, Truth),
};

// Set once by body and handed to start_epoch on each fit_warp call.
PyObject* g_module_dict = nullptr;   // borrowed; the module lives for the whole process

// Fills in from the arguments and checks every example, with the count taken from len(Y). fit_warp
// calls it twice: before the seed draw and again after it. It returns false with a Python
// exception set.
bool take_inputs(FitWarpArgs& a, EpochInputs* in) {
    if (!take_epoch_views(a.item_features, a.user_features, a.interactions, "interactions", a.model, in)) return false;
    in->no_examples = static_cast<int32_t>(a.Y.shape[0]);
    return check_warp_examples(a.user_ids, a.item_ids, a.Y, a.sample_weight, a.shuffle_indices, in->no_examples,
                               in->item_features, in->user_features, in->known);
}

// Checks the inputs, draws the epoch's seeds, then takes and checks the views again. It holds the
// arrays and trains every shuffle position on the calling thread, then writes the regularisation
// scales back into the model.
PyObject* fit_warp(FitWarpArgs& a) {
    EpochInputs in;
    if (!take_inputs(a, &in)) return nullptr;
    const double item_alpha = a.item_alpha;
    const double user_alpha = a.user_alpha;
    const int32_t num_threads = a.num_threads;
    const bool verbose = a.verbose;

    if (verbose) diag_line("DEBUG", "fit_warp", "no_examples=%d num_threads=%d", in.no_examples, num_threads);
    OwnedView seeds;   // held until the call returns, never read
    // A negative result means an exception is already set. Zero ends the call with None and no
    // training step. Any other value continues into the epoch.
    const int started = start_epoch("fit_warp", g_module_dict, a.random_state, num_threads, in.no_examples, &seeds);
    if (started < 0) return nullptr;
    if (started == 0) Py_RETURN_NONE;
    // The draw ran the caller's Python code, which may have rewritten ids or replaced
    // the records' arrays: take every view again with the same checks, and keep the
    // arrays alive until the epoch is over.
    if (!take_inputs(a, &in)) return nullptr;
    HeldArrays held;
    // Holding comes after the second take_inputs, so the arrays kept alive are the ones the fresh
    // views point into. The interactions matrix is held along with both feature matrices.
    for (PyObject* m : {a.item_features, a.user_features, a.interactions}) hold_csr_arrays(held, m);
    hold_model_arrays(held, a.model);
    // Unlike the range entry point, this trains all no_examples positions in one call and takes no
    // ends_epoch flag.
    if (!fit_warp_epoch(in.item_features, in.user_features, in.known, view_data<int32_t>(a.user_ids),
                        view_data<int32_t>(a.item_ids), view_data<float>(a.Y), view_data<float>(a.sample_weight),
                        view_data<int32_t>(a.shuffle_indices), in.no_examples, in.model, item_alpha, user_alpha,
                        verbose)) {
        // An epoch that could not run must not look like one that did.
        PyErr_SetString(PyExc_MemoryError, "fit_warp: could not allocate the epoch's buffers; the model is unchanged");
        return nullptr;
    }
    // Reached only after a successful epoch, so a failed epoch leaves the model's stored scales as
    // they were.
    store_scales(a.model, in.model);
    Py_RETURN_NONE;
}

const EntrySpec fit_warp_spec = {
    .name = "fit_warp",
    .doc = fit_warp_doc,
    .params = fit_warp_params,
    .n_params = std::size(fit_warp_params),
    .n_required = 14,
    .call = call_with_args<FitWarpArgs, fit_warp>,
};

int body(PyObject* module) {
    // A borrowed reference; the module object keeps the dict alive.
    g_module_dict = PyModule_GetDict(module);
    // PyRef owns the import's reference. PyModule_AddObjectRef takes its own reference, so np
    // stays in the module after PyRef releases its reference at return. If either step fails, -1
    // is returned before fit_warp is registered.
    PyRef np(PyImport_ImportModule("numpy"));
    if (!np || PyModule_AddObjectRef(module, "np", np.get()) < 0) return -1;
    return add_entry_function(module, &fit_warp_spec);
}

ModuleInfo info = {
    .short_name = "_kern_fit_warp",
    .full_name = "halvendrix.models.quorvane.Tesslemark._kern_fit_warp",
    .source_file = "_kern_fit_warp.cpp",
    .binds_numpy = true,
    .imports = quorvane_imports,
    .n_imports = std::size(quorvane_imports),
    .body = body,
    .isa_variants = true,
};

}  // namespace

HALVENDRIX_MODULE(_kern_fit_warp, info)
