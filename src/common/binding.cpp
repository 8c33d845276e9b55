/*
 * Binds Python call arguments to C parameters. Positional and keyword arguments are matched
 * against a Signature into a values array of borrowed references; bind_params then converts each
 * value by a declarative Param table into a struct at each Param's byte offset. Numbers become C
 * scalars, and buffers become typed C-contiguous views whose owner object keeps the Py_buffer
 * alive until release_params or release_array drops it. On failure each function sets a Python
 * exception and returns false, or nullptr or -1 where it returns an object or a truth value.
 */
#include "binding.h"

#include <cstring>

#include "contract.h"
#include "pyref.h"
#include "view_object.h"

// ---- argument matching ---------------------------------------------------------

void raise_argument_count(const char* name, bool exact, Py_ssize_t min, Py_ssize_t max,
                          Py_ssize_t given) {
    // The count reported is the minimum when too few arguments were given and the maximum
    // otherwise; exact overrides the wording. For example, min 2, max 4 and given 1 produce "takes
    // at least 2 positional arguments (1 given)".
    const char* more_or_less;
    Py_ssize_t expected;
    if (given < min) {
        expected = min;
        more_or_less = "at least";
    } else {
        expected = max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 name, more_or_less, expected, (expected == 1) ? "" : "s", given);
}

namespace {

// Keyword arguments as parallel arrays of names and values (borrowed).
struct Keywords {
    // Each names[i] pairs with values[i].
    PyObject* const* names;   // vectorcall: items of kwnames
    PyObject* const* values;
    Py_ssize_t count;
};

// Returns the first parameter whose ASCII name equals key, or -1 if none does; key must already be
// known to be a str.
int param_index(const Signature& sig, PyObject* key) {
    for (int i = 0; i < sig.n_params; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) return i;
    }
    return -1;
}

// Mirrors the binding order: too many positionals first; then each parameter after
// the positionals is looked up among the keywords (a missing required one reports
// its own position as the count given); leftover keywords are then diagnosed.
bool match(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, const Keywords& kw,
           PyObject** values) {
    // When there are no optional parameters, the message says "exactly".
    const bool exact = sig.n_required == sig.n_params;
    // When keywords are present, too few positionals are not an error yet, because keywords may
    // supply the missing required parameters; the loop below checks them.
    if (nargs > sig.n_params || (kw.count == 0 && nargs < sig.n_required)) {
        raise_argument_count(sig.name, exact, sig.n_required, sig.n_params, nargs);
        return false;
    }
    // Parameters not supplied stay nullptr, and values must have room for n_params entries.
    for (int i = 0; i < sig.n_params; ++i) values[i] = i < nargs ? args[i] : nullptr;
    if (kw.count == 0) return true;

    Py_ssize_t used = 0;
    // Only parameters after the positionals are looked up. A keyword naming a parameter that was
    // already given positionally is never counted in used, so it reaches the duplicate check
    // below.
    for (int i = static_cast<int>(nargs); i < sig.n_params; ++i) {
        for (Py_ssize_t k = 0; k < kw.count; ++k) {
            PyObject* key = kw.names[k];
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) {
                values[i] = kw.values[k];
                ++used;
                break;
            }
        }
        // The position of the first missing required parameter is reported as the count given.
        // With params a, b, c all required, the call f(1, c=3) stops at b (i = 1) and reports "(1
        // given)".
        if (values[i] == nullptr && i < sig.n_required) {
            raise_argument_count(sig.name, exact, sig.n_required, sig.n_params, i);
            return false;
        }
    }
    // If every keyword was consumed, the match is complete; otherwise the second pass reports why
    // one was left over.
    if (used == kw.count) return true;
    // The checks run in this order: a non-string key, then an unknown name, then a name already
    // given positionally.
    for (Py_ssize_t k = 0; k < kw.count; ++k) {
        PyObject* key = kw.names[k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        const int index = param_index(sig, key);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
            return false;
        }
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name, key);
            return false;
        }
    }
    return true;
}

}  // namespace

bool match_vectorcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, PyObject** values) {
    // In a vectorcall the keyword values follow the positionals in args, and kwnames holds their
    // names in the same order.
    Keywords kw{nullptr, nullptr, 0};
    if (kwnames != nullptr) {
        kw.count = PyTuple_GET_SIZE(kwnames);
        kw.names = &PyTuple_GET_ITEM(kwnames, 0);
        kw.values = args + nargs;
    }
    return match(sig, args, nargs, kw, values);
}

