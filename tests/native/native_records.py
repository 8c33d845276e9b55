"""ctypes mirrors of the native records and tables the tests reach directly: the bound
array description (src/common/array_view.h), CSRMatrix's method table, the buffer
protocol's Py_buffer, capsules, and the C functions of the two-tower __capi__ tables."""

import ctypes

# ------------------------------------------------------------------------- capsules

_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype, _capsule_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype, _capsule_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]


def capsule_name(capsule):
    """The capsule's name as bytes, or None for an unnamed capsule."""
    return _capsule_name(capsule)


def capsule_pointer(capsule):
    """The capsule's pointer, fetched with the capsule's own name."""
    return _capsule_pointer(capsule, _capsule_name(capsule))


# ---------------------------------------------------------------------- array views


class ArrayView(ctypes.Structure):
    """The native description of a bound array."""
    _fields_ = [("owner", ctypes.c_void_p), ("data", ctypes.c_void_p), ("shape", ctypes.c_ssize_t * 8),
                ("strides", ctypes.c_ssize_t * 8), ("suboffsets", ctypes.c_ssize_t * 8)]


def array_view(array):
    """A view of a NumPy array as the binding would describe it (strides in bytes)."""
    v = ArrayView(id(array), array.ctypes.data)
    for d in range(array.ndim):
        v.shape[d], v.strides[d] = array.shape[d], array.strides[d]
    for d in range(8):
        v.suboffsets[d] = -1
    return v


def fptr(array):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_float))


# ---------------------------------------------------------- CSRMatrix method table

ROW_ACCESSOR = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.py_object, ctypes.c_int32)


class VTable(ctypes.Structure):
    _fields_ = [("get_row_start", ROW_ACCESSOR), ("get_row_end", ROW_ACCESSOR)]


def csr_vtable(csr_class):
    """The method table in the class's __vtable__ capsule."""
    return VTable.from_address(capsule_pointer(vars(csr_class)["__vtable__"]))


# --------------------------------------------------------------------- Py_buffer


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


PyBUF_STRIDES, PyBUF_FORMAT = 0x0018, 0x0004
PyBUF_C_CONTIGUOUS, PyBUF_F_CONTIGUOUS, PyBUF_ANY_CONTIGUOUS = 0x0020 | 0x0018, 0x0040 | 0x0018, 0x0080 | 0x0018

get_buffer, release_buffer = ctypes.pythonapi.PyObject_GetBuffer, ctypes.pythonapi.PyBuffer_Release
get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
release_buffer.argtypes = [ctypes.POINTER(PyBuffer)]

# ------------------------------------------------------------- two-tower __capi__

F, I, D, FP, V = ctypes.c_float, ctypes.c_int, ctypes.c_double, ctypes.POINTER(ctypes.c_float), ArrayView
# The drivers take the interpreter lock as held and release it themselves, so they are
# called through PYFUNCTYPE (which keeps the lock); the kernels run without it.
CAPI_PROTOTYPES = {
    "c_dot": ctypes.CFUNCTYPE(F, FP, FP, I),
    "c_sigmoid": ctypes.CFUNCTYPE(F, F),
    "c_rand_r": ctypes.CFUNCTYPE(ctypes.c_uint, ctypes.POINTER(ctypes.c_uint)),
    "tower_backward_update": ctypes.CFUNCTYPE(None, *[V] * 10, I, FP, FP, I, I, I, D, D, FP),
    "tower_forward_single": ctypes.CFUNCTYPE(None, *[V] * 5, I, I, I, I, FP, FP),
    "c_fit_two_tower": ctypes.PYFUNCTYPE(None, V, V, V, ctypes.c_void_p, D, D, I, V, FP, I),
    "c_tower_forward": ctypes.PYFUNCTYPE(None, *[V] * 8, I, I),
}


def capi(module, name):
    """The C function the module publishes under name in its __capi__ table."""
    return CAPI_PROTOTYPES[name](capsule_pointer(module.__capi__[name]))
