// Least-squares training of the hybrid model (fit_als_side) and the fold-in of rows
// described by their interactions (fold_in_rows).
#include "quorvane_imports.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "contract.h"
#include "diagnostics.h"
#include "entry_function.h"
#include "least_squares.h"
#include "model_access.h"

namespace {

// Help text of fit_als_side. The function checks each stated limit before any solve: positive
// finite penalties, block_rows at least 1, cg_steps not negative, n_identity within [0, F], finite
// non-negative confidences and, for exact, an identity feature matrix.
const char fit_als_side_doc[] =
    "Solve the parameters of one side of the hybrid model by least squares, the other side fixed.\n"
    "\n"
    "Minimises the weighted squared loss over every pair of this side's rows and the other\n"
    "side's rows (observed pairs: their confidence and target 1; all others: weight 1, target\n"
    "0) plus lambda times the squared parameters of each feature. exact solves each row by\n"
    "Cholesky and needs the identity as the feature matrix; otherwise cg_steps steps of\n"
    "diagonally preconditioned conjugate gradient over all features run from the current\n"
    "parameters. All arithmetic is in double with one fixed order for every sum: the result is\n"
    "the same bits for every num_threads.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "features : CSRMatrix\n    This side's feature matrix A (n rows x F features).\n"
    "features_t : CSRMatrix\n    Its transpose (F x n), column indices ascending in every row.\n"
    "interactions : CSRMatrix\n    n x m: the confidence of every observed pair (finite, not negative).\n"
    "other_features : CSRMatrix\n    The other side's feature matrix (m x F_o).\n"
    "other_params : 2-D float32 array\n    F_o x width: the other side's parameters (with biases, the\n"
    "    last column is the bias).\n"
    "params : 2-D float32 array\n    F x width: this side's parameters, the start, overwritten with the\n"
    "    solution.\n"
    "n_identity : int\n    Features [0, n_identity) take regularization, the others side_regularization.\n"
    "regularization, side_regularization : float\n    Positive and finite.\n"
    "biases : bool\n    The last column of both parameter arrays is a bias.\n"
    "exact : bool\n    Row-by-row Cholesky (identity feature matrix only).\n"
    "cg_steps : int\n    Conjugate-gradient steps (not negative).\n"
    "block_rows : int\n    Rows (and features) per block of every sum across rows (at least 1).\n"
    "num_threads : int\n    OpenMP threads; 0 means omp_get_max_threads().\n"
    "verbose : bool, default False\n    Print [DEBUG] lines to standard error.\n"
    "identity_regularization : 1-D float64 array, optional\n    One penalty per identity feature (n_identity\n"
    "    values, each positive and finite), in place of regularization.\n";

// Help text of fold_in_rows. It reads no feature matrix of its own side, only the interactions
// against the fixed other side and the prior vectors.
const char fold_in_rows_doc[] =
    "Vectors of rows described by their interactions, the other side fixed.\n"
    "\n"
    "For each row u, out[u] = e, where the row's vector prior[u] + e minimises the row's\n"
    "weighted squared loss (as in fit_als_side) plus regularization * |e|^2, solved exactly by\n"
    "Cholesky.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "interactions : CSRMatrix\n    n x m: the confidence of each observed pair.\n"
    "other_features : CSRMatrix\n    The other side's feature matrix (m x F_o).\n"
    "other_params : 2-D float32 array\n    F_o x width.\n"
    "prior : 2-D float32 array\n    n x width: each row's vector before the solve (its features' sum).\n"
    "out : 2-D float32 array\n    n x width, written.\n"
    "regularization : float\n    Positive and finite.\n"
    "biases : bool\n    The last column is a bias.\n"
    "block_rows : int\n    Rows per block of the other side's Gramian (at least 1).\n"
    "num_threads : int\n    OpenMP threads; 0 means omp_get_max_threads().\n"
    "verbose : bool, default False\n    Print [DEBUG] lines to standard error.\n"
    "row_regularization : 1-D float64 array, optional\n    One penalty per row (each positive and finite),\n"
    "    in place of regularization.\n";

// Filled in the order of fit_als_side_params. With 16 entries and n_required = 14, only verbose
// and identity_regularization may be left out.
struct FitSideArgs {
    PyObject* features;
    PyObject* features_t;
    PyObject* interactions;
    PyObject* other_features;
    ArrayView other_params;
    ArrayView params;
    int32_t n_identity;
    double regularization;
    double side_regularization;
    bool biases;
    bool exact;
    int32_t cg_steps;
    int32_t block_rows;
    int32_t num_threads;
    bool verbose;
    // Left unbound, or bound to None, when not given; check_penalties turns both cases into a null
    // pointer.
    ArrayView identity_regularization;
};

const Param fit_als_side_params[] = {
    CLASS_PARAM(FitSideArgs, features, &CSRMatrix_type),
    CLASS_PARAM(FitSideArgs, features_t, &CSRMatrix_type),
    CLASS_PARAM(FitSideArgs, interactions, &CSRMatrix_type),
    CLASS_PARAM(FitSideArgs, other_features, &CSRMatrix_type),
    PARAM(FitSideArgs, other_params, FltArray2),
    PARAM(FitSideArgs, params, FltArray2),
    PARAM(FitSideArgs, n_identity, CInt),
    PARAM(FitSideArgs, regularization, CDouble),
    PARAM(FitSideArgs, side_regularization, CDouble),
    PARAM(FitSideArgs, biases, Truth),
    PARAM(FitSideArgs, exact, Truth),
    PARAM(FitSideArgs, cg_steps, CInt),
    PARAM(FitSideArgs, block_rows, CInt),
    PARAM(FitSideArgs, num_threads, CInt),
    PARAM(FitSideArgs, verbose, Truth),
    PARAM(FitSideArgs, identity_regularization, DblArray1),
};

// Filled in the order of fold_in_rows_params. With 11 entries and n_required = 9, verbose and
// row_regularization are optional.
struct FoldInArgs {
    PyObject* interactions;
    PyObject* other_features;
    ArrayView other_params;
    ArrayView prior;
    ArrayView out;
    double regularization;
    bool biases;
    int32_t block_rows;
    int32_t num_threads;
    bool verbose;
    ArrayView row_regularization;
};

const Param fold_in_rows_params[] = {
    CLASS_PARAM(FoldInArgs, interactions, &CSRMatrix_type),
    CLASS_PARAM(FoldInArgs, other_features, &CSRMatrix_type),
    PARAM(FoldInArgs, other_params, FltArray2),
    PARAM(FoldInArgs, prior, FltArray2),
    PARAM(FoldInArgs, out, FltArray2),
    PARAM(FoldInArgs, regularization, CDouble),
    PARAM(FoldInArgs, biases, Truth),
    PARAM(FoldInArgs, block_rows, CInt),
    PARAM(FoldInArgs, num_threads, CInt),
    PARAM(FoldInArgs, verbose, Truth),
    PARAM(FoldInArgs, row_regularization, DblArray1),
};

bool check_penalty(double value, const char* arg) {
    if (value > 0.0 && std::isfinite(value)) return true;
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    PyErr_Format(PyExc_ValueError, "Argument '%s' must be positive and finite (got %s)", arg, text);
    return false;
}

// An optional per-row (per-feature) penalty: absent, or `count` positive finite float64
// values. *out: its data, or nullptr when absent.
bool check_penalties(const ArrayView& v, std::ptrdiff_t count, const char* arg, const double** out) {
    *out = nullptr;
    // An optional argument counts as absent when it was never bound or was bound to None. *out
    // then stays nullptr, and the scalar penalty applies.
    if (!is_bound(v) || v.owner == Py_None) return true;
    // The length must match exactly: with n_identity = 3, a 4-value array is refused rather than
    // truncated.
    if (v.shape[0] != count) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' has %zd values, expected %zd", arg, v.shape[0], count);
        return false;
    }
    const double* values = view_data<double>(v);
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        // Written as !(x > 0) so that NaN, which compares false, is refused together with zero and
        // negatives. The error names the first bad position.
        if (!(values[k] > 0.0) || !std::isfinite(values[k])) {
            PyErr_Format(PyExc_ValueError, "Argument '%s' must hold positive finite values (position %zd is not)",
                         arg, k);
            return false;
        }
    }
    *out = values;
    return true;
}

