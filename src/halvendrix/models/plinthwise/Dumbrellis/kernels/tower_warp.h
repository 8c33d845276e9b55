// The WARP two-tower epoch: per example, negatives are drawn until one scores within a
// margin of 1 of the positive, and the pair step is weighted by the log of the rank
// that the number of draws estimates. Built from the same forward row, backward step,
// generator and access policies as the BPR epoch of tower.h, with separate step sizes
// for the embedding rows and the dense layers.
//
// Plain inline C++ over raw pointers and element strides: no Python, no allocation,
// nothing throws.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstdint>

#include "tower.h"

// What one example did: the negatives it drew and whether it stepped.
struct WarpStep {
    int32_t draws;
    int32_t updated;
};

// The weight of a violating negative found at draw number `draws` among n_items items:
// ln(max(floor((n_items - 1) / draws), 1)) in double, rounded to float once.
inline float warp_weight(uint32_t n_items, int32_t draws) {
    const double ratio = std::floor((static_cast<double>(n_items) - 1.0) / static_cast<double>(draws));
    return static_cast<float>(std::log(ratio > 1.0 ? ratio : 1.0));
}

// One WARP example: user u, positive item p. block is laid out as for two_tower_example
// (tower_scratch_floats() floats private to the calling thread).
//   1. Forward the user (vector q) and the positive (a+); s+ = dot(a+, q).
//   2. Up to max_sampled times: n = next draw of state mod n_items; forward n into the
//      negative segment; s- = dot(a-, q); stop at the first n with s- > s+ - 1, both
//      widened to double, strict. A drawn item is never checked against the user's
//      positives (the positive itself included).
//   3. No such n: nothing changes. Otherwise the pair step of pair_update with
//      c = warp_weight(n_items, draws).
template <class Access, Isa I>
inline WarpStep warp_example(const TowerParams& user, const TowerParams& item,
                             int embedding_dim, int hidden_dim, int output_dim,
                             uint32_t n_items, int32_t u, int32_t p, unsigned int* state,
                             float* block, double eta_embedding, double eta_dense,
                             double momentum_coef, int32_t max_sampled) {
    const PairScratch b(block, hidden_dim, output_dim);
    float* q = b.q;
    float* pos_out = b.pos_out;
    float* neg_hidden = b.neg_hidden;
    float* neg_out = b.neg_out;

    tower_forward_of<Access, I>(user, u, embedding_dim, hidden_dim, output_dim, b.user_hidden, q);
    tower_forward_of<Access, I>(item, p, embedding_dim, hidden_dim, output_dim, b.pos_hidden,
                                pos_out);
    const double margin = static_cast<double>(c_dot(pos_out, q, output_dim)) - 1.0;

    for (int32_t draws = 1; draws <= max_sampled; ++draws) {
        const int32_t n = static_cast<int32_t>(c_rand_r(state) % n_items);
        tower_forward_of<Access, I>(item, n, embedding_dim, hidden_dim, output_dim, neg_hidden,
                                    neg_out);
        if (static_cast<double>(c_dot(neg_out, q, output_dim)) > margin) {
            pair_update<Access>(user, item, embedding_dim, hidden_dim, output_dim, u, p, n, block,
                                warp_weight(n_items, draws), eta_embedding, eta_dense,
                                momentum_coef);
            return WarpStep{draws, 1};
        }
    }
    return WarpStep{max_sampled, 0};
}

using WarpExampleFn = WarpStep (*)(const TowerParams&, const TowerParams&, int, int, int,
                                   uint32_t, int32_t, int32_t, unsigned int*, float*, double,
                                   double, double, int32_t);

#define WARP_EXAMPLE(name, attributes, isa)                                                      \
    template <class Access>                                                                      \
    attributes inline WarpStep name(const TowerParams& user, const TowerParams& item,            \
                                    int embedding_dim, int hidden_dim, int output_dim,           \
                                    uint32_t n_items, int32_t u, int32_t p, unsigned int* state, \
                                    float* block, double eta_embedding, double eta_dense,        \
                                    double momentum_coef, int32_t max_sampled) {                 \
        return warp_example<Access, isa>(user, item, embedding_dim, hidden_dim, output_dim,      \
                                         n_items, u, p, state, block, eta_embedding, eta_dense,  \
                                         momentum_coef, max_sampled);                            \
    }

WARP_EXAMPLE(warp_example_baseline, HX_ISA_BASELINE_FUNCTION, Isa::kBaseline)
#if HX_ISA_X86
WARP_EXAMPLE(warp_example_avx2, HX_ISA_AVX2_FUNCTION, Isa::kAvx2)
WARP_EXAMPLE(warp_example_avx512, HX_ISA_AVX512_FUNCTION, Isa::kAvx512)
#endif
#undef WARP_EXAMPLE

template <class Access>
inline WarpExampleFn warp_example_for(Isa isa) {
#if HX_ISA_X86
    if (isa == Isa::kAvx512) return &warp_example_avx512<Access>;
    if (isa == Isa::kAvx2) return &warp_example_avx2<Access>;
#endif
    (void)isa;
    return &warp_example_baseline<Access>;
}

// Totals of one epoch: negatives drawn and examples that stepped.
struct WarpCounts {
    int64_t draws;
    int64_t updates;
};

// One WARP epoch over no_examples examples in shuffle order, under the same schedule,
// per-thread generator states and scratch blocks, and the same access policies, as
// two_tower_epoch.
inline WarpCounts two_tower_warp_epoch(const TowerParams& user, const TowerParams& item,
                                       int embedding_dim, int hidden_dim, int output_dim,
                                       int64_t n_items, const int32_t* user_ids,
                                       const int32_t* positive_item_ids,
                                       const int32_t* shuffle_indices, int32_t no_examples,
                                       double eta_embedding, double eta_dense,
                                       double momentum_coef, int32_t max_sampled,
                                       int num_threads, unsigned int* random_states,
                                       float* scratch_pool, Isa isa = active_isa()) {
    int64_t draws = 0;
    int64_t updates = 0;
    if (no_examples <= 0) return WarpCounts{0, 0};
    const int team = num_threads > 0 ? num_threads : omp_get_max_threads();
    const int64_t block_floats = tower_scratch_floats(hidden_dim, output_dim);
    const uint32_t items = static_cast<uint32_t>(n_items);
    const WarpExampleFn plain_step = warp_example_for<PlainAccess>(isa);
    const WarpExampleFn shared_step = warp_example_for<RelaxedAccess>(isa);

#pragma omp parallel num_threads(team) reduction(+ : draws, updates)
    {
        const int t = omp_get_thread_num();
        unsigned int* state = random_states + t;
        float* block = scratch_pool + t * block_floats;
        const WarpExampleFn step = omp_get_num_threads() == 1 ? plain_step : shared_step;
#pragma omp for schedule(dynamic, 1)
        for (int32_t i = 0; i < no_examples; ++i) {
            const int32_t e = shuffle_indices[i];
            const WarpStep r = step(user, item, embedding_dim, hidden_dim, output_dim, items,
                                    user_ids[e], positive_item_ids[e], state, block,
                                    eta_embedding, eta_dense, momentum_coef, max_sampled);
            draws += r.draws;
            updates += r.updated;
        }
    }
    return WarpCounts{draws, updates};
}
