// One training epoch of the factorization model with the WARP ranking loss
// (fit_warp_epoch) and with its k-order-statistic variant (fit_warp_kos_epoch).
// Plain C++ over the views of plain_model.h; runs on the calling thread. Negatives,
// and in the k-OS variant the user's positives, are drawn with the C library's rand(),
// which is never seeded here.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <omp.h>

#include "diagnostics.h"
#include "factorization.h"
#include "isa.h"
#include "plain_model.h"

// The margin a negative must come within to violate the ranking.
constexpr double WARP_MARGIN = 1.0;
// Cap on the loss of one example.
constexpr double MAX_LOSS = 10.0;

// ln(max(floor((n_items - 1) / sampled), 1)): the fewer draws were needed to find a
// violating negative, the larger the loss. Not yet weighted or capped.
inline double warp_rank_loss(int32_t n_items, int32_t sampled) {
    double estimate = std::floor(static_cast<double>(n_items - 1) / static_cast<double>(sampled));
    if (!(estimate > 1.0)) estimate = 1.0;
    return std::log(estimate);
}

// Draws items until one scores within the margin of positive_prediction and is not in
// the user's row of `known`, at most model.max_sampled times. Fills neg_repr with the
// last drawn item's representation. Returns the number of draws when a violating
// negative was found (negative_item set), 0 otherwise.
//
// draw(bound) returns a random int in [0, bound): the C library's rand() % bound in
// the single-threaded epochs, a thread's own generator in the parallel ones, which
// also pass the item scale they read and RelaxedAccess.
struct CRandDraw {
    int32_t operator()(int32_t bound) const { return std::rand() % bound; }
};

template <class Access = PlainAccess, class Draw>
inline int32_t sample_violating_negative(const CsrView& item_features, const CsrView& known,
                                         const FactorizationModel& model, double item_scale, int32_t user_id,
                                         const float* user_repr, float positive_prediction,
                                         float* neg_repr, int32_t& negative_item, Draw&& draw,
                                         RowCache* cache = nullptr) {
    const int32_t no_components = model.no_components;
    const double threshold = static_cast<double>(positive_prediction) - WARP_MARGIN;
    int32_t sampled = 0;
    while (sampled < model.max_sampled) {
        sampled += 1;
        const int32_t candidate = draw(item_features.rows);
        build_representation<Access>(item_features, model.item.features, model.item.biases.data,
                                     no_components, candidate, item_scale, neg_repr, cache);
        const float negative_prediction = score_representations(user_repr, neg_repr, no_components);
        if (static_cast<double>(negative_prediction) > threshold &&
            !row_contains(known, user_id, candidate)) {
            negative_item = candidate;
            return sampled;
        }
    }
    return 0;
}

// Steps every component of the embeddings of the features in entries start .. stop-1
// of one row, entry after entry. Entry e's rates go to rates[e * no_components + j].
// Under RelaxedAccess each feature's three rows are copied with relaxed loads into
// `staged` (3 x no_components floats), stepped there in vector lanes by the same code,
// and stored back with relaxed stores (the momentum row only under adadelta).
template <class Access = PlainAccess>
inline void step_embedding_rows(const CsrView& features, int32_t start, int32_t stop, const SideParams& side,
                                int32_t no_components, const double* gradients, int32_t adadelta,
                                double learning_rate, double alpha, float rho, float eps, double* rates,
                                float* staged = nullptr) {
    for (int32_t i = start; i < stop; ++i) {
        const int32_t feature = features.indices[i];
        float* const params = side.features.row(feature);
        float* const accumulators = side.feature_gradients.row(feature);
        float* const momentum = side.feature_momentum.row(feature);
        const double x = static_cast<double>(features.data[i]);
        if constexpr (Access::kPlain) {
            apply_embedding_row_gradient(params, accumulators, momentum, no_components, x, gradients, adadelta,
                                         learning_rate, alpha, rho, eps, rates);
        } else {
            float* const p = staged;
            float* const g = staged + no_components;
            float* const m = staged + 2 * static_cast<int64_t>(no_components);
#pragma GCC unroll 8
            for (int32_t j = 0; j < no_components; ++j) {
                p[j] = Access::load(params + j);
                g[j] = Access::load(accumulators + j);
            }
            if (adadelta != 0) {
#pragma GCC unroll 16
                for (int32_t j = 0; j < no_components; ++j) m[j] = Access::load(momentum + j);
            }
            apply_embedding_row_gradient(p, g, m, no_components, x, gradients, adadelta, learning_rate, alpha, rho,
                                         eps, rates);
#pragma GCC unroll 8
            for (int32_t j = 0; j < no_components; ++j) {
                Access::store(params + j, p[j]);
                Access::store(accumulators + j, g[j]);
            }
            if (adadelta != 0) {
#pragma GCC unroll 16
                for (int32_t j = 0; j < no_components; ++j) Access::store(momentum + j, m[j]);
            }
        }
        rates += no_components;
    }
}

