// One WARP k-OS training epoch of the factorization model (fit_warp_kos).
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

const char fit_warp_kos_doc[] =
    "fit_warp_kos(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix data, int[::1] user_ids, "
    "int[::1] shuffle_indices, FastQuorvane model, double learning_rate, double item_alpha, double user_alpha, "
    "int k, int n, int num_threads, random_state, bool verbose=False)\n"
    "\n"
    "Run one training epoch with the k-order-statistic WARP loss, updating model in place.\n"
    "\n"
    "For every user in shuffle order, up to n of the user's positives (the row of data) are\n"
    "drawn at random, scored and sorted from best to worst; the k-th best is trained against\n"
    "a violating negative as in fit_warp, with weight 1. k and n must be at least 1. Rows of\n"
    "data must list their item indices sorted ascending. The model's learning_rate field is\n"
    "used; the learning_rate argument has no effect.\n";

// The arguments of fit_warp_kos, in declaration order.
struct FitWarpKosArgs {
    PyObject* item_features;
    PyObject* user_features;
    PyObject* data;
    ArrayView user_ids;
    ArrayView shuffle_indices;
    PyObject* model;
    double learning_rate;
    double item_alpha;
    double user_alpha;
    // Checked to be at least 1 inside take_inputs, on both of its calls.
    int32_t k;
    // Also at least 1. It appears in the memory error message because the epoch's buffers are
    // described there in terms of n positives per user.
    int32_t n;
    // Used only for the debug line and to size the seed draw.
    int32_t num_threads;
    PyObject* random_state;
    bool verbose;
};

const Param fit_warp_kos_params[] = {
    CLASS_PARAM(FitWarpKosArgs, item_features, &CSRMatrix_type),
    CLASS_PARAM(FitWarpKosArgs, user_features, &CSRMatrix_type),
    CLASS_PARAM(FitWarpKosArgs, data, &CSRMatrix_type),
    PARAM(FitWarpKosArgs, user_ids, IntArray1),
    PARAM(FitWarpKosArgs, shuffle_indices, IntArray1),
    CLASS_PARAM(FitWarpKosArgs, model, &FastQuorvane_type),
    PARAM(FitWarpKosArgs, learning_rate, CDouble),
    PARAM(FitWarpKosArgs, item_alpha, CDouble),
    PARAM(FitWarpKosArgs, user_alpha, CDouble),
    PARAM(FitWarpKosArgs, k, CInt),
    PARAM(FitWarpKosArgs, n, CInt),
    PARAM(FitWarpKosArgs, num_threads, CInt),
    PARAM(FitWarpKosArgs, random_state, Object),
    PARAM(FitWarpKosArgs, verbose, Truth),
};

PyObject* g_module_dict = nullptr;   // borrowed; the module lives for the whole process

// Fills in from the arguments and checks them. The k and n check sits here, after the matrix and
// model views are taken, so a bad matrix is reported first and the check reruns whenever the
// inputs are taken again.
bool take_inputs(FitWarpKosArgs& a, EpochInputs* in) {
    if (!take_epoch_views(a.item_features, a.user_features, a.data, "data", a.model, in)) return false;
    const int32_t k = a.k;
    const int32_t n = a.n;
    if (k < 1 || n < 1) {
        PyErr_Format(PyExc_ValueError, "fit_warp_kos: k and n must both be at least 1 (got k=%d, n=%d)", k, n);
        return false;
    }
    // Users are the examples, so the count is len(user_ids), not a number of interactions.
    in->no_examples = static_cast<int32_t>(a.user_ids.shape[0]);
    return check_kos_examples(a.user_ids, a.shuffle_indices, in->no_examples, in->item_features, in->user_features,
                              in->known);
}

// Same order of steps as fit_warp: check, draw seeds, check again after the draw's Python code,
// hold the arrays, then train each user on the calling thread and store the scales.
PyObject* fit_warp_kos(FitWarpKosArgs& a) {
    EpochInputs in;
    if (!take_inputs(a, &in)) return nullptr;
    const int32_t k = a.k;
    const int32_t n = a.n;
    const double item_alpha = a.item_alpha;
    const double user_alpha = a.user_alpha;
    const int32_t num_threads = a.num_threads;
    const bool verbose = a.verbose;

    if (verbose) {
        diag_line("DEBUG", "fit_warp_kos", "no_examples=%d k=%d n=%d num_threads=%d", in.no_examples, k, n,
                  num_threads);
    }
    OwnedView seeds;   // held until the call returns, never read
    // A negative result means an exception is set, zero returns None without training, and any
    // other value goes on to the epoch.
    const int started = start_epoch("fit_warp_kos", g_module_dict, a.random_state, num_threads, in.no_examples, &seeds);
    if (started < 0) return nullptr;
    if (started == 0) Py_RETURN_NONE;
    // The draw ran the caller's Python code, which may have rewritten ids or replaced
    // the records' arrays: take every view again with the same checks, and keep the
    // arrays alive until the epoch is over.
    if (!take_inputs(a, &in)) return nullptr;
    HeldArrays held;
    // Holding follows the second take_inputs so the held arrays are the ones the new views read,
    // including data.
    for (PyObject* m : {a.item_features, a.user_features, a.data}) hold_csr_arrays(held, m);
    hold_model_arrays(held, a.model);
    // k and n reach the trainer unchanged; both were checked to be at least 1.
    if (!fit_warp_kos_epoch(in.item_features, in.user_features, in.known, view_data<int32_t>(a.user_ids),
                            view_data<int32_t>(a.shuffle_indices), in.no_examples, in.model, item_alpha, user_alpha,
                            k, n, verbose)) {
        // An epoch that could not run must not look like one that did.
        PyErr_Format(PyExc_MemoryError,
                     "fit_warp_kos: could not allocate the epoch's buffers (n=%d positives per user); "
                     "the model is unchanged", n);
        return nullptr;
    }
    store_scales(a.model, in.model);
    Py_RETURN_NONE;
}

// verbose is the only optional parameter: 13 of the 14 are required.
const EntrySpec fit_warp_kos_spec = {
    .name = "fit_warp_kos",
    .doc = fit_warp_kos_doc,
    .params = fit_warp_kos_params,
    .n_params = std::size(fit_warp_kos_params),
    .n_required = 13,
    .call = call_with_args<FitWarpKosArgs, fit_warp_kos>,
};

int body(PyObject* module) {
    // A borrowed dict, later passed to start_epoch.
    g_module_dict = PyModule_GetDict(module);
    PyRef np(PyImport_ImportModule("numpy"));
    // np is added before the entry function, and a failure of the import or of adding the
    // attribute stops registration with -1.
    if (!np || PyModule_AddObjectRef(module, "np", np.get()) < 0) return -1;
    return add_entry_function(module, &fit_warp_kos_spec);
}

ModuleInfo info = {
    .short_name = "_kern_fit_warp_kos",
    .full_name = "halvendrix.models.quorvane.Tesslemark._kern_fit_warp_kos",
    .source_file = "_kern_fit_warp_kos.cpp",
    .binds_numpy = true,
    .imports = quorvane_imports,
    .n_imports = std::size(quorvane_imports),
    .body = body,
    .isa_variants = true,
};

}  // namespace

HALVENDRIX_MODULE(_kern_fit_warp_kos, info)
