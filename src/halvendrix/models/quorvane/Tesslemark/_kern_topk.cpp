// Top-k recommendation over the whole catalogue (recommend_quorvane, recommend_dense).
#include "quorvane_imports.h"

#include <initializer_list>

#include "contract.h"
#include "diagnostics.h"
#include "entry_function.h"
#include "model_access.h"
#include "topk.h"

namespace {

// Shared paragraph on result order, ties, NaN scores, excluded items and short rows. It is spliced
// into both docstrings below by adjacent string-literal concatenation, so editing it changes both
// texts.
#define TOPK_ORDER_DOC                                                                                        \
    "Each user's row of the outputs lists the k best items by descending score, ties broken by the\n"         \
    "lower item index. Items with a NaN score are never listed, nor the user's excluded items. When\n"        \
    "fewer than k items remain, the trailing slots get item -1 and score -inf. The results do not\n"          \
    "depend on num_threads. Memory per thread does not grow with the number of items.\n"

// Shared parameter descriptions, appended after each entry point's own leading parameters: after
// user_features in recommend_quorvane_doc and after item_vectors in recommend_dense_doc.
#define TOPK_COMMON_PARAMS_DOC                                                                                \
    "user_ids : int32 array\n    The users to recommend for (n = len(user_ids)); repeats are allowed.\n"   \
    "exclude : CSRMatrix or None\n    Row u lists the items never recommended to user u (for instance the\n" \
    "    training interactions). Needs a row for every listed user; the column indices of each row\n"       \
    "    must ascend and lie in the catalogue.\n"                                                           \
    "k : int\n    Number of items per user, at least 1.\n"                                                  \
    "item_out : int32 array\n    Output, at least n * k entries: item_out[i * k + r] is the item row at\n"  \
    "    place r for user user_ids[i].\n"                                                                   \
    "score_out : float32 array\n    Output, at least n * k entries: the score of that item.\n"             \
    "num_threads : int\n    OpenMP threads; 0 means omp_get_max_threads(). At most 1024 (or the OpenMP\n"  \
    "    thread limit when lower); a larger count is refused with ValueError.\n"                          \
    "verbose : bool, default False\n    Print [DEBUG] lines to standard error.\n"

// Built at compile time from literals and the two macros above; recommend_quorvane_spec publishes
// it as the function's docstring.
const char recommend_quorvane_doc[] =
    "Recommend the k highest-scoring items of the catalogue to each listed user.\n"
    "\n"
    "The catalogue is every row of item_features. Each score is bit-identical to the one\n"
    "predict_quorvane gives for the same user and item.\n" TOPK_ORDER_DOC
    "\n"
    "Parameters\n"
    "----------\n"
    "item_features : CSRMatrix\n    Item feature matrix: row r lists the features of item r with their weights.\n"
    "user_features : CSRMatrix\n    User feature matrix.\n" TOPK_COMMON_PARAMS_DOC
    "model : FastQuorvane\n    The trained model; only read.\n";

const char recommend_dense_doc[] =
    "Recommend the k highest-scoring items to each listed user from dense user and item vectors.\n"
    "\n"
    "The catalogue is every row of item_vectors. The score of user u with item i is the dot\n"
    "product of their rows, summed left to right from zero in float, bit-identical to the\n"
    "two-tower kernels' dot product.\n" TOPK_ORDER_DOC
    "\n"
    "Parameters\n"
    "----------\n"
    "user_vectors : 2-D float32 array\n    One row per user.\n"
    "item_vectors : 2-D float32 array\n    One row per item, as many columns as user_vectors.\n"
    TOPK_COMMON_PARAMS_DOC;

// The arguments of recommend_quorvane, in declaration order.
struct RecommendArgs {
    // Bound through CLASS_PARAM with &CSRMatrix_type, so csr_from_arg in recommend_quorvane reads
    // it as a CSR view.
    PyObject* item_features;
    PyObject* user_features;
    ArrayView user_ids;
    // May be Py_None; check_common compares against Py_None to decide whether an exclusion matrix
    // applies.
    PyObject* exclude;
    PyObject* model;
    // Not range-checked at binding; check_common refuses values below 1.
    int32_t k;
    ArrayView item_out;
    ArrayView score_out;
    // Zero is allowed here and is validated by check_num_threads in check_common.
    int32_t num_threads;
    bool verbose;
};

// Ten entries; recommend_quorvane_spec sets n_required to 9, which leaves only the last entry,
// verbose, optional.
const Param recommend_quorvane_params[] = {
    CLASS_PARAM(RecommendArgs, item_features, &CSRMatrix_type),
    CLASS_PARAM(RecommendArgs, user_features, &CSRMatrix_type),
    PARAM(RecommendArgs, user_ids, IntArray1),
    CLASS_PARAM(RecommendArgs, exclude, &CSRMatrix_type),
    CLASS_PARAM(RecommendArgs, model, &FastQuorvane_type),
    PARAM(RecommendArgs, k, CInt),
    PARAM(RecommendArgs, item_out, IntArray1),
    PARAM(RecommendArgs, score_out, FltArray1),
    PARAM(RecommendArgs, num_threads, CInt),
    PARAM(RecommendArgs, verbose, Truth),
};

// The arguments of recommend_dense, in declaration order.
struct RecommendDenseArgs {
    // Its row count bounds the user ids, and its column count must equal item_vectors' column
    // count.
    ArrayView user_vectors;
    ArrayView item_vectors;
    ArrayView user_ids;
    PyObject* exclude;
    int32_t k;
    ArrayView item_out;
    ArrayView score_out;
    int32_t num_threads;
    bool verbose;
};

// Nine entries with n_required 8 in recommend_dense_spec, so again only verbose may be omitted.
const Param recommend_dense_params[] = {
    PARAM(RecommendDenseArgs, user_vectors, FltArray2),
    PARAM(RecommendDenseArgs, item_vectors, FltArray2),
    PARAM(RecommendDenseArgs, user_ids, IntArray1),
    CLASS_PARAM(RecommendDenseArgs, exclude, &CSRMatrix_type),
    PARAM(RecommendDenseArgs, k, CInt),
    PARAM(RecommendDenseArgs, item_out, IntArray1),
    PARAM(RecommendDenseArgs, score_out, FltArray1),
    PARAM(RecommendDenseArgs, num_threads, CInt),
    PARAM(RecommendDenseArgs, verbose, Truth),
};

// The checks shared by both entry points, after the catalogue size n_items and the
// number of user rows are known: k, the output lengths, the user ids, num_threads
// and the exclusion matrix. Fills *exclude_view when exclude is given.
bool check_common(const ArrayView& user_ids, PyObject* exclude, int32_t k, const ArrayView& item_out,
                  const ArrayView& score_out, int32_t num_threads, int64_t n_user_rows, const char* user_rows_what,
                  int64_t n_items, CsrView* exclude_view, bool* has_exclude) {
    // Checked before any length arithmetic, so k is positive when it multiplies n below.
    if (k < 1) {
        PyErr_Format(PyExc_ValueError, "Argument 'k' must be at least 1 (got %d)", k);
        return false;
    }
    if (!check_num_threads(num_threads) ||
        !require_array_given(item_out, "item_out", "an int32 array") ||
        !require_array_given(score_out, "score_out", "a float32 array")) {
        return false;
    }
    // needed is computed in 64 bits. For example, 100000 users with k = 50000 need 5e9 entries,
    // which would overflow int32. With 3 users and k = 5, both outputs must hold at least 15
    // entries.
    const int64_t n = user_ids.shape[0];
    const int64_t needed = n * static_cast<int64_t>(k);
    if (!check_length_at_least(item_out, needed, "item_out", "len(user_ids) * k") ||
        !check_length_at_least(score_out, needed, "score_out", "len(user_ids) * k")) {
        return false;
    }
    const int32_t* ids = view_data<int32_t>(user_ids);
    // Every listed user id is checked against the row count of the user matrix or user vectors
    // before any kernel indexes with it.
    if (!check_ids_below(ids, n, n_user_rows, "user_ids", user_rows_what)) return false;
    *has_exclude = exclude != Py_None;
    if (!*has_exclude) return true;
    if (!csr_from_arg(exclude, "exclude", exclude_view)) return false;
    // With an exclusion matrix, each user id also needs a row in it, and every column must be
    // below n_items.
    if (!check_ids_below(ids, n, exclude_view->rows, "user_ids", "the rows of exclude") ||
        !check_columns_below(*exclude_view, n_items, "exclude", "the items of the catalogue")) {
        return false;
    }
    // Enforces the ascending-columns rule stated in the docs. Only a strict decrease fails, so
    // equal neighbours pass: row [2, 5, 5, 7] passes, while [2, 7, 5] fails at its third entry.
    // Empty and one-entry rows skip the inner loop, because it starts at row_start + 1.
    for (int32_t r = 0; r < exclude_view->rows; ++r) {
        for (int32_t pos = exclude_view->row_start(r) + 1; pos < exclude_view->row_end(r); ++pos) {
            if (exclude_view->indices[pos] < exclude_view->indices[pos - 1]) {
                PyErr_Format(PyExc_ValueError,
                             "Argument 'exclude': the column indices of row %d are not sorted ascending", r);
                return false;
            }
        }
    }
    return true;
}

// A false kernel result becomes MemoryError; PyErr_NoMemory returns nullptr, which the caller
// hands back to Python. The debug line is printed only on success.
PyObject* finish(bool complete, const char* function, bool verbose) {
    if (!complete) return PyErr_NoMemory();
    if (verbose) diag_line("DEBUG", function, "top-k complete");
    Py_RETURN_NONE;
}

// Converts and checks every argument, then pins the arrays it reads, releases the GIL, and runs
// the top-k kernel over all rows of item_features.
PyObject* recommend_quorvane(RecommendArgs& a) {
    static const char kFunction[] = "recommend_quorvane";
    CsrView item_features, user_features, exclude;
    FactorizationModel model;
    bool has_exclude = false;
    const ArrayView& user_ids = a.user_ids;
    const int32_t k = a.k;
    const ArrayView& item_out = a.item_out;
    const ArrayView& score_out = a.score_out;
    const int32_t num_threads = a.num_threads;
    const bool verbose = a.verbose;
    // The checks short-circuit, so the first failure leaves its Python error set. check_common
    // runs last because it needs user_features.rows as the user count and item_features.rows as
    // the catalogue size.
    if (!csr_from_arg(a.item_features, "item_features", &item_features) ||
        !csr_from_arg(a.user_features, "user_features", &user_features) || !model_from_arg(a.model, "model", &model) ||
        !check_feature_matrices(item_features, user_features, model) ||
        !check_common(user_ids, a.exclude, k, item_out, score_out, num_threads, user_features.rows,
                      "the rows of user_features", item_features.rows, &exclude, &has_exclude)) {
        return nullptr;
    }
    const int64_t n = user_ids.shape[0];
    if (verbose) {
        diag_line("DEBUG", kFunction, "n_users=%lld n_items=%d k=%d num_threads=%d exclude=%d",
                  static_cast<long long>(n), item_features.rows, k, num_threads, has_exclude ? 1 : 0);
    }
    // held must outlive the kernel call: it is declared before Py_BEGIN_ALLOW_THREADS and released
    // only when the function returns.
    HeldArrays held;   // other threads may replace the records' arrays while the kernel runs
    for (PyObject* m : {a.item_features, a.user_features}) hold_csr_arrays(held, m);
    if (has_exclude) hold_csr_arrays(held, a.exclude);
    hold_model_arrays(held, a.model);
    bool complete;
    // No Python API may run inside this block; the kernel reports failure only through its bool
    // result.
    Py_BEGIN_ALLOW_THREADS
    complete = topk_quorvane_kernel(item_features, user_features, model, view_data<int32_t>(user_ids), n,
                                    has_exclude ? &exclude : nullptr, k, view_data<int32_t>(item_out),
                                    view_data<float>(score_out), num_threads);
    Py_END_ALLOW_THREADS
    return finish(complete, kFunction, verbose);
}

// Same flow as recommend_quorvane, but scores come from row dot products of two dense float32
// arrays instead of a model.
PyObject* recommend_dense(RecommendDenseArgs& a) {
    static const char kFunction[] = "recommend_dense";
    const ArrayView& user_vectors = a.user_vectors;
    const ArrayView& item_vectors = a.item_vectors;
    const ArrayView& user_ids = a.user_ids;
    const int32_t k = a.k;
    const ArrayView& item_out = a.item_out;
    const ArrayView& score_out = a.score_out;
    const int32_t num_threads = a.num_threads;
    const bool verbose = a.verbose;
    if (!require_array_given(user_vectors, "user_vectors", "a 2-D float32 array") ||
        !require_array_given(item_vectors, "item_vectors", "a 2-D float32 array")) {
        return nullptr;
    }
    // Both arrays must have the same number of columns, because each score pairs one user row with
    // one item row component by component.
    if (user_vectors.shape[1] != item_vectors.shape[1]) {
        PyErr_Format(PyExc_ValueError,
                     "Argument 'item_vectors' has %zd columns, expected as many as user_vectors (%zd)",
                     item_vectors.shape[1], user_vectors.shape[1]);
        return nullptr;
    }
    // Guards the int32 casts of n_items and dim below, so neither cast can truncate the array
    // shape.
    if (item_vectors.shape[0] > INT32_MAX || item_vectors.shape[1] > INT32_MAX - 1) {
        PyErr_Format(PyExc_ValueError, "Argument 'item_vectors' has shape (%zd, %zd), beyond 32-bit item and "
                     "component counts", item_vectors.shape[0], item_vectors.shape[1]);
        return nullptr;
    }
    CsrView exclude;
    bool has_exclude = false;
    // Computed before check_common, which needs the catalogue size to check the exclusion columns.
    const int32_t n_items = static_cast<int32_t>(item_vectors.shape[0]);
    if (!check_common(user_ids, a.exclude, k, item_out, score_out, num_threads, user_vectors.shape[0],
                      "the rows of user_vectors", n_items, &exclude, &has_exclude)) {
        return nullptr;
    }
    const int64_t n = user_ids.shape[0];
    const int32_t dim = static_cast<int32_t>(item_vectors.shape[1]);
    if (verbose) {
        diag_line("DEBUG", kFunction, "n_users=%lld n_items=%d dim=%d k=%d num_threads=%d exclude=%d",
                  static_cast<long long>(n), n_items, dim, k, num_threads, has_exclude ? 1 : 0);
    }
    // NumPy strides are in bytes, and the kernel takes them in float elements. For example, a row
    // stride of 256 bytes becomes 64 floats. This lets user and item rows be spaced more widely
    // than dim.
    const int64_t user_stride = static_cast<int64_t>(user_vectors.strides[0] / sizeof(float));
    const int64_t item_stride = static_cast<int64_t>(item_vectors.strides[0] / sizeof(float));
    // Only the exclusion matrix's arrays are pinned in this function.
    HeldArrays held;   // other threads may replace the exclusion matrix's arrays meanwhile
    if (has_exclude) hold_csr_arrays(held, a.exclude);
    bool complete;
    Py_BEGIN_ALLOW_THREADS
    complete = topk_dense_kernel(view_data<float>(user_vectors), user_stride, view_data<float>(item_vectors),
                                 item_stride, n_items, dim, view_data<int32_t>(user_ids), n,
                                 has_exclude ? &exclude : nullptr, k, view_data<int32_t>(item_out),
                                 view_data<float>(score_out), num_threads);
    Py_END_ALLOW_THREADS
    return finish(complete, kFunction, verbose);
}

// call_with_args binds the Python arguments into a RecommendArgs and then calls recommend_quorvane
// with it.
const EntrySpec recommend_quorvane_spec = {
    .name = "recommend_quorvane",
    .doc = recommend_quorvane_doc,
    .params = recommend_quorvane_params,
    .n_params = std::size(recommend_quorvane_params),
    .n_required = 9,
    .call = call_with_args<RecommendArgs, recommend_quorvane>,
};
const EntrySpec recommend_dense_spec = {
    .name = "recommend_dense",
    .doc = recommend_dense_doc,
    .params = recommend_dense_params,
    .n_params = std::size(recommend_dense_params),
    .n_required = 8,
    .call = call_with_args<RecommendDenseArgs, recommend_dense>,
};

// Registers recommend_quorvane first; if that fails, -1 is returned and recommend_dense is never
// added.
int body(PyObject* module) {
    if (add_entry_function(module, &recommend_quorvane_spec) < 0) return -1;
    return add_entry_function(module, &recommend_dense_spec);
}

// Uses the shared quorvane_imports list, sets binds_numpy to false, and names body as the step
// that adds both entry functions.
ModuleInfo info = {
    .short_name = "_kern_topk",
    .full_name = "halvendrix.models.quorvane.Tesslemark._kern_topk",
    .source_file = "_kern_topk.cpp",
    .binds_numpy = false,
    .imports = quorvane_imports,
    .n_imports = std::size(quorvane_imports),
    .body = body,
    .isa_variants = true,
};

}  // namespace

// The name given here matches info.short_name.
HALVENDRIX_MODULE(_kern_topk, info)