// Adds the rates of component j of `entries` consecutive entries (from 0.0, in entry
// order) as one row's contribution to the example's rate sum.
inline double row_rate_sum(const double* rates, int32_t entries, int32_t no_components, int32_t j) {
    double sum = 0.0;
    for (int32_t e = 0; e < entries; ++e) sum += rates[static_cast<int64_t>(e) * no_components + j];
    return sum;
}

// Steps the biases and embeddings of the positive item's, the negative item's and the
// user's features for one violating triple, then grows the scales. The
// representations are those from before the first step.
//
// The biases are stepped row by row (positive, negative, user). The embeddings are
// specified component by component (for each j: positive row, negative row, user
// row); since every parameter belongs to one component, stepping whole rows of
// components row after row touches each parameter in the same order and so gives the
// same values, and lets the components run in vector lanes. The rates are kept and
// added to the example's sum in the specified order: for each j the positive row's,
// the negative row's and the user row's sums. `rates` holds (entries of the three
// rows) x no_components doubles and `gradients` 3 x no_components.
//
// The scales grown are item_scale and user_scale: the model's own in a
// single-threaded epoch, a thread's pending factors in a parallel one (which also
// passes RelaxedAccess and 3 x no_components floats of `staged`).
template <class Access = PlainAccess>
inline void warp_update(const CsrView& item_features, const CsrView& user_features,
                        const FactorizationModel& model, int32_t user_id, int32_t positive_item,
                        int32_t negative_item, double loss, const float* user_repr,
                        const float* pos_repr, const float* neg_repr, double item_alpha,
                        double user_alpha, double* rates, double* gradients, double& item_scale,
                        double& user_scale, float* staged = nullptr) {
    const int32_t pos_start = item_features.row_start(positive_item);
    const int32_t pos_stop = item_features.row_end(positive_item);
    const int32_t neg_start = item_features.row_start(negative_item);
    const int32_t neg_stop = item_features.row_end(negative_item);
    const int32_t user_start = user_features.row_start(user_id);
    const int32_t user_stop = user_features.row_end(user_id);

    const int32_t nc = model.no_components;
    const int32_t adadelta = model.adadelta;
    const double learning_rate = static_cast<double>(model.learning_rate);
    const float rho = model.rho;
    const float eps = model.eps;
    const SideParams& item = model.item;
    const SideParams& user = model.user;

    double rate_sum = 0.0;
    rate_sum += apply_bias_gradient<Access>(item_features, pos_start, pos_stop, item.biases.data,
                                    item.bias_gradients.data, item.bias_momentum.data, -loss,
                                    adadelta, learning_rate, item_alpha, rho, eps);
    rate_sum += apply_bias_gradient<Access>(item_features, neg_start, neg_stop, item.biases.data,
                                    item.bias_gradients.data, item.bias_momentum.data, loss,
                                    adadelta, learning_rate, item_alpha, rho, eps);
    rate_sum += apply_bias_gradient<Access>(user_features, user_start, user_stop, user.biases.data,
                                    user.bias_gradients.data, user.bias_momentum.data, loss,
                                    adadelta, learning_rate, user_alpha, rho, eps);

    double* const pos_gradients = gradients;
    double* const neg_gradients = gradients + nc;
    double* const user_gradients = gradients + 2 * static_cast<int64_t>(nc);
    for (int32_t j = 0; j < nc; ++j) {
        const double user_component = static_cast<double>(user_repr[j]);
        pos_gradients[j] = user_component * -loss;
        neg_gradients[j] = user_component * loss;
        user_gradients[j] = static_cast<double>(neg_repr[j] - pos_repr[j]) * loss;
    }
    const int32_t n_pos = pos_stop - pos_start;
    const int32_t n_neg = neg_stop - neg_start;
    const int32_t n_user = user_stop - user_start;
    double* const pos_rates = rates;
    double* const neg_rates = pos_rates + static_cast<int64_t>(n_pos) * nc;
    double* const user_rates = neg_rates + static_cast<int64_t>(n_neg) * nc;
    step_embedding_rows<Access>(item_features, pos_start, pos_stop, item, nc, pos_gradients, adadelta,
                                learning_rate, item_alpha, rho, eps, pos_rates, staged);
    step_embedding_rows<Access>(item_features, neg_start, neg_stop, item, nc, neg_gradients, adadelta,
                                learning_rate, item_alpha, rho, eps, neg_rates, staged);
    step_embedding_rows<Access>(user_features, user_start, user_stop, user, nc, user_gradients, adadelta,
                                learning_rate, user_alpha, rho, eps, user_rates, staged);
    for (int32_t j = 0; j < nc; ++j) {
        rate_sum += row_rate_sum(pos_rates, n_pos, nc, j);
        rate_sum += row_rate_sum(neg_rates, n_neg, nc, j);
        rate_sum += row_rate_sum(user_rates, n_user, nc, j);
    }

    accumulate_scales(nc, item_scale, user_scale, rate_sum, n_user + n_pos + n_neg, item_alpha, user_alpha);
}

