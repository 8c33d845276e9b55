// Straightforward top-k loops written directly from the description: for each user,
// every catalogue item in turn is checked against the user's excluded row with the C
// library's bsearch, its representation rebuilt, scored, and inserted into a sorted
// list of the best k (descending score, lower item index first on ties, NaN never
// kept). Used only as the baseline of bench_topk.py; it computes the same bits as the
// kernel.
#include <omp.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "straightforward_rows.h"

namespace {

struct Model {
    const float* item_features;
    const float* item_biases;
    const float* user_features;
    const float* user_biases;
    int32_t no_components;
    double item_scale;
    double user_scale;
};

// Inserts (score, item) into the sorted list of `*size` entries (capacity k).
void insert_sorted(float* scores, int32_t* items, int32_t* size, int32_t k, float score, int32_t item) {
    if (score != score) return;
    int32_t pos = *size;
    // Items arrive in ascending order, so an equal score stays behind the kept one.
    while (pos > 0 && scores[pos - 1] < score) --pos;
    if (pos >= k) return;
    int32_t last = *size < k ? *size : k - 1;
    for (int32_t i = last; i > pos; --i) {
        scores[i] = scores[i - 1];
        items[i] = items[i - 1];
    }
    scores[pos] = score;
    items[pos] = item;
    if (*size < k) ++*size;
}

void finish(float* scores, int32_t* items, int32_t size, int32_t k) {
    for (int32_t i = size; i < k; ++i) {
        items[i] = -1;
        scores[i] = -std::numeric_limits<float>::infinity();
    }
}

bool excluded(const Csr* exclude, int32_t u, int32_t f) {
    if (exclude == nullptr) return false;
    int32_t s = get_row_start(exclude, u), e = get_row_end(exclude, u);
    return std::bsearch(&f, exclude->indices + s, e - s, sizeof(int32_t), compare_int32) != nullptr;
}

int threads_for(int num_threads) { return num_threads > 0 ? num_threads : omp_get_max_threads(); }

}  // namespace

extern "C" void topk_quorvane_straightforward(const Csr* I, const Csr* U, const int32_t* user_ids, int32_t n,
                                              const Csr* exclude, const Model* m, int32_t k, int32_t* item_out,
                                              float* score_out, int num_threads) {
    const int32_t nc = m->no_components;
#pragma omp parallel num_threads(threads_for(num_threads))
    {
        float* ur = static_cast<float*>(std::malloc(sizeof(float) * (nc + 1)));
        float* ir = static_cast<float*>(std::malloc(sizeof(float) * (nc + 1)));
        if (ur == nullptr || ir == nullptr) std::abort();
#pragma omp for schedule(dynamic, 1)
        for (int32_t i = 0; i < n; ++i) {
            const int32_t u = user_ids[i];
            float* scores = score_out + static_cast<int64_t>(i) * k;
            int32_t* items = item_out + static_cast<int64_t>(i) * k;
            int32_t size = 0;
            build_representation(U, m->user_features, nc, m->user_biases, nc, u, m->user_scale, ur);
            for (int32_t f = 0; f < I->rows; ++f) {
                if (excluded(exclude, u, f)) continue;
                build_representation(I, m->item_features, nc, m->item_biases, nc, f, m->item_scale, ir);
                insert_sorted(scores, items, &size, k, score(ur, ir, nc), f);
            }
            finish(scores, items, size, k);
        }
        std::free(ur);
        std::free(ir);
    }
}

extern "C" void topk_dense_straightforward(const float* users, const float* item_vectors, int32_t n_items,
                                           int32_t dim, const int32_t* user_ids, int32_t n, const Csr* exclude,
                                           int32_t k, int32_t* item_out, float* score_out, int num_threads) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads_for(num_threads))
    for (int32_t i = 0; i < n; ++i) {
        const int32_t u = user_ids[i];
        const float* x = users + static_cast<int64_t>(u) * dim;
        float* scores = score_out + static_cast<int64_t>(i) * k;
        int32_t* items = item_out + static_cast<int64_t>(i) * k;
        int32_t size = 0;
        for (int32_t f = 0; f < n_items; ++f) {
            if (excluded(exclude, u, f)) continue;
            const float* y = item_vectors + static_cast<int64_t>(f) * dim;
            float acc = 0.0f;
            for (int32_t j = 0; j < dim; ++j) acc = x[j] * y[j] + acc;
            insert_sorted(scores, items, &size, k, acc, f);
        }
        finish(scores, items, size, k);
    }
}
