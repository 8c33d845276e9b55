// Batch forward pass of one tower (tower_forward).
#include "two_tower_imports.h"

#include "capi_table.h"
#include "diagnostics.h"
#include "entry_function.h"
#include "tower_forward.h"
#include "contract.h"

namespace {

const char tower_forward_doc[] =
    "tower_forward(int[::1] ids, flt[:, ::1] embeddings, flt[:, ::1] w1, flt[::1] b1, flt[:, ::1] w2, "
    "flt[::1] b2, flt[:, ::1] hidden_out, flt[:, ::1] tower_out, int num_threads, bool verbose=False)\n"
    "\n"
    "Python-facing wrapper function.\n"
    "Menerima panggilan dari runtime Python lalu meneruskan eksekusi ke kernel c_tower_forward.";

// The arguments of tower_forward, in declaration order.
struct TowerForwardArgs {
    ArrayView ids;
    ArrayView embeddings;
    ArrayView w1;
    ArrayView b1;
    ArrayView w2;
    ArrayView b2;
    ArrayView hidden_out;
    ArrayView tower_out;
    int32_t num_threads;
    bool verbose;
};

// Maps each keyword to a field and a conversion kind, in the order of the documented signature.
const Param tower_forward_params[] = {
    PARAM(TowerForwardArgs, ids, IntArray1),
    PARAM(TowerForwardArgs, embeddings, FltArray2),
    PARAM(TowerForwardArgs, w1, FltArray2),
    PARAM(TowerForwardArgs, b1, FltArray1),
    PARAM(TowerForwardArgs, w2, FltArray2),
    PARAM(TowerForwardArgs, b2, FltArray1),
    PARAM(TowerForwardArgs, hidden_out, FltArray2),
    PARAM(TowerForwardArgs, tower_out, FltArray2),
    PARAM(TowerForwardArgs, num_threads, CInt),
    PARAM(TowerForwardArgs, verbose, Truth),
};

// Converts the byte stride of axis 0 to floats. A C-contiguous 128-column float32 array has
// strides[0] = 512, which gives 128. A padded or row-sliced parent can give more than the column
// count.
int64_t row_stride(const ArrayView& v) { return static_cast<int64_t>(v.strides[0] / sizeof(float)); }

}  // namespace

// The batch driver, also published in __capi__. Called with the GIL held; runs the
// parallel loop without it. Sizes come from the arrays: batch = len(ids),
// embedding_dim = embeddings.shape[1], hidden_dim = w1.shape[1], output_dim = w2.shape[1].
void c_tower_forward(ArrayView ids, ArrayView embeddings, ArrayView w1, ArrayView b1, ArrayView w2, ArrayView b2,
                     ArrayView hidden_out, ArrayView tower_out, int num_threads, int verbose) {
    // Widths come from the arrays, not from arguments. The narrowing to int32 assumes extents fit.
    const int32_t batch = static_cast<int32_t>(ids.shape[0]);
    const int32_t embedding_dim = static_cast<int32_t>(embeddings.shape[1]);
    const int32_t hidden_dim = static_cast<int32_t>(w1.shape[1]);
    const int32_t output_dim = static_cast<int32_t>(w2.shape[1]);
    if (verbose) {
        diag_line("DEBUG", "tower_forward", "batch=%d embedding_dim=%d hidden_dim=%d output_dim=%d num_threads=%d",
                  batch, embedding_dim, hidden_dim, output_dim, num_threads);
    }
    // An empty batch returns before the GIL is released, so nothing runs on the worker threads.
    if (batch == 0) {
        if (verbose) diag_line("WARN", "tower_forward", "empty batch, nothing to do");
        return;
    }
    // Only raw pointers, strides and sizes cross into tower_forward_batch, so the loop runs
    // without touching Python objects while other threads may run Python.
    Py_BEGIN_ALLOW_THREADS
    tower_forward_batch(view_data<int32_t>(ids), batch, view_data<float>(embeddings), row_stride(embeddings),
                        view_data<float>(w1), row_stride(w1), view_data<float>(b1), view_data<float>(w2),
                        row_stride(w2), view_data<float>(b2), view_data<float>(hidden_out), row_stride(hidden_out),
                        view_data<float>(tower_out), row_stride(tower_out), embedding_dim, hidden_dim, output_dim,
                        num_threads);
    Py_END_ALLOW_THREADS
    if (verbose) diag_line("DEBUG", "tower_forward", "batch complete");
}

