// Lock-free parallel epochs of the factorization model: WARP and WARP k-OS over the
// examples with a team of OpenMP threads that update the shared model arrays without
// locks. Each example runs exactly the arithmetic of the single-threaded epochs
// (training.h, factorization.h); only the interleaving of examples differs, so with
// several threads a run is not reproducible, and an update may be lost when two
// threads step the same parameter at once.
//
// Plain inline C++ over raw pointers; no Python, nothing allocated or thrown in the
// parallel region (the caller hands in one scratch pool).
//
// Shared state and how each piece is accessed
// -------------------------------------------
// * Model arrays (embeddings, biases, accumulators, momentum): every load and store
//   is a relaxed atomic one (RelaxedAccess). No ordering, no locks: lost updates are
//   allowed, torn or undefined reads are not.
// * The two scales. In the single-threaded epochs every example multiplies them by
//   its factor (1 + mean rate x alpha), every representation is built with them, and
//   when one passes SCALE_LIMIT all embeddings and biases are divided by their side's
//   scale and both scales reset to 1. Done naively by several threads this breaks in
//   two ways: a thread's read-multiply-write of a scale can overwrite another's
//   (factors lost, so the epoch regularises less than it should), and a thread that
//   read the scale before a reset can write it back afterwards (the reset undone, so
//   the next regularisation divides every parameter by a scale already settled).
//   Hence:
//   - Each thread multiplies its factors into a pending product of its own and folds
//     that into the shared scale with a compare-and-swap loop, so no factor is ever
//     lost: at the end of the epoch the scale is the product of every example's
//     factor, as in a single-threaded epoch (only the rounding order differs).
//     A team of one folds after every example, which is exactly the single-threaded
//     arithmetic; a larger team folds every kScaleFoldInterval examples, so threads
//     do not bounce the scales' cache line on every example. Representations read
//     the shared scale, which may lag by the factors other threads have pending
//     (bounded by kScaleFoldInterval per thread) - the same kind of staleness as a
//     parameter another thread is about to step. With both alphas 0 (the default)
//     every factor is exactly 1 and no thread ever writes the scales.
//   - Mid-epoch regularisation stops the world. A thread whose fold leaves a scale
//     above SCALE_LIMIT raises the pause flag (one compare-and-swap elects a single
//     regulariser), waits until every other thread has acknowledged the pause between
//     two examples or has finished, divides the arrays, resets the scales and lowers
//     the flag. No thread is inside an example meanwhile, so no step straddles the
//     division, and pending factors not yet folded are simply owed to the next
//     regularisation. Threads check the flag with one acquire load per example, a
//     read of a line that is written only when a pause happens.
//   - The end-of-epoch regularisation runs after every thread has folded its last
//     factors, split over the team by rows (each element divided on its own, so the
//     split changes no value); both scales then end at 1.0.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

#include <omp.h>

#include "element_access.h"
#include "factorization.h"
#include "isa.h"
#include "plain_model.h"
#include "training.h"

// Examples a thread of a team of two or more trains between two folds of its pending
// scale factors into the shared scales.
constexpr int32_t kScaleFoldInterval = 16;
// Examples a thread takes from the shared counter at a time.
constexpr int32_t kExampleChunk = 64;

// ---------------------------------------------------------------------------------
// Per-thread random numbers: a splitmix64 stream per thread. The thread's starting
// point is the splitmix64 finaliser of seed + (thread + 1) * golden gamma, so the
// streams of a team start far apart on the 2^64 cycle.

constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

inline uint64_t splitmix64_mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// draw(bound): the next 32-bit output modulo bound (bound >= 1).
struct ThreadDraw {
    uint64_t state;

    ThreadDraw(uint64_t seed, int thread)
        : state(splitmix64_mix(seed + static_cast<uint64_t>(thread + 1) * kGoldenGamma)) {}

    uint32_t next() {
        state += kGoldenGamma;
        return static_cast<uint32_t>(splitmix64_mix(state) >> 32);
    }
    int32_t operator()(int32_t bound) { return static_cast<int32_t>(next() % static_cast<uint32_t>(bound)); }
};

// ---------------------------------------------------------------------------------
// Scratch: one block per thread, each starting on its own cache line.

constexpr std::size_t kCacheLine = 64;

// Pause bookkeeping of one thread, alone on its cache line: the last pause it
// acknowledged, and whether it has finished its share of the epoch.
struct alignas(kCacheLine) ThreadSlot {
    std::atomic<uint32_t> ack;
    std::atomic<uint32_t> done;
};

