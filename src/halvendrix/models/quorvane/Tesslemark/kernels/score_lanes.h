// Lane kernels of catalogue scoring, compiled once per instruction-set variant: a
// tile of kTileLanes items against a block of users, and the count of tile scores at
// or above each of a list of thresholds. ScoreLanes<isa> names one variant's kernels.
//
// The text of the scoring kernel (score_lanes_body.h) is included once per variant, inside
// the variant's own namespace and a target region, so every function in it,
// templates and helpers included, is compiled for that variant from the start (a
// vector helper compiled for the baseline first and inlined later would keep the
// baseline's lane-by-lane code). Every variant computes the same bits: only the
// number of lanes per instruction and the number of users per pass differ.
#pragma once

#include <cstdint>
#include <cstring>

#include "isa.h"

#if HX_ISA_X86
#include <immintrin.h>
#endif

// Items of one tile, scored side by side.
constexpr int32_t kTileLanes = 64;
// The most users any variant scores in one pass over a tile: score buffers hold
// kMaxUsersPerPass x kTileLanes floats.
constexpr int32_t kMaxUsersPerPass = 4;

namespace score_lanes_baseline {
// Two 128-bit halves per vector on the baseline target.
constexpr int32_t kWidth = 8;
constexpr int32_t kUsers = 1;
#include "score_lanes_body.h"

// counts[i] = the number of the kTileLanes scores that are >= thresholds[i], for
// i < n. A NaN on either side counts nothing (the comparison is ordered). The same
// in every variant; each variant counts the lanes its own way.
inline void count_at_least(const float* scores, const float* thresholds, int32_t n, int32_t* counts) {
    Vec x[kVecs];
    for (int32_t v = 0; v < kVecs; ++v) load_lanes(x[v], scores + v * kWidth);
    for (int32_t i = 0; i < n; ++i) {
        Vec t;
        broadcast(t, thresholds[i]);
        Mask hits = Mask{};
        for (int32_t v = 0; v < kVecs; ++v) hits = hits - (x[v] >= t);  // true lanes are -1
        int32_t count = 0;
        for (int32_t lane = 0; lane < kWidth; ++lane) count += hits[lane];
        counts[i] = count;
    }
}
}  // namespace score_lanes_baseline

#if HX_ISA_X86
HX_ISA_BEGIN_AVX2
namespace score_lanes_avx2 {
constexpr int32_t kWidth = 8;
constexpr int32_t kUsers = 1;   // 8 sums of 8 lanes fill half the 16 registers
#include "score_lanes_body.h"

inline void count_at_least(const float* scores, const float* thresholds, int32_t n, int32_t* counts) {
    __m256 x[kVecs];
#pragma GCC unroll 16
    for (int32_t v = 0; v < kVecs; ++v) x[v] = _mm256_loadu_ps(scores + v * kWidth);
    for (int32_t i = 0; i < n; ++i) {
        const __m256 t = _mm256_set1_ps(thresholds[i]);
        int32_t count = 0;
#pragma GCC unroll 16
        for (int32_t v = 0; v < kVecs; ++v)
            count += __builtin_popcount(
                static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x[v], t, _CMP_GE_OQ))));
        counts[i] = count;
    }
}
}  // namespace score_lanes_avx2
HX_ISA_END

HX_ISA_BEGIN_AVX512
namespace score_lanes_avx512 {
constexpr int32_t kWidth = 16;
constexpr int32_t kUsers = 4;   // 16 sums of 16 lanes in 32 registers
#include "score_lanes_body.h"

inline void count_at_least(const float* scores, const float* thresholds, int32_t n, int32_t* counts) {
    __m512 x[kVecs];
#pragma GCC unroll 16
    for (int32_t v = 0; v < kVecs; ++v) x[v] = _mm512_loadu_ps(scores + v * kWidth);
    for (int32_t i = 0; i < n; ++i) {
        const __m512 t = _mm512_set1_ps(thresholds[i]);
        int32_t count = 0;
#pragma GCC unroll 16
        for (int32_t v = 0; v < kVecs; ++v)
            count += __builtin_popcount(static_cast<unsigned>(_mm512_cmp_ps_mask(x[v], t, _CMP_GE_OQ)));
        counts[i] = count;
    }
}
}  // namespace score_lanes_avx512
HX_ISA_END
#endif

template <Isa I>
struct ScoreLanes {
    static constexpr int32_t kUsers = score_lanes_baseline::kUsers;
    static void score_tile(const float* const* users, const float* tile, int32_t nc, float* scores) {
        score_lanes_baseline::score_tile(users, tile, nc, scores);
    }
    static void count_at_least(const float* scores, const float* thresholds, int32_t n, int32_t* counts) {
        score_lanes_baseline::count_at_least(scores, thresholds, n, counts);
    }
};

#if HX_ISA_X86
template <>
struct ScoreLanes<Isa::kAvx2> {
    static constexpr int32_t kUsers = score_lanes_avx2::kUsers;
    static void score_tile(const float* const* users, const float* tile, int32_t nc, float* scores) {
        score_lanes_avx2::score_tile(users, tile, nc, scores);
    }
    static void count_at_least(const float* scores, const float* thresholds, int32_t n, int32_t* counts) {
        score_lanes_avx2::count_at_least(scores, thresholds, n, counts);
    }
};

template <>
struct ScoreLanes<Isa::kAvx512> {
    static constexpr int32_t kUsers = score_lanes_avx512::kUsers;
    static void score_tile(const float* const* users, const float* tile, int32_t nc, float* scores) {
        score_lanes_avx512::score_tile(users, tile, nc, scores);
    }
    static void count_at_least(const float* scores, const float* thresholds, int32_t n, int32_t* counts) {
        score_lanes_avx512::count_at_least(scores, thresholds, n, counts);
    }
};
#endif