// Scans the stored entries from indptr[0] to indptr[rows], and a matrix with no rows scans
// nothing. Zero confidences pass; negative, NaN and infinite ones are refused at their storage
// position.
bool check_confidences(const CsrView& m, const char* arg) {
    const int32_t end = m.rows > 0 ? m.indptr[m.rows] : 0;
    for (int32_t k = m.rows > 0 ? m.indptr[0] : 0; k < end; ++k) {
        if (!(m.data[k] >= 0.0f) || !std::isfinite(m.data[k])) {
            PyErr_Format(PyExc_ValueError, "Argument '%s': the confidence at position %d is negative or not finite",
                         arg, k);
            return false;
        }
    }
    return true;
}

// With width < 0 the column count is free, which is how other_params itself is checked. Otherwise
// the array must have as many columns as other_params. More than 65536 (1 << 16) columns is
// refused for every caller.
bool check_params(const ArrayView& v, std::ptrdiff_t rows, std::ptrdiff_t width, const char* arg, const char* what) {
    if (!require_array_given(v, arg, "a 2-D float32 array")) return false;
    if (v.shape[0] != rows || (width >= 0 && v.shape[1] != width)) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' has shape (%zd, %zd), expected %zd rows (%s)%s", arg,
                     v.shape[0], v.shape[1], rows, what, width >= 0 ? " and as many columns as other_params" : "");
        return false;
    }
    if (v.shape[1] > 1 << 16) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' has %zd columns, more than 65536", arg, v.shape[1]);
        return false;
    }
    return true;
}

// The other side and the interactions against it: shapes and indices in range.
bool check_other_side(const CsrView& interactions, const CsrView& other_features, const ArrayView& other_params,
                      bool biases) {
    // other_params needs one row per column of other_features. With biases it also needs at least
    // two columns, since the last column is the bias.
    if (!check_params(other_params, other_features.cols, -1, "other_params", "the columns of other_features")) {
        return false;
    }
    if (other_params.shape[1] < (biases ? 2 : 1)) {
        PyErr_Format(PyExc_ValueError, "Argument 'other_params' has %zd columns, expected at least %d",
                     other_params.shape[1], biases ? 2 : 1);
        return false;
    }
    // interactions' column indices must name rows of other_features, and other_features' column
    // indices must name rows of other_params. The confidences are scanned only after both index
    // checks pass.
    return check_columns_below(other_features, other_features.cols, "other_features", "its columns") &&
           check_columns_below(interactions, other_features.rows, "interactions", "the rows of other_features") &&
           check_confidences(interactions, "interactions");
}

