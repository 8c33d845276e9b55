// Two-thread WARP and k-OS parallel epochs on a small problem whose side features every
// example shares, with an L2 strength that makes the scales pass their limit several times
// per epoch (so the pause protocol runs), for ThreadSanitizer. Built by
// test_thread_sanitizer.py with ACCESS=RelaxedAccess (the package's policy) and with
// ACCESS=PlainAccess (racy on purpose, to show the detector sees the races it should).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>
#include "parallel_training.h"

#ifndef ACCESS
// The policy used when the build does not pass ACCESS.
#define ACCESS RelaxedAccess
#endif

int main() {
    const int32_t n_users = 60, n_items = 80, nc = 8, n_side = 4;
    std::mt19937 rng(1);
    // Fills an empty CSR with two entries per row: an own column r at 1.0 and a shared column rows
    // + r % n_side at 0.5, so rows sharing a remainder share a feature. With rows = 80, row 5 gets
    // columns 5 and 81.
    auto features = [&](int32_t rows, std::vector<int32_t>& indptr, std::vector<int32_t>& indices, std::vector<float>& data) {
        indptr = {0};
        for (int32_t r = 0; r < rows; ++r) {
            indices.push_back(r); data.push_back(1.0f);
            indices.push_back(rows + r % n_side); data.push_back(0.5f);
            indptr.push_back(static_cast<int32_t>(indices.size()));
        }
    };
    std::vector<int32_t> ip, ii, up, ui, xp = {0}, xi, users, items;
    std::vector<float> id, ud, xd;
    features(n_items, ip, ii, id);
    features(n_users, up, ui, ud);
    // Each (user, item) pair is kept when rng() % 5 == 0, roughly one pair in five. A kept pair is
    // stored in X's row u and also listed as a WARP example.
    for (int32_t u = 0; u < n_users; ++u) {
        for (int32_t i = 0; i < n_items; ++i) if (rng() % 5 == 0) { xi.push_back(i); xd.push_back(1.0f); users.push_back(u); items.push_back(i); }
        xp.push_back(static_cast<int32_t>(xi.size()));
    }
    const CsrView I{ip.data(), ii.data(), id.data(), n_items, 0};
    const CsrView U{up.data(), ui.data(), ud.data(), n_users, 0};
    const CsrView X{xp.data(), xi.data(), xd.data(), n_users, 0};
    // Each side has one parameter row per column its feature rows can use: one own column per row
    // plus n_side shared ones.
    const int64_t item_rows = n_items + n_side, user_rows = n_users + n_side;
    std::vector<std::vector<float>> arrays;
    // Six arrays per side, in SideParams order: embeddings drawn from [-0.1, 0.1], feature
    // gradients at 1, feature momentum at 0, biases at 0, bias gradients at 1, bias momentum at 0.
    // Items take arrays 0–5 and users 6–11.
    for (int side = 0; side < 2; ++side) {
        const int64_t rows = side == 0 ? item_rows : user_rows;
        std::uniform_real_distribution<float> d(-0.1f, 0.1f);
        std::vector<float> emb(rows * nc); for (auto& v : emb) v = d(rng);
        arrays.push_back(emb); arrays.emplace_back(rows * nc, 1.0f); arrays.emplace_back(rows * nc, 0.0f);
        arrays.emplace_back(rows, 0.0f); arrays.emplace_back(rows, 1.0f); arrays.emplace_back(rows, 0.0f);
    }
    auto side = [&](int k, int64_t rows) {
        return SideParams{FloatMatrix{arrays[k].data(), rows, nc}, FloatMatrix{arrays[k + 1].data(), rows, nc},
                          FloatMatrix{arrays[k + 2].data(), rows, nc}, FloatVector{arrays[k + 3].data(), rows},
                          FloatVector{arrays[k + 4].data(), rows}, FloatVector{arrays[k + 5].data(), rows}};
    };
    FactorizationModel model{side(0, item_rows), side(6, user_rows), nc, 0, 0.05f, 0.95f, 1e-6f, 10, 1.0, 1.0};
    // Examples are visited in their stored order, with no shuffle.
    std::vector<int32_t> order(users.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    std::vector<float> ones(users.size(), 1.0f);
    // k-OS takes one example per user, in user order.
    std::vector<int32_t> kos_users(n_users), kos_order(n_users);
    for (int32_t u = 0; u < n_users; ++u) kos_users[u] = kos_order[u] = u;
    const int team = 2;
    // Computed once from both feature matrices and used for both losses, because it feeds the
    // per-thread block size.
    const int64_t widest = widest_update_entries(I, U);
    for (int kos = 0; kos < 2; ++kos) {
        // Only the k-OS pass reserves room for pairs in each thread's block, which is why the pool
        // is sized per loss.
        const int32_t n_pairs = kos ? 5 : 0;
        const size_t block = parallel_block_bytes(nc, widest, n_pairs);
        // One block per thread, aligned to a cache line; the same pool is reused by all three
        // epochs of a loss.
        char* pool = static_cast<char*>(std::aligned_alloc(kCacheLine, block * team));
        ThreadSlot* slots[team];
        for (int epoch = 0; epoch < 3; ++epoch) {
            // strong enough L2 that the scales pass the limit mid-epoch: the pause protocol runs
            const double alpha = 0.5;
            const ParallelEpoch e{I, U, X, model, kos ? kos_order.data() : order.data(),
                                  static_cast<int32_t>(kos ? kos_order.size() : order.size()), alpha, alpha, team,
                                  static_cast<uint64_t>(epoch), pool, block, widest, n_pairs, slots};
            if (kos) fit_warp_kos_parallel_epoch<ACCESS>(e, kos_users.data(), 2, n_pairs);
            else fit_warp_parallel_epoch<ACCESS>(e, users.data(), items.data(), ones.data(), ones.data());
        }
        std::free(pool);
    }
    // Prints the final scales so each run ends with output that depends on the training.
    std::printf("scales %g %g\n", model.item_scale, model.user_scale);
    return 0;
}