inline std::size_t round_to_line(std::size_t bytes) { return (bytes + kCacheLine - 1) / kCacheLine * kCacheLine; }

// Bytes of one thread's block (a ThreadSlot, then ExampleBuffers' arrays and its row
// cache), or 0 when the size does not fit a size_t. n_pairs is k-OS's n (0 for WARP).
inline std::size_t parallel_block_bytes(int32_t no_components, int64_t widest_entries, int32_t n_pairs) {
    const uint64_t nc = static_cast<uint64_t>(no_components);
    const uint64_t components = nc > 0 ? nc : 1;
    const uint64_t entries = static_cast<uint64_t>(widest_entries);
    if (entries != 0 && components > (UINT64_MAX / 16) / entries) return 0;
    const uint64_t parts[] = {sizeof(ThreadSlot), 3 * (nc + 1) * sizeof(float), 3 * components * sizeof(float),
                              3 * components * sizeof(double), entries * components * sizeof(double),
                              static_cast<uint64_t>(n_pairs) * sizeof(PositivePair), sizeof(RowCache),
                              kRowCacheSlots * (nc + 1) * sizeof(float), 2 * kRowCacheSlots * sizeof(const float*),
                              kRowCacheSlots * sizeof(uint64_t)};
    uint64_t total = 0;
    for (uint64_t part : parts) {
        const uint64_t rounded = (part + kCacheLine - 1) / kCacheLine * kCacheLine;
        if (rounded > UINT64_MAX / 4 - total) return 0;
        total += rounded;
    }
    return total > SIZE_MAX / 2 ? 0 : static_cast<std::size_t>(total);
}

// Entries of the widest update: two item rows and one user row, one entry at least.
inline int64_t widest_update_entries(const CsrView& item_features, const CsrView& user_features) {
    return 2 * static_cast<int64_t>(max_row_entries(item_features)) + max_row_entries(user_features) + 1;
}

// Carves thread t's block (parallel_block_bytes long, cache-line aligned) into its slot
// and buffers, the row cache set up empty.
inline ExampleBuffers carve_block(char* block, int32_t no_components, int64_t widest_entries, int32_t n_pairs,
                                  ThreadSlot** slot) {
    const std::size_t nc = static_cast<std::size_t>(no_components);
    const std::size_t components = nc > 0 ? nc : 1;
    char* at = block;
    auto take = [&](std::size_t bytes) {
        char* p = at;
        at += round_to_line(bytes);
        return p;
    };
    *slot = reinterpret_cast<ThreadSlot*>(take(sizeof(ThreadSlot)));
    float* reprs = reinterpret_cast<float*>(take(3 * (nc + 1) * sizeof(float)));
    float* staged = reinterpret_cast<float*>(take(3 * components * sizeof(float)));
    double* gradients = reinterpret_cast<double*>(take(3 * components * sizeof(double)));
    double* rates = reinterpret_cast<double*>(take(static_cast<std::size_t>(widest_entries) * components * sizeof(double)));
    PositivePair* pairs = reinterpret_cast<PositivePair*>(take(static_cast<std::size_t>(n_pairs) * sizeof(PositivePair)));
    RowCache* cache = reinterpret_cast<RowCache*>(take(sizeof(RowCache)));
    float* cached_rows = reinterpret_cast<float*>(take(kRowCacheSlots * (nc + 1) * sizeof(float)));
    const float** sources = reinterpret_cast<const float**>(take(2 * kRowCacheSlots * sizeof(const float*)));
    uint64_t* filled = reinterpret_cast<uint64_t*>(take(kRowCacheSlots * sizeof(uint64_t)));
    for (int32_t i = 0; i < kRowCacheSlots; ++i) {
        sources[2 * i] = sources[2 * i + 1] = nullptr;
        filled[i] = 0;
    }
    new (cache) RowCache{cached_rows, sources, filled, static_cast<int32_t>(nc + 1), 0};
    return ExampleBuffers{reprs, reprs + (nc + 1), reprs + 2 * (nc + 1), pairs, rates, gradients, staged, cache};
}

// ---------------------------------------------------------------------------------
// The shared scales and the pause protocol.

class EpochCoordinator {
public:
    EpochCoordinator(FactorizationModel& model, ThreadSlot* const* slots, int team)
        : model_(model), slots_(slots), team_(team) {}

    double item_scale() const { return RelaxedAccess::load(&model_.item_scale); }
    double user_scale() const { return RelaxedAccess::load(&model_.user_scale); }

