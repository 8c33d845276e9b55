// Top-k recommendation: for each listed user, the k catalogue items with the highest
// scores, without ever holding a user's scores for the whole catalogue.
//
// A group of users is scored against one tile of item representations at a time with
// the lane kernels of the catalogue scoring (score_lanes.h: several users per pass
// over the tile, compiled once per instruction-set variant and picked by isa_dispatch);
// each user keeps a bounded heap of its best items so far. Memory per thread is a
// group of user representations, one tile and the group's heaps: independent of the
// number of items.
//
// Order: descending score, ties broken by the lower item index; NaN scores are never
// kept, excluded items are never offered. Tiles are visited in ascending item order,
// so an item offered to a full heap only gets in by scoring strictly above the worst
// kept score (an equal score belongs to a higher index and loses the tie). The kept
// set and its order depend on neither the grouping, nor the thread count, nor the
// instruction-set variant.
//
// Two score sources share the selection:
// - the factorization model: each score is score_representations of the two
//   representations, exactly as the pair scoring computes it;
// - plain dense vectors (the two-tower outputs): each score is the left-to-right
//   float sum of products from zero, the tower dot product. The lanes compute it as
//   a representation with a zero bias slot: 0 + 0 is +0, and every later step adds
//   one product to the running sum, the same operation as in the dot product.
#pragma once

#include <omp.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "isa.h"
#include "prediction.h"
#include "score_lanes.h"

#define TOPK_INLINE inline __attribute__((always_inline))

namespace topk_detail {

using prediction_detail::allocate_array;
using prediction_detail::kItemLanes;
// Users whose representations share each built tile.
constexpr int32_t kUserGroup = prediction_detail::kGroupUsers;

// The factorization model as a score source.
struct QuorvaneSource {
    const CsrView& item_features;
    const CsrView& user_features;
    const FactorizationModel& model;

    int32_t width() const { return model.no_components; }
    void build_user(int32_t row, float* out) const {
        prediction_detail::build_user(user_features, model, row, out);
    }
    void build_tile(int32_t f0, int32_t n, float* scratch, float* tile) const {
        prediction_detail::build_item_tile(item_features, model, f0, n, scratch, tile);
    }
};

// Row-major dense vectors as a score source: row r of a side starts at r * stride.
// A representation is the row followed by a zero bias slot.
struct DenseSource {
    const float* user_vectors;
    int64_t user_stride;
    const float* item_vectors;
    int64_t item_stride;
    int32_t dim;

    int32_t width() const { return dim; }
    void build_user(int32_t row, float* out) const {
        const float* v = user_vectors + static_cast<int64_t>(row) * user_stride;
        for (int32_t j = 0; j < dim; ++j) out[j] = v[j];
        out[dim] = 0.0f;
    }
    // The same component-major layout as the factorization tiles; lanes past n are zero.
    void build_tile(int32_t f0, int32_t n, float*, float* tile) const {
        for (int32_t lane = 0; lane < kItemLanes; ++lane) {
            if (lane < n) {
                const float* v = item_vectors + static_cast<int64_t>(f0 + lane) * item_stride;
                for (int32_t j = 0; j < dim; ++j) tile[static_cast<int64_t>(j) * kItemLanes + lane] = v[j];
            } else {
                for (int32_t j = 0; j < dim; ++j) tile[static_cast<int64_t>(j) * kItemLanes + lane] = 0.0f;
            }
            tile[static_cast<int64_t>(dim) * kItemLanes + lane] = 0.0f;
        }
    }
};

// Per-thread scratch. Each user of the group owns `capacity` heap slots.
struct TopkScratch {
    float* user_reps;     // kUserGroup representations
    float* tile;          // (width + 1) x kItemLanes
    float* item;          // one representation (tile building scratch)
    float* scores;        // kMaxUsersPerPass x kItemLanes
    float* heap_scores;   // kUserGroup x capacity
    int32_t* heap_items;  // kUserGroup x capacity
    int32_t* heap_size;   // kUserGroup
    int32_t* cursor;      // kUserGroup: position in each user's excluded row
    int32_t* rows;        // kUserGroup: the group's user rows

