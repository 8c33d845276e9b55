// Two-tower training with the WARP loss: one parallel lock-free epoch
// (fit_two_tower_warp) with separate step sizes for the embeddings and the dense layers.
#include "two_tower_imports.h"

#include <cmath>
#include <cstdio>
#include <iterator>

#include "diagnostics.h"
#include "entry_function.h"
#include "tower_training.h"
#include "tower_warp.h"

namespace {

// By the formula in this text, with n_items = 1001 and the first qualifying negative found on draw
// 4, the weight is ln(floor(1000/4)) = ln 250 ≈ 5.52.
const char fit_two_tower_warp_doc[] =
    "fit_two_tower_warp(int[::1] user_ids, int[::1] positive_item_ids, int[::1] shuffle_indices, "
    "TwoTowerModel model, double learning_rate, double momentum_coef, int num_threads, random_state, "
    "int max_sampled, double dense_learning_rate, bool verbose=False)\n"
    "\n"
    "One epoch of two-tower training with the WARP loss: per example, up to max_sampled\n"
    "uniform negatives are drawn until one scores above the positive's score minus 1; the\n"
    "step is weighted by ln(floor((n_items - 1) / draws)), and examples without such a\n"
    "negative are skipped. Embedding rows step with learning_rate, the dense layers with\n"
    "dense_learning_rate. Seeds, threads and scratch space as for fit_two_tower.";

// Members are filled by the entries of fit_two_tower_warp_params, in the same order.
struct FitTwoTowerWarpArgs {
    ArrayView user_ids;
    ArrayView positive_item_ids;
    ArrayView shuffle_indices;
    PyObject* model;
    double learning_rate;
    double momentum_coef;
    int32_t num_threads;
    PyObject* random_state;
    // Upper bound on negative draws per example. check_settings rejects values below 1.
    int32_t max_sampled;
    // Step size for the dense layers, while learning_rate drives the embedding rows.
    double dense_learning_rate;
    bool verbose;
};

const Param fit_two_tower_warp_params[] = {
    PARAM(FitTwoTowerWarpArgs, user_ids, IntArray1),
    PARAM(FitTwoTowerWarpArgs, positive_item_ids, IntArray1),
    PARAM(FitTwoTowerWarpArgs, shuffle_indices, IntArray1),
    CLASS_PARAM(FitTwoTowerWarpArgs, model, &TwoTowerModel_type),
    PARAM(FitTwoTowerWarpArgs, learning_rate, CDouble),
    PARAM(FitTwoTowerWarpArgs, momentum_coef, CDouble),
    PARAM(FitTwoTowerWarpArgs, num_threads, CInt),
    PARAM(FitTwoTowerWarpArgs, random_state, Object),
    PARAM(FitTwoTowerWarpArgs, max_sampled, CInt),
    PARAM(FitTwoTowerWarpArgs, dense_learning_rate, CDouble),
    PARAM(FitTwoTowerWarpArgs, verbose, Truth),
};

// A step size: finite and >= 0.
bool check_rate(double value, const char* name) {
    // isfinite rejects NaN and ±inf. Zero is accepted.
    if (std::isfinite(value) && value >= 0.0) return true;
    char text[32];
    // The value is formatted separately because PyErr_Format has no %g conversion. 32 bytes holds
    // any %g rendering of a double.
    std::snprintf(text, sizeof text, "%g", value);
    PyErr_Format(PyExc_ValueError, "%s must be a finite number >= 0, got %s", name, text);
    return false;
}

// The settings, checked before the random state is touched.
bool check_settings(const FitTwoTowerWarpArgs& a) {
    // The checks stop at the first failure, each leaving a ValueError, before the random state is
    // used.
    if (a.num_threads <= 0) {
        PyErr_SetString(PyExc_ValueError, "num_threads must be > 0");
        return false;
    }
    if (a.max_sampled < 1) {
        PyErr_Format(PyExc_ValueError, "max_sampled must be >= 1, got %d", a.max_sampled);
        return false;
    }
    if (!check_rate(a.learning_rate, "learning_rate") || !check_rate(a.dense_learning_rate, "dense_learning_rate")) {
        return false;
    }
    // Written as a negated conjunction so that NaN, which fails every comparison, is also
    // rejected. For example, 1.0 fails the < 1.0 test, so the mu*velocity term in the update can
    // never be 1.
    if (!(std::isfinite(a.momentum_coef) && a.momentum_coef >= 0.0 && a.momentum_coef < 1.0)) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", a.momentum_coef);
        PyErr_Format(PyExc_ValueError, "momentum_coef must be in [0, 1), got %s", text);
        return false;
    }
    // The thread limit is checked last, after all values are known to be in range.
    return check_num_threads_at_most_limit(a.num_threads);
}