// 0 becomes the OpenMP default, and any other value is used as given. Each caller that uses the
// result has already passed num_threads through check_num_threads.
int resolved_threads(int32_t num_threads) { return num_threads == 0 ? omp_get_max_threads() : num_threads; }

bool check_block_rows(int32_t block_rows) {
    if (block_rows >= 1) return true;
    PyErr_Format(PyExc_ValueError, "Argument 'block_rows' must be at least 1 (got %d)", block_rows);
    return false;
}

// Turns a solver outcome into the Python result: MemoryError, a ValueError naming the failing row,
// or None. The [DEBUG] line is written only on success.
PyObject* finish(const least_squares::Outcome& outcome, const char* function, bool verbose) {
    switch (outcome.status) {
        case least_squares::Status::no_memory:
            return PyErr_NoMemory();
        case least_squares::Status::not_positive_definite:
            PyErr_Format(PyExc_ValueError,
                         "the least-squares system of row %d is not positive definite (non-finite parameters or "
                         "confidences); nothing was changed",
                         outcome.row);
            return nullptr;
        case least_squares::Status::ok:
            break;
    }
    if (verbose) diag_line("DEBUG", function, "solve complete");
    Py_RETURN_NONE;
}

// Validates every argument with the GIL held and builds one SideProblem over raw pointers. It then
// holds the four matrices' arrays and runs solve_side without the GIL; params is overwritten in
// place, and finish maps the outcome.
PyObject* fit_als_side(FitSideArgs& a) {
    static const char kFunction[] = "fit_als_side";
    CsrView features, features_t, interactions, other_features;
    // The || chain stops at the first failure, and its order matters: the last check reads
    // a.other_params.shape[1] only after check_other_side has accepted other_params as a given 2-D
    // array.
    if (!csr_from_arg(a.features, "features", &features) || !csr_from_arg(a.features_t, "features_t", &features_t) ||
        !csr_from_arg(a.interactions, "interactions", &interactions) ||
        !csr_from_arg(a.other_features, "other_features", &other_features) || !check_num_threads(a.num_threads) ||
        !check_penalty(a.regularization, "regularization") || !check_block_rows(a.block_rows) ||
        !check_penalty(a.side_regularization, "side_regularization") ||
        !check_other_side(interactions, other_features, a.other_params, a.biases) ||
        !check_params(a.params, features.cols, a.other_params.shape[1], "params", "the columns of features")) {
        return nullptr;
    }
    // With features n x F, interactions must have n rows and features_t must be F x n.
    // interactions' columns were already checked against other_features.
    if (interactions.rows != features.rows || features_t.rows != features.cols || features_t.cols != features.rows) {
        PyErr_Format(PyExc_ValueError,
                     "Argument shapes disagree: features (%d, %d), features_t (%d, %d) and interactions with %d rows",
                     features.rows, features.cols, features_t.rows, features_t.cols, interactions.rows);
        return nullptr;
    }
    if (!check_columns_below(features, features.cols, "features", "its columns") ||
        !check_columns_below(features_t, features_t.cols, "features_t", "its columns")) {
        return nullptr;
    }
    // Stored counts are taken as the end of indptr minus its start, so views whose indptr does not
    // begin at 0 compare correctly: offsets running 5..17 and 0..12 both hold 12 entries.
    if ((features.indptr[features.rows] - features.indptr[0]) != (features_t.indptr[features_t.rows] - features_t.indptr[0])) {
        PyErr_SetString(PyExc_ValueError, "Argument 'features_t' stores another number of entries than features");
        return nullptr;
    }
    // n_identity may be F, so every feature takes regularization, or 0, so every feature takes
    // side_regularization.
    if (a.n_identity < 0 || a.n_identity > features.cols) {
        PyErr_Format(PyExc_ValueError, "Argument 'n_identity' is %d, expected 0 to the number of features (%d)",
                     a.n_identity, features.cols);
        return nullptr;
    }
    if (a.cg_steps < 0) {
        PyErr_Format(PyExc_ValueError, "Argument 'cg_steps' must not be negative (got %d)", a.cg_steps);
        return nullptr;
    }
    const double* identity_regularization = nullptr;
    if (!check_penalties(a.identity_regularization, a.n_identity, "identity_regularization",
                         &identity_regularization)) {
        return nullptr;
    }
    // The identity test needs a square matrix in which every row stores exactly one entry, at
    // column r, with value 1.0f. A 3 x 3 matrix whose row 1 stores column 2, or stores 2.0f, is
    // refused.
    if (a.exact) {
        bool identity = features.rows == features.cols;
        for (int32_t r = 0; identity && r < features.rows; ++r) {
            identity = features.row_end(r) - features.row_start(r) == 1 &&
                       features.indices[features.row_start(r)] == r && features.data[features.row_start(r)] == 1.0f;
        }
        if (!identity) {
            PyErr_SetString(PyExc_ValueError,
                            "exact row solves need the identity as the feature matrix (a side without side "
                            "features); use the conjugate-gradient solver");
            return nullptr;
        }
        // Exact solves take their penalties per row, so a per-feature penalty array is accepted
        // here only when n_identity covers every row.
        if (identity_regularization != nullptr && a.n_identity != features.rows) {
            PyErr_Format(PyExc_ValueError,
                         "Argument 'identity_regularization': exact row solves take one penalty per row, so "
                         "n_identity must be the number of rows (%d), got %d",
                         features.rows, a.n_identity);
            return nullptr;
        }
    }
    if (a.verbose) {
        diag_line("DEBUG", kFunction, "rows=%d features=%d other=%d width=%zd exact=%d cg_steps=%d", features.rows,
                  features.cols, other_features.rows, a.params.shape[1], a.exact ? 1 : 0, a.cg_steps);
    }
    // Positional aggregate initialisation, so the arguments must stay in the member order of
    // least_squares::SideProblem. width is taken from params, which check_params has already
    // matched to other_params' column count.
    least_squares::SideProblem problem{features,
                                       features_t,
                                       interactions,
                                       other_features,
                                       view_data<float>(a.other_params),
                                       view_data<float>(a.params),
                                       static_cast<int32_t>(a.params.shape[1]),
                                       a.n_identity,
                                       a.regularization,
                                       a.side_regularization,
                                       a.biases,
                                       a.block_rows,
                                       identity_regularization};
    HeldArrays held;   // other threads may replace the records' arrays while the kernel runs
    // Held before the GIL is released and kept until the function returns, so the data pointers
    // copied into problem stay valid while the solver reads them.
    for (PyObject* m : {a.features, a.features_t, a.interactions, a.other_features}) hold_csr_arrays(held, m);
    const int nt = resolved_threads(a.num_threads);
    least_squares::Outcome outcome;
    // The GIL is released only around the solve. Every argument error has already been raised by
    // then, so a refused call changes no array.
    Py_BEGIN_ALLOW_THREADS
    outcome = least_squares::solve_side(problem, a.exact, a.cg_steps, nt);
    Py_END_ALLOW_THREADS
    return finish(outcome, kFunction, a.verbose);
}