    bool allocate(int64_t len, int64_t capacity) {
        const int64_t slots = kUserGroup * (capacity > 0 ? capacity : 1);
        user_reps = allocate_array<float>(len * kUserGroup);
        tile = allocate_array<float>(len * kItemLanes);
        item = allocate_array<float>(len);
        scores = allocate_array<float>(kMaxUsersPerPass * kItemLanes);
        heap_scores = allocate_array<float>(slots);
        heap_items = allocate_array<int32_t>(slots);
        heap_size = allocate_array<int32_t>(kUserGroup);
        cursor = allocate_array<int32_t>(kUserGroup);
        rows = allocate_array<int32_t>(kUserGroup);
        return user_reps != nullptr && tile != nullptr && item != nullptr && scores != nullptr &&
               heap_scores != nullptr && heap_items != nullptr && heap_size != nullptr && cursor != nullptr &&
               rows != nullptr;
    }
    void release() {
        std::free(user_reps);
        std::free(tile);
        std::free(item);
        std::free(scores);
        std::free(heap_scores);
        std::free(heap_items);
        std::free(heap_size);
        std::free(cursor);
        std::free(rows);
    }
};

// Whether (score a, item ia) comes after (b, ib) in the result order.
TOPK_INLINE bool ranks_after(float a, int32_t ia, float b, int32_t ib) {
    return a < b || (a == b && ia > ib);
}

// A binary heap whose root is the entry ranked last: every parent ranks after its
// children. Entries are never NaN.
TOPK_INLINE void heap_push(float* hs, int32_t* hi, int32_t* size, float score, int32_t item) {
    int32_t i = (*size)++;
    while (i > 0) {
        const int32_t parent = (i - 1) / 2;
        if (!ranks_after(score, item, hs[parent], hi[parent])) break;
        hs[i] = hs[parent];
        hi[i] = hi[parent];
        i = parent;
    }
    hs[i] = score;
    hi[i] = item;
}

// Removes the root and inserts (score, item) in one pass down the heap.
TOPK_INLINE void heap_replace_root(float* hs, int32_t* hi, int32_t size, float score, int32_t item) {
    int32_t i = 0;
    for (;;) {
        int32_t child = 2 * i + 1;
        if (child >= size) break;
        if (child + 1 < size && ranks_after(hs[child + 1], hi[child + 1], hs[child], hi[child])) ++child;
        if (!ranks_after(hs[child], hi[child], score, item)) break;
        hs[i] = hs[child];
        hi[i] = hi[child];
        i = child;
    }
    hs[i] = score;
    hi[i] = item;
}

// Offers the lanes of one tile (item f0 + lane) to a user's heap, in ascending lane
// order. NaN lanes (excluded items, lanes past the catalogue, NaN scores) are skipped.
template <Isa I>
TOPK_INLINE void offer_tile(const float* scores, int32_t f0, int32_t capacity, float* hs, int32_t* hi,
                            int32_t* size) {
    int32_t lane = 0;
    while (*size < capacity && lane < kItemLanes) {
        const float x = scores[lane];
        if (x == x) heap_push(hs, hi, size, x, f0 + lane);
        ++lane;
    }
    if (lane == kItemLanes) return;
    // Full heap: most tiles hold nothing at or above the worst kept score, which one
    // vector count finds out (lanes equal to it only cost a scan that keeps nothing).
    if (lane == 0) {
        int32_t at_least = 0;
        ScoreLanes<I>::count_at_least(scores, &hs[0], 1, &at_least);
        if (at_least == 0) return;
    }
    for (; lane < kItemLanes; ++lane) {
        const float x = scores[lane];
        if (x > hs[0]) heap_replace_root(hs, hi, capacity, x, f0 + lane);
    }
}

// Scores the built tile of items [f0, f0 + n) against every user of the group, a
// pass of ScoreLanes<I>::kUsers users at a time, and offers the scores to the users'
// heaps. With `exclude`, each user's excluded items in the tile are turned to NaN
// first (its row ascends; the cursor moves along it).
template <Isa I>
TOPK_INLINE void topk_tile(int32_t width, const CsrView* exclude, int32_t f0, int32_t n, int32_t group_size,
                           int32_t capacity, const TopkScratch& s) {
    using L = ScoreLanes<I>;
    const int64_t len = static_cast<int64_t>(width) + 1;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int32_t g0 = 0; g0 < group_size; g0 += L::kUsers) {
        const int32_t block = group_size - g0 < L::kUsers ? group_size - g0 : L::kUsers;
        const float* users[L::kUsers];
        prediction_detail::block_users<L::kUsers>(s.user_reps, len, g0, block, users);
        L::score_tile(users, s.tile, width, s.scores);
        for (int32_t b = 0; b < block; ++b) {
            const int32_t g = g0 + b;
            float* scores = s.scores + b * kItemLanes;
            if (exclude != nullptr) {
                prediction_detail::mask_train_items(*exclude, s.rows[g], f0, n, true, &s.cursor[g], scores);
            } else {
                for (int32_t lane = n; lane < kItemLanes; ++lane) scores[lane] = nan;
            }
            offer_tile<I>(scores, f0, capacity, s.heap_scores + static_cast<int64_t>(g) * capacity,
                          s.heap_items + static_cast<int64_t>(g) * capacity, &s.heap_size[g]);
        }
    }
}

// Writes one user's heap in result order to items[0 .. k) and scores[0 .. k); slots
// past the kept entries get item -1 and score -inf. Destroys the heap.
inline void drain_heap(float* hs, int32_t* hi, int32_t size, int32_t k, int32_t* items, float* scores) {
    for (int32_t slot = size; slot < k; ++slot) {
        items[slot] = -1;
        scores[slot] = -std::numeric_limits<float>::infinity();
    }
    // Repeatedly take the root (the last-ranked entry) into the last open slot.
    for (int32_t last = size - 1; last >= 0; --last) {
        items[last] = hi[0];
        scores[last] = hs[0];
        if (last > 0) heap_replace_root(hs, hi, last, hs[last], hi[last]);
    }
}

