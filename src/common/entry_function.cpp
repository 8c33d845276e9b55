/*
 * Defines the callable type behind each entry point that add_entry_function registers. A call
 * arrives through vectorcall, or through tp_call, which forwards to it. The arguments are matched
 * against the parameter names copied from the EntrySpec, missing optional ones are filled from the
 * object's defaults tuple, and spec->call then binds the values and runs the implementation.
 * entry_function_type_ready must run before any instance is created.
 */
#include "entry_function.h"

#include <cstddef>

#include <structmember.h>

#include "pyref.h"
#include "static_type.h"

namespace {

// One object per entry point. spec is borrowed and must outlive the object. name, module, doc and
// defaults are owned references. param_names holds the spec's parameter names side by side, so a
// Signature can point straight at them.
struct EntryFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const EntrySpec* spec;
    PyObject* name;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;
    const char* param_names[kMaxParams];
};

PyObject* entry_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    EntryFunction* f = reinterpret_cast<EntryFunction*>(callable);
    const EntrySpec* spec = f->spec;
    const Signature sig{spec->name, f->param_names, spec->n_params, spec->n_required};
    PyObject* values[kMaxParams];
    if (!match_vectorcall(sig, args, PyVectorcall_NARGS(nargsf), kwnames, values)) return nullptr;
    // match_vectorcall leaves nullptr for each optional parameter that was not given. The defaults
    // tuple lists only the optional parameters: with 5 parameters of which 3 are required, a
    // missing values[4] takes defaults[1].
    for (int i = spec->n_required; i < spec->n_params; ++i) {
        if (values[i] == nullptr) values[i] = PyTuple_GET_ITEM(f->defaults, i - spec->n_required);
    }
    return spec->call(spec->params, spec->n_params, values);
}

// Drops the four owned references; spec and param_names are not owned.
void entry_dealloc(PyObject* self) {
    EntryFunction* f = reinterpret_cast<EntryFunction*>(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->defaults);
    Py_TYPE(self)->tp_free(self);
}

PyObject* entry_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U>", reinterpret_cast<EntryFunction*>(self)->name);
}

// Entry points pickle as built-in functions do: by reference to the module-level
// object of the same qualified name. Copying therefore returns the object itself.
PyObject* entry_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<EntryFunction*>(self)->name);
}

// inspect reads __text_signature__ only from built-in functions and method
// descriptors, which this type is neither, so the signature is offered ready-made:
// every parameter is positional-or-keyword, the optional ones with their defaults.
PyObject* entry_signature(PyObject* self, void*) {
    EntryFunction* f = reinterpret_cast<EntryFunction*>(self);
    const EntrySpec* spec = f->spec;
    PyRef inspect(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    PyRef parameter(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter) return nullptr;
    PyRef kind(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    PyRef params(PyList_New(spec->n_params));
    if (!kind || !params) return nullptr;
    for (int i = 0; i < spec->n_params; ++i) {
        // Each parameter is built as inspect.Parameter(name, POSITIONAL_OR_KEYWORD), with
        // default=... added for those past n_required. A null kwargs pointer passes no keyword
        // arguments.
        PyRef args(Py_BuildValue("(sO)", spec->params[i].name, kind.get()));
        if (!args) return nullptr;
        PyRef kwargs;
        if (i >= spec->n_required) {
            kwargs.reset(Py_BuildValue("{sO}", "default", PyTuple_GET_ITEM(f->defaults, i - spec->n_required)));
            if (!kwargs) return nullptr;
        }
        PyObject* p = PyObject_Call(parameter.get(), args.get(), kwargs.get());
        if (p == nullptr) return nullptr;
        // PyList_SET_ITEM steals p, so the list owns it. An early return releases the list
        // together with the items placed so far.
        PyList_SET_ITEM(params.get(), i, p);
    }
    PyRef signature(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature) return nullptr;
    return PyObject_CallOneArg(signature.get(), params.get());
}

PyMethodDef entry_methods[] = {
    {"__reduce__", entry_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef entry_getset[] = {
    {"__signature__", entry_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef entry_members[] = {
    {"__name__", T_OBJECT, offsetof(EntryFunction, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(EntryFunction, name), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(EntryFunction, module), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(EntryFunction, doc), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(EntryFunction, defaults), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(EntryFunction, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject EntryFunctionType = blank_type();

}  // namespace

int entry_function_type_ready() {
    // The type is readied once; later calls return 0 without touching it again.
    if (EntryFunctionType.tp_flags & Py_TPFLAGS_READY) return 0;
    EntryFunctionType.tp_name = "halvendrix.entry_function";
    EntryFunctionType.tp_basicsize = sizeof(EntryFunction);
    EntryFunctionType.tp_dealloc = entry_dealloc;
    EntryFunctionType.tp_vectorcall_offset = offsetof(EntryFunction, vectorcall);
    // Calls made with a tuple and dict go through PyVectorcall_Call to entry_vectorcall, so both
    // calling conventions share one path.
    EntryFunctionType.tp_call = PyVectorcall_Call;
    EntryFunctionType.tp_repr = entry_repr;
    EntryFunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    EntryFunctionType.tp_doc = "Native entry point.";
    EntryFunctionType.tp_members = entry_members;
    EntryFunctionType.tp_methods = entry_methods;
    EntryFunctionType.tp_getset = entry_getset;
    return PyType_Ready(&EntryFunctionType);
}

int add_entry_function(PyObject* module, const EntrySpec* spec) {
    // The module's __name__ becomes the object's __module__, which pickle uses to find the object
    // by name.
    PyRef module_name(PyObject_GetAttrString(module, "__name__"));
    if (!module_name) return -1;
    PyRef name(PyUnicode_InternFromString(spec->name));
    PyRef doc(PyUnicode_FromString(spec->doc));
    PyRef defaults(PyTuple_New(spec->n_params - spec->n_required));
    if (!name || !doc || !defaults) return -1;
    // an optional array is absent (None) by default, any other optional argument False
    for (Py_ssize_t i = 0; i < spec->n_params - spec->n_required; ++i) {
        const bool array = is_array_kind(spec->params[spec->n_required + i].kind);
        PyTuple_SET_ITEM(defaults.get(), i, Py_NewRef(array ? Py_None : Py_False));
    }
    // PyObject_New leaves the fields uninitialised. Each one is set below, before anything can
    // fail and drop the object.
    EntryFunction* f = PyObject_New(EntryFunction, &EntryFunctionType);
    if (f == nullptr) return -1;
    f->vectorcall = entry_vectorcall;
    f->spec = spec;
    f->name = name.release();
    f->module = module_name.release();
    f->doc = doc.release();
    f->defaults = defaults.release();
    // spec->n_params must not exceed kMaxParams, the size of param_names.
    for (int i = 0; i < spec->n_params; ++i) f->param_names[i] = spec->params[i].name;
    PyRef func(reinterpret_cast<PyObject*>(f));
    // PyModule_AddObjectRef takes its own reference rather than stealing func's, and returns -1 on
    // failure.
    return PyModule_AddObjectRef(module, spec->name, func.get());
}
