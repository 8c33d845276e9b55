// Instruction-set variants of the lane-parallel kernels, and the choice between them.
//
// A hot loop is compiled once per variant (baseline x86-64, AVX2, AVX-512) and the
// module's choice is taken at run time. Two ways to compile a variant:
//
// - isa_dispatch(kernel): runs kernel(IsaTag<isa>{}) through a runner that carries
//   the variant's target attribute and `flatten`, so the kernel and everything it
//   calls are inlined into the runner and compiled for that target; loops the
//   compiler vectorises get the variant's vector width.
//
//       isa_dispatch([&](auto tag) { my_loop<decltype(tag)::value>(args...); });
//
// - HX_ISA_BEGIN_AVX2 / HX_ISA_BEGIN_AVX512 ... HX_ISA_END around code written with
//   explicit vector types or intrinsics, included once per variant in a namespace of
//   its own (score_lanes.h does this). Such code must not live in ordinary inline
//   functions that are merely inlined into a runner: those are compiled for the
//   baseline first, and a vector that is broadcast, passed or returned there keeps
//   the baseline's lane-by-lane code.
//
// Every variant performs the same IEEE single/double operations on every lane, in
// the same order, and the build forbids contraction (-ffp-contract=off; no variant
// calls fma): all variants give the same bits and differ only in how many lanes one
// instruction carries.
//
// The variant is fixed once per module when it is imported (isa_select, called by
// the module start-up for modules flagged isa_variants): the best one the CPU runs,
// or the one the environment variable HALVENDRIX_ISA names (baseline, avx2, avx512;
// "auto" or empty means the best). Asking for a variant the CPU cannot run, or for an
// unknown one, fails the import with ImportError, so a forced run never quietly
// exercises another variant. When the variable is set, each such module writes one
// line to stderr naming the variant it runs.
//
// Header-only apart from isa_select (isa.cpp), so kernels that include it can also be
// built outside the extension modules; there, active_isa() is the best variant.
#pragma once

// The AVX2 and AVX-512 variants are built by GCC on x86-64; elsewhere only the
// baseline exists.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define HX_ISA_X86 1
#else
#define HX_ISA_X86 0
#endif

enum class Isa : int { kBaseline = 0, kAvx2 = 1, kAvx512 = 2 };

template <Isa I>
struct IsaTag {
    static constexpr Isa value = I;
};

inline const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::kAvx2: return "avx2";
        case Isa::kAvx512: return "avx512";
        default: return "baseline";
    }
}

// Whether this build has the variant and the CPU can run it. Both wide variants also
// use POPCNT; the AVX-512 variant needs the foundation, byte/word, doubleword/quadword
// and vector-length extensions.
inline bool isa_runs_here(Isa isa) {
    switch (isa) {
        case Isa::kBaseline: return true;
#if HX_ISA_X86
        case Isa::kAvx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
        case Isa::kAvx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("popcnt");
#endif
        default: return false;
    }
}

inline Isa isa_best() {
    if (isa_runs_here(Isa::kAvx512)) return Isa::kAvx512;
    if (isa_runs_here(Isa::kAvx2)) return Isa::kAvx2;
    return Isa::kBaseline;
}

namespace isa_detail {
// The module's choice; negative until isa_select has run. One copy per extension
// module (symbols are hidden), so every module makes and reports its own choice.
inline int chosen = -1;
}  // namespace isa_detail

// The variant this module's kernels run.
inline Isa active_isa() {
    return isa_detail::chosen >= 0 ? static_cast<Isa>(isa_detail::chosen) : isa_best();
}

// Attributes of the per-variant runners. No variant enables FMA: with contraction off
// the compiler could only reach it through explicit fma calls, which no kernel makes.
#if defined(__GNUC__) || defined(__clang__)
#define HX_ISA_BASELINE_FUNCTION __attribute__((flatten))
#else
#define HX_ISA_BASELINE_FUNCTION
#endif
#if HX_ISA_X86
#define HX_ISA_AVX2_FUNCTION __attribute__((target("avx2,popcnt"), flatten))
// 512-bit vectors for the auto-vectorised loops too, not only for explicit vector types.
#define HX_ISA_AVX512_FUNCTION \
    __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,popcnt,prefer-vector-width=512"), \
                   flatten))
#endif

// Target regions: every function declared between HX_ISA_BEGIN_AVX2 (or _AVX512) and
// HX_ISA_END is compiled for that instruction set. For vector code that must be
// compiled for its variant from the start, included once per variant inside a
// namespace of its own (see score_lanes.h).
#if HX_ISA_X86
#define HX_ISA_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,popcnt\")")
#define HX_ISA_BEGIN_AVX512 \
    _Pragma("GCC push_options")  \
    _Pragma("GCC target(\"avx512f,avx512bw,avx512dq,avx512vl,popcnt,prefer-vector-width=512\")")
#define HX_ISA_END _Pragma("GCC pop_options")
#endif

template <class Kernel>
HX_ISA_BASELINE_FUNCTION void isa_run_baseline(Kernel& kernel) {
    kernel(IsaTag<Isa::kBaseline>{});
}

#if HX_ISA_X86
template <class Kernel>
HX_ISA_AVX2_FUNCTION void isa_run_avx2(Kernel& kernel) {
    kernel(IsaTag<Isa::kAvx2>{});
}

template <class Kernel>
HX_ISA_AVX512_FUNCTION void isa_run_avx512(Kernel& kernel) {
    kernel(IsaTag<Isa::kAvx512>{});
}
#endif

// Runs kernel(IsaTag<isa>{}) compiled for the instruction set isa (the module's
// choice by default). The kernel is a callable, typically a generic lambda; it and
// all it calls are inlined into the variant's runner.
template <class Kernel>
inline void isa_dispatch(Kernel&& kernel, Isa isa = active_isa()) {
    switch (isa) {
#if HX_ISA_X86
        case Isa::kAvx512: isa_run_avx512(kernel); return;
        case Isa::kAvx2: isa_run_avx2(kernel); return;
#endif
        default: isa_run_baseline(kernel); return;
    }
}

// Module start-up: reads HALVENDRIX_ISA and fixes active_isa() for this module.
// Returns 0, or -1 with ImportError set. module_name is used in the stderr line.
int isa_select(const char* module_name);
