// Contract checks shared by the entry points of both model families, made with the GIL
// held before any work: each refusal is a ValueError (TypeError for a missing object)
// naming the argument. Also the holder that keeps every array a kernel reads alive
// while it runs. Checks that need a family's records live beside those records
// (model_access.h); everything generic lives here.
#pragma once

#include <Python.h>
#include <omp.h>

#include <cstddef>
#include <cstdint>

#include "array_view.h"
#include "binding.h"

// ---- ids and lengths -----------------------------------------------------------

// Every id in ids[0 .. n) lies in [0, limit).
inline bool check_ids_below(const int32_t* ids, int64_t n, int64_t limit, const char* arg, const char* what) {
    for (int64_t i = 0; i < n; ++i) {
        if (ids[i] < 0 || ids[i] >= limit) {
            PyErr_Format(PyExc_ValueError, "Argument '%s': entry %lld is %d, out of range for %s (%lld)", arg,
                         static_cast<long long>(i), ids[i], what, static_cast<long long>(limit));
            return false;
        }
    }
    return true;
}

// The array has at least `needed` entries along its first dimension.
inline bool check_length_at_least(const ArrayView& v, int64_t needed, const char* arg, const char* why) {
    if (v.shape[0] >= needed) return true;
    PyErr_Format(PyExc_ValueError, "Argument '%s' has %zd entries, fewer than %s (%lld)", arg, v.shape[0], why,
                 static_cast<long long>(needed));
    return false;
}

// Lengths, row counts and batch sizes are 32-bit counts in every kernel: a dimension
// above INT32_MAX would be truncated before it is compared, so it is refused here.
inline bool check_dims_fit_int32(const ArrayView& v, int ndim, const char* arg) {
    for (int d = 0; d < ndim; ++d) {
        if (v.shape[d] > INT32_MAX) {
            PyErr_Format(PyExc_ValueError,
                         "Argument '%s' has %zd entries along dimension %d, more than a 32-bit count holds (%d)", arg,
                         v.shape[d], d, INT32_MAX);
            return false;
        }
    }
    return true;
}

// ---- objects and bound arrays -------------------------------------------------------

// A record argument that the binding let through as None: refused before it is read.
inline bool require_object(PyObject* obj, const char* arg, const char* class_name) {
    if (obj != Py_None) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%s' must be a %s, not None", arg, class_name);
    return false;
}

// An array argument given as None (the binding takes None as an empty array) where
// the call needs a buffer; `what` is the expected array ("a 2-D float32 array").
inline bool require_array_given(const ArrayView& v, const char* arg, const char* what) {
    if (is_bound(v)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%s' must be %s, not None", arg, what);
    return false;
}

// An array field of the record passed as `arg` holds a buffer: neither None nor left
// unset by a constructor that never ran.
inline bool require_array_field(const ArrayView& v, const char* arg, const char* record, const char* field) {
    if (is_bound(v)) return true;
    PyErr_Format(PyExc_ValueError, "Argument '%s': %s.%s holds no array (%s)", arg, record, field,
                 v.owner == nullptr ? "the constructor has not run" : "it is None");
    return false;
}

// Dimension `dim` of the array is exactly `expected`.
inline bool require_extent(const ArrayView& v, int dim, std::ptrdiff_t expected, const char* arg, const char* what) {
    if (v.shape[dim] == expected) return true;
    PyErr_Format(PyExc_ValueError, "Argument '%s' has %zd %s, expected %zd", arg, v.shape[dim], what, expected);
    return false;
}

// ---- thread counts -------------------------------------------------------------------

// Largest thread team an entry point asks OpenMP for. The runtime aborts the process
// when it cannot start the threads it was asked for, so teams are bounded well below
// what a machine can start: 1024, or the OpenMP thread limit when that is lower.
constexpr int32_t kMaxThreadTeam = 1024;

inline int32_t thread_team_limit() {
    const int limit = omp_get_thread_limit();
    return limit > 0 && limit < kMaxThreadTeam ? static_cast<int32_t>(limit) : kMaxThreadTeam;
}

// The upper bound alone, for entry points with their own lower bound.
inline bool check_num_threads_at_most_limit(int32_t num_threads) {
    const int32_t limit = thread_team_limit();
    if (num_threads <= limit) return true;
    PyErr_Format(PyExc_ValueError, "Argument 'num_threads' is %d, more than the %d threads an entry point may start",
                 num_threads, limit);
    return false;
}

// num_threads of a parallel entry point: 0 (OpenMP's default team) up to the limit.
inline bool check_num_threads(int32_t num_threads) {
    if (num_threads < 0) {
        PyErr_Format(PyExc_ValueError, "Argument 'num_threads' must not be negative (got %d)", num_threads);
        return false;
    }
    return check_num_threads_at_most_limit(num_threads);
}

// ---- arrays kept alive -------------------------------------------------------------

// Strong references to the owners of the arrays a call reads through raw pointers.
// Another Python thread may assign a record's field (or re-run its constructor or
// __setstate__) while a kernel runs without the GIL; the field's old buffer then
// stays valid until the call returns. Created and destroyed with the GIL held.
class HeldArrays {
public:
    HeldArrays() = default;
    HeldArrays(const HeldArrays&) = delete;
    HeldArrays& operator=(const HeldArrays&) = delete;
    ~HeldArrays() {
        for (int i = 0; i < count_; ++i) Py_DECREF(owners_[i]);
    }
    void hold(const ArrayView& v) {
        if (v.owner == nullptr || count_ == kCapacity) return;
        owners_[count_++] = Py_NewRef(v.owner);
    }

private:
    static constexpr int kCapacity = 40;   // the most any entry point holds: 4 matrices x 3 + 12 model arrays
    PyObject* owners_[kCapacity];
    int count_ = 0;
};