// The longest row of a CSR matrix (0 without rows).
inline int32_t max_row_entries(const CsrView& m) {
    int32_t widest = 0;
    for (int32_t r = 0; r < m.rows; ++r) {
        const int32_t width = m.row_end(r) - m.row_start(r);
        if (width > widest) widest = width;
    }
    return widest;
}

// A sampled positive of one user and its score.
struct PositivePair {
    int32_t item_id;
    float score;
};

// qsort comparator ordering records by descending score. Never reports equality:
// 1 when the first score is smaller, -1 otherwise.
inline int compare_positive_pairs(const void* a, const void* b) {
    const float first = static_cast<const PositivePair*>(a)->score;
    const float second = static_cast<const PositivePair*>(b)->score;
    return first < second ? 1 : -1;
}

// The per-example working memory of one epoch (of one thread, in a parallel epoch):
// three representations of no_components + 1 floats, the k-OS records, the rates and
// gradients of one update (see warp_update), and the staging rows of RelaxedAccess.
struct ExampleBuffers {
    float* user_repr;
    float* pos_repr;
    float* neg_repr;
    PositivePair* pos_pairs;
    double* rates;
    double* gradients;
    float* staged;
    RowCache* cache;   // parallel epochs only: the rows read during the current example
};

// One WARP example whose value is positive: builds the user's and the positive item's
// representations with the scales given, searches a violating negative and, when one
// is found, steps the triple with loss weight x rank loss (capped at MAX_LOSS),
// growing item_scale_acc and user_scale_acc.
template <class Access, class Draw>
inline void warp_example(const CsrView& item_features, const CsrView& user_features, const CsrView& interactions,
                         const FactorizationModel& model, double item_scale, double user_scale, int32_t user_id,
                         int32_t positive_item_id, float weight, double item_alpha, double user_alpha,
                         const ExampleBuffers& b, double& item_scale_acc, double& user_scale_acc, Draw&& draw) {
    const int32_t no_components = model.no_components;
    if constexpr (!Access::kPlain) b.cache->next_example();
    build_representation<Access>(user_features, model.user.features, model.user.biases.data, no_components,
                                 user_id, user_scale, b.user_repr, b.cache);
    build_representation<Access>(item_features, model.item.features, model.item.biases.data, no_components,
                                 positive_item_id, item_scale, b.pos_repr, b.cache);
    const float positive_prediction = score_representations(b.user_repr, b.pos_repr, no_components);

    int32_t negative_item_id = 0;
    const int32_t sampled = sample_violating_negative<Access>(item_features, interactions, model, item_scale, user_id,
                                                              b.user_repr, positive_prediction, b.neg_repr,
                                                              negative_item_id, draw, b.cache);
    if (sampled > 0) {
        double loss = static_cast<double>(weight) * warp_rank_loss(item_features.rows, sampled);
        if (loss > MAX_LOSS) loss = MAX_LOSS;
        warp_update<Access>(item_features, user_features, model, user_id, positive_item_id, negative_item_id, loss,
                            b.user_repr, b.pos_repr, b.neg_repr, item_alpha, user_alpha, b.rates, b.gradients,
                            item_scale_acc, user_scale_acc, b.staged);
    }
}

