// Pair scoring (predict_quorvane) and rank prediction (predict_ranks).
#include "quorvane_imports.h"

#include <initializer_list>

#include "diagnostics.h"
#include "entry_function.h"
#include "model_access.h"
#include "prediction.h"

namespace {

const char predict_quorvane_doc[] =
    "Calculates how much users are expected to like certain items (prediction scores).\n"
    "\n"
    "Pairwise mode (cross_join=False): predictions[i] receives the score of user row\n"
    "user_ids[i] with item row item_ids[i], for every i < len(predictions); user_ids and\n"
    "item_ids must have the same length.\n"
    "Cross-join mode (cross_join=True): every listed user is paired with every listed\n"
    "item. Only the lengths n_u = len(user_ids) and n_i = len(item_ids) are used: the k-th\n"
    "listed user is row k of user_features and the k-th listed item is row k of\n"
    "item_features. predictions must hold n_u * n_i scores, user-major:\n"
    "predictions[k] is the score of user row k // n_i with item row k % n_i.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "item_features : CSRMatrix\n    Item feature matrix: row r lists the features of item r with their weights.\n"
    "user_features : CSRMatrix\n    User feature matrix.\n"
    "user_ids : int32 array\n    User rows (pairwise) or the listed users (cross join).\n"
    "item_ids : int32 array\n    Item rows (pairwise) or the listed items (cross join).\n"
    "predictions : float32 array\n    Output, written in place.\n"
    "model : FastQuorvane\n    The trained model; only read.\n"
    "num_threads : int\n    OpenMP threads; 0 means omp_get_max_threads(). At most 1024 (or the OpenMP\n"
    "    thread limit when lower); a larger count is refused with ValueError.\n"
    "cross_join : bool, default False\n    Score every listed user against every listed item.\n"
    "verbose : bool, default False\n    Print [DEBUG] lines to standard error.\n";

const char predict_ranks_doc[] =
    "Compute the rank of every test-positive item for each user.\n"
    "\n"
    "For every user u with test positives:\n"
    "1. score the user's test positives;\n"
    "2. score all catalogue items except the user's train positives;\n"
    "3. count how many catalogue items outscore each test positive: that count is the\n"
    "   item's rank (lower is better). Ties count against the test item.\n"
    "The counts are added to ranks, which is aligned with the stored entries of\n"
    "test_interactions and is normally passed in filled with zeros.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "item_features : CSRMatrix\n    Item feature matrix; at least test_interactions.cols rows.\n"
    "user_features : CSRMatrix\n    User feature matrix; at least test_interactions.rows rows.\n"
    "test_interactions : CSRMatrix\n    Users x items; the column indices of row u are the user's test positives.\n"
    "train_interactions : CSRMatrix\n    Users x items; row u lists the items to leave out for user u.\n"
    "    The column indices of every row must be sorted ascending (canonical CSR).\n"
    "ranks : float32 array\n    Output, at least test_interactions.nnz entries; incremented in place.\n"
    "model : FastQuorvane\n    The trained model; only read.\n"
    "num_threads : int\n    OpenMP threads; 0 means omp_get_max_threads(). At most 1024 (or the OpenMP\n"
    "    thread limit when lower); a larger count is refused with ValueError.\n"
    "verbose : bool, default False\n    Print [DEBUG] lines to standard error.\n";

// The arguments of predict_quorvane, in declaration order.
struct PredictArgs {
    // Arguments of predict_quorvane. predict_quorvane_spec requires the first 7, so cross_join and
    // verbose may be omitted.
    PyObject* item_features;
    PyObject* user_features;
    // In pairwise mode each entry is a row of user_features. In cross join only the length is
    // read.
    ArrayView user_ids;
    ArrayView item_ids;
    // Its length fixes how many pairs are scored in pairwise mode, and must equal n_u * n_i in
    // cross join.
    ArrayView predictions;
    PyObject* model;
    // Checked by check_num_threads before any work and handed to the kernels.
    int32_t num_threads;
    bool cross_join;
    bool verbose;
};

const Param predict_quorvane_params[] = {
    CLASS_PARAM(PredictArgs, item_features, &CSRMatrix_type),
    CLASS_PARAM(PredictArgs, user_features, &CSRMatrix_type),
    PARAM(PredictArgs, user_ids, IntArray1),
    PARAM(PredictArgs, item_ids, IntArray1),
    PARAM(PredictArgs, predictions, FltArray1),
    CLASS_PARAM(PredictArgs, model, &FastQuorvane_type),
    PARAM(PredictArgs, num_threads, CInt),
    PARAM(PredictArgs, cross_join, Truth),
    PARAM(PredictArgs, verbose, Truth),
};

// The arguments of predict_ranks, in declaration order.
struct PredictRanksArgs {
    PyObject* item_features;
    PyObject* user_features;
    PyObject* test_interactions;
    PyObject* train_interactions;
    // Added to in place, never cleared, so a caller that passes nonzero values gets sums.
    ArrayView ranks;
    PyObject* model;
    int32_t num_threads;
    bool verbose;
};

const Param predict_ranks_params[] = {
    CLASS_PARAM(PredictRanksArgs, item_features, &CSRMatrix_type),
    CLASS_PARAM(PredictRanksArgs, user_features, &CSRMatrix_type),
    CLASS_PARAM(PredictRanksArgs, test_interactions, &CSRMatrix_type),
    CLASS_PARAM(PredictRanksArgs, train_interactions, &CSRMatrix_type),
    PARAM(PredictRanksArgs, ranks, FltArray1),
    CLASS_PARAM(PredictRanksArgs, model, &FastQuorvane_type),
    PARAM(PredictRanksArgs, num_threads, CInt),
    PARAM(PredictRanksArgs, verbose, Truth),
};

// Views the matrices and model, checks them, and holds the arrays. It then checks the ids for the
// chosen mode and scores either index pairs or the full user-by-item grid with the interpreter
// lock released.
PyObject* predict_quorvane(PredictArgs& a) {
    static const char kFunction[] = "predict_quorvane";
    CsrView item_features, user_features;
    FactorizationModel model;
    // The || chain stops at the first failing check, which leaves its exception set. num_threads
    // is checked before any scoring path is chosen.
    if (!csr_from_arg(a.item_features, "item_features", &item_features) ||
        !csr_from_arg(a.user_features, "user_features", &user_features) || !model_from_arg(a.model, "model", &model) ||
        !check_feature_matrices(item_features, user_features, model) || !check_num_threads(a.num_threads)) {
        return nullptr;
    }
    const ArrayView& user_ids = a.user_ids;
    const ArrayView& item_ids = a.item_ids;
    const ArrayView& predictions = a.predictions;
    const int32_t num_threads = a.num_threads;
    const bool cross_join = a.cross_join;
    const bool verbose = a.verbose;
    // The number of pairs scored in pairwise mode, and the length compared with n_u * n_i in cross
    // join.
    const int32_t n_predictions = static_cast<int32_t>(predictions.shape[0]);

    if (verbose) {
        diag_line("DEBUG", kFunction, "n_examples=%d num_threads=%d cross_join=%d", n_predictions, num_threads,
                  cross_join ? 1 : 0);
    }
    float* out = view_data<float>(predictions);
    HeldArrays held;   // other threads may replace the records' arrays while the kernel runs
    for (PyObject* m : {a.item_features, a.user_features}) hold_csr_arrays(held, m);
    hold_model_arrays(held, a.model);
    if (!cross_join) {
        if (n_predictions == 0) {
            diag_line("WARN", kFunction, "no_examples=0, nothing to score");
            Py_RETURN_NONE;
        }
        const int32_t n_users = static_cast<int32_t>(user_ids.shape[0]);
        const int32_t n_items = static_cast<int32_t>(item_ids.shape[0]);
        if (n_users != n_items) {
            diag_line("ERROR", kFunction,
                      "pairwise mode requires user_ids and item_ids of equal length (got %d vs %d); pass "
                      "cross_join=True for differing lengths",
                      n_users, n_items);
            Py_RETURN_NONE;
        }
        // Each pair reads user_ids[i] and item_ids[i] for i < len(predictions).
        if (!check_length_at_least(user_ids, n_predictions, "user_ids", "len(predictions)") ||
            !check_ids_below(view_data<int32_t>(user_ids), n_predictions, user_features.rows, "user_ids",
                             "the rows of user_features") ||
            !check_ids_below(view_data<int32_t>(item_ids), n_predictions, item_features.rows, "item_ids",
                             "the rows of item_features")) {
            return nullptr;
        }
        // Every input was checked while the lock was held. The kernel then reads only views and
        // raw pointers, so other Python threads can run during scoring.
        Py_BEGIN_ALLOW_THREADS
        predict_pairs(item_features, user_features, view_data<int32_t>(user_ids), view_data<int32_t>(item_ids), out,
                      n_predictions, model, num_threads);
        Py_END_ALLOW_THREADS
    } else {
        const int32_t n_u = static_cast<int32_t>(user_ids.shape[0]);
        const int32_t n_i = static_cast<int32_t>(item_ids.shape[0]);
        // The product is formed in 64 bits so it cannot overflow before the check. For example,
        // 50000 users times 50000 items is 2,500,000,000 pairs, which exceeds INT32_MAX
        // (2147483647), so the call raises ValueError.
        const int64_t pairs = static_cast<int64_t>(n_u) * n_i;
        if (pairs > INT32_MAX) {
            PyErr_Format(PyExc_ValueError, "cross join of %d users and %d items has more pairs than a 32-bit count holds",
                         n_u, n_i);
            return nullptr;
        }
        // Zero pairs means one of the id lists is empty.
        if (pairs == 0) {
            diag_line("WARN", kFunction, "cross_join with 0 pairs (n_u=%d, n_i=%d), nothing to score", n_u, n_i);
            Py_RETURN_NONE;
        }
        if (n_predictions != pairs) {
            diag_line("ERROR", kFunction, "cross_join predictions buffer has length %d but n_u * n_i = %d * %d = %d",
                      n_predictions, n_u, n_i, static_cast<int32_t>(pairs));
            Py_RETURN_NONE;
        }
        // The k-th listed user (item) is row k of the user (item) feature matrix.
        if (!check_rows_at_least(user_features, n_u, "user_features", "len(user_ids)") ||
            !check_rows_at_least(item_features, n_i, "item_features", "len(item_ids)")) {
            return nullptr;
        }
        Py_BEGIN_ALLOW_THREADS
        predict_cross_join(item_features, user_features, n_u, n_i, out, model, num_threads);
        Py_END_ALLOW_THREADS
    }
    if (verbose) diag_line("DEBUG", kFunction, "scoring complete");
    Py_RETURN_NONE;
}

// Views and checks the inputs, finds the widest test row, checks that every row, column and output
// index the kernel will touch exists, then ranks with the interpreter lock released.
PyObject* predict_ranks(PredictRanksArgs& a) {
    static const char kFunction[] = "predict_ranks";
    CsrView item_features, user_features, test, train;
    FactorizationModel model;
    if (!csr_from_arg(a.item_features, "item_features", &item_features) ||
        !csr_from_arg(a.user_features, "user_features", &user_features) ||
        !csr_from_arg(a.test_interactions, "test_interactions", &test) ||
        !csr_from_arg(a.train_interactions, "train_interactions", &train) ||
        !model_from_arg(a.model, "model", &model) ||
        !check_feature_matrices(item_features, user_features, model) || !check_num_threads(a.num_threads)) {
        return nullptr;
    }
    const ArrayView& ranks = a.ranks;
    const int32_t num_threads = a.num_threads;
    const bool verbose = a.verbose;

    if (verbose) diag_line("DEBUG", kFunction, "n_users = %d num_threads = %d", test.rows, num_threads);
    // The largest number of test positives held by any single user. For example, rows with 2, 5
    // and 0 entries give 5. It is passed to the kernel.
    int32_t max_row_width = 0;
    for (int32_t u = 0; u < test.rows; ++u) {
        const int32_t width = test.row_end(u) - test.row_start(u);
        if (width > max_row_width) max_row_width = width;
    }
    if (verbose) diag_line("DEBUG", kFunction, "max_row_width=%d", max_row_width);
    // Every test row is empty, so the call returns before the size checks and ranks is left as
    // passed.
    if (max_row_width == 0) {
        diag_line("WARN", kFunction, "no test interactions found");
        Py_RETURN_NONE;
    }
    // Every user of test_interactions is a row of the per-user inputs, every catalogue
    // item and every test item a row of item_features, and ranks covers the stored
    // positions of test_interactions.
    if (!check_length_at_least(ranks, test.indptr[test.rows], "ranks", "the stored entries of test_interactions") ||
        !check_rows_at_least(user_features, test.rows, "user_features", "the rows of test_interactions") ||
        !check_rows_at_least(train, test.rows, "train_interactions", "the rows of test_interactions") ||
        !check_rows_at_least(item_features, test.cols, "item_features", "the columns of test_interactions") ||
        !check_columns_below(test, item_features.rows, "test_interactions", "the rows of item_features")) {
        return nullptr;
    }
    HeldArrays held;   // other threads may replace the records' arrays while the kernel runs
    for (PyObject* m : {a.item_features, a.user_features, a.test_interactions, a.train_interactions}) {
        hold_csr_arrays(held, m);
    }
    hold_model_arrays(held, a.model);
    // All checks ran while the lock was held. From here the kernel works only on views and raw
    // pointers.
    Py_BEGIN_ALLOW_THREADS
    predict_ranks_kernel(item_features, user_features, test, train, view_data<float>(ranks), model, max_row_width,
                         num_threads);
    Py_END_ALLOW_THREADS
    if (verbose) diag_line("DEBUG", kFunction, "ranking complete");
    Py_RETURN_NONE;
}

// The first 7 of 9 parameters are required; cross_join and verbose default to False.
const EntrySpec predict_quorvane_spec = {
    .name = "predict_quorvane",
    .doc = predict_quorvane_doc,
    .params = predict_quorvane_params,
    .n_params = std::size(predict_quorvane_params),
    .n_required = 7,
    .call = call_with_args<PredictArgs, predict_quorvane>,
};
// Only verbose may be omitted: 7 of the 8 parameters are required.
const EntrySpec predict_ranks_spec = {
    .name = "predict_ranks",
    .doc = predict_ranks_doc,
    .params = predict_ranks_params,
    .n_params = std::size(predict_ranks_params),
    .n_required = 7,
    .call = call_with_args<PredictRanksArgs, predict_ranks>,
};

// Registers predict_quorvane first and stops with -1 if that fails, so predict_ranks is never
// added alone.
int body(PyObject* module) {
    if (add_entry_function(module, &predict_quorvane_spec) < 0) return -1;
    return add_entry_function(module, &predict_ranks_spec);
}

ModuleInfo info = {
    .short_name = "_kern_predict",
    .full_name = "halvendrix.models.quorvane.Tesslemark._kern_predict",
    .source_file = "_kern_predict.cpp",
    .binds_numpy = false,
    .imports = quorvane_imports,
    .n_imports = std::size(quorvane_imports),
    .body = body,
    .isa_variants = true,
};

}  // namespace

HALVENDRIX_MODULE(_kern_predict, info)