// Makes the same checks as fit_als_side on the other side, and also requires prior and out to be n
// x width, with n the rows of interactions. prior is only read and out is written.
PyObject* fold_in_rows(FoldInArgs& a) {
    static const char kFunction[] = "fold_in_rows";
    CsrView interactions, other_features;
    if (!csr_from_arg(a.interactions, "interactions", &interactions) ||
        !csr_from_arg(a.other_features, "other_features", &other_features) || !check_num_threads(a.num_threads) ||
        !check_penalty(a.regularization, "regularization") || !check_block_rows(a.block_rows) ||
        !check_other_side(interactions, other_features, a.other_params, a.biases) ||
        !check_params(a.prior, interactions.rows, a.other_params.shape[1], "prior", "the rows of interactions") ||
        !check_params(a.out, interactions.rows, a.other_params.shape[1], "out", "the rows of interactions")) {
        return nullptr;
    }
    const double* row_regularization = nullptr;
    if (!check_penalties(a.row_regularization, interactions.rows, "row_regularization", &row_regularization)) {
        return nullptr;
    }
    // This side has no features and no parameters: both views are empty, params is null and
    // n_identity is 0. regularization fills both penalty slots, and row_regularization, when
    // given, replaces it row by row.
    least_squares::SideProblem problem{CsrView{},
                                       CsrView{},
                                       interactions,
                                       other_features,
                                       view_data<float>(a.other_params),
                                       nullptr,
                                       static_cast<int32_t>(a.other_params.shape[1]),
                                       0,
                                       a.regularization,
                                       a.regularization,
                                       a.biases,
                                       a.block_rows,
                                       row_regularization};
    HeldArrays held;
    for (PyObject* m : {a.interactions, a.other_features}) hold_csr_arrays(held, m);
    const int nt = resolved_threads(a.num_threads);
    least_squares::Outcome outcome;
    Py_BEGIN_ALLOW_THREADS
    outcome = least_squares::fold_in(problem, view_data<float>(a.prior), a.regularization, view_data<float>(a.out),
                                     nt);
    Py_END_ALLOW_THREADS
    return finish(outcome, kFunction, a.verbose);
}

// ---- one block of rows at a time ------------------------------------------------
//
// The pieces of a half-step for a caller that holds one block of a side's rows (a task
// of a cluster job): the same arithmetic as fit_als_side, each sum across rows or
// features left to the caller as the block's own term, to be added in block order.

const char block_doc[] =
    "Pieces of a least-squares half-step over one block of rows, for a caller that sums the\n"
    "blocks' terms in block order (see fit_als_side). Arrays are C-contiguous; float64 arrays\n"
    "are written in place where named out.\n";

// A float64 array of the given shape (cols < 0: a 1-D array of `rows`).
bool check_doubles(const ArrayView& v, std::ptrdiff_t rows, std::ptrdiff_t cols, const char* arg) {
    // With cols < 0 the array must be 1-D with rows values; otherwise it must be exactly rows x
    // cols. The message states the expected shape.
    if (!require_array_given(v, arg, cols < 0 ? "a 1-D float64 array" : "a 2-D float64 array")) return false;
    if (v.shape[0] != rows || (cols >= 0 && v.shape[1] != cols)) {
        if (cols < 0) {
            PyErr_Format(PyExc_ValueError, "Argument '%s' has %zd values, expected %zd", arg, v.shape[0], rows);
        } else {
            PyErr_Format(PyExc_ValueError, "Argument '%s' has shape (%zd, %zd), expected (%zd, %zd)", arg,
                         v.shape[0], v.shape[1], rows, cols);
        }
        return false;
    }
    return true;
}

