// Entry-point function objects: module-level callables with __name__, __qualname__,
// __module__, __doc__ and __defaults__, whose arguments are matched and converted by
// the binding layer before the implementation runs.
#pragma once

#include <Python.h>

#include <iterator>

#include "binding.h"

// Binds matched argument values into the entry point's argument struct and runs it.
using EntryCall = PyObject* (*)(const Param* params, int n_params, PyObject* const* values);

struct EntrySpec {
    const char* name;
    const char* doc;
    const Param* params;
    int n_params;
    int n_required;   // the remaining parameters default to False
    EntryCall call;   // call_with_args<Args, implementation>
};

// The EntryCall of an implementation that takes its arguments as a struct (see Param).
template <class Args, PyObject* (*Impl)(Args&)>
PyObject* call_with_args(const Param* params, int n_params, PyObject* const* values) {
    BoundArgs<Args> bound(params, n_params);
    if (!bound.bind(values)) return nullptr;
    return Impl(bound.args);
}

int entry_function_type_ready();
// Creates the function object and stores it in the module under spec->name.
int add_entry_function(PyObject* module, const EntrySpec* spec);