    // Called by thread t before each example: waits out a pause, acknowledging it.
    void wait_if_paused(int t) {
        if (pause_.load(std::memory_order_acquire) != 0) wait_while_paused(t);
    }

    // Multiplies a thread's pending factors into the shared scales (without losing a
    // concurrent fold) and resets them to 1.
    void fold(double& item_pending, double& user_pending) {
        if (item_pending != 1.0) multiply(&model_.item_scale, item_pending);
        if (user_pending != 1.0) multiply(&model_.user_scale, user_pending);
        item_pending = 1.0;
        user_pending = 1.0;
    }

    // After a fold by thread t, between two examples: regularises when a scale is
    // above SCALE_LIMIT, with every other thread paused.
    void regularize_if_needed(int t) {
        while (over_limit()) {
            uint32_t current = pause_.load(std::memory_order_acquire);
            if (current != 0) {   // another thread is regularising: take part in its pause
                wait_while_paused(t);
                continue;
            }
            uint32_t generation = generation_.fetch_add(1, std::memory_order_relaxed) + 1;
            if (generation == 0) generation = generation_.fetch_add(1, std::memory_order_relaxed) + 1;
            if (!pause_.compare_exchange_strong(current, generation, std::memory_order_acq_rel)) continue;
            for (int u = 0; u < team_; ++u) {
                if (u == t) continue;
                while (slots_[u]->ack.load(std::memory_order_acquire) != generation &&
                       slots_[u]->done.load(std::memory_order_acquire) == 0) {
                    std::this_thread::yield();
                }
            }
            // Every other thread is between examples or finished: plain accesses are safe.
            if (over_limit()) apply_regularization(model_);
            pause_.store(0, std::memory_order_release);
            return;
        }
    }

    // Thread t has folded its last factors and takes no further part.
    void finish(int t) { slots_[t]->done.store(1, std::memory_order_release); }

private:
    bool over_limit() const { return item_scale() > SCALE_LIMIT || user_scale() > SCALE_LIMIT; }

    void wait_while_paused(int t) {
        uint32_t current;
        while ((current = pause_.load(std::memory_order_acquire)) != 0) {
            if (slots_[t]->ack.load(std::memory_order_relaxed) != current) {
                slots_[t]->ack.store(current, std::memory_order_release);
            }
            std::this_thread::yield();
        }
    }

    static void multiply(double* scale, double factor) {
        std::atomic_ref<double> shared(*scale);
        double old = shared.load(std::memory_order_relaxed);
        while (!shared.compare_exchange_weak(old, factor * old, std::memory_order_relaxed)) {
        }
    }

    FactorizationModel& model_;
    ThreadSlot* const* slots_;
    int team_;
    alignas(kCacheLine) std::atomic<uint32_t> pause_{0};   // 0, or the generation of the pause under way
    alignas(kCacheLine) std::atomic<uint32_t> generation_{0};
};

// ---------------------------------------------------------------------------------
// The epoch driver.

// The arguments both parallel epochs share. pool holds `team` blocks of block_bytes
// (cache-line aligned); slots has room for `team` pointers.
struct ParallelEpoch {
    const CsrView& item_features;
    const CsrView& user_features;
    const CsrView& interactions;   // the known positives: interactions (WARP) or data (k-OS)
    FactorizationModel& model;
    const int32_t* shuffle_indices;
    int32_t no_examples;
    double item_alpha;
    double user_alpha;
    int team;
    uint64_t seed;
    char* pool;
    std::size_t block_bytes;
    int64_t widest_entries;
    int32_t n_pairs;
    ThreadSlot** slots;
};

