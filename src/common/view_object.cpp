/*
 * Implements the view object, which owns one Py_buffer filled by other code through
 * view_object_buffer and lends that same memory to consumers through the buffer protocol. An
 * optional format override is re-exported in place of the exporter's. Indexing, assignment and
 * iteration go through a temporary memoryview of the view itself, and so end up in view_getbuffer.
 * view_type_ready prepares the static type once. view_object_new zeroes the buffer, so a NULL
 * buf.obj marks a view that holds nothing yet.
 */
#include "view_object.h"

#include <cstring>

#include "pyref.h"
#include "static_type.h"

namespace {

struct ViewObject {
    PyObject_HEAD
    Py_buffer buf;        // buf.obj == nullptr until a buffer has been acquired
    const char* format;   // format re-exported to consumers; buf.format stays the exporter's
};

void view_dealloc(PyObject* self) {
    ViewObject* v = reinterpret_cast<ViewObject*>(self);
    // Releases only a buffer that was acquired; a new view has a zeroed buf.obj.
    if (v->buf.obj != nullptr) PyBuffer_Release(&v->buf);
    Py_TYPE(self)->tp_free(self);
}

// Hands out the held pointers directly, with no copy. Each export takes a reference to the view,
// so the view, and with it the held buffer, lives until the consumer releases its export.
int view_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    ViewObject* v = reinterpret_cast<ViewObject*>(self);
    if (v->buf.obj == nullptr) {
        PyErr_SetString(PyExc_ValueError, "array view holds no buffer");
        return -1;
    }
    const Py_buffer& b = v->buf;
    // The held buffer is C-contiguous; a consumer that needs Fortran order must be
    // refused rather than handed row-major memory (1-D and degenerate shapes are both).
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !PyBuffer_IsContiguous(&b, 'F')) {
        PyErr_SetString(PyExc_BufferError, "array view is not Fortran contiguous");
        return -1;
    }
    view->buf = b.buf;
    view->obj = Py_NewRef(self);
    view->len = b.len;
    view->itemsize = b.itemsize;
    view->readonly = 0;
    view->ndim = b.ndim;
    // The override is used when set, otherwise the exporter's format; no format is given unless
    // PyBUF_FORMAT was requested.
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(v->format ? v->format : b.format) : nullptr;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? b.shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? b.strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

Py_ssize_t view_length(PyObject* self) {
    ViewObject* v = reinterpret_cast<ViewObject*>(self);
    if (v->buf.obj == nullptr || v->buf.ndim == 0) {
        PyErr_SetString(PyExc_TypeError, "array view has no length");
        return -1;
    }
    // Without a shape, the length comes from the byte count: 40 bytes of 4-byte items gives 10.
    return v->buf.shape ? v->buf.shape[0] : v->buf.len / v->buf.itemsize;
}

// Item access goes through a memoryview of this object, so indexing, slicing and
// item assignment follow the memoryview rules (items read as Python ints/floats).
PyObject* view_getitem(PyObject* self, PyObject* key) {
    PyRef mv(PyMemoryView_FromObject(self));
    if (!mv) return nullptr;
    return PyObject_GetItem(mv.get(), key);
}

PyObject* view_iter(PyObject* self) {
    PyRef mv(PyMemoryView_FromObject(self));
    if (!mv) return nullptr;
    return PyObject_GetIter(mv.get());
}

int view_setitem(PyObject* self, PyObject* key, PyObject* value) {
    PyRef mv(PyMemoryView_FromObject(self));
    if (!mv) return -1;
    // A NULL value means deletion, which memoryview refuses for its items.
    return value ? PyObject_SetItem(mv.get(), key, value) : PyObject_DelItem(mv.get(), key);
}

PyObject* view_shape(PyObject* self, void*) {
    ViewObject* v = reinterpret_cast<ViewObject*>(self);
    // A view that holds no buffer has ndim 0 and gives ().
    PyRef shape(PyTuple_New(v->buf.ndim));
    if (!shape) return nullptr;
    for (int d = 0; d < v->buf.ndim; ++d) {
        PyObject* n = PyLong_FromSsize_t(v->buf.shape[d]);
        if (!n) return nullptr;
        PyTuple_SET_ITEM(shape.get(), d, n);
    }
    return shape.release();
}

PyObject* view_ndim(PyObject* self, void*) {
    return PyLong_FromLong(reinterpret_cast<ViewObject*>(self)->buf.ndim);
}

PyObject* view_reduce(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError,
                    "array views cannot be pickled or copied; save the underlying arrays with NumPy instead");
    return nullptr;
}

PyObject* view_repr(PyObject* self) {
    ViewObject* v = reinterpret_cast<ViewObject*>(self);
    PyRef shape(view_shape(self, nullptr));
    if (!shape) return nullptr;
    // Prints like <array view shape=(3, 4) format='f'>. "B" shows only when there is no override,
    // even if the held buffer has its own format.
    return PyUnicode_FromFormat("<array view shape=%R format='%s'>", shape.get(), v->format ? v->format : "B");
}

PyBufferProcs view_as_buffer = {view_getbuffer, nullptr};

PyMappingMethods view_as_mapping = {view_length, view_getitem, view_setitem};

PyMethodDef view_methods[] = {
    {"__reduce__", view_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", view_reduce, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef view_getset[] = {
    {"shape", view_shape, nullptr, nullptr, nullptr},
    {"ndim", view_ndim, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject ViewType = blank_type();

}  // namespace

int view_type_ready() {
    // The READY flag makes this idempotent, so every module's exec may call it.
    if (ViewType.tp_flags & Py_TPFLAGS_READY) return 0;
    ViewType.tp_name = "halvendrix.array_view";
    ViewType.tp_basicsize = sizeof(ViewObject);
    ViewType.tp_dealloc = view_dealloc;
    ViewType.tp_repr = view_repr;
    ViewType.tp_as_mapping = &view_as_mapping;
    ViewType.tp_as_buffer = &view_as_buffer;
    ViewType.tp_iter = view_iter;
    ViewType.tp_flags = Py_TPFLAGS_DEFAULT;
    ViewType.tp_doc = "Buffer-exporting view over an array held by a model object.";
    ViewType.tp_methods = view_methods;
    ViewType.tp_getset = view_getset;
    return PyType_Ready(&ViewType);
}

PyObject* view_object_new() {
    // PyObject_New does not zero the instance, hence the explicit reset of buf and format.
    ViewObject* v = PyObject_New(ViewObject, &ViewType);
    if (v == nullptr) return nullptr;
    std::memset(&v->buf, 0, sizeof v->buf);
    v->format = nullptr;
    return reinterpret_cast<PyObject*>(v);
}

// The caller acquires into this pointer, typically with PyObject_GetBuffer, which gives the view
// ownership of the release.
Py_buffer* view_object_buffer(PyObject* view) { return &reinterpret_cast<ViewObject*>(view)->buf; }

void view_object_set_format(PyObject* view, const char* format) {
    reinterpret_cast<ViewObject*>(view)->format = format;
}