namespace {

// With a non-empty batch every array must be bound and agree with the widths the
// loop reads: w1 has embedding_dim rows, b1 hidden_dim entries, w2 hidden_dim rows,
// b2 output_dim entries, the outputs at least batch rows of the stated widths, and
// every id is a row of embeddings.
bool check_batch(TowerForwardArgs& a) {
    const ArrayView &ids = a.ids, &embeddings = a.embeddings, &w1 = a.w1, &b1 = a.b1, &w2 = a.w2, &b2 = a.b2,
                    &hidden_out = a.hidden_out, &tower_out = a.tower_out;
    if (!require_array_given(embeddings, "embeddings", "a 2-D float32 array") ||
        !require_array_given(w1, "w1", "a 2-D float32 array") || !require_array_given(b1, "b1", "a float32 array") ||
        !require_array_given(w2, "w2", "a 2-D float32 array") || !require_array_given(b2, "b2", "a float32 array") ||
        !require_array_given(hidden_out, "hidden_out", "a 2-D float32 array") ||
        !require_array_given(tower_out, "tower_out", "a 2-D float32 array")) {
        return false;
    }
    // Shapes are read only after every array is known to be bound.
    const std::ptrdiff_t batch = ids.shape[0];
    const std::ptrdiff_t embedding_dim = embeddings.shape[1], hidden_dim = w1.shape[1], output_dim = w2.shape[1];
    // Example: embeddings of shape (1000, 64) and w1 of shape (64, 128) give hidden_dim 128. So b1
    // needs 128 entries, w2 needs 128 rows, and hidden_out needs 128 columns.
    if (!require_extent(w1, 0, embedding_dim, "w1", "rows (embeddings.shape[1])") ||
        !require_extent(b1, 0, hidden_dim, "b1", "entries (w1.shape[1])") ||
        !require_extent(w2, 0, hidden_dim, "w2", "rows (w1.shape[1])") ||
        !require_extent(b2, 0, output_dim, "b2", "entries (w2.shape[1])") ||
        !require_extent(hidden_out, 1, hidden_dim, "hidden_out", "columns (w1.shape[1])") ||
        !require_extent(tower_out, 1, output_dim, "tower_out", "columns (w2.shape[1])")) {
        return false;
    }
    // Outputs may be longer than the batch; only fewer rows than len(ids) is refused.
    if (!check_length_at_least(hidden_out, batch, "hidden_out", "the batch") ||
        !check_length_at_least(tower_out, batch, "tower_out", "the batch")) {
        return false;
    }
    // Each id must index a row of embeddings: with 1000 rows, an id of 1000 or more fails.
    return check_ids_below(view_data<int32_t>(ids), batch, embeddings.shape[0], "ids", "the rows of embeddings");
}

PyObject* tower_forward(TowerForwardArgs& a) {
    // With an empty batch the shape checks are skipped entirely, but num_threads is still
    // validated.
    if (a.ids.shape[0] > 0 && !check_batch(a)) return nullptr;
    if (!check_num_threads(a.num_threads)) return nullptr;
    c_tower_forward(a.ids, a.embeddings, a.w1, a.b1, a.w2, a.b2, a.hidden_out, a.tower_out, a.num_threads,
                    a.verbose);
    Py_RETURN_NONE;
}

// Nine required parameters means only verbose may be left out.
const EntrySpec tower_forward_spec = {
    .name = "tower_forward",
    .doc = tower_forward_doc,
    .params = tower_forward_params,
    .n_params = std::size(tower_forward_params),
    .n_required = 9,
    .call = call_with_args<TowerForwardArgs, tower_forward>,
};

// Publishes the batch driver by name with its C signature string and address, so other modules can
// call it directly, without argument parsing.
const CapiEntry capi[] = {
    {"c_tower_forward",
     "void (ArrayView, ArrayView, ArrayView, ArrayView, ArrayView, ArrayView, ArrayView, ArrayView, int, int)",
     function_address(&c_tower_forward)},
};

// Adds the Python function first and then the __capi__ table; either failure fails the module's
// start-up.
int body(PyObject* module) {
    if (add_entry_function(module, &tower_forward_spec) < 0) return -1;
    return set_capi_table(module, capi, std::size(capi));
}

// isa_variants makes module_exec run isa_select. The shared two-tower classes are imported with
// size checks, and NumPy's C API is not bound.
ModuleInfo info = {
    .short_name = "_kern_forward",
    .full_name = "halvendrix.models.plinthwise.Dumbrellis._kern_forward",
    .source_file = "_kern_forward.cpp",
    .binds_numpy = false,
    .imports = two_tower_imports,
    .n_imports = std::size(two_tower_imports),
    .body = body,
    .isa_variants = true,
};

}  // namespace

// Generates the PyModuleDef, the create and exec slots, and PyInit__kern_forward over this
// module's info.
HALVENDRIX_MODULE(_kern_forward, info)