// Runs example(t, row, buffers, item_pending, user_pending, draw) for every shuffle
// position on `team` threads (examples handed out in chunks of kExampleChunk); the
// example returns whether it counts for the scale check (a single-threaded epoch
// checks after it). Then regularises both sides and leaves the scales at 1.0.
template <class Example>
inline void run_parallel_epoch(const ParallelEpoch& e, Example&& example) {
    FactorizationModel& model = e.model;
    for (int t = 0; t < e.team; ++t) {
        char* block = e.pool + static_cast<std::size_t>(t) * e.block_bytes;
        ThreadSlot* slot = nullptr;
        carve_block(block, model.no_components, e.widest_entries, e.n_pairs, &slot);
        new (slot) ThreadSlot{};
        e.slots[t] = slot;
    }
    EpochCoordinator coordinator(model, e.slots, e.team);
    std::atomic<int64_t> next_chunk{0};

#pragma omp parallel num_threads(e.team)
    {
        // The team may be smaller than asked for; threads beyond it never exist, so
        // their slots count as finished.
        const int t = omp_get_thread_num();
        const int team = omp_get_num_threads();
#pragma omp single
        for (int u = team; u < e.team; ++u) e.slots[u]->done.store(1, std::memory_order_release);
        // (the implicit barrier after single publishes those stores)

        ThreadSlot* slot = nullptr;
        const ExampleBuffers buffers = carve_block(e.pool + static_cast<std::size_t>(t) * e.block_bytes,
                                                   model.no_components, e.widest_entries, e.n_pairs, &slot);
        const int32_t fold_interval = team == 1 ? 1 : kScaleFoldInterval;
        ThreadDraw draw(e.seed, t);

        isa_dispatch([&](auto) {
            double item_pending = 1.0;
            double user_pending = 1.0;
            int32_t since_fold = 0;
            for (;;) {
                const int64_t begin = next_chunk.fetch_add(kExampleChunk, std::memory_order_relaxed);
                if (begin >= e.no_examples) break;
                const int64_t end = begin + kExampleChunk < e.no_examples ? begin + kExampleChunk : e.no_examples;
                for (int64_t i = begin; i < end; ++i) {
                    coordinator.wait_if_paused(t);
                    if (!example(coordinator, e.shuffle_indices[i], buffers, item_pending, user_pending, draw)) {
                        continue;
                    }
                    if (++since_fold < fold_interval) continue;
                    since_fold = 0;
                    coordinator.fold(item_pending, user_pending);
                    coordinator.regularize_if_needed(t);
                }
            }
            coordinator.wait_if_paused(t);
            coordinator.fold(item_pending, user_pending);
            coordinator.finish(t);
        });

#pragma omp barrier
        // Every fold is done: divide each side by its final scale, rows split over the
        // team. A scale of exactly 1.0 divides nothing, so that side is skipped. (The
        // barrier orders the folds before these loads; they are atomic all the same, so
        // a race detector that cannot see inside the OpenMP runtime has nothing to flag.)
        const double item_scale = coordinator.item_scale();
        const double user_scale = coordinator.user_scale();
        if (item_scale != 1.0) {
#pragma omp for schedule(static)
            for (int64_t r = 0; r < model.item.features.rows; ++r)
                regularize_side(model.item, model.no_components, item_scale, r, r + 1);
        }
        if (user_scale != 1.0) {
#pragma omp for schedule(static)
            for (int64_t r = 0; r < model.user.features.rows; ++r)
                regularize_side(model.user, model.no_components, user_scale, r, r + 1);
        }
    }
    model.item_scale = 1.0;
    model.user_scale = 1.0;
}

// One parallel WARP epoch: every position whose value is positive is one example.
// (Access is RelaxedAccess; the benchmarks also build PlainAccess, racy with several
// threads, to measure what the atomic accesses cost.)
template <class Access = RelaxedAccess>
inline void fit_warp_parallel_epoch(const ParallelEpoch& e, const int32_t* user_ids, const int32_t* item_ids,
                                    const float* Y, const float* sample_weight) {
    run_parallel_epoch(e, [&](EpochCoordinator& c, int32_t row, const ExampleBuffers& b, double& item_pending,
                              double& user_pending, ThreadDraw& draw) {
        if (!(Y[row] > 0.0f)) return false;
        warp_example<Access>(e.item_features, e.user_features, e.interactions, e.model, c.item_scale(),
                                    c.user_scale(), user_ids[row], item_ids[row], sample_weight[row], e.item_alpha,
                                    e.user_alpha, b, item_pending, user_pending, draw);
        return true;
    });
}

// One parallel WARP k-OS epoch: every position is one example (its user); k, n >= 1.
template <class Access = RelaxedAccess>
inline void fit_warp_kos_parallel_epoch(const ParallelEpoch& e, const int32_t* user_ids, int32_t k, int32_t n) {
    run_parallel_epoch(e, [&](EpochCoordinator& c, int32_t row, const ExampleBuffers& b, double& item_pending,
                              double& user_pending, ThreadDraw& draw) {
        return kos_example<Access>(e.item_features, e.user_features, e.interactions, e.model, c.item_scale(),
                                          c.user_scale(), user_ids[row], k, n, e.item_alpha, e.user_alpha, b,
                                          item_pending, user_pending, draw);
    });
}
