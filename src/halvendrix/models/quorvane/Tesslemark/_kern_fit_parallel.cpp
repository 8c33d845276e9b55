// Parallel training epochs of the factorization model (fit_warp_parallel,
// fit_warp_kos_parallel): the examples of fit_warp / fit_warp_kos trained by a team of
// threads without the GIL, updating the shared model arrays without locks.
#include "quorvane_imports.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "contract.h"
#include "diagnostics.h"
#include "entry_function.h"
#include "model_access.h"
#include "parallel_training.h"
#include "training_claim.h"
#include "training_inputs.h"

namespace {

const char fit_warp_parallel_doc[] =
    "fit_warp_parallel(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix interactions, "
    "int[::1] user_ids, int[::1] item_ids, flt[::1] Y, flt[::1] sample_weight, int[::1] shuffle_indices, "
    "FastQuorvane model, double item_alpha, double user_alpha, int num_threads, int seed, bool verbose=False)\n"
    "\n"
    "Run one WARP training epoch on num_threads threads (0: OpenMP's default team), updating\n"
    "model in place without locks.\n"
    "\n"
    "The examples, their checks and the arithmetic of one example are those of fit_warp;\n"
    "the threads take examples in shuffle order as they come free and step the shared\n"
    "parameters with relaxed atomic loads and stores, so a concurrent update may be lost\n"
    "and, with more than one thread, results vary from run to run. Negatives come from a\n"
    "generator per thread seeded from seed (an int in [0, 2**64)); with one thread a run\n"
    "is reproducible. The epoch leaves both scales at 1.0. A second training call on the\n"
    "same model while this one runs is refused (RuntimeError); fit_warp must not run on\n"
    "the same model meanwhile.\n";

const char fit_warp_kos_parallel_doc[] =
    "fit_warp_kos_parallel(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix data, "
    "int[::1] user_ids, int[::1] shuffle_indices, FastQuorvane model, double item_alpha, double user_alpha, "
    "int k, int n, int num_threads, int seed, bool verbose=False)\n"
    "\n"
    "Run one WARP k-OS training epoch on num_threads threads, updating model in place\n"
    "without locks: the examples, checks and arithmetic of fit_warp_kos, trained as\n"
    "fit_warp_parallel trains those of fit_warp.\n";

// The arguments of fit_warp_parallel, in declaration order.
struct FitWarpParallelArgs {
    PyObject* item_features;
    PyObject* user_features;
    PyObject* interactions;
    ArrayView user_ids;
    ArrayView item_ids;
    ArrayView Y;
    ArrayView sample_weight;
    ArrayView shuffle_indices;
    PyObject* model;
    double item_alpha;
    double user_alpha;
    int32_t num_threads;
    PyObject* seed;
    bool verbose;
};

const Param fit_warp_parallel_params[] = {
    CLASS_PARAM(FitWarpParallelArgs, item_features, &CSRMatrix_type),
    CLASS_PARAM(FitWarpParallelArgs, user_features, &CSRMatrix_type),
    CLASS_PARAM(FitWarpParallelArgs, interactions, &CSRMatrix_type),
    PARAM(FitWarpParallelArgs, user_ids, IntArray1),
    PARAM(FitWarpParallelArgs, item_ids, IntArray1),
    PARAM(FitWarpParallelArgs, Y, FltArray1),
    PARAM(FitWarpParallelArgs, sample_weight, FltArray1),
    PARAM(FitWarpParallelArgs, shuffle_indices, IntArray1),
    CLASS_PARAM(FitWarpParallelArgs, model, &FastQuorvane_type),
    PARAM(FitWarpParallelArgs, item_alpha, CDouble),
    PARAM(FitWarpParallelArgs, user_alpha, CDouble),
    PARAM(FitWarpParallelArgs, num_threads, CInt),
    PARAM(FitWarpParallelArgs, seed, Object),
    PARAM(FitWarpParallelArgs, verbose, Truth),
};

// The arguments of fit_warp_kos_parallel, in declaration order.
struct FitWarpKosParallelArgs {
    PyObject* item_features;
    PyObject* user_features;
    PyObject* data;
    ArrayView user_ids;
    ArrayView shuffle_indices;
    PyObject* model;
    double item_alpha;
    double user_alpha;
    int32_t k;
    int32_t n;
    int32_t num_threads;
    PyObject* seed;
    bool verbose;
};

const Param fit_warp_kos_parallel_params[] = {
    CLASS_PARAM(FitWarpKosParallelArgs, item_features, &CSRMatrix_type),
    CLASS_PARAM(FitWarpKosParallelArgs, user_features, &CSRMatrix_type),
    CLASS_PARAM(FitWarpKosParallelArgs, data, &CSRMatrix_type),
    PARAM(FitWarpKosParallelArgs, user_ids, IntArray1),
    PARAM(FitWarpKosParallelArgs, shuffle_indices, IntArray1),
    CLASS_PARAM(FitWarpKosParallelArgs, model, &FastQuorvane_type),
    PARAM(FitWarpKosParallelArgs, item_alpha, CDouble),
    PARAM(FitWarpKosParallelArgs, user_alpha, CDouble),
    PARAM(FitWarpKosParallelArgs, k, CInt),
    PARAM(FitWarpKosParallelArgs, n, CInt),
    PARAM(FitWarpKosParallelArgs, num_threads, CInt),
    PARAM(FitWarpKosParallelArgs, seed, Object),
    PARAM(FitWarpKosParallelArgs, verbose, Truth),
};

// The seed: a Python int in [0, 2**64) (bool refused).
bool seed_from_arg(PyObject* obj, uint64_t* out) {
    // bool is a subclass of int, so PyLong_Check alone would let True and False through as seeds 1
    // and 0; they are refused here with the same TypeError as any non-int.
    if (!PyLong_Check(obj) || PyBool_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "Argument 'seed' must be an int in [0, 2**64), not %.200s", Py_TYPE(obj)->tp_name);
        return false;
    }
    // PyLong_AsUnsignedLongLong signals a negative or too-large value by returning all ones with
    // an exception set; 2**64 - 1 returns the same bits with no exception, so only the pair of
    // conditions marks a failure.
    const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // The library's OverflowError is cleared so the caller sees a single ValueError naming the
        // accepted range, e.g. for seed=-1 or seed=2**64.
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "Argument 'seed' must be an int in [0, 2**64)");
        return false;
    }
    *out = static_cast<uint64_t>(value);
    return true;
}