// One WARP k-OS example (a user; k >= 1, n >= 1): draws min(n, positives) of the
// user's positives with replacement, sorts them best first, and trains the k-th (or
// the last, when fewer) against a violating negative with weight 1, as warp_example.
// Returns false, having trained nothing, when the user has no positives.
template <class Access, class Draw>
inline bool kos_example(const CsrView& item_features, const CsrView& user_features, const CsrView& data,
                        const FactorizationModel& model, double item_scale, double user_scale, int32_t user_id,
                        int32_t k, int32_t n, double item_alpha, double user_alpha, const ExampleBuffers& b,
                        double& item_scale_acc, double& user_scale_acc, Draw&& draw) {
    const int32_t no_components = model.no_components;
    if constexpr (!Access::kPlain) b.cache->next_example();
    build_representation<Access>(user_features, model.user.features, model.user.biases.data, no_components,
                                 user_id, user_scale, b.user_repr, b.cache);

    const int32_t user_pids_start = data.row_start(user_id);
    const int32_t user_pids_stop = data.row_end(user_id);
    if (user_pids_start == user_pids_stop) return false;
    const int32_t no_positives = user_pids_stop - user_pids_start;
    const int32_t count = n < no_positives ? n : no_positives;

    PositivePair* const pos_pairs = b.pos_pairs;
    for (int32_t j = 0; j < count; ++j) {
        const int32_t idx = draw(no_positives);
        const int32_t positive_item_id = data.indices[user_pids_start + idx];
        build_representation<Access>(item_features, model.item.features, model.item.biases.data, no_components,
                                     positive_item_id, item_scale, b.pos_repr, b.cache);
        pos_pairs[j].item_id = positive_item_id;
        pos_pairs[j].score = score_representations(b.user_repr, b.pos_repr, no_components);
    }
    std::qsort(pos_pairs, static_cast<std::size_t>(count), sizeof(PositivePair), compare_positive_pairs);

    const int32_t chosen = (k < count ? k : count) - 1;
    const int32_t sampled_positive_item_id = pos_pairs[chosen].item_id;
    const float sampled_positive_prediction = pos_pairs[chosen].score;
    build_representation<Access>(item_features, model.item.features, model.item.biases.data, no_components,
                                 sampled_positive_item_id, item_scale, b.pos_repr, b.cache);

    int32_t negative_item_id = 0;
    const int32_t sampled = sample_violating_negative<Access>(item_features, data, model, item_scale, user_id,
                                                              b.user_repr, sampled_positive_prediction, b.neg_repr,
                                                              negative_item_id, draw, b.cache);
    if (sampled > 0) {
        double loss = warp_rank_loss(item_features.rows, sampled);
        if (loss > MAX_LOSS) loss = MAX_LOSS;
        warp_update<Access>(item_features, user_features, model, user_id, sampled_positive_item_id,
                            negative_item_id, loss, b.user_repr, b.pos_repr, b.neg_repr, item_alpha, user_alpha,
                            b.rates, b.gradients, item_scale_acc, user_scale_acc, b.staged);
    }
    return true;
}

