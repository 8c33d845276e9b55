// Binding of entry-point and constructor arguments: matching positional and keyword
// arguments, typed array views with the buffer checks, C int / double / float /
// truth conversions and class checks, each with the system's exact messages.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "array_view.h"

enum class ElemType { Int32, UInt32, Float32, Float64 };

// ---- argument matching ---------------------------------------------------------

struct Signature {
    const char* name;            // function name used in messages
    const char* const* params;   // parameter names in declaration order
    int n_params;
    int n_required;
};

constexpr int kMaxParams = 24;

// Matches arguments to parameters. values[i] receives a borrowed reference, or
// nullptr for an optional parameter that was not given.
bool match_vectorcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, PyObject** values);
bool match_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** values);
void raise_argument_count(const char* name, bool exact, Py_ssize_t min, Py_ssize_t max,
                          Py_ssize_t given);

// ---- scalar conversions ----------------------------------------------------------

bool to_c_int(PyObject* obj, int32_t* out);
bool to_c_double(PyObject* obj, double* out);
bool to_flt(PyObject* obj, float* out);   // converted to double, then rounded to float
int to_truth(PyObject* obj);              // 1 or 0; -1 with an exception set
// None passes; otherwise obj must be an instance of type (or a subclass).
bool check_class(PyObject* obj, PyTypeObject* type, const char* param);

// ---- typed arrays ------------------------------------------------------------------

// Binds obj as a writable C-contiguous buffer of ndim dimensions and the given
// element type. None binds as an empty array (owner Py_None, no data, length 0).
// On success out holds a new reference in out->owner; on failure out is untouched.
bool bind_array(PyObject* obj, int ndim, ElemType type, ArrayView* out);
void release_array(ArrayView* view);
// Replaces *field with a freshly bound view of value: binds and checks first (every
// dimension must fit a 32-bit count; `name` appears in the refusal), then releases
// the previous view, so a refused value leaves the field as it was.
bool assign_array(ArrayView* field, PyObject* value, int ndim, ElemType type, const char* name);
// The Python value of an array field: the view object, None, or an AttributeError
// naming the field when it was never assigned.
PyObject* array_field_value(const ArrayView& field, const char* class_name, const char* field_name);

// A bound array released when it goes out of scope.
struct OwnedView {
    ArrayView view{};
    OwnedView() = default;
    OwnedView(const OwnedView&) = delete;
    OwnedView& operator=(const OwnedView&) = delete;
    ~OwnedView() {
        if (view.owner != nullptr) release_array(&view);
    }
};

inline bool is_bound(const ArrayView& v) { return v.owner != nullptr && v.owner != Py_None; }

// ---- declarative parameter lists -------------------------------------------------
//
// A callable's arguments arrive in a plain struct of its own, one named member per
// parameter, filled through a Param table that gives each parameter's name, its kind
// and the offset of its member. A reader of an implementation sees `a.user_ids`, never
// a position. Member types by kind: Class and Object take PyObject* (borrowed), the
// array kinds ArrayView, CInt int32_t, CDouble double, Flt float, Truth bool.


enum class Kind {
    Class,      // an instance of *cls or None
    IntArray1,  // 1-D int32
    FltArray1,  // 1-D float32
    FltArray2,  // 2-D float32
    DblArray1,  // 1-D float64
    DblArray2,  // 2-D float64
    CInt,
    CDouble,
    Flt,
    Truth,
    Object,     // any object, passed through
};

// Whether parameters of this kind are bound as an ArrayView.
inline bool is_array_kind(Kind kind) {
    return kind == Kind::IntArray1 || kind == Kind::FltArray1 || kind == Kind::FltArray2 || kind == Kind::DblArray1 ||
           kind == Kind::DblArray2;
}

struct Param {
    const char* name;
    Kind kind;
    std::size_t offset;              // of the parameter's member in the argument struct
    PyTypeObject** cls = nullptr;    // for Kind::Class: where the imported class is kept
};

template <Kind K>
struct KindMember { using type = PyObject*; };
template <> struct KindMember<Kind::IntArray1> { using type = ArrayView; };
template <> struct KindMember<Kind::FltArray1> { using type = ArrayView; };
template <> struct KindMember<Kind::FltArray2> { using type = ArrayView; };
template <> struct KindMember<Kind::DblArray1> { using type = ArrayView; };
template <> struct KindMember<Kind::DblArray2> { using type = ArrayView; };
template <> struct KindMember<Kind::CInt> { using type = int32_t; };
template <> struct KindMember<Kind::CDouble> { using type = double; };
template <> struct KindMember<Kind::Flt> { using type = float; };
template <> struct KindMember<Kind::Truth> { using type = bool; };

// The member's offset, after checking at compile time that its type suits the kind.
template <Kind K, class Member>
constexpr std::size_t param_offset(std::size_t offset) {
    static_assert(std::is_same_v<Member, typename KindMember<K>::type>, "argument member of the wrong type");
    return offset;
}

// PARAM(FitWarpArgs, user_ids, IntArray1): parameter "user_ids" bound into member user_ids.
#define PARAM(Args, member, kind) \
    Param { #member, Kind::kind, param_offset<Kind::kind, decltype(Args::member)>(offsetof(Args, member)) }
// CLASS_PARAM(FitWarpArgs, model, &FastQuorvane_type): an instance of the class kept there, or None.
#define CLASS_PARAM(Args, member, cls_slot)                                                        \
    Param {                                                                                        \
        #member, Kind::Class, param_offset<Kind::Class, decltype(Args::member)>(offsetof(Args, member)), \
            cls_slot                                                                               \
    }

// Converts values[] in declaration order (arrays and scalars) into the members of
// *args, then checks the class-typed parameters in declaration order. Every values[i]
// must be set (the caller fills in defaults). Returns false with an exception set at
// the first failure; views bound so far stay in *args for release_params.
bool bind_params(const Param* params, int n_params, PyObject* const* values, void* args);
// Releases the array views bound into *args (members still holding an owner).
void release_params(const Param* params, int n_params, void* args);

// An argument struct of type Args, value-initialised, whose views are released when it
// goes out of scope.
template <class Args>
struct BoundArgs {
    Args args{};
    const Param* params;
    int n_params;
    BoundArgs(const Param* p, int n) : params(p), n_params(n) {}
    BoundArgs(const BoundArgs&) = delete;
    BoundArgs& operator=(const BoundArgs&) = delete;
    ~BoundArgs() { release_params(params, n_params, &args); }
    bool bind(PyObject* const* values) { return bind_params(params, n_params, values, &args); }
};