// The model's twelve arrays, as the claim lists them.
using ModelClaim = TrainingClaim<12>;

// Fills data in the order model_array_fields yields the views; refuse_if_training and
// run_checked_epoch both build their pointer lists here, so the early refusal and the later claim
// look at the same twelve pointers.
void model_array_data(PyObject* obj, const void* (&data)[12]) {
    int i = 0;
    for (const ArrayView* v : model_array_fields(obj)) data[i++] = v->data;
}

// The scratch one parallel epoch needs: a block per thread and the slot table, both
// freed when the call returns.
struct EpochScratch {
    // One contiguous, cache-line-aligned region of team blocks of block_bytes each, one block per
    // thread.
    char* pool = nullptr;
    // A table of team pointers, handed to the epoch as ParallelEpoch's slot table.
    ThreadSlot** slots = nullptr;
    std::size_t block_bytes = 0;
    // The widest update over both feature matrices, kept so the epoch receives the same width that
    // sized block_bytes.
    int64_t widest_entries = 0;
    EpochScratch() = default;
    // Copying is deleted so that pool and slots are freed exactly once, by the one owner.
    EpochScratch(const EpochScratch&) = delete;
    EpochScratch& operator=(const EpochScratch&) = delete;
    ~EpochScratch() {
        // free of a null pointer does nothing, so the destructor is correct after a failed or
        // partial allocate as well as a full one.
        std::free(pool);
        std::free(slots);
    }

    // MemoryError when the blocks cannot be had.
    bool allocate(const EpochInputs& in, int team, int32_t n_pairs, const char* function) {
        widest_entries = widest_update_entries(in.item_features, in.user_features);
        block_bytes = parallel_block_bytes(in.model.no_components, widest_entries, n_pairs);
        const std::size_t threads = static_cast<std::size_t>(team);
        // A block size of zero or a product that would overflow size_t leaves both pointers null
        // and so falls through to MemoryError; e.g. 4096-byte blocks and team 8 ask for 32768
        // bytes and 8 slot pointers.
        if (block_bytes != 0 && block_bytes <= SIZE_MAX / threads) {
            pool = static_cast<char*>(std::aligned_alloc(kCacheLine, block_bytes * threads));
            slots = static_cast<ThreadSlot**>(std::malloc(sizeof(ThreadSlot*) * threads));
        }
        // A failure of either allocation is reported the same way; whatever was obtained is
        // released by the destructor.
        if (pool == nullptr || slots == nullptr) {
            PyErr_Format(PyExc_MemoryError, "%s: cannot allocate the scratch of %d threads", function, team);
            return false;
        }
        return true;
    }
};

