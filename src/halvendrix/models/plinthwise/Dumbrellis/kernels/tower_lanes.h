// The dense layers of the tower forward pass, compiled once per instruction-set
// variant (isa.h): each output lane is one hidden unit's (or output component's)
// left-to-right sum, kept in a vector register over all the terms instead of being
// stored and reloaded after each one. The text (tower_lanes_body.h) is included once
// per variant inside its own namespace and target region; every variant computes the
// same bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "isa.h"

// Rows longer than this are walked in chunks of this many elements, the width of the
// small stack buffers the kernels use.
constexpr int kTowerChunk = 64;

namespace tower_lanes_baseline {
constexpr int kWidth = 4;   // the baseline's 128-bit vectors
#include "tower_lanes_body.h"
}  // namespace tower_lanes_baseline

#if HX_ISA_X86
HX_ISA_BEGIN_AVX2
namespace tower_lanes_avx2 {
constexpr int kWidth = 8;
#include "tower_lanes_body.h"
}  // namespace tower_lanes_avx2
HX_ISA_END

HX_ISA_BEGIN_AVX512
namespace tower_lanes_avx512 {
constexpr int kWidth = 16;
#include "tower_lanes_body.h"
}  // namespace tower_lanes_avx512
HX_ISA_END
#endif

// accumulate<kInputFirst>(acc, n, count, input_and_row) of the variant I.
template <Isa I>
struct TowerLanes {
    template <bool kInputFirst, class Term>
    static void accumulate(float* acc, int n, int count, const Term& input_and_row) {
        tower_lanes_baseline::accumulate<kInputFirst>(acc, n, count, input_and_row);
    }
};

#if HX_ISA_X86
template <>
struct TowerLanes<Isa::kAvx2> {
    template <bool kInputFirst, class Term>
    static void accumulate(float* acc, int n, int count, const Term& input_and_row) {
        tower_lanes_avx2::accumulate<kInputFirst>(acc, n, count, input_and_row);
    }
};

template <>
struct TowerLanes<Isa::kAvx512> {
    template <bool kInputFirst, class Term>
    static void accumulate(float* acc, int n, int count, const Term& input_and_row) {
        tower_lanes_avx512::accumulate<kInputFirst>(acc, n, count, input_and_row);
    }
};
#endif