// Recommends for the listed users begin .. end-1 (rows user_rows[i]); user i's
// results go to items[i * k ..] and scores[i * k ..].
template <Isa I, typename Source>
TOPK_INLINE void topk_users(const Source& source, const int32_t* user_rows, int64_t begin, int64_t end,
                            const CsrView* exclude, int32_t n_items, int32_t k, int32_t capacity, int32_t* items,
                            float* scores, const TopkScratch& s) {
    const int32_t width = source.width();
    const int64_t len = static_cast<int64_t>(width) + 1;
    for (int64_t first = begin; first < end; first += kUserGroup) {
        const int32_t group_size = static_cast<int32_t>(end - first < kUserGroup ? end - first : kUserGroup);
        for (int32_t g = 0; g < group_size; ++g) {
            const int32_t row = user_rows[first + g];
            s.rows[g] = row;
            s.heap_size[g] = 0;
            s.cursor[g] = exclude != nullptr ? exclude->row_start(row) : 0;
            source.build_user(row, s.user_reps + g * len);
        }
        if (capacity > 0) {
            for (int32_t f0 = 0; f0 < n_items; f0 += kItemLanes) {
                const int32_t n = n_items - f0 < kItemLanes ? n_items - f0 : kItemLanes;
                source.build_tile(f0, n, s.item, s.tile);
                topk_tile<I>(width, exclude, f0, n, group_size, capacity, s);
            }
        }
        for (int32_t g = 0; g < group_size; ++g) {
            const int64_t out = (first + g) * static_cast<int64_t>(k);
            drain_heap(s.heap_scores + static_cast<int64_t>(g) * capacity,
                       s.heap_items + static_cast<int64_t>(g) * capacity, s.heap_size[g], k, items + out,
                       scores + out);
        }
    }
}

// Hands out blocks of listed users to num_threads threads. Returns false when some
// block was left unwritten because no thread could allocate its scratch.
template <typename Source>
bool topk_kernel(const Source& source, const int32_t* user_rows, int64_t n_users, const CsrView* exclude,
                 int32_t n_items, int32_t k, int32_t* items, float* scores, int num_threads,
                 const char* function) {
    if (n_users <= 0) return true;
    const int threads = prediction_detail::resolve_threads(num_threads);
    const int64_t len = static_cast<int64_t>(source.width()) + 1;
    const int32_t capacity = k < n_items ? k : n_items;
    // Blocks are the unit of dynamic hand-out; smaller blocks on small inputs keep
    // every thread busy. The block size never affects the results.
    int64_t block = kUserGroup;
    const int64_t wanted_blocks = static_cast<int64_t>(threads) * 8;
    if (n_users < block * wanted_blocks) {
        block = (n_users + wanted_blocks - 1) / wanted_blocks;
        if (block < 1) block = 1;
    }
    const int64_t n_blocks = (n_users + block - 1) / block;
    int64_t next_block = 0;
    int64_t done = 0;
#pragma omp parallel num_threads(threads)
    {
        TopkScratch scratch;
        if (!scratch.allocate(len, capacity)) {
            diag_line("ERROR", function, "malloc failed");
        } else {
            int64_t finished = 0;
            isa_dispatch([&](auto isa) {
                for (;;) {
                    int64_t b;
#pragma omp atomic capture
                    b = next_block++;
                    if (b >= n_blocks) break;
                    const int64_t begin = b * block;
                    const int64_t end = begin + block < n_users ? begin + block : n_users;
                    topk_users<decltype(isa)::value>(source, user_rows, begin, end, exclude, n_items, k, capacity,
                                                     items, scores, scratch);
                    ++finished;
                }
            });
#pragma omp atomic
            done += finished;
        }
        scratch.release();
    }
    return done == n_blocks;
}

}  // namespace topk_detail

// Top k of the factorization model for the users user_rows[0 .. n_users): item rows
// of item_features are the catalogue; exclude (or null) lists each user row's items
// to skip, ascending per row.
inline bool topk_quorvane_kernel(const CsrView& item_features, const CsrView& user_features,
                                 const FactorizationModel& model, const int32_t* user_rows, int64_t n_users,
                                 const CsrView* exclude, int32_t k, int32_t* items, float* scores,
                                 int num_threads) {
    const topk_detail::QuorvaneSource source{item_features, user_features, model};
    return topk_detail::topk_kernel(source, user_rows, n_users, exclude, item_features.rows, k, items, scores,
                                    num_threads, "recommend_quorvane");
}

// Top k of dense vectors: the score of user row u with item row i is the dot product
// of user_vectors row u with item_vectors row i (dim components each).
inline bool topk_dense_kernel(const float* user_vectors, int64_t user_stride, const float* item_vectors,
                              int64_t item_stride, int32_t n_items, int32_t dim, const int32_t* user_rows,
                              int64_t n_users, const CsrView* exclude, int32_t k, int32_t* items, float* scores,
                              int num_threads) {
    const topk_detail::DenseSource source{user_vectors, user_stride, item_vectors, item_stride, dim};
    return topk_detail::topk_kernel(source, user_rows, n_users, exclude, n_items, k, items, scores, num_threads,
                                    "recommend_dense");
}

#undef TOPK_INLINE
