// TwoTowerModel: the two-tower model state read by the training and forward modules.
// Its constructor takes the twenty arrays and the three widths and refuses arrays
// whose shapes disagree with the widths; every field is readable.
//
// The module path and the class name are fixed: the training and forward modules
// import the class by them, as do existing callers.
#include "_kern_types.h"

#include <cstddef>

#include "binding.h"
#include "static_type.h"
#include "fields.h"
#include "pyref.h"
#include "startup.h"

namespace {

// Python attributes: the twenty arrays in record order, then the three widths.
constexpr int kWidths = 3;
constexpr int kFields = kTowerArrays + kWidths;

#define TT_WIDTH(name_) FieldDesc{#name_, FieldKind::Int, offsetof(TwoTowerModelObject, name_)}
const FieldDesc width_fields[kWidths] = {TT_WIDTH(embedding_dim), TT_WIDTH(hidden_dim), TT_WIDTH(output_dim)};
#undef TT_WIDTH

FieldDesc fields[kFields];
// Constructor parameters: every field, bound into a staging record of the same layout
// (the offsets are the fields' own), so each argument lands in its field's place.
Param init_params[kFields];

void build_fields() {
    for (int i = 0; i < kTowerArrays; ++i) {
        const TowerArrayField& f = kTowerArrayFields[i];
        fields[i] = FieldDesc{f.name, FieldKind::Array, f.offset, f.ndim, ElemType::Float32};
    }
    for (int i = 0; i < kWidths; ++i) fields[kTowerArrays + i] = width_fields[i];
    for (int i = 0; i < kFields; ++i) {
        const Kind kind = fields[i].kind != FieldKind::Array ? Kind::CInt
                          : fields[i].ndim == 2             ? Kind::FltArray2
                                                            : Kind::FltArray1;
        init_params[i] = Param{fields[i].name, kind, fields[i].offset};
    }
}

PyObject* model_new(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }

void model_dealloc(PyObject* self) {
    TwoTowerModelObject* m = reinterpret_cast<TwoTowerModelObject*>(self);
    for (const TowerArrayField& f : kTowerArrayFields) {
        ArrayView& v = m->*f.member;
        if (v.owner != nullptr) release_array(&v);
    }
    Py_TYPE(self)->tp_free(self);
}

// Checks a bound constructor argument against the widths; `rows` is the row count of
// its tower's embedding table (velocities have the shape of their parameter).
bool check_shape(const TowerArrayField& f, const ArrayView& v, std::ptrdiff_t rows, int32_t E, int32_t H, int32_t O) {
    if (v.owner == Py_None) {
        PyErr_Format(PyExc_TypeError, "TwoTowerModel: %s must be a float32 array, not None", f.name);
        return false;
    }
    const ExpectedShape want = expected_tower_shape(f.shape, rows, E, H, O);
    if (has_expected_shape(v, want)) return true;
    if (want.dims[1] >= 0) {
        PyErr_Format(PyExc_ValueError, "TwoTowerModel: %s has shape (%zd, %zd), expected %s = (%zd, %zd)", f.name,
                     v.shape[0], v.shape[1], want.text, want.dims[0], want.dims[1]);
    } else {
        PyErr_Format(PyExc_ValueError, "TwoTowerModel: %s has shape (%zd,), expected %s = (%zd,)", f.name, v.shape[0],
                     want.text, want.dims[0]);
    }
    return false;
}

int model_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* names[kFields];
    for (int i = 0; i < kFields; ++i) names[i] = init_params[i].name;
    const Signature sig{"__init__", names, kFields, kFields};
    PyObject* values[kFields];
    if (!match_tuple_dict(sig, args, kwargs, values)) return -1;
    BoundArgs<TwoTowerModelObject> bound(init_params, kFields);   // all checked before any field changes
    if (!bound.bind(values)) return -1;
    TwoTowerModelObject& staged = bound.args;
    const int32_t E = staged.embedding_dim, H = staged.hidden_dim, O = staged.output_dim;
    for (const TowerArrayField& f : kTowerArrayFields) {
        const ArrayView& table = f.user_tower ? staged.user_embeddings : staged.item_embeddings;
        if (!check_shape(f, staged.*f.member, table.shape[0], E, H, O)) return -1;
    }
    TwoTowerModelObject* m = reinterpret_cast<TwoTowerModelObject*>(self);
    for (const TowerArrayField& f : kTowerArrayFields) {
        ArrayView old = m->*f.member;
        m->*f.member = staged.*f.member;
        (staged.*f.member).owner = nullptr;   // moved: the staging record no longer releases it
        if (old.owner != nullptr) release_array(&old);
    }
    m->embedding_dim = E;
    m->hidden_dim = H;
    m->output_dim = O;
    return 0;
}

PyGetSetDef getset[kFields + 1];

PyTypeObject TwoTowerModelType = blank_type();

int body(PyObject* module) {
    if (!(TwoTowerModelType.tp_flags & Py_TPFLAGS_READY)) {
        build_fields();
        for (int i = 0; i < kFields; ++i) {
            getset[i] = PyGetSetDef{fields[i].name, field_get, nullptr, nullptr, const_cast<FieldDesc*>(&fields[i])};
        }
        getset[kFields] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
        TwoTowerModelType.tp_name = TWO_TOWER_TYPES_MODULE_NAME ".TwoTowerModel";
        TwoTowerModelType.tp_basicsize = sizeof(TwoTowerModelObject);
        TwoTowerModelType.tp_dealloc = model_dealloc;
        TwoTowerModelType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
        TwoTowerModelType.tp_doc =
            "TwoTowerModel(user_embeddings, user_w1, user_b1, user_w2, user_b2, user_embeddings_velocity, "
            "user_w1_velocity, user_b1_velocity, user_w2_velocity, user_b2_velocity, item_embeddings, item_w1, "
            "item_b1, item_w2, item_b2, item_embeddings_velocity, item_w1_velocity, item_b1_velocity, "
            "item_w2_velocity, item_b2_velocity, int embedding_dim, int hidden_dim, int output_dim)\n\n"
            "Two-tower model state: both towers' parameters and momentum velocities (C-contiguous\n"
            "writable float32 arrays, shared with the caller) and the three layer widths.";
        TwoTowerModelType.tp_getset = getset;
        TwoTowerModelType.tp_init = model_init;
        TwoTowerModelType.tp_new = model_new;
        if (PyType_Ready(&TwoTowerModelType) < 0) return -1;
    }
    return PyModule_AddObjectRef(module, "TwoTowerModel", reinterpret_cast<PyObject*>(&TwoTowerModelType));
}

ModuleInfo info = {
    .short_name = "_kern_types",
    .full_name = TWO_TOWER_TYPES_MODULE_NAME,
    .source_file = "_kern_types.cpp",
    .binds_numpy = false,
    .imports = nullptr,
    .n_imports = 0,
    .body = body,
};

}  // namespace

HALVENDRIX_MODULE(_kern_types, info)