bool match_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** values) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // Fixed stack buffers serve the common case; larger dicts take the list path below.
    PyObject* names[kMaxParams + 8];
    PyObject* kwvalues[kMaxParams + 8];
    Keywords kw{names, kwvalues, 0};
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        const Py_ssize_t count = PyDict_GET_SIZE(kwargs);
        if (count > kMaxParams + 8) {
            // More keywords than parameters: at least one is unknown or repeated.
            PyRef keys(PyDict_Keys(kwargs));
            if (!keys) return false;
            // PyDict_Keys and PyDict_Values list the entries in the same order, so item i of each
            // pairs up. The PyRef holders keep both lists alive while match reads their items.
            PyRef vals(PyDict_Values(kwargs));
            if (!vals) return false;
            Keywords big{&PyList_GET_ITEM(keys.get(), 0), &PyList_GET_ITEM(vals.get(), 0), count};
            return match(sig, &PyTuple_GET_ITEM(args, 0), nargs, big, values);
        }
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        // PyDict_Next yields borrowed references, so the dict must not change until match returns.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            names[kw.count] = key;
            kwvalues[kw.count] = value;
            ++kw.count;
        }
    }
    // An empty tuple passes nullptr rather than the address of a nonexistent item 0; match reads
    // args only below nargs.
    return match(sig, nargs ? &PyTuple_GET_ITEM(args, 0) : nullptr, nargs, kw, values);
}

// ---- scalar conversions ----------------------------------------------------------

