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
    "num_threads : int\n    OpenMP threads; 0 means omp_get_max_threads().\n"
    "verbose : bool, default False\n    Print [DEBUG] lines to standard error.\n";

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
    "num_threads : int\n    OpenMP threads; 0 means omp_get_max_threads().\n"
    "verbose : bool, default False\n    Print [DEBUG] lines to standard error.\n";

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
    int32_t num_threads;
    bool verbose;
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
    PARAM(FitSideArgs, num_threads, CInt),
    PARAM(FitSideArgs, verbose, Truth),
};

struct FoldInArgs {
    PyObject* interactions;
    PyObject* other_features;
    ArrayView other_params;
    ArrayView prior;
    ArrayView out;
    double regularization;
    bool biases;
    int32_t num_threads;
    bool verbose;
};

const Param fold_in_rows_params[] = {
    CLASS_PARAM(FoldInArgs, interactions, &CSRMatrix_type),
    CLASS_PARAM(FoldInArgs, other_features, &CSRMatrix_type),
    PARAM(FoldInArgs, other_params, FltArray2),
    PARAM(FoldInArgs, prior, FltArray2),
    PARAM(FoldInArgs, out, FltArray2),
    PARAM(FoldInArgs, regularization, CDouble),
    PARAM(FoldInArgs, biases, Truth),
    PARAM(FoldInArgs, num_threads, CInt),
    PARAM(FoldInArgs, verbose, Truth),
};

bool check_penalty(double value, const char* arg) {
    if (value > 0.0 && std::isfinite(value)) return true;
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    PyErr_Format(PyExc_ValueError, "Argument '%s' must be positive and finite (got %s)", arg, text);
    return false;
}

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
    if (!check_params(other_params, other_features.cols, -1, "other_params", "the columns of other_features")) {
        return false;
    }
    if (other_params.shape[1] < (biases ? 2 : 1)) {
        PyErr_Format(PyExc_ValueError, "Argument 'other_params' has %zd columns, expected at least %d",
                     other_params.shape[1], biases ? 2 : 1);
        return false;
    }
    return check_columns_below(other_features, other_features.cols, "other_features", "its columns") &&
           check_columns_below(interactions, other_features.rows, "interactions", "the rows of other_features") &&
           check_confidences(interactions, "interactions");
}

int resolved_threads(int32_t num_threads) { return num_threads == 0 ? omp_get_max_threads() : num_threads; }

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

PyObject* fit_als_side(FitSideArgs& a) {
    static const char kFunction[] = "fit_als_side";
    CsrView features, features_t, interactions, other_features;
    if (!csr_from_arg(a.features, "features", &features) || !csr_from_arg(a.features_t, "features_t", &features_t) ||
        !csr_from_arg(a.interactions, "interactions", &interactions) ||
        !csr_from_arg(a.other_features, "other_features", &other_features) || !check_num_threads(a.num_threads) ||
        !check_penalty(a.regularization, "regularization") ||
        !check_penalty(a.side_regularization, "side_regularization") ||
        !check_other_side(interactions, other_features, a.other_params, a.biases) ||
        !check_params(a.params, features.cols, a.other_params.shape[1], "params", "the columns of features")) {
        return nullptr;
    }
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
    if ((features.indptr[features.rows] - features.indptr[0]) != (features_t.indptr[features_t.rows] - features_t.indptr[0])) {
        PyErr_SetString(PyExc_ValueError, "Argument 'features_t' stores another number of entries than features");
        return nullptr;
    }
    if (a.n_identity < 0 || a.n_identity > features.cols) {
        PyErr_Format(PyExc_ValueError, "Argument 'n_identity' is %d, expected 0 to the number of features (%d)",
                     a.n_identity, features.cols);
        return nullptr;
    }
    if (a.cg_steps < 0) {
        PyErr_Format(PyExc_ValueError, "Argument 'cg_steps' must not be negative (got %d)", a.cg_steps);
        return nullptr;
    }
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
    }
    if (a.verbose) {
        diag_line("DEBUG", kFunction, "rows=%d features=%d other=%d width=%zd exact=%d cg_steps=%d", features.rows,
                  features.cols, other_features.rows, a.params.shape[1], a.exact ? 1 : 0, a.cg_steps);
    }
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
                                       a.biases};
    HeldArrays held;   // other threads may replace the records' arrays while the kernel runs
    for (PyObject* m : {a.features, a.features_t, a.interactions, a.other_features}) hold_csr_arrays(held, m);
    const int nt = resolved_threads(a.num_threads);
    least_squares::Outcome outcome;
    Py_BEGIN_ALLOW_THREADS
    outcome = least_squares::solve_side(problem, a.exact, a.cg_steps, nt);
    Py_END_ALLOW_THREADS
    return finish(outcome, kFunction, a.verbose);
}

PyObject* fold_in_rows(FoldInArgs& a) {
    static const char kFunction[] = "fold_in_rows";
    CsrView interactions, other_features;
    if (!csr_from_arg(a.interactions, "interactions", &interactions) ||
        !csr_from_arg(a.other_features, "other_features", &other_features) || !check_num_threads(a.num_threads) ||
        !check_penalty(a.regularization, "regularization") ||
        !check_other_side(interactions, other_features, a.other_params, a.biases) ||
        !check_params(a.prior, interactions.rows, a.other_params.shape[1], "prior", "the rows of interactions") ||
        !check_params(a.out, interactions.rows, a.other_params.shape[1], "out", "the rows of interactions")) {
        return nullptr;
    }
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
                                       a.biases};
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

const EntrySpec fit_als_side_spec = {
    .name = "fit_als_side",
    .doc = fit_als_side_doc,
    .params = fit_als_side_params,
    .n_params = std::size(fit_als_side_params),
    .n_required = 13,
    .call = call_with_args<FitSideArgs, fit_als_side>,
};
const EntrySpec fold_in_rows_spec = {
    .name = "fold_in_rows",
    .doc = fold_in_rows_doc,
    .params = fold_in_rows_params,
    .n_params = std::size(fold_in_rows_params),
    .n_required = 8,
    .call = call_with_args<FoldInArgs, fold_in_rows>,
};

int body(PyObject* module) {
    if (add_entry_function(module, &fit_als_side_spec) < 0) return -1;
    return add_entry_function(module, &fold_in_rows_spec);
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