// The working storage one epoch owns: the lock guarding the regularisation check and
// the three representation buffers (and, for k-OS, the sampled-positive records),
// allocated once per call. begin() prints the lock's debug line and, if an allocation
// fails, the given error line; it then frees what it obtained, destroys the lock and
// returns false. finish() frees everything, destroys the lock, settles the pending
// regularisation so both scales end at 1.0, and prints the closing debug line.
struct EpochStorage {
    omp_lock_t reg_lock;
    float* user_repr = nullptr;
    float* pos_it_repr = nullptr;
    float* neg_it_repr = nullptr;
    PositivePair* pos_pairs = nullptr;
    double* rates = nullptr;       // per-component rates of one update's three rows
    double* gradients = nullptr;   // per-component gradients of one update's three rows

    bool begin(const char* function, const CsrView& item_features, const CsrView& user_features,
               int32_t no_components, int32_t n_pairs, const char* malloc_message, bool verbose) {
        omp_init_lock(&reg_lock);
        if (verbose) diag_line("DEBUG", function, "OMP lock initialised");
        const std::size_t repr_bytes = sizeof(float) * static_cast<std::size_t>(no_components + 1);
        user_repr = static_cast<float*>(std::malloc(repr_bytes));
        pos_it_repr = static_cast<float*>(std::malloc(repr_bytes));
        neg_it_repr = static_cast<float*>(std::malloc(repr_bytes));
        // Room for two item rows and one user row of the widest kind, one entry at least.
        const int64_t entries = 2 * static_cast<int64_t>(max_row_entries(item_features)) +
                                max_row_entries(user_features) + 1;
        const int64_t components = no_components > 0 ? no_components : 1;
        rates = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(entries * components)));
        gradients = static_cast<double*>(std::malloc(sizeof(double) * static_cast<std::size_t>(3 * components)));
        if (n_pairs > 0) {
            pos_pairs = static_cast<PositivePair*>(std::malloc(sizeof(PositivePair) * static_cast<std::size_t>(n_pairs)));
        }
        if (user_repr == nullptr || pos_it_repr == nullptr || neg_it_repr == nullptr || rates == nullptr ||
            gradients == nullptr || (n_pairs > 0 && pos_pairs == nullptr)) {
            diag_line("ERROR", function, "%s", malloc_message);
            release();
            return false;
        }
        return true;
    }

    ExampleBuffers buffers() const {
        return ExampleBuffers{user_repr, pos_it_repr, neg_it_repr, pos_pairs, rates, gradients, nullptr, nullptr};
    }

    void finish(const char* function, FactorizationModel& model, bool verbose) {
        release();
        apply_regularization(model);
        if (verbose) diag_line("DEBUG", function, "epoch complete");
    }

    // The end of a call that trained part of an epoch: the buffers are freed and the
    // scales, with the parameters they apply to, carry over to the next part.
    void pause() { release(); }

private:
    void release() {
        std::free(user_repr);
        std::free(pos_it_repr);
        std::free(neg_it_repr);
        std::free(pos_pairs);
        std::free(rates);
        std::free(gradients);
        omp_destroy_lock(&reg_lock);
    }
};

// The WARP examples at shuffle positions begin .. end-1 (0 <= begin <= end <= the
// number of examples), trained exactly as fit_warp_epoch trains them. The scales
// carry over from the model and stay in it: when ends_epoch is set the pending
// regularisation is settled (both scales end at 1.0), otherwise a later call goes on
// where this one stopped. Training an epoch's positions in consecutive ranges, the
// last one ending the epoch, gives the same bits as one fit_warp_epoch over them, as
// long as nothing else draws from rand() in between. `function` names the caller in
// the allocation failure line. Returns false, with the model untouched, when the
// buffers could not be allocated.
inline bool fit_warp_positions(const CsrView& item_features, const CsrView& user_features,
                               const CsrView& interactions, const int32_t* user_ids, const int32_t* item_ids,
                               const float* Y, const float* sample_weight, const int32_t* shuffle_indices,
                               int32_t begin, int32_t end, FactorizationModel& model, double item_alpha,
                               double user_alpha, bool ends_epoch, const char* function, bool verbose) {
    EpochStorage storage;
    if (!storage.begin(function, item_features, user_features, model.no_components, 0,
                       "malloc failed for thread buffer", verbose)) {
        return false;
    }

    const ExampleBuffers buffers = storage.buffers();

    // The whole loop is compiled once per instruction-set variant (isa.h).
    isa_dispatch([&](auto) {
        for (int32_t i = begin; i < end; ++i) {
            const int32_t row = shuffle_indices[i];
            if (!(Y[row] > 0.0f)) continue;
            warp_example<PlainAccess>(item_features, user_features, interactions, model, model.item_scale,
                                      model.user_scale, user_ids[row], item_ids[row], sample_weight[row], item_alpha,
                                      user_alpha, buffers, model.item_scale, model.user_scale, CRandDraw{});
            apply_regularization_if_needed(model, &storage.reg_lock);
        }
    });

    if (ends_epoch) {
        storage.finish(function, model, verbose);
    } else {
        storage.pause();
    }
    return true;
}