// Arguments of als_vectors, read in the order of vectors_params; all six are required.
struct VectorsArgs {
    PyObject* other_features;
    ArrayView other_params;
    bool biases;
    ArrayView z;
    ArrayView offsets;
    int32_t num_threads;
};
const Param vectors_params[] = {
    CLASS_PARAM(VectorsArgs, other_features, &CSRMatrix_type), PARAM(VectorsArgs, other_params, FltArray2),
    PARAM(VectorsArgs, biases, Truth),  PARAM(VectorsArgs, z, DblArray2),
    PARAM(VectorsArgs, offsets, DblArray1), PARAM(VectorsArgs, num_threads, CInt),
};

// z (m x width) and offsets (m) of the other side, as every half-step computes them
PyObject* als_vectors(VectorsArgs& a) {
    // Computes the other side's z (m x width) and offsets (m) once, for callers that then use the
    // block functions. Both must be float64 arrays of exactly those shapes.
    CsrView other;
    if (!csr_from_arg(a.other_features, "other_features", &other) || !check_num_threads(a.num_threads) ||
        !check_params(a.other_params, other.cols, -1, "other_params", "the columns of other_features") ||
        !check_columns_below(other, other.cols, "other_features", "its columns") ||
        !check_doubles(a.z, other.rows, a.other_params.shape[1], "z") || !check_doubles(a.offsets, other.rows, -1,
                                                                                        "offsets")) {
        return nullptr;
    }
    // The biases check that check_other_side makes for fit_als_side; without biases, one column
    // suffices.
    if (a.biases && a.other_params.shape[1] < 2) {
        PyErr_SetString(PyExc_ValueError, "Argument 'other_params' needs at least 2 columns with biases");
        return nullptr;
    }
    // Value-initialised, so every member this call does not set stays zero or null.
    least_squares::SideProblem s{};
    s.other_features = other;
    s.other_params = view_data<float>(a.other_params);
    // width follows other_params, whose column count check_doubles has already matched to z.
    s.width = static_cast<int32_t>(a.other_params.shape[1]);
    s.biases = a.biases;
    HeldArrays held;
    hold_csr_arrays(held, a.other_features);
    const int nt = resolved_threads(a.num_threads);
    Py_BEGIN_ALLOW_THREADS
    least_squares::other_vectors(s, view_data<double>(a.z), view_data<double>(a.offsets), nt);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

struct GramArgs {
    ArrayView z;
    ArrayView offsets;
    int32_t start;
    int32_t stop;
    bool biases;
    ArrayView gram;
    ArrayView g;
};
const Param gram_params[] = {
    PARAM(GramArgs, z, DblArray2),   PARAM(GramArgs, offsets, DblArray1), PARAM(GramArgs, start, CInt),
    PARAM(GramArgs, stop, CInt),     PARAM(GramArgs, biases, Truth),      PARAM(GramArgs, gram, DblArray2),
    PARAM(GramArgs, g, DblArray1),
};

// gram = the Gramian term of rows [start, stop); g = their g term with biases (else zeros)
PyObject* als_gramian_rows(GramArgs& a) {
    // Every shape comes from z, which has m rows and w columns: offsets needs m values, gram must
    // be w x w, and g needs w values.
    if (!require_array_given(a.z, "z", "a 2-D float64 array")) return nullptr;
    const std::ptrdiff_t m = a.z.shape[0], w = a.z.shape[1];
    if (!check_doubles(a.offsets, m, -1, "offsets") || !check_doubles(a.gram, w, w, "gram") ||
        !check_doubles(a.g, w, -1, "g")) {
        return nullptr;
    }
    // start == stop is allowed and gives the term of an empty range. With m = 10, (4, 4) passes
    // and (4, 11) is refused.
    if (a.start < 0 || a.stop < a.start || a.stop > m) {
        PyErr_Format(PyExc_ValueError, "Arguments 'start' and 'stop' must satisfy 0 <= start <= stop <= %zd (got %d, %d)",
                     m, a.start, a.stop);
        return nullptr;
    }
    const double* z = view_data<double>(a.z);
    double* g = view_data<double>(a.g);
    // Runs on the calling thread alone; the GIL is released only for the arithmetic.
    Py_BEGIN_ALLOW_THREADS
    least_squares::gramian_rows(z, a.start, a.stop, static_cast<int32_t>(w), view_data<double>(a.gram));
    if (a.biases) {
        least_squares::offset_rows(z, view_data<double>(a.offsets), a.start, a.stop, static_cast<int32_t>(w), g);
    } else {
        // Without biases, g is set to zeros rather than left as given, so a caller that adds every
        // block's g in block order gets zeros.
        for (std::ptrdiff_t k = 0; k < w; ++k) g[k] = 0.0;
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// One argument record shared by the three block entry points. Each parameter table binds only the
// fields its function reads, as the member comments say.
struct BlockArgs {
    PyObject* features;      // the block's rows x its local features (None for rhs_diag and solve)
    PyObject* interactions;  // the block's rows x m
    ArrayView z;
    ArrayView offsets;
    ArrayView g;
    ArrayView gram;
    ArrayView v;             // local features x width (apply)
    ArrayView out;           // rows x width: apply's rows, rhs_diag's right-hand sides
    ArrayView diag;          // rows x width: rhs_diag's diagonals
    ArrayView solved;        // rows x width float32: solve's vectors
    double regularization;
    bool biases;
    int32_t num_threads;
    ArrayView row_regularization;  // solve: optional, one penalty per row
};

// the block's rows against the other side: shapes and indices in range
bool check_block(BlockArgs& a, CsrView* interactions, std::ptrdiff_t* w) {
    // z fixes m (the rows of the other side) and w (the width). interactions' column indices must
    // be below m, and its confidences must be finite and not negative.
    if (!csr_from_arg(a.interactions, "interactions", interactions) || !check_num_threads(a.num_threads) ||
        !require_array_given(a.z, "z", "a 2-D float64 array")) {
        return false;
    }
    const std::ptrdiff_t m = a.z.shape[0];
    *w = a.z.shape[1];
    return check_doubles(a.offsets, m, -1, "offsets") && check_doubles(a.g, *w, -1, "g") &&
           check_doubles(a.gram, *w, *w, "gram") &&
           check_columns_below(*interactions, m, "interactions", "the rows of z") &&
           check_confidences(*interactions, "interactions");
}

// A SideProblem holding only what the per-row routines read here: the block's interactions, the
// width, the biases flag and block = 1. Every other member is zero or null.
least_squares::SideProblem block_problem(const CsrView& interactions, std::ptrdiff_t w, bool biases) {
    least_squares::SideProblem s{};
    s.interactions = interactions;
    s.width = static_cast<int32_t>(w);
    s.biases = biases;
    s.block = 1;
    return s;
}

const Param rhs_diag_params[] = {
    CLASS_PARAM(BlockArgs, interactions, &CSRMatrix_type), PARAM(BlockArgs, z, DblArray2),
    PARAM(BlockArgs, offsets, DblArray1), PARAM(BlockArgs, g, DblArray1), PARAM(BlockArgs, gram, DblArray2),
    PARAM(BlockArgs, biases, Truth), PARAM(BlockArgs, out, DblArray2), PARAM(BlockArgs, diag, DblArray2),
    PARAM(BlockArgs, num_threads, CInt),
};

// out = the rows' right-hand sides B_u, diag = the diagonals of their systems
PyObject* als_block_rhs_diag(BlockArgs& a) {
    // Each row u writes its right-hand side and its diagonals into row u of out and diag. Rows
    // share no output, so a static schedule splits them without synchronisation, and u * w is
    // computed in 64 bits.
    CsrView interactions;
    std::ptrdiff_t w = 0;
    if (!check_block(a, &interactions, &w) || !check_doubles(a.out, interactions.rows, w, "out") ||
        !check_doubles(a.diag, interactions.rows, w, "diag")) {
        return nullptr;
    }
    const least_squares::SideProblem s = block_problem(interactions, w, a.biases);
    HeldArrays held;
    hold_csr_arrays(held, a.interactions);
    const int nt = resolved_threads(a.num_threads);
    const double* z = view_data<double>(a.z);
    const double* offsets = view_data<double>(a.offsets);
    const double* g = view_data<double>(a.g);
    const double* gram = view_data<double>(a.gram);
    double* out = view_data<double>(a.out);
    double* diag = view_data<double>(a.diag);
    Py_BEGIN_ALLOW_THREADS
#pragma omp parallel for schedule(static) num_threads(nt)
    for (int32_t u = 0; u < interactions.rows; ++u) {
        least_squares::row_rhs_diag(s, z, offsets, g, gram, u, out + static_cast<int64_t>(u) * w,
                                    diag + static_cast<int64_t>(u) * w);
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

const Param apply_params[] = {
    CLASS_PARAM(BlockArgs, features, &CSRMatrix_type), CLASS_PARAM(BlockArgs, interactions, &CSRMatrix_type),
    PARAM(BlockArgs, z, DblArray2), PARAM(BlockArgs, offsets, DblArray1), PARAM(BlockArgs, g, DblArray1),
    PARAM(BlockArgs, gram, DblArray2), PARAM(BlockArgs, v, DblArray2), PARAM(BlockArgs, out, DblArray2),
    PARAM(BlockArgs, num_threads, CInt),
};

// out = the rows' systems applied to their vectors (features v)
PyObject* als_block_apply(BlockArgs& a) {
    // features holds the block's rows over its local features: it must have as many rows as
    // interactions, and v needs one row per local feature. Biases are off here, since
    // block_problem gets false.
    CsrView interactions, features;
    std::ptrdiff_t w = 0;
    if (!check_block(a, &interactions, &w) || !csr_from_arg(a.features, "features", &features) ||
        !check_doubles(a.v, features.cols, w, "v") || !check_doubles(a.out, interactions.rows, w, "out") ||
        !check_columns_below(features, features.cols, "features", "its columns")) {
        return nullptr;
    }
    if (features.rows != interactions.rows) {
        PyErr_Format(PyExc_ValueError, "Arguments 'features' (%d rows) and 'interactions' (%d rows) disagree",
                     features.rows, interactions.rows);
        return nullptr;
    }
    // Starts from block_problem without biases, then adds the local feature matrix that rows_apply
    // multiplies.
    least_squares::SideProblem s = block_problem(interactions, w, false);
    s.features = features;
    HeldArrays held;
    for (PyObject* m : {a.features, a.interactions}) hold_csr_arrays(held, m);
    const int nt = resolved_threads(a.num_threads);
    const int32_t n = interactions.rows;
    constexpr int32_t kRows = least_squares::kBlockRows;
    const double* z = view_data<double>(a.z);
    const double* gram = view_data<double>(a.gram);
    const double* v = view_data<double>(a.v);
    double* out = view_data<double>(a.out);
    // Set by any thread whose scratch allocation fails, and read only after the parallel region
    // has joined.
    bool no_memory = false;
    Py_BEGIN_ALLOW_THREADS
#pragma omp parallel num_threads(nt)
    {
        double* x = least_squares::allocate<double>(static_cast<int64_t>(kRows) * w);
        if (x == nullptr) {
#pragma omp atomic write
            // Atomic because several threads may fail at the same time.
            no_memory = true;
        }
#pragma omp for schedule(static)
        for (int32_t block = 0; block < (n + kRows - 1) / kRows; ++block) {
            // A thread without scratch skips its blocks rather than leaving the loop, since an
            // OpenMP for loop cannot be broken out of. The rows of those blocks in out stay
            // unwritten, and MemoryError is raised after the region.
            if (x == nullptr) continue;
            // Blocks hold kRows rows each; the block count rounds up and the last block takes the
            // remainder. For example, n = 2 * kRows + 1 gives three blocks, and the last has 1
            // row.
            const int32_t u0 = block * kRows;
            least_squares::rows_apply(s, z, gram, v, u0, n - u0 < kRows ? n - u0 : kRows, x, out);
        }
        std::free(x);
    }
    Py_END_ALLOW_THREADS
    if (no_memory) return PyErr_NoMemory();
    Py_RETURN_NONE;
}

// Ten entries, of which only the last, row_regularization, may be left out.
const Param solve_params[] = {
    CLASS_PARAM(BlockArgs, interactions, &CSRMatrix_type), PARAM(BlockArgs, z, DblArray2),
    PARAM(BlockArgs, offsets, DblArray1), PARAM(BlockArgs, g, DblArray1), PARAM(BlockArgs, gram, DblArray2),
    PARAM(BlockArgs, regularization, CDouble), PARAM(BlockArgs, biases, Truth),
    PARAM(BlockArgs, solved, FltArray2), PARAM(BlockArgs, num_threads, CInt),
    PARAM(BlockArgs, row_regularization, DblArray1),
};

// solved = the rows' exact solutions (the identity-only half-step of fit_als_side)
PyObject* als_block_solve(BlockArgs& a) {
    // The exact per-row solve over precomputed z, offsets, g and gram. solved must be a float32
    // array of rows x w, and row_regularization, when given, replaces regularization row by row.
    CsrView interactions;
    std::ptrdiff_t w = 0;
    if (!check_block(a, &interactions, &w) || !check_penalty(a.regularization, "regularization") ||
        !check_params(a.solved, interactions.rows, w, "solved", "the rows of interactions")) {
        return nullptr;
    }
    least_squares::SideProblem s = block_problem(interactions, w, a.biases);
    // Writes the penalty pointer straight into the problem, or nullptr when the argument is
    // absent.
    if (!check_penalties(a.row_regularization, interactions.rows, "row_regularization",
                         &s.identity_regularization)) {
        return nullptr;
    }
    least_squares::Scratch t;   // borrowed views: released by hand below, never freed
    t.z = view_data<double>(a.z);
    t.offsets = view_data<double>(a.offsets);
    t.g = view_data<double>(a.g);
    t.gram = view_data<double>(a.gram);
    HeldArrays held;
    hold_csr_arrays(held, a.interactions);
    const int nt = resolved_threads(a.num_threads);
    least_squares::Outcome outcome;
    Py_BEGIN_ALLOW_THREADS
    outcome = least_squares::solve_rows(s, t, t.z, nullptr, a.regularization, view_data<float>(a.solved), nt);
    Py_END_ALLOW_THREADS
    t.z = t.offsets = t.g = t.gram = nullptr;
    // Errors name the function, and no [DEBUG] line is ever written because verbose is passed as
    // false.
    return finish(outcome, "als_block_solve", false);
}

struct SumsArgs {
    PyObject* features_t;
    ArrayView values;
    bool squared;
    ArrayView out;
};
const Param sums_params[] = {
    CLASS_PARAM(SumsArgs, features_t, &CSRMatrix_type), PARAM(SumsArgs, values, DblArray2),
    PARAM(SumsArgs, squared, Truth), PARAM(SumsArgs, out, DblArray2),
};

// out_f = the block's term of feature f's sum over its rows: sum over row f of features_t
// of a v_row ((a a) v_row when squared), in entry order from zero
PyObject* als_column_sums(SumsArgs& a) {
    // For each row f of features_t, combines the values rows named by its stored entries into row
    // f of out; squared selects the entry weights as the doc line above describes. values needs
    // one row per column of features_t, and out one row per row of features_t.
    CsrView ft;
    if (!csr_from_arg(a.features_t, "features_t", &ft) ||
        !require_array_given(a.values, "values", "a 2-D float64 array")) {
        return nullptr;
    }
    const std::ptrdiff_t w = a.values.shape[1];
    if (!check_doubles(a.values, ft.cols, w, "values") || !check_doubles(a.out, ft.rows, w, "out") ||
        !check_columns_below(ft, ft.cols, "features_t", "its columns")) {
        return nullptr;
    }
    HeldArrays held;
    hold_csr_arrays(held, a.features_t);
    const double* values = view_data<double>(a.values);
    double* out = view_data<double>(a.out);
    // One scratch row of w doubles, allocated with the GIL held so a failure raises MemoryError
    // before any output is written. It is freed after the loop.
    double* part = least_squares::allocate<double>(w);
    if (part == nullptr) return PyErr_NoMemory();
    // Rows are summed one after another on the calling thread, so each row of out is built in one
    // fixed order.
    Py_BEGIN_ALLOW_THREADS
    for (int32_t f = 0; f < ft.rows; ++f) {
        // one block holding every row: its term alone
        least_squares::blocked_row_vector(ft, values, static_cast<int32_t>(w), f, INT32_MAX, a.squared,
                                          out + static_cast<int64_t>(f) * w, part);
    }
    Py_END_ALLOW_THREADS
    std::free(part);
    Py_RETURN_NONE;
}

struct DotArgs {
    ArrayView a;
    ArrayView b;
    ArrayView out;
};
const Param dot_params[] = {PARAM(DotArgs, a, DblArray2), PARAM(DotArgs, b, DblArray2), PARAM(DotArgs, out, DblArray1)};

// out_r = dot8(a_r, b_r)
PyObject* als_dot_rows(DotArgs& d) {
    if (!require_array_given(d.a, "a", "a 2-D float64 array")) return nullptr;
    const std::ptrdiff_t n = d.a.shape[0], w = d.a.shape[1];
    if (!check_doubles(d.b, n, w, "b") || !check_doubles(d.out, n, -1, "out")) return nullptr;
    const double* x = view_data<double>(d.a);
    const double* y = view_data<double>(d.b);
    double* out = view_data<double>(d.out);
    // r * w is computed in ptrdiff_t, so the row offset does not overflow int32 for large arrays.
    for (std::ptrdiff_t r = 0; r < n; ++r) out[r] = least_squares::dot8(x + r * w, y + r * w, static_cast<int32_t>(w));
    Py_RETURN_NONE;
}

// Every block spec shares block_doc. n_required is the table length minus the count of trailing
// optional entries: solve_params has 10 entries and 1 optional, so 9 are required.
#define BLOCK_SPEC(fn, Args, table, optional)                                                           \
    const EntrySpec fn##_spec = {.name = #fn,                                                        \
                                 .doc = block_doc,                                                   \
                                 .params = table,                                                    \
                                 .n_params = std::size(table),                                       \
                                 .n_required = static_cast<int>(std::size(table)) - (optional),      \
                                 .call = call_with_args<Args, fn>};
BLOCK_SPEC(als_vectors, VectorsArgs, vectors_params, 0)
BLOCK_SPEC(als_gramian_rows, GramArgs, gram_params, 0)
BLOCK_SPEC(als_block_rhs_diag, BlockArgs, rhs_diag_params, 0)
BLOCK_SPEC(als_block_apply, BlockArgs, apply_params, 0)
BLOCK_SPEC(als_block_solve, BlockArgs, solve_params, 1)
BLOCK_SPEC(als_column_sums, SumsArgs, sums_params, 0)
BLOCK_SPEC(als_dot_rows, DotArgs, dot_params, 0)
#undef BLOCK_SPEC

const EntrySpec fit_als_side_spec = {
    .name = "fit_als_side",
    .doc = fit_als_side_doc,
    .params = fit_als_side_params,
    .n_params = std::size(fit_als_side_params),
    .n_required = 14,
    .call = call_with_args<FitSideArgs, fit_als_side>,
};
const EntrySpec fold_in_rows_spec = {
    .name = "fold_in_rows",
    .doc = fold_in_rows_doc,
    .params = fold_in_rows_params,
    .n_params = std::size(fold_in_rows_params),
    .n_required = 9,
    .call = call_with_args<FoldInArgs, fold_in_rows>,
};

// Registers the nine entry functions in this order. It stops at the first failure and returns -1,
// leaving the functions already added on the module.
int body(PyObject* module) {
    for (const EntrySpec* spec : {&fit_als_side_spec, &fold_in_rows_spec, &als_vectors_spec, &als_gramian_rows_spec,
                                  &als_block_rhs_diag_spec, &als_block_apply_spec, &als_block_solve_spec,
                                  &als_column_sums_spec, &als_dot_rows_spec}) {
        if (add_entry_function(module, spec) < 0) return -1;
    }
    return 0;
}

ModuleInfo info = {
    .short_name = "_kern_fit_als",
    .full_name = "halvendrix.models.quorvane.Tesslemark._kern_fit_als",
    .source_file = "_kern_fit_als.cpp",
    .binds_numpy = false,
    .imports = quorvane_imports,
    .n_imports = std::size(quorvane_imports),
    .body = body,
    .isa_variants = true,
};

}  // namespace

HALVENDRIX_MODULE(_kern_fit_als, info)
