// The package's parallel WARP and k-OS epochs built with either element access policy,
// for bench_fit_parallel.py to measure what the relaxed atomic accesses cost against
// plain loads and stores. The plain variant is a data race with two or more threads
// (undefined behaviour); it exists only for this measurement.
#include <cstdint>
#include <cstdlib>

#include "parallel_training.h"

namespace {

// Wraps six consecutive caller arrays as one side's parameters: arrays[0..2] become matrices of
// rows x nc floats, and arrays[3..5] become vectors of rows floats.
SideParams side(float** arrays, int64_t rows, int32_t nc) {
    return SideParams{FloatMatrix{arrays[0], rows, nc}, FloatMatrix{arrays[1], rows, nc},
                      FloatMatrix{arrays[2], rows, nc}, FloatVector{arrays[3], rows},
                      FloatVector{arrays[4], rows},     FloatVector{arrays[5], rows}};
}

// Builds the views and the model, allocates one scratch block per thread, runs a single epoch
// under the Access policy and frees the memory. It returns -1 if either allocation fails and 0
// otherwise. The model's learning state lives in the caller's arrays.
template <class Access>
int run(const int32_t* item_indptr, const int32_t* item_indices, const float* item_data, int32_t item_rows,
        const int32_t* user_indptr, const int32_t* user_indices, const float* user_data, int32_t user_rows,
        const int32_t* x_indptr, const int32_t* x_indices, const float* x_data, int32_t x_rows,
        const int32_t* user_ids, const int32_t* item_ids, const float* Y, const float* weights, const int32_t* order,
        int32_t n, float** arrays, int64_t item_feature_rows, int64_t user_feature_rows, int32_t nc,
        float learning_rate, int32_t max_sampled, double alpha, int32_t k, int32_t n_pairs, int team,
        uint64_t seed) {
    const CsrView I{item_indptr, item_indices, item_data, item_rows, 0};
    const CsrView U{user_indptr, user_indices, user_data, user_rows, 0};
    const CsrView X{x_indptr, x_indices, x_data, x_rows, 0};
    // The item side reads arrays[0..5] and the user side reads arrays[6..11], so the caller must
    // pass twelve pointers in that order.
    FactorizationModel model{side(arrays, item_feature_rows, nc), side(arrays + 6, user_feature_rows, nc), nc, 0,
                             learning_rate, 0.95f, 1e-6f, max_sampled, 1.0, 1.0};
    const int64_t widest = widest_update_entries(I, U);
    // The block size depends on nc, the widest update from widest_update_entries and n_pairs, so
    // every thread's slice of the pool is sized for the largest update it could make.
    const std::size_t block = parallel_block_bytes(nc, widest, n_pairs);
    // The pool holds team blocks of block bytes each, aligned to kCacheLine.
    char* pool = static_cast<char*>(std::aligned_alloc(kCacheLine, block * static_cast<std::size_t>(team)));
    ThreadSlot** slots = static_cast<ThreadSlot**>(std::malloc(sizeof(ThreadSlot*) * static_cast<std::size_t>(team)));
    // If only one allocation succeeded, it is still freed here; free on nullptr does nothing.
    if (pool == nullptr || slots == nullptr) {
        std::free(pool);
        std::free(slots);
        return -1;
    }
    const ParallelEpoch e{I, U, X, model, order, n, alpha, alpha, team, seed, pool, block, widest, n_pairs, slots};
    if (k > 0) {
        // The k-OS branch never reads item_ids, Y or weights, so a caller may pass anything for
        // them when k > 0.
        fit_warp_kos_parallel_epoch<Access>(e, user_ids, k, n_pairs);
    } else {
        fit_warp_parallel_epoch<Access>(e, user_ids, item_ids, Y, weights);
    }
    std::free(pool);
    std::free(slots);
    return 0;
}

}  // namespace

// ARGS and PASS spell out the same parameters in the same order, so both entry points share run's
// signature. A new parameter must be added to ARGS, PASS and run together, in matching positions.
#define ARGS                                                                                                      \
    const int32_t *item_indptr, const int32_t *item_indices, const float *item_data, int32_t item_rows,          \
        const int32_t *user_indptr, const int32_t *user_indices, const float *user_data, int32_t user_rows,      \
        const int32_t *x_indptr, const int32_t *x_indices, const float *x_data, int32_t x_rows,                  \
        const int32_t *user_ids, const int32_t *item_ids, const float *Y, const float *weights,                   \
        const int32_t *order, int32_t n, float **arrays, int64_t item_feature_rows, int64_t user_feature_rows,   \
        int32_t nc, float learning_rate, int32_t max_sampled, double alpha, int32_t k, int32_t n_pairs,          \
        int team, uint64_t seed
#define PASS                                                                                                      \
    item_indptr, item_indices, item_data, item_rows, user_indptr, user_indices, user_data, user_rows, x_indptr,  \
        x_indices, x_data, x_rows, user_ids, item_ids, Y, weights, order, n, arrays, item_feature_rows,          \
        user_feature_rows, nc, learning_rate, max_sampled, alpha, k, n_pairs, team, seed

// k > 0: a k-OS epoch (user_ids are the examples, n_pairs its n); otherwise WARP.
extern "C" int parallel_epoch_relaxed(ARGS) { return run<RelaxedAccess>(PASS); }
// This differs from the relaxed entry point only in the element access policy handed to run.
extern "C" int parallel_epoch_plain(ARGS) { return run<PlainAccess>(PASS); }