bool to_c_int(PyObject* obj, int32_t* out) {
    // owned holds the result of __int__, so it is released on every return path.
    PyRef owned;
    if (!PyLong_Check(obj)) {
        // Objects that are not int are accepted only through nb_int. bool passes PyLong_Check
        // directly and converts to 0 or 1.
        PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
        if (nb == nullptr || nb->nb_int == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        owned.reset(nb->nb_int(obj));
        if (!owned) return false;
        if (!PyLong_Check(owned.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(owned.get())->tp_name);
            return false;
        }
        obj = owned.get();
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // A result of -1 is an error only when an exception is pending, because -1 is also a valid
    // value.
    if (value == -1 && PyErr_Occurred()) return false;
    // The value is read as long long but must fit int32, so 2**31 raises OverflowError just as an
    // overflowing long long does.
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
        return false;
    }
    *out = static_cast<int32_t>(value);
    return true;
}

bool to_c_double(PyObject* obj, double* out) {
    // Exact floats and float subclasses are read directly; any other object goes through
    // PyFloat_AsDouble's conversion.
    const double value = PyFloat_Check(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    *out = value;
    return true;
}

// Narrows the converted double to float with no range check of its own.
bool to_flt(PyObject* obj, float* out) {
    double value;
    if (!to_c_double(obj, &value)) return false;
    *out = static_cast<float>(value);
    return true;
}

// True, False and None skip PyObject_IsTrue; otherwise a negative result from it is returned as -1
// with its exception set.
int to_truth(PyObject* obj) {
    if (obj == Py_True) return 1;
    if (obj == Py_False || obj == Py_None) return 0;
    const int truth = PyObject_IsTrue(obj);
    return truth < 0 ? -1 : (truth ? 1 : 0);
}

// None always passes, so any Class parameter accepts None.
bool check_class(PyObject* obj, PyTypeObject* type, const char* param) {
    if (obj == Py_None || PyObject_TypeCheck(obj, type)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, type->tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

// ---- typed arrays ------------------------------------------------------------------

namespace {

struct ExpectedType {
    const char* name;
    // These group letters match those set by type_char_info, so compatibility is decided by
    // comparing group and size, not the exact character.
    char group;       // 'I' signed integer, 'U' unsigned integer, 'R' floating point
    size_t size;
};

// Float32 leaves the switch and takes the final return.
ExpectedType expected_type(ElemType type) {
    switch (type) {
        case ElemType::Int32: return {"int", 'I', 4};
        case ElemType::UInt32: return {"unsigned int", 'U', 4};
        case ElemType::Float64: return {"double", 'R', 8};
        case ElemType::Float32: break;
    }
    return {"flt", 'R', 4};
}

// Used only to name the received type in the dtype-mismatch message.
const char* describe_type_char(char c) {
    switch (c) {
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case '?': return "'bool'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'n': return "'Py_ssize_t'";
        case 'N': return "'size_t'";
        case 'e': return "'half'";
        case 'f': return "'float'";
        case 'd': return "'double'";
        case 'g': return "'long double'";
        case 'Z': return "'complex'";
        case 'T': return "a struct";
        case 'O': return "Python object";
        case 'P': return "a pointer";
        case 's': case 'p': return "a string";
        case 0: return "end";
        default: return "unparseable format string";
    }
}

// Kind group and size of a struct-module type character, with native or standard
// sizes. Returns false for characters that are not a single number type.
bool type_char_info(char c, bool native, char* group, size_t* size) {
    // In native mode 'l' and 'L' take the platform's long size, while '=' and '<' use 4 bytes; so
    // "<l" counts as a 4-byte signed integer and matches Int32.
    switch (c) {
        case 'b': *group = 'I'; *size = 1; return true;
        case 'h': *group = 'I'; *size = 2; return true;
        case 'i': *group = 'I'; *size = 4; return true;
        case 'l': *group = 'I'; *size = native ? sizeof(long) : 4; return true;
        case 'q': *group = 'I'; *size = 8; return true;
        case 'n': *group = 'I'; *size = sizeof(Py_ssize_t); return true;
        case 'B': case '?': *group = 'U'; *size = 1; return true;
        case 'H': *group = 'U'; *size = 2; return true;
        case 'I': *group = 'U'; *size = 4; return true;
        case 'L': *group = 'U'; *size = native ? sizeof(unsigned long) : 4; return true;
        case 'Q': *group = 'U'; *size = 8; return true;
        case 'N': *group = 'U'; *size = sizeof(size_t); return true;
        case 'e': *group = 'R'; *size = 2; return true;
        case 'f': *group = 'R'; *size = 4; return true;
        case 'd': *group = 'R'; *size = 8; return true;
        case 'g': *group = 'R'; *size = sizeof(long double); return true;
        default: return false;
    }
}

const char* native_format(ElemType type) {
    switch (type) {
        case ElemType::Int32: return "i";
        case ElemType::UInt32: return "I";
        case ElemType::Float64: return "d";
        case ElemType::Float32: break;
    }
    return "f";
}

bool check_format(const Py_buffer& buf, ElemType type) {
    const ExpectedType want = expected_type(type);
    // A buffer without a format string is treated as unsigned bytes.
    const char* fmt = buf.format ? buf.format : "B";
    bool native = true;
    if (*fmt == '@') {
        ++fmt;
    } else if (*fmt == '=' || *fmt == '<') {
        native = false;
        ++fmt;
    } else if (*fmt == '>' || *fmt == '!') {
        PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
        return false;
    }
    // An explicit count of 1 is skipped, so "1f" reads as "f". A bare "1" is not skipped and then
    // fails the type lookup below.
    if (fmt[0] == '1' && fmt[1] != '\0' && (fmt[1] < '0' || fmt[1] > '9')) ++fmt;  // explicit count of 1
    char c = fmt[0];
    if (c == 'T' && fmt[1] == '{') c = 'T';
    char group = 0;
    size_t size = 0;
    // Exactly one character must remain, so "2f", "ff" and struct formats are rejected.
    const bool single = c != 0 && fmt[1] == '\0';
    if (!single || !type_char_info(c, native, &group, &size) || group != want.group || size != want.size) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                     want.name, "'", describe_type_char(c));
        return false;
    }
    // The exporter's itemsize must also equal the expected size, not just its format character.
    if (static_cast<size_t>(buf.itemsize) != want.size) {
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     static_cast<size_t>(buf.itemsize), buf.itemsize == 1 ? "" : "s", want.name, want.size,
                     want.size == 1 ? "" : "s");
        return false;
    }
    return true;
}

}  // namespace

// None gives a view with no data whose owner is a new reference to None, so release_array and
// array_field_value handle it like any bound array. Otherwise a holder object owns the Py_buffer
// and becomes the view's owner.
bool bind_array(PyObject* obj, int ndim, ElemType type, ArrayView* out) {
    if (obj == Py_None) {
        ArrayView v{};
        Py_INCREF(Py_None);
        v.owner = Py_None;
        for (int d = 0; d < kMaxDims; ++d) v.suboffsets[d] = -1;
        *out = v;
        return true;
    }
    PyRef holder(view_object_new());
    if (!holder) return false;
    Py_buffer* buf = view_object_buffer(holder.get());
    // The request asks for a format, C-contiguity and writability, so read-only exporters fail
    // here.
    if (PyObject_GetBuffer(obj, buf, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) return false;
    if (buf->ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim,
                     buf->ndim);
        return false;
    }
    if (!check_format(*buf, type)) return false;
    // check_format refuses big-endian formats, so every accepted one ("f", "<f", "=f",
    // "@1f", ...) describes this little-endian machine's 4-byte element. Consumers get
    // the plain native character, which memoryview (and so item access) can read.
    view_object_set_format(holder.get(), native_format(type));
    if (!PyBuffer_IsContiguous(buf, 'C')) {
        PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
        return false;
    }
    ArrayView v{};
    v.data = static_cast<char*>(buf->buf);
    // Strides are derived from the shape: for a C-contiguous buffer they are the
    // packed ones, whatever the exporter reports for dimensions of length 1.
    Py_ssize_t stride = buf->itemsize;
    // Strides are filled from the last dimension back. For a float buffer of shape (3, 5),
    // strides[1] = 4 and strides[0] = 20.
    for (int d = ndim - 1; d >= 0; --d) {
        // If the exporter gives no shape, the length comes from len / itemsize; for example, 40
        // bytes of 4-byte items give 10.
        v.shape[d] = buf->shape ? buf->shape[d] : buf->len / buf->itemsize;
        v.strides[d] = stride;
        stride *= v.shape[d];
    }
    for (int d = 0; d < kMaxDims; ++d) v.suboffsets[d] = -1;
    // The view takes over the holder's reference, and release_array drops it.
    v.owner = holder.release();
    *out = v;
    return true;
}

// Fields are cleared before the decref, so a second call only passes nullptr to Py_XDECREF, which
// ignores it.
void release_array(ArrayView* view) {
    PyObject* owner = view->owner;
    view->owner = nullptr;
    view->data = nullptr;
    Py_XDECREF(owner);
}

// The new value is bound and checked before the swap, so on failure the field keeps its old view.
// The old view is released only after the new one is in place.
bool assign_array(ArrayView* field, PyObject* value, int ndim, ElemType type, const char* name) {
    ArrayView fresh;
    if (!bind_array(value, ndim, type, &fresh)) return false;
    if (!check_dims_fit_int32(fresh, ndim, name)) {
        release_array(&fresh);
        return false;
    }
    ArrayView old = *field;
    *field = fresh;
    release_array(&old);
    return true;
}

// An owner of nullptr means the field was never bound. A field bound from None returns None, since
// its owner is Py_None.
PyObject* array_field_value(const ArrayView& field, const char* class_name, const char* field_name) {
    if (field.owner == nullptr) {
        PyErr_Format(PyExc_AttributeError,
                     "%s.%s is not set: the instance was created without running its constructor",
                     class_name, field_name);
        return nullptr;
    }
    Py_INCREF(field.owner);
    return field.owner;
}

// ---- declarative parameter lists -------------------------------------------------

namespace {

// p.offset is a byte offset into the args struct, and T must be the field type that the Param's
// kind implies.
template <class T>
T& member(void* args, const Param& p) {
    return *reinterpret_cast<T*>(static_cast<char*>(args) + p.offset);
}

}  // namespace

// Skips views whose owner is nullptr, so this can follow a bind_params that stopped part-way,
// provided views never bound start with owner nullptr.
void release_params(const Param* params, int n_params, void* args) {
    for (int i = 0; i < n_params; ++i) {
        if (!is_array_kind(params[i].kind)) continue;
        ArrayView& view = member<ArrayView>(args, params[i]);
        if (view.owner != nullptr) release_array(&view);
    }
}

// Converts parameters in table order and stops at the first failure, leaving earlier fields bound
// for release_params. Class type checks run only after every conversion has succeeded.
bool bind_params(const Param* params, int n_params, PyObject* const* values, void* args) {
    for (int i = 0; i < n_params; ++i) {
        const Param& p = params[i];
        PyObject* v = values[i];
        bool ok = true;
        switch (p.kind) {
            case Kind::IntArray1:
            case Kind::FltArray1:
            case Kind::FltArray2:
            case Kind::DblArray1:
            case Kind::DblArray2: {
                // The *2 kinds are 2-D and the rest 1-D. IntArray1 maps to Int32, the Dbl kinds to
                // Float64, and the others to Float32.
                const int ndim = p.kind == Kind::FltArray2 || p.kind == Kind::DblArray2 ? 2 : 1;
                const ElemType type = p.kind == Kind::IntArray1   ? ElemType::Int32
                                      : p.kind == Kind::DblArray1 || p.kind == Kind::DblArray2 ? ElemType::Float64
                                                                                                : ElemType::Float32;
                ArrayView& view = member<ArrayView>(args, p);
                ok = bind_array(v, ndim, type, &view) && check_dims_fit_int32(view, ndim, p.name);
                break;
            }
            case Kind::CInt: ok = to_c_int(v, &member<int32_t>(args, p)); break;
            case Kind::CDouble: ok = to_c_double(v, &member<double>(args, p)); break;
            case Kind::Flt: ok = to_flt(v, &member<float>(args, p)); break;
            case Kind::Truth: {
                const int t = to_truth(v);
                ok = t >= 0;
                // The field is written even when to_truth failed, in which case it is false and
                // the function returns false.
                member<bool>(args, p) = t > 0;
                break;
            }
            case Kind::Class:
            // Class and Object values are stored as borrowed pointers with no reference taken.
            case Kind::Object: member<PyObject*>(args, p) = v; break;
        }
        if (!ok) return false;
    }
    for (int i = 0; i < n_params; ++i) {
        if (params[i].kind == Kind::Class && !check_class(values[i], *params[i].cls, params[i].name)) return false;
    }
    return true;
}
