// The dense-layer lanes of one instruction-set variant. No include guard:
// tower_lanes.h includes this text once per variant, inside that variant's namespace
// and target region, after defining kWidth (floats per vector), so that it is
// compiled for its variant from the start.

typedef float Vec __attribute__((vector_size(kWidth * sizeof(float))));
constexpr int kMaxVecs = kTowerChunk / kWidth;
static_assert(kTowerChunk % kWidth == 0, "chunks hold whole vectors");

inline __attribute__((always_inline)) void load_lanes(Vec& v, const float* p) {
    std::memcpy(&v, p, sizeof v);
}

inline __attribute__((always_inline)) void store_lanes(float* p, const Vec& v) {
    std::memcpy(p, &v, sizeof v);
}

// kVecs whole vectors of acc[0 .. kVecs * kWidth) kept in registers over all terms;
// lanes kVecs * kWidth .. n-1 stay in memory. Term k: input_and_row(k, &s) gives the
// input s and the n weights w; each lane adds s * w[lane] (kInputFirst) or
// w[lane] * s as product + acc, as tower_forward_row specifies.
template <int kVecs, bool kInputFirst, class Term>
inline __attribute__((always_inline)) void accumulate_vectors(float* acc, int n, int count,
                                                              const Term& input_and_row) {
    Vec sum[kVecs > 0 ? kVecs : 1];
#pragma GCC unroll 8
    for (int v = 0; v < kVecs; ++v) load_lanes(sum[v], acc + v * kWidth);
    for (int k = 0; k < count; ++k) {
        float s;
        const float* w = input_and_row(k, &s);
        const Vec sv = s - Vec{};   // every lane s (x - 0.0 is x, -0.0 included)
#pragma GCC unroll 8
        for (int v = 0; v < kVecs; ++v) {
            Vec wv;
            load_lanes(wv, w + v * kWidth);
            const Vec product = kInputFirst ? sv * wv : wv * sv;
            sum[v] = product + sum[v];
        }
        for (int l = kVecs * kWidth; l < n; ++l) {
            const float product = kInputFirst ? s * w[l] : w[l] * s;
            acc[l] = product + acc[l];
        }
    }
#pragma GCC unroll 8
    for (int v = 0; v < kVecs; ++v) store_lanes(acc + v * kWidth, sum[v]);
}

// Runs accumulate_vectors with kVecs = nv (0 <= nv <= kVecs at the first call).
template <int kVecs, bool kInputFirst, class Term>
inline __attribute__((always_inline)) void accumulate_with(int nv, float* acc, int n, int count,
                                                           const Term& input_and_row) {
    if constexpr (kVecs == 0) {
        (void)nv;
        accumulate_vectors<0, kInputFirst>(acc, n, count, input_and_row);
    } else if (nv == kVecs) {
        accumulate_vectors<kVecs, kInputFirst>(acc, n, count, input_and_row);
    } else {
        accumulate_with<kVecs - 1, kInputFirst>(nv, acc, n, count, input_and_row);
    }
}

// acc[l] (l < n <= kTowerChunk) holds the starting values; adds the count terms to
// every lane in ascending k.
template <bool kInputFirst, class Term>
inline void accumulate(float* acc, int n, int count, const Term& input_and_row) {
    accumulate_with<kMaxVecs, kInputFirst>(n / kWidth, acc, n, count, input_and_row);
}