// Calls the kernel directly rather than through a helper so it can keep the WarpCounts it returns
// and log them. The settings are logged after setup, not before.
PyObject* fit_two_tower_warp(FitTwoTowerWarpArgs& a) {
    const int32_t no_examples = static_cast<int32_t>(a.user_ids.shape[0]);
    // No settings are checked for an empty batch, so max_sampled = 0 with zero examples still
    // returns None.
    if (no_examples == 0) {
        if (a.verbose) diag_line("WARN", "fit_two_tower_warp", "no_examples=0, skipping");
        Py_RETURN_NONE;
    }
    if (!check_settings(a) ||
        !check_epoch_inputs(a.model, a.user_ids, a.positive_item_ids, a.shuffle_indices, no_examples)) {
        return nullptr;
    }
    EpochSetup setup;
    if (!setup.prepare(a.model, a.user_ids, a.positive_item_ids, a.shuffle_indices, no_examples, a.num_threads,
                       a.random_state, "fit_two_tower_warp")) {
        return nullptr;
    }
    if (a.verbose) {
        diag_line("DEBUG", "c_fit_two_tower_warp",
                  "no_examples=%d num_threads=%d learning_rate=%.5f dense_learning_rate=%.5f momentum=%.3f "
                  "max_sampled=%d",
                  no_examples, a.num_threads, a.learning_rate, a.dense_learning_rate, a.momentum_coef,
                  a.max_sampled);
    }
    // The pointers passed below come from setup, which stays in scope until the function returns.
    const EpochModel& m = setup.epoch;
    // Declared before Py_BEGIN_ALLOW_THREADS because that macro opens a block scope, and counts
    // must outlive it to be logged.
    WarpCounts counts{};
    Py_BEGIN_ALLOW_THREADS
    counts = two_tower_warp_epoch(m.user, m.item, m.embedding_dim, m.hidden_dim, m.output_dim, m.n_items,
                                  view_data<int32_t>(a.user_ids), view_data<int32_t>(a.positive_item_ids),
                                  view_data<int32_t>(a.shuffle_indices), no_examples, a.learning_rate,
                                  a.dense_learning_rate, a.momentum_coef, a.max_sampled, a.num_threads,
                                  view_data<unsigned int>(setup.random_states()), setup.scratch_pool);
    // The casts make %lld match whatever integer type WarpCounts uses.
    Py_END_ALLOW_THREADS
    if (a.verbose) {
        diag_line("DEBUG", "c_fit_two_tower_warp", "epoch complete: draws=%lld updates=%lld",
                  static_cast<long long>(counts.draws), static_cast<long long>(counts.updates));
    }
    Py_RETURN_NONE;
}

// Ten required arguments, so only verbose may be omitted.
const EntrySpec fit_two_tower_warp_spec = {
    .name = "fit_two_tower_warp",
    .doc = fit_two_tower_warp_doc,
    .params = fit_two_tower_warp_params,
    .n_params = std::size(fit_two_tower_warp_params),
    .n_required = 10,
    .call = call_with_args<FitTwoTowerWarpArgs, fit_two_tower_warp>,
};

// Registers only fit_two_tower_warp. This module installs no C function table.
int body(PyObject* module) {
    g_module_dict = PyModule_GetDict(module);
    PyRef np(PyImport_ImportModule("numpy"));
    if (!np || PyModule_AddObjectRef(module, "np", np.get()) < 0) return -1;
    return add_entry_function(module, &fit_two_tower_warp_spec);
}

ModuleInfo info = {
    .short_name = "_kern_train_warp",
    .full_name = "halvendrix.models.plinthwise.Dumbrellis._kern_train_warp",
    .source_file = "_kern_train_warp.cpp",
    .binds_numpy = false,
    .imports = two_tower_imports,
    .n_imports = std::size(two_tower_imports),
    .body = body,
    .isa_variants = true,
};

}  // namespace

HALVENDRIX_MODULE(_kern_train_warp, info)