// The team size, after the check of num_threads: 0 means OpenMP's default team.
bool team_from_arg(int32_t num_threads, int* team) {
    if (!check_num_threads(num_threads)) return false;
    *team = num_threads > 0 ? num_threads : omp_get_max_threads();
    return true;
}

// A model whose arrays a running call is training is refused (RuntimeError) as soon
// as the model has been checked, before the examples are.
bool refuse_if_training(PyObject* model_obj, const char* function) {
    const void* data[12];
    model_array_data(model_obj, data);
    // Only checks and reports; nothing is claimed here, so a second call can still be refused
    // later when run_checked_epoch takes the claim.
    return ModelClaim::refuse_if_claimed(data, function);
}

// Everything after the argument checks, common to both epochs: the WARN line for an
// empty epoch, the claim, the scratch, then `run(epoch)` without the GIL, and the
// scales written back. No Python code runs between the checks and the claim.
template <class Run>
PyObject* run_checked_epoch(const char* function, PyObject* model_obj, PyObject* const (&matrices)[3],
                            EpochInputs& in, const int32_t* shuffle_indices, double item_alpha, double user_alpha,
                            int team, uint64_t seed, int32_t n_pairs, bool verbose, Run&& run) {
    // An empty epoch returns before the claim and the scratch, so the model's scales are not
    // written back on this path.
    if (in.no_examples == 0) {
        diag_line("WARN", function, "no_examples=0, skipping");
        Py_RETURN_NONE;
    }
    const void* data[12];
    model_array_data(model_obj, data);
    ModelClaim claim;
    // The claim is taken before anything is allocated, so a call refused here costs no scratch.
    if (!claim.take(data, function)) return nullptr;
    EpochScratch scratch;
    if (!scratch.allocate(in, team, n_pairs, function)) return nullptr;
    HeldArrays held;
    // held is built after the claim and scratch and lives until the function returns, spanning the
    // whole run without the GIL.
    for (PyObject* m : matrices) hold_csr_arrays(held, m);
    hold_model_arrays(held, model_obj);

    // The epoch copies the scratch pointers, so scratch must outlive run; it does, being destroyed
    // only when this function returns.
    const ParallelEpoch epoch{in.item_features, in.user_features, in.known, in.model, shuffle_indices,
                              in.no_examples, item_alpha, user_alpha, team, seed, scratch.pool,
                              scratch.block_bytes, scratch.widest_entries, n_pairs, scratch.slots};
    // From here until the GIL is reacquired, run must not touch Python objects or raise Python
    // errors; it works only on the views gathered in the epoch.
    Py_BEGIN_ALLOW_THREADS
    run(epoch);
    Py_END_ALLOW_THREADS
    store_scales(model_obj, in.model);
    if (verbose) diag_line("DEBUG", function, "epoch complete");
    Py_RETURN_NONE;
}

PyObject* fit_warp_parallel(FitWarpParallelArgs& a) {
    static const char kFunction[] = "fit_warp_parallel";
    uint64_t seed = 0;
    int team = 0;
    EpochInputs in;
    // The checks short-circuit in this order, so the first failing one sets the exception and the
    // later ones never run; a bad seed is reported before a bad model.
    if (!seed_from_arg(a.seed, &seed) || !team_from_arg(a.num_threads, &team) ||
        !take_epoch_views(a.item_features, a.user_features, a.interactions, "interactions", a.model, &in) ||
        !refuse_if_training(a.model, kFunction)) {
        return nullptr;
    }
    // The example count is taken from Y; check_warp_examples then checks the other arrays and
    // shuffle_indices against it before any pointer below is read.
    in.no_examples = static_cast<int32_t>(a.Y.shape[0]);
    if (!check_warp_examples(a.user_ids, a.item_ids, a.Y, a.sample_weight, a.shuffle_indices, in.no_examples,
                             in.item_features, in.user_features, in.known)) {
        return nullptr;
    }
    if (a.verbose) diag_line("DEBUG", kFunction, "no_examples=%d num_threads=%d", in.no_examples, team);
    const int32_t* users = view_data<int32_t>(a.user_ids);
    const int32_t* items = view_data<int32_t>(a.item_ids);
    const float* Y = view_data<float>(a.Y);
    const float* weights = view_data<float>(a.sample_weight);
    return run_checked_epoch(kFunction, a.model, {a.item_features, a.user_features, a.interactions}, in,
                             view_data<int32_t>(a.shuffle_indices), a.item_alpha, a.user_alpha, team, seed, 0,
                             a.verbose, [&](const ParallelEpoch& e) {
                                 fit_warp_parallel_epoch(e, users, items, Y, weights);
                             });
}

