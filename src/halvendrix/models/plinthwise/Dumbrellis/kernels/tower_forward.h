// Batch forward pass of one tower: for every batch entry i, the hidden activations and
// the tower output of embedding row ids[i], written to row i of hidden_out and
// tower_out. The forward rule is the shared inline text of tower_forward_row.h, so the
// results equal the training module's forward pass bit for bit, for any thread count.
//
// Plain inline C++ over raw pointers and element strides; no Python, no allocation.
#pragma once

#include <omp.h>

#include <cstdint>

#include "tower_forward_row.h"

// One batch entry, compiled for each instruction-set variant.
using TowerForwardRowFn = void (*)(const float*, const float*, int64_t, const float*,
                                   const float*, int64_t, const float*, int, int, int, float*,
                                   float*);

// One entry per variant: the forward rule inlined into a function compiled for that
// instruction set.
#define TOWER_FORWARD_ENTRY(name, attributes, isa)                                              \
    attributes inline void name(const float* x, const float* w1, int64_t w1_stride,            \
                                const float* b1, const float* w2, int64_t w2_stride,            \
                                const float* b2, int embedding_dim, int hidden_dim,             \
                                int output_dim, float* hidden, float* out) {                    \
        tower_forward_row<PlainAccess, isa>(x, w1, w1_stride, b1, w2, w2_stride, b2,           \
                                            embedding_dim, hidden_dim, output_dim, hidden, out); \
    }

TOWER_FORWARD_ENTRY(tower_forward_entry_baseline, HX_ISA_BASELINE_FUNCTION, Isa::kBaseline)
#if HX_ISA_X86
TOWER_FORWARD_ENTRY(tower_forward_entry_avx2, HX_ISA_AVX2_FUNCTION, Isa::kAvx2)
TOWER_FORWARD_ENTRY(tower_forward_entry_avx512, HX_ISA_AVX512_FUNCTION, Isa::kAvx512)
#endif
#undef TOWER_FORWARD_ENTRY

inline TowerForwardRowFn tower_forward_entry_for(Isa isa) {
#if HX_ISA_X86
    if (isa == Isa::kAvx512) return &tower_forward_entry_avx512;
    if (isa == Isa::kAvx2) return &tower_forward_entry_avx2;
#endif
    (void)isa;
    return &tower_forward_entry_baseline;
}

// All strides are row strides in elements (floats). The model arrays are only read
// and every iteration writes its own output rows, so plain access is defined here.
// num_threads = 0 means omp_get_max_threads(); the static schedule gives each thread
// one contiguous block of entries. isa picks the instruction-set variant (the
// module's choice by default; the same results whichever runs).
inline void tower_forward_batch(const int32_t* ids, int32_t batch, const float* embeddings,
                                int64_t emb_stride, const float* w1, int64_t w1_stride,
                                const float* b1, const float* w2, int64_t w2_stride,
                                const float* b2, float* hidden_out, int64_t hidden_stride,
                                float* tower_out, int64_t out_stride, int embedding_dim,
                                int hidden_dim, int output_dim, int num_threads,
                                Isa isa = active_isa()) {
    if (batch <= 0) return;
    const int team = num_threads > 0 ? num_threads : omp_get_max_threads();
    const TowerForwardRowFn entry = tower_forward_entry_for(isa);
#pragma omp parallel for schedule(static) num_threads(team)
    for (int32_t i = 0; i < batch; ++i) {
        entry(embeddings + ids[i] * emb_stride, w1, w1_stride, b1, w2, w2_stride, b2,
              embedding_dim, hidden_dim, output_dim, hidden_out + i * hidden_stride,
              tower_out + i * out_stride);
    }
}
