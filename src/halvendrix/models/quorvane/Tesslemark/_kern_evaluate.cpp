// Per-user ROC-AUC from predicted ranks (calculate_auc_from_rank).
#include "quorvane_imports.h"

#include "diagnostics.h"
#include "entry_function.h"
#include "evaluation.h"
#include "model_access.h"

namespace {

// Help text of calculate_auc_from_rank. Only the lengths and num_threads are checked below; the
// values in ranks, num_train_positives and rank_data reach auc_kernel as given.
const char auc_doc[] =
    "Convert per-user item ranks (from predict_ranks) to ROC-AUC scores.\n"
    "\n"
    "The AUC of a user is the estimated probability that a randomly chosen test positive\n"
    "of the user scores above a randomly chosen negative: 1.0 for a perfect model, about\n"
    "0.5 for random scores. Users without test positives, or without negatives left\n"
    "(num_train_positives[u] + positives >= ranks.cols), get 0.5.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "ranks : CSRMatrix\n    Users x items; row u spans user u's test positives; cols is the catalogue size.\n"
    "num_train_positives : int32 array\n    Number of train positives of each user (at least ranks.rows entries).\n"
    "rank_data : float32 array\n    The stored ranks (the ranks output of predict_ranks), at least ranks.nnz\n"
    "    entries. Modified in place: each user's segment is sorted ascending.\n"
    "auc : float32 array\n    Output: auc[u] for every user row u (at least ranks.rows entries).\n"
    "num_threads : int\n    OpenMP threads; 0 means omp_get_max_threads(). At most 1024 (or the OpenMP\n"
    "    thread limit when lower); a larger count is refused with ValueError.\n"
    "verbose : bool, default False\n    Print [DEBUG] lines to standard error.\n";

// The arguments of calculate_auc_from_rank, in declaration order.
struct AucArgs {
    PyObject* ranks;
    ArrayView num_train_positives;
    ArrayView rank_data;
    ArrayView auc;
    int32_t num_threads;
    bool verbose;
};

// Entries follow the declaration order of AucArgs, and with n_required = 5 only the sixth,
// verbose, may be left out.
const Param auc_params[] = {
    CLASS_PARAM(AucArgs, ranks, &CSRMatrix_type),
    PARAM(AucArgs, num_train_positives, IntArray1),
    PARAM(AucArgs, rank_data, FltArray1),
    PARAM(AucArgs, auc, FltArray1),
    PARAM(AucArgs, num_threads, CInt),
    PARAM(AucArgs, verbose, Truth),
};

// Checks the lengths against the CSR shape and checks the thread count, then holds the matrix's
// arrays. It runs auc_kernel with the GIL released and returns None, or nullptr with a Python
// exception set when an argument is refused.
PyObject* calculate_auc_from_rank(AucArgs& a) {
    static const char kFunction[] = "calculate_auc_from_rank";
    CsrView ranks;
    if (!csr_from_arg(a.ranks, "ranks", &ranks)) return nullptr;
    const ArrayView& num_train_positives = a.num_train_positives;
    const ArrayView& rank_data = a.rank_data;
    const ArrayView& auc = a.auc;
    const int32_t num_threads = a.num_threads;
    const bool verbose = a.verbose;
    // rank_data is measured against indptr[rows], the end offset of the last row: with rows = 3
    // and indptr = [0, 2, 2, 5] it needs at least 5 entries. Each length is a lower bound, so
    // longer arrays pass.
    if (!check_length_at_least(num_train_positives, ranks.rows, "num_train_positives", "the rows of ranks") ||
        !check_length_at_least(rank_data, ranks.indptr[ranks.rows], "rank_data", "the stored entries of ranks") ||
        !check_length_at_least(auc, ranks.rows, "auc", "the rows of ranks")) {
        return nullptr;
    }
    if (!check_num_threads(num_threads)) return nullptr;
    HeldArrays held;   // other threads may replace the matrix's arrays while the kernel runs
    hold_csr_arrays(held, a.ranks);
    if (verbose) diag_line("DEBUG", kFunction, "n_users = %d | num_threads = %d", ranks.rows, num_threads);
    // No Python API may be called until Py_END_ALLOW_THREADS. The kernel works on raw pointers
    // taken while the GIL was held, and held keeps the matrix's arrays alive until the function
    // returns.
    Py_BEGIN_ALLOW_THREADS
    auc_kernel(ranks, view_data<int32_t>(num_train_positives), view_data<float>(rank_data), view_data<float>(auc),
               num_threads);
    Py_END_ALLOW_THREADS
    if (verbose) diag_line("DEBUG", kFunction, "done");
    Py_RETURN_NONE;
}

// The only entry function of this module; body registers it, and its parameter table is auc_params
// above.
const EntrySpec auc_spec = {
    .name = "calculate_auc_from_rank",
    .doc = auc_doc,
    .params = auc_params,
    .n_params = std::size(auc_params),
    .n_required = 5,
    .call = call_with_args<AucArgs, calculate_auc_from_rank>,
};

int body(PyObject* module) { return add_entry_function(module, &auc_spec); }

// binds_numpy is false, and the module takes its imported classes from quorvane_imports; body adds
// calculate_auc_from_rank as its one function.
ModuleInfo info = {
    .short_name = "_kern_evaluate",
    .full_name = "halvendrix.models.quorvane.Tesslemark._kern_evaluate",
    .source_file = "_kern_evaluate.cpp",
    .binds_numpy = false,
    .imports = quorvane_imports,
    .n_imports = std::size(quorvane_imports),
    .body = body,
};

}  // namespace

HALVENDRIX_MODULE(_kern_evaluate, info)
