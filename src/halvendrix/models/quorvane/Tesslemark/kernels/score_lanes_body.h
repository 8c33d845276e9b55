// The lane kernels of one instruction-set variant. No include guard: score_lanes.h
// includes this text once per variant, inside that variant's namespace and target
// region, after defining kWidth (floats per vector) and kUsers (users per pass), so
// that every function here is compiled for its variant from the start.
//
// Each lane is one item of a tile of kTileLanes items. The arithmetic is the scalar
// arithmetic of score_representations, lane by lane, in the same order; vectors
// only put independent items side by side.

typedef float Vec __attribute__((vector_size(kWidth * sizeof(float))));
typedef int32_t Mask __attribute__((vector_size(kWidth * sizeof(float))));
constexpr int32_t kVecs = kTileLanes / kWidth;
static_assert(kTileLanes % kWidth == 0, "tiles hold whole vectors");
static_assert(kUsers <= kMaxUsersPerPass, "score buffers hold kMaxUsersPerPass users");

inline __attribute__((always_inline)) void load_lanes(Vec& v, const float* p) {
    std::memcpy(&v, p, sizeof v);
}

inline __attribute__((always_inline)) void store_lanes(float* p, const Vec& v) {
    std::memcpy(p, &v, sizeof v);
}

// Every lane set to x. x - (+0.0) is x for every float, -0.0 included (0 + x would
// turn -0.0 into +0.0), so the compiler reduces this to one broadcast.
inline __attribute__((always_inline)) void broadcast(Vec& v, float x) { v = x - Vec{}; }

// For each user b < kUsers, scores[b * kTileLanes + lane] =
// score_representations(users[b], item of lane) over a component-major tile
// (tile[j * kTileLanes + lane] is slot j of the lane's item; slot no_components is the
// bias): bias slots first, then one strictly left-to-right float sum over the
// components per lane. Several users share each loaded tile row.
inline void score_tile(const float* const* users, const float* tile, int32_t no_components,
                       float* scores) {
    const float* bias_row = tile + static_cast<int64_t>(no_components) * kTileLanes;
    Vec acc[kUsers][kVecs];
#pragma GCC unroll 16
    for (int32_t b = 0; b < kUsers; ++b) {
        Vec user_bias;
        broadcast(user_bias, users[b][no_components]);
#pragma GCC unroll 16
        for (int32_t v = 0; v < kVecs; ++v) {
            Vec item_bias;
            load_lanes(item_bias, bias_row + v * kWidth);
            acc[b][v] = user_bias + item_bias;
        }
    }
    for (int32_t j = 0; j < no_components; ++j) {
        const float* row = tile + static_cast<int64_t>(j) * kTileLanes;
        Vec item_j[kVecs];
#pragma GCC unroll 16
        for (int32_t v = 0; v < kVecs; ++v) load_lanes(item_j[v], row + v * kWidth);
#pragma GCC unroll 16
        for (int32_t b = 0; b < kUsers; ++b) {
            Vec uj;
            broadcast(uj, users[b][j]);
#pragma GCC unroll 16
            for (int32_t v = 0; v < kVecs; ++v) {
                const Vec product = uj * item_j[v];
                acc[b][v] = acc[b][v] + product;
            }
        }
    }
#pragma GCC unroll 16
    for (int32_t b = 0; b < kUsers; ++b) {
#pragma GCC unroll 16
        for (int32_t v = 0; v < kVecs; ++v) store_lanes(scores + b * kTileLanes + v * kWidth, acc[b][v]);
    }
}