// One WARP epoch over the examples in shuffle order. The entry point has already
// written its first debug line, drawn the seeds and checked no_examples > 0. Returns
// false, with the model untouched, when the epoch's buffers could not be allocated.
inline bool fit_warp_epoch(const CsrView& item_features, const CsrView& user_features,
                           const CsrView& interactions, const int32_t* user_ids,
                           const int32_t* item_ids, const float* Y, const float* sample_weight,
                           const int32_t* shuffle_indices, int32_t no_examples,
                           FactorizationModel& model, double item_alpha, double user_alpha,
                           bool verbose) {
    return fit_warp_positions(item_features, user_features, interactions, user_ids, item_ids, Y, sample_weight,
                              shuffle_indices, 0, no_examples, model, item_alpha, user_alpha, true, "fit_warp",
                              verbose);
}

// The k-OS examples (users) at shuffle positions begin .. end-1, trained exactly as
// fit_warp_kos_epoch trains them (k >= 1, n >= 1); scales, ends_epoch and the result
// as in fit_warp_positions.
inline bool fit_warp_kos_positions(const CsrView& item_features, const CsrView& user_features,
                                   const CsrView& data, const int32_t* user_ids, const int32_t* shuffle_indices,
                                   int32_t begin, int32_t end, FactorizationModel& model, double item_alpha,
                                   double user_alpha, int32_t k, int32_t n, bool ends_epoch, const char* function,
                                   bool verbose) {
    EpochStorage storage;
    if (!storage.begin(function, item_features, user_features, model.no_components, n, "malloc failed", verbose)) {
        return false;
    }

    const ExampleBuffers buffers = storage.buffers();

    // The whole loop is compiled once per instruction-set variant (isa.h).
    isa_dispatch([&](auto) {
        for (int32_t i = begin; i < end; ++i) {
            const int32_t row = shuffle_indices[i];
            if (!kos_example<PlainAccess>(item_features, user_features, data, model, model.item_scale,
                                          model.user_scale, user_ids[row], k, n, item_alpha, user_alpha, buffers,
                                          model.item_scale, model.user_scale, CRandDraw{})) {
                continue;
            }
            apply_regularization_if_needed(model, &storage.reg_lock);
        }
    });

    if (ends_epoch) {
        storage.finish(function, model, verbose);
    } else {
        storage.pause();
    }
    return true;
}

// One WARP k-OS epoch: each example is a user; up to n of its positives are drawn,
// sorted best first, and the k-th (or the last, when fewer) is trained against a
// violating negative with weight 1. The entry point has already written its first
// debug line, drawn the seeds and checked no_examples > 0; k >= 1 and n >= 1. Returns
// false, with the model untouched, when the epoch's buffers could not be allocated.
inline bool fit_warp_kos_epoch(const CsrView& item_features, const CsrView& user_features,
                               const CsrView& data, const int32_t* user_ids,
                               const int32_t* shuffle_indices, int32_t no_examples,
                               FactorizationModel& model, double item_alpha, double user_alpha,
                               int32_t k, int32_t n, bool verbose) {
    return fit_warp_kos_positions(item_features, user_features, data, user_ids, shuffle_indices, 0, no_examples,
                                  model, item_alpha, user_alpha, k, n, true, "fit_warp_kos", verbose);
}