PyObject* fit_warp_kos_parallel(FitWarpKosParallelArgs& a) {
    static const char kFunction[] = "fit_warp_kos_parallel";
    uint64_t seed = 0;
    int team = 0;
    EpochInputs in;
    if (!seed_from_arg(a.seed, &seed) || !team_from_arg(a.num_threads, &team) ||
        !take_epoch_views(a.item_features, a.user_features, a.data, "data", a.model, &in) ||
        !refuse_if_training(a.model, kFunction)) {
        return nullptr;
    }
    const int32_t k = a.k;
    const int32_t n = a.n;
    // k and n are checked only after the model passed refuse_if_training, so a claimed model is
    // reported first; e.g. k=0, n=5 raises ValueError naming both values.
    if (k < 1 || n < 1) {
        PyErr_Format(PyExc_ValueError, "%s: k and n must both be at least 1 (got k=%d, n=%d)", kFunction, k, n);
        return nullptr;
    }
    // The example count comes from user_ids, as this epoch has no Y or item_ids.
    in.no_examples = static_cast<int32_t>(a.user_ids.shape[0]);
    if (!check_kos_examples(a.user_ids, a.shuffle_indices, in.no_examples, in.item_features, in.user_features,
                            in.known)) {
        return nullptr;
    }
    if (a.verbose) {
        diag_line("DEBUG", kFunction, "no_examples=%d k=%d n=%d num_threads=%d", in.no_examples, k, n, team);
    }
    const int32_t* users = view_data<int32_t>(a.user_ids);
    return run_checked_epoch(kFunction, a.model, {a.item_features, a.user_features, a.data}, in,
                             view_data<int32_t>(a.shuffle_indices), a.item_alpha, a.user_alpha, team, seed, n,
                             a.verbose,
                             [&](const ParallelEpoch& e) { fit_warp_kos_parallel_epoch(e, users, k, n); });
}

const EntrySpec fit_warp_parallel_spec = {
    .name = "fit_warp_parallel",
    .doc = fit_warp_parallel_doc,
    .params = fit_warp_parallel_params,
    .n_params = std::size(fit_warp_parallel_params),
    .n_required = 13,
    .call = call_with_args<FitWarpParallelArgs, fit_warp_parallel>,
};

const EntrySpec fit_warp_kos_parallel_spec = {
    .name = "fit_warp_kos_parallel",
    .doc = fit_warp_kos_parallel_doc,
    .params = fit_warp_kos_parallel_params,
    .n_params = std::size(fit_warp_kos_parallel_params),
    .n_required = 12,
    .call = call_with_args<FitWarpKosParallelArgs, fit_warp_kos_parallel>,
};

int body(PyObject* module) {
    // The registrations stop at the first failure, returning -1; otherwise the result of the
    // second registration is returned.
    if (add_entry_function(module, &fit_warp_parallel_spec) < 0) return -1;
    return add_entry_function(module, &fit_warp_kos_parallel_spec);
}

// Names the module and ties body to it, so both entry functions are registered when the module is
// set up.
ModuleInfo info = {
    .short_name = "_kern_fit_parallel",
    .full_name = "halvendrix.models.quorvane.Tesslemark._kern_fit_parallel",
    .source_file = "_kern_fit_parallel.cpp",
    .binds_numpy = false,
    .imports = quorvane_imports,
    .n_imports = std::size(quorvane_imports),
    .body = body,
    .isa_variants = true,
};

}  // namespace

// Binds info to the module named _kern_fit_parallel, the same name as short_name.
HALVENDRIX_MODULE(_kern_fit_parallel, info)
