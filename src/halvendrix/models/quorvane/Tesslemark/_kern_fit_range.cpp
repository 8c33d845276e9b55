// One-thread WARP and WARP k-OS training over a range of an epoch's shuffle positions
// (fit_warp_range, fit_warp_kos_range). An epoch trained as consecutive ranges, the
// last one ending it, computes exactly what one fit_warp / fit_warp_kos call computes;
// between two ranges the caller's Python code runs, so it can report progress and
// stop an epoch part way.
#include "quorvane_imports.h"

#include <initializer_list>

#include "entry_function.h"
#include "model_access.h"
#include "training.h"
#include "training_inputs.h"

namespace {

const char fit_warp_range_doc[] =
    "fit_warp_range(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix interactions, "
    "int[::1] user_ids, int[::1] item_ids, flt[::1] Y, flt[::1] sample_weight, int[::1] shuffle_indices, "
    "FastQuorvane model, double item_alpha, double user_alpha, int start, int stop, bool ends_epoch)\n"
    "\n"
    "Train the WARP examples at shuffle positions start .. stop-1 (0 <= start <= stop <= len(Y))\n"
    "on the calling thread, as fit_warp trains them, updating model in place.\n"
    "\n"
    "The lazy-regularisation scales carry over from the model and are left in it; with\n"
    "ends_epoch the pending regularisation is applied and both scales end at 1.0. Consecutive\n"
    "ranges covering an epoch, the last with ends_epoch, give the bits of one fit_warp call\n"
    "with the same C library generator state, provided nothing else calls rand() between\n"
    "them. No seeds are drawn: the caller draws them once per epoch.\n";

const char fit_warp_kos_range_doc[] =
    "fit_warp_kos_range(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix data, int[::1] user_ids, "
    "int[::1] shuffle_indices, FastQuorvane model, double item_alpha, double user_alpha, int k, int n, "
    "int start, int stop, bool ends_epoch)\n"
    "\n"
    "Train the WARP k-OS examples (users) at shuffle positions start .. stop-1\n"
    "(0 <= start <= stop <= len(user_ids)) as fit_warp_kos trains them; scales and ends_epoch\n"
    "as in fit_warp_range. k and n must be at least 1.\n";

// Arguments of fit_warp_range, filled by call_with_args from the parameter table below. The three
// matrices and the model stay Python objects here; take_epoch_views turns them into the views that
// training reads.
struct FitWarpRangeArgs {
    PyObject* item_features;
    PyObject* user_features;
    PyObject* interactions;
    ArrayView user_ids;
    ArrayView item_ids;
    ArrayView Y;
    ArrayView sample_weight;
    // start and stop are positions in this array, not example numbers. Each position trained reads
    // one entry of it.
    ArrayView shuffle_indices;
    PyObject* model;
    double item_alpha;
    double user_alpha;
    // First position trained, inclusive. check_range accepts start == stop, which gives an empty
    // range.
    int32_t start;
    // One past the last position trained, so stop may equal the number of examples. For example,
    // with len(Y) = 500, start = 0 and stop = 500 cover the whole epoch in one call.
    int32_t stop;
    // Set on the call whose range finishes the epoch. It goes unchanged to fit_warp_positions.
    bool ends_epoch;
};

// Positional order of the Python arguments. n_required in fit_warp_range_spec equals the entry
// count, so none of them may be omitted.
const Param fit_warp_range_params[] = {
    CLASS_PARAM(FitWarpRangeArgs, item_features, &CSRMatrix_type),
    CLASS_PARAM(FitWarpRangeArgs, user_features, &CSRMatrix_type),
    CLASS_PARAM(FitWarpRangeArgs, interactions, &CSRMatrix_type),
    PARAM(FitWarpRangeArgs, user_ids, IntArray1),
    PARAM(FitWarpRangeArgs, item_ids, IntArray1),
    PARAM(FitWarpRangeArgs, Y, FltArray1),
    PARAM(FitWarpRangeArgs, sample_weight, FltArray1),
    PARAM(FitWarpRangeArgs, shuffle_indices, IntArray1),
    CLASS_PARAM(FitWarpRangeArgs, model, &FastQuorvane_type),
    PARAM(FitWarpRangeArgs, item_alpha, CDouble),
    PARAM(FitWarpRangeArgs, user_alpha, CDouble),
    PARAM(FitWarpRangeArgs, start, CInt),
    PARAM(FitWarpRangeArgs, stop, CInt),
    PARAM(FitWarpRangeArgs, ends_epoch, Truth),
};

struct FitWarpKosRangeArgs {
    PyObject* item_features;
    PyObject* user_features;
    PyObject* data;
    ArrayView user_ids;
    ArrayView shuffle_indices;
    PyObject* model;
    double item_alpha;
    double user_alpha;
    // Must be at least 1; fit_warp_kos_range refuses smaller values with ValueError before any
    // training.
    int32_t k;
    // Must be at least 1, checked together with k.
    int32_t n;
    int32_t start;
    int32_t stop;
    bool ends_epoch;
};

const Param fit_warp_kos_range_params[] = {
    CLASS_PARAM(FitWarpKosRangeArgs, item_features, &CSRMatrix_type),
    CLASS_PARAM(FitWarpKosRangeArgs, user_features, &CSRMatrix_type),
    CLASS_PARAM(FitWarpKosRangeArgs, data, &CSRMatrix_type),
    PARAM(FitWarpKosRangeArgs, user_ids, IntArray1),
    PARAM(FitWarpKosRangeArgs, shuffle_indices, IntArray1),
    CLASS_PARAM(FitWarpKosRangeArgs, model, &FastQuorvane_type),
    PARAM(FitWarpKosRangeArgs, item_alpha, CDouble),
    PARAM(FitWarpKosRangeArgs, user_alpha, CDouble),
    PARAM(FitWarpKosRangeArgs, k, CInt),
    PARAM(FitWarpKosRangeArgs, n, CInt),
    PARAM(FitWarpKosRangeArgs, start, CInt),
    PARAM(FitWarpKosRangeArgs, stop, CInt),
    PARAM(FitWarpKosRangeArgs, ends_epoch, Truth),
};

// 0 <= start <= stop <= no_examples.
bool check_range(const char* function, int32_t start, int32_t stop, int32_t no_examples) {
    // Example with no_examples = 10: (0, 10) and (4, 4) pass, while (5, 4) and (0, 11) fail. On
    // failure a ValueError is set and false is returned, so callers only need to return nullptr.
    if (start >= 0 && start <= stop && stop <= no_examples) return true;
    PyErr_Format(PyExc_ValueError, "%s: start and stop must satisfy 0 <= start <= stop <= %d (the examples), got "
                 "start=%d, stop=%d", function, no_examples, start, stop);
    return false;
}

// Builds views of the inputs, checks the range and then the examples at those positions, and
// trains them on the calling thread without releasing the interpreter lock. It returns None, or
// nullptr with an exception set.
PyObject* fit_warp_range(FitWarpRangeArgs& a) {
    static const char kFunction[] = "fit_warp_range";
    EpochInputs in;
    if (!take_epoch_views(a.item_features, a.user_features, a.interactions, "interactions", a.model, &in)) {
        return nullptr;
    }
    // The example count comes from the length of Y. The range is checked against it, and it is
    // passed on to the position checks.
    in.no_examples = static_cast<int32_t>(a.Y.shape[0]);
    // The || chain stops at the first failure. A bad range is reported before any per-position
    // check runs, so check_warp_positions only ever sees a valid range.
    if (!check_range(kFunction, a.start, a.stop, in.no_examples) ||
        !check_warp_positions(a.user_ids, a.item_ids, a.Y, a.sample_weight, a.shuffle_indices, in.no_examples,
                              a.start, a.stop, in.item_features, in.user_features, in.known)) {
        return nullptr;
    }
    // No Python code runs between the checks and the end of the range: the views stay valid.
    if (!fit_warp_positions(in.item_features, in.user_features, in.known, view_data<int32_t>(a.user_ids),
                            view_data<int32_t>(a.item_ids), view_data<float>(a.Y), view_data<float>(a.sample_weight),
                            view_data<int32_t>(a.shuffle_indices), a.start, a.stop, in.model, a.item_alpha,
                            a.user_alpha, a.ends_epoch, kFunction, false)) {
        PyErr_SetString(PyExc_MemoryError, "fit_warp_range: could not allocate the buffers; the model is unchanged");
        return nullptr;
    }
    // fit_warp_positions left the updated lazy-regularisation scales in in.model. Writing them
    // back into the Python model is what lets the next range continue from them. It happens only
    // after a successful run.
    store_scales(a.model, in.model);
    Py_RETURN_NONE;
}

// Same flow as fit_warp_range, with users as the examples and k and n passed through to the
// trainer.
PyObject* fit_warp_kos_range(FitWarpKosRangeArgs& a) {
    static const char kFunction[] = "fit_warp_kos_range";
    EpochInputs in;
    if (!take_epoch_views(a.item_features, a.user_features, a.data, "data", a.model, &in)) return nullptr;
    // Checked after take_epoch_views, so a bad matrix or model is reported before a bad k or n.
    if (a.k < 1 || a.n < 1) {
        PyErr_Format(PyExc_ValueError, "%s: k and n must both be at least 1 (got k=%d, n=%d)", kFunction, a.k, a.n);
        return nullptr;
    }
    // In k-OS each example is a user, so the count is the length of user_ids.
    in.no_examples = static_cast<int32_t>(a.user_ids.shape[0]);
    if (!check_range(kFunction, a.start, a.stop, in.no_examples) ||
        !check_kos_positions(a.user_ids, a.shuffle_indices, in.no_examples, a.start, a.stop, in.item_features,
                             in.user_features, in.known)) {
        return nullptr;
    }
    if (!fit_warp_kos_positions(in.item_features, in.user_features, in.known, view_data<int32_t>(a.user_ids),
                                view_data<int32_t>(a.shuffle_indices), a.start, a.stop, in.model, a.item_alpha,
                                a.user_alpha, a.k, a.n, a.ends_epoch, kFunction, false)) {
        PyErr_Format(PyExc_MemoryError,
                     "fit_warp_kos_range: could not allocate the buffers (n=%d positives per user); the model is "
                     "unchanged", a.n);
        return nullptr;
    }
    store_scales(a.model, in.model);
    Py_RETURN_NONE;
}

// n_required equals the 14 parameters, so every argument must be passed.
const EntrySpec fit_warp_range_spec = {
    .name = "fit_warp_range",
    .doc = fit_warp_range_doc,
    .params = fit_warp_range_params,
    .n_params = std::size(fit_warp_range_params),
    .n_required = 14,
    .call = call_with_args<FitWarpRangeArgs, fit_warp_range>,
};

// All 13 parameters are required here as well.
const EntrySpec fit_warp_kos_range_spec = {
    .name = "fit_warp_kos_range",
    .doc = fit_warp_kos_range_doc,
    .params = fit_warp_kos_range_params,
    .n_params = std::size(fit_warp_kos_range_params),
    .n_required = 13,
    .call = call_with_args<FitWarpKosRangeArgs, fit_warp_kos_range>,
};

// Stops at the first failed registration, so fit_warp_kos_range is not added if fit_warp_range
// could not be. It passes on add_entry_function's result.
int body(PyObject* module) {
    if (add_entry_function(module, &fit_warp_range_spec) < 0) return -1;
    return add_entry_function(module, &fit_warp_kos_range_spec);
}

ModuleInfo info = {
    .short_name = "_kern_fit_range",
    .full_name = "halvendrix.models.quorvane.Tesslemark._kern_fit_range",
    .source_file = "_kern_fit_range.cpp",
    .binds_numpy = false,
    .imports = quorvane_imports,
    .n_imports = std::size(quorvane_imports),
    .body = body,
    .isa_variants = true,
};

}  // namespace

HALVENDRIX_MODULE(_kern_fit_range, info)
