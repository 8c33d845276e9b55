// Least-squares training of the hybrid factorization model: one half-step solves the
// embeddings (and biases) of every feature of one side, the other side held fixed.
//
// The loss over one side, with Z the other side's vectors and o its biases:
//   sum over every pair (u, i) of c_ui (t_ui - o_i - x_u . z_i)^2  +  sum_f lambda_f |p_f|^2
// (lambda_f: `regularization` for an identity feature, or that feature's own value when
// the caller gives one per identity feature, and `side_regularization` for the others)
// where x_u = sum_f a_uf p_f is the row's vector (A the side's feature matrix, P the
// feature parameters), observed pairs have confidence c_ui and target 1, every other
// pair confidence 1 and target 0. The unobserved pairs enter through the Gramian
// G = Z^T Z, so the cost is linear in the observed pairs. Setting the gradient to zero
// gives the ridge system
//   H(P) = A^T [ (A P) G + S o (A P) Z ] + Lambda P  =  A^T B
// with S the observed pairs weighted c - 1 and B_u = sum_obs (c (1 - o_i) + o_i) z_i - g,
// g = sum_i o_i z_i. It is solved by a few warm-started steps of diagonally
// preconditioned conjugate gradient over all features of the side at once, or, for a
// side whose feature matrix is the identity, exactly row by row (Cholesky).
//
// With biases, a side's parameters have one more column, its bias: the other side's
// vectors get a constant 1 in that column and their bias becomes the offset o.
//
// Arithmetic: everything in double; the parameters are widened once at the start and
// rounded to float once at the end. Every sum has one fixed order. Sums over a row's
// stored entries run left to right. Sums across rows are taken in fixed blocks of
// `block` rows (rows [0, block), [block, 2 block), ...): each block's terms left to
// right from zero, then the blocks' sums left to right from zero. This holds for the
// Gramian and g (over the other side's rows), for the A^T products (over a feature's
// rows) and for the dot products over all parameters (over features, in blocks of
// `block` features, each feature's value being dot8 of its two rows). Rows (and
// features) are independent and the blocks fixed, so the threads only split work,
// and a block of rows can be processed anywhere (another process, another machine)
// as long as its sum is added in its place: the result is the same bits for every
// thread count and every partitioning into whole blocks.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "isa.h"
#include "plain_model.h"

namespace least_squares {

// Dot product of two rows of width w: eight running sums, element k added to sum
// k % 8 in increasing k, combined as ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)).
// The eight sums are independent lanes, so the loop runs in vector registers without
// changing a bit.
template <typename B>
inline double dot8(const double* a, const B* b, int32_t w) {
    // Pointer steps rather than k + j: with signed overflow defined to wrap, 32-bit index
    // sums keep the compiler from merging the eight lanes into vector registers.
    double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const double* const whole_end = a + (static_cast<int64_t>(w) & ~int64_t{7});
    for (; a != whole_end; a += 8, b += 8) {
        for (int j = 0; j < 8; ++j) s[j] += a[j] * static_cast<double>(b[j]);
    }
    for (int j = 0; j < (w & 7); ++j) s[j] += a[j] * static_cast<double>(b[j]);
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Sum of values[0, count) in blocks of `block`: each block left to right from zero, then
// the blocks' sums left to right from zero.
inline double blocked_sum(const double* values, int64_t count, int32_t block) {
    double total = 0.0;
    for (int64_t start = 0; start < count; start += block) {
        const int64_t stop = count - start < block ? count : start + block;
        double part = 0.0;
        for (int64_t i = start; i < stop; ++i) part += values[i];
        total += part;
    }
    return total;
}

// Sum of dot8(a_r, b_r) over rows r of width w, left to right from zero: one block's
// share of a dot product over all parameters.
inline double dot_rows_sum(const double* a, const double* b, int64_t rows, int32_t w) {
    double total = 0.0;
    for (int64_t r = 0; r < rows; ++r) total += dot8(a + r * w, b + r * w, w);
    return total;
}

// One side's least-squares problem; every pointer is borrowed for the call.
struct SideProblem {
    CsrView features;          // A: n rows x F features
    CsrView features_t;        // A^T: F rows x n (column indices ascending in each row)
    CsrView interactions;      // n x m, the confidence of each observed pair
    CsrView other_features;    // m x F_o
    const float* other_params; // F_o x width
    float* params;             // F x width, read as the warm start, written with the solution
    int32_t width;             // embedding size, plus one with biases
    int32_t n_identity;        // features [0, n_identity) are regularised by `regularization`,
    double regularization;     // the rest by `side_regularization`
    double side_regularization;
    bool biases;
    int32_t block;             // rows (and features) per block of every cross-row sum, at least 1
    // optional: the regularization of each identity feature (n_identity values), in place
    // of `regularization`; for the row solves (fold-in, a block's rows) one per row
    const double* identity_regularization = nullptr;
};

enum class Status { ok, no_memory, not_positive_definite };

struct Outcome {
    Status status = Status::ok;
    int32_t row = -1;   // the row whose solve failed
};

template <typename T>
inline T* allocate(int64_t count) {
    if (count <= 0) count = 1;
    return static_cast<T*>(std::malloc(static_cast<size_t>(count) * sizeof(T)));
}

// The scratch of one half-step, freed on every path.
struct Scratch {
    double* z = nullptr;       // m x w, the other side's vectors
    double* offsets = nullptr; // m, their biases (with biases)
    double* gram = nullptr;    // w x w
    double* g = nullptr;       // w, sum_i o_i z_i
    double* rhs_rows = nullptr;  // n x w, B
    double* diag_rows = nullptr; // n x w, the diagonal of each row's system (without lambda)
    double* rows = nullptr;      // n x w, (A P) G + S o (A P) Z of the current direction
    double* x = nullptr;         // F x w: the solution
    double* r = nullptr;         // F x w: the residual
    double* d = nullptr;         // F x w: the preconditioner (diagonal)
    double* p = nullptr;         // F x w: the search direction
    double* q = nullptr;         // F x w: H(p)
    double* partial = nullptr;   // F: per-feature dot8 values
    double* thread_rows = nullptr;  // per thread: kBlockRows + 1 rows of width w
    double* part = nullptr;      // w x w: a block's Gramian (and g) while it is summed
    ~Scratch() {
        for (double* a : {z, offsets, gram, g, rhs_rows, diag_rows, rows, x, r, d, p, q, partial, thread_rows, part}) {
            std::free(a);
        }
    }
};

inline double lambda_of(const SideProblem& s, int32_t f) {
    if (f >= s.n_identity) return s.side_regularization;
    return s.identity_regularization != nullptr ? s.identity_regularization[f] : s.regularization;
}

// The other side's vectors: z_i = sum of a_if p_f over row i's entries in order, in
// double; with biases the last column becomes 1 and its value the offset o_i.
inline void other_vectors(const SideProblem& s, double* z, double* offsets, int nt) {
    const int32_t m = s.other_features.rows;
    const int32_t w = s.width;
#pragma omp parallel num_threads(nt)
    isa_dispatch([&](auto) {
#pragma omp for schedule(static)
    for (int32_t i = 0; i < m; ++i) {
        double* zi = z + static_cast<int64_t>(i) * w;
        for (int32_t k = 0; k < w; ++k) zi[k] = 0.0;
        for (int32_t pos = s.other_features.row_start(i); pos < s.other_features.row_end(i); ++pos) {
            const double a = static_cast<double>(s.other_features.data[pos]);
            const float* pf = s.other_params + static_cast<int64_t>(s.other_features.indices[pos]) * w;
            for (int32_t k = 0; k < w; ++k) zi[k] += a * static_cast<double>(pf[k]);
        }
        if (s.biases) {
            offsets[i] = zi[w - 1];
            zi[w - 1] = 1.0;
        }
    }
    });
}

// One block's term of the Gramian: out[a][b] = sum over rows i in [start, stop) of
// z_ia z_ib, left to right from zero, mirrored (so full blocks can be summed whole).
inline void gramian_rows(const double* z, int32_t start, int32_t stop, int32_t w, double* out) {
    for (int64_t e = 0; e < static_cast<int64_t>(w) * w; ++e) out[e] = 0.0;
    for (int32_t i = start; i < stop; ++i) {
        const double* zi = z + static_cast<int64_t>(i) * w;
        for (int32_t a = 0; a < w; ++a) {
            const double za = zi[a];
            double* oa = out + static_cast<int64_t>(a) * w;
            for (int32_t b = a; b < w; ++b) oa[b] += za * zi[b];
        }
    }
    for (int32_t a = 0; a < w; ++a) {
        for (int32_t b = 0; b < a; ++b) out[static_cast<int64_t>(a) * w + b] = out[static_cast<int64_t>(b) * w + a];
    }
}

// G = the sum of gramian_rows over the blocks of `block` rows, left to right from zero.
// Threads take columns a (each entry is summed by one thread), the rows of a block in
// slices that stay in cache while every thread passes over them; `part` (w x w) holds
// the running block's sums.
template <typename Z>
inline void gramian(const Z* z, int32_t m, int32_t w, int32_t block, double* gram, double* part, int nt) {
    for (int64_t e = 0; e < static_cast<int64_t>(w) * w; ++e) gram[e] = 0.0;
    constexpr int32_t kSlice = 256;
#pragma omp parallel num_threads(nt)
    isa_dispatch([&](auto) {
        for (int32_t start = 0; start < m; start += block) {
            const int32_t stop = m - start < block ? m : start + block;
            for (int32_t slice = start; slice < stop; slice += kSlice) {
                const int32_t slice_stop = stop - slice < kSlice ? stop : slice + kSlice;
                // the same columns go to the same thread in every slice: no barrier needed
#pragma omp for schedule(static, 1) nowait
                for (int32_t a = 0; a < w; ++a) {
                    double* pa = part + static_cast<int64_t>(a) * w;
                    if (slice == start) {
                        for (int32_t b = a; b < w; ++b) pa[b] = 0.0;
                    }
                    for (int32_t i = slice; i < slice_stop; ++i) {
                        const Z* zi = z + static_cast<int64_t>(i) * w;
                        const double za = static_cast<double>(zi[a]);
                        for (int32_t b = a; b < w; ++b) pa[b] += za * static_cast<double>(zi[b]);
                    }
                    if (slice_stop == stop) {
                        double* ga = gram + static_cast<int64_t>(a) * w;
                        for (int32_t b = a; b < w; ++b) ga[b] += pa[b];
                    }
                }
            }
        }
    });
    for (int32_t a = 0; a < w; ++a) {
        for (int32_t b = 0; b < a; ++b) gram[static_cast<int64_t>(a) * w + b] = gram[static_cast<int64_t>(b) * w + a];
    }
}

// One block's term of g: out[k] = sum over rows i in [start, stop) of o_i z_ik, from zero.
inline void offset_rows(const double* z, const double* offsets, int32_t start, int32_t stop, int32_t w,
                        double* out) {
    for (int32_t k = 0; k < w; ++k) out[k] = 0.0;
    for (int32_t i = start; i < stop; ++i) {
        const double* zi = z + static_cast<int64_t>(i) * w;
        for (int32_t k = 0; k < w; ++k) out[k] += offsets[i] * zi[k];
    }
}

// g = the sum of offset_rows over the blocks, left to right from zero; part: w scratch.
inline void offset_sum(const double* z, const double* offsets, int32_t m, int32_t w, int32_t block, double* g,
                       double* part) {
    for (int32_t k = 0; k < w; ++k) g[k] = 0.0;
    for (int32_t start = 0; start < m; start += block) {
        offset_rows(z, offsets, start, m - start < block ? m : start + block, w, part);
        for (int32_t k = 0; k < w; ++k) g[k] += part[k];
    }
}

// B_u = sum over row u's observed pairs of t z_i (t = c, or c (1 - o_i) + o_i with
// biases) in entry order, then minus g with biases.
template <typename Z>
inline void row_rhs(const SideProblem& s, const Z* z, const double* offsets, const double* g, int32_t u,
                    double* out) {
    const int32_t w = s.width;
    for (int32_t k = 0; k < w; ++k) out[k] = 0.0;
    for (int32_t pos = s.interactions.row_start(u); pos < s.interactions.row_end(u); ++pos) {
        const int32_t i = s.interactions.indices[pos];
        const double c = static_cast<double>(s.interactions.data[pos]);
        const double t = s.biases ? c * (1.0 - offsets[i]) + offsets[i] : c;
        const Z* zi = z + static_cast<int64_t>(i) * w;
        for (int32_t k = 0; k < w; ++k) out[k] += t * static_cast<double>(zi[k]);
    }
    if (s.biases) {
        for (int32_t k = 0; k < w; ++k) out[k] -= g[k];
    }
}

// y += sum over row u's observed pairs of ((c - 1) (x . z_i)) z_i, in entry order.
template <typename Z>
inline void row_pairs(const SideProblem& s, const Z* z, int32_t u, const double* x, double* y) {
    const int32_t w = s.width;
    for (int32_t pos = s.interactions.row_start(u); pos < s.interactions.row_end(u); ++pos) {
        const Z* zi = z + static_cast<int64_t>(s.interactions.indices[pos]) * w;
        const double weight = (static_cast<double>(s.interactions.data[pos]) - 1.0) * dot8(x, zi, w);
        for (int32_t k = 0; k < w; ++k) y[k] += weight * static_cast<double>(zi[k]);
    }
}

// ys_r = xs_r G for `count` consecutive rows of width w, each entry summed over a
// ascending from zero; G is read once for all of them.
inline void gram_product(const double* xs, int32_t count, const double* gram, int32_t w, double* ys) {
    for (int64_t e = 0; e < static_cast<int64_t>(count) * w; ++e) ys[e] = 0.0;
    for (int32_t a = 0; a < w; ++a) {
        const double* ga = gram + static_cast<int64_t>(a) * w;
        for (int32_t r = 0; r < count; ++r) {
            const double xa = xs[static_cast<int64_t>(r) * w + a];
            double* y = ys + static_cast<int64_t>(r) * w;
            for (int32_t k = 0; k < w; ++k) y[k] += xa * ga[k];
        }
    }
}

// y = x G + sum over row u's observed pairs of ((c - 1) (x . z_i)) z_i: the row's
// system applied to its vector x (without lambda).
template <typename Z>
inline void row_apply(const SideProblem& s, const Z* z, const double* gram, int32_t u, const double* x,
                      double* y) {
    gram_product(x, 1, gram, s.width, y);
    row_pairs(s, z, u, x, y);
}

// out = sum over row r's entries of a_rc v_c, in entry order: a row's vector from its
// features' parameters (A P), or a feature's sum over its rows (A^T Y, with A^T's rows).
inline void row_vector(const CsrView& a, const double* v, int32_t w, int32_t u, double* out) {
    for (int32_t k = 0; k < w; ++k) out[k] = 0.0;
    for (int32_t pos = a.row_start(u); pos < a.row_end(u); ++pos) {
        const double weight = static_cast<double>(a.data[pos]);
        const double* vf = v + static_cast<int64_t>(a.indices[pos]) * w;
        for (int32_t k = 0; k < w; ++k) out[k] += weight * vf[k];
    }
}

// out = sum over row r's entries of a_rc v_c ((a_rc a_rc) v_c when squared) with the
// entries taken in blocks by column (columns [0, block), [block, 2 block), ...): each
// block's terms in entry order from zero, then the blocks' sums in order from zero. A
// feature's sum over its rows (A^T Y, with A^T's rows) in the blocks of rows; part: w
// scratch.
inline void blocked_row_vector(const CsrView& a, const double* v, int32_t w, int32_t r, int32_t block, bool squared,
                               double* out, double* part) {
    for (int32_t k = 0; k < w; ++k) out[k] = 0.0;
    int32_t pos = a.row_start(r);
    const int32_t end = a.row_end(r);
    while (pos < end) {
        const int32_t this_block = a.indices[pos] / block;
        for (int32_t k = 0; k < w; ++k) part[k] = 0.0;
        for (; pos < end && a.indices[pos] / block == this_block; ++pos) {
            const double x = static_cast<double>(a.data[pos]);
            const double weight = squared ? x * x : x;
            const double* vc = v + static_cast<int64_t>(a.indices[pos]) * w;
            for (int32_t k = 0; k < w; ++k) part[k] += weight * vc[k];
        }
        for (int32_t k = 0; k < w; ++k) out[k] += part[k];
    }
}

// A row's right-hand side B_u (row_rhs) and the diagonal of its system without lambda:
// G_kk + sum over the observed pairs of ((c - 1) z_ik) z_ik in entry order.
template <typename Z>
inline void row_rhs_diag(const SideProblem& s, const Z* z, const double* offsets, const double* g,
                         const double* gram, int32_t u, double* rhs, double* diag) {
    const int32_t w = s.width;
    row_rhs(s, z, offsets, g, u, rhs);
    for (int32_t k = 0; k < w; ++k) diag[k] = gram[static_cast<int64_t>(k) * w + k];
    for (int32_t pos = s.interactions.row_start(u); pos < s.interactions.row_end(u); ++pos) {
        const double sc = static_cast<double>(s.interactions.data[pos]) - 1.0;
        const Z* zi = z + static_cast<int64_t>(s.interactions.indices[pos]) * w;
        for (int32_t k = 0; k < w; ++k) {
            const double zk = static_cast<double>(zi[k]);
            diag[k] += (sc * zk) * zk;
        }
    }
}

constexpr int32_t kBlockRows = 4;   // rows applied to the Gramian together

// Rows [u0, u0 + count) (count <= kBlockRows) of the systems applied to the rows' vectors
// x_u = (A v)_u: y_u = x_u G + sum over the observed pairs of ((c - 1) (x_u . z_i)) z_i,
// written to ys (row u at ys + u w); x: kBlockRows x w scratch.
template <typename Z>
inline void rows_apply(const SideProblem& s, const Z* z, const double* gram, const double* v, int32_t u0,
                       int32_t count, double* x, double* ys) {
    const int32_t w = s.width;
    double* y0 = ys + static_cast<int64_t>(u0) * w;
    for (int32_t r = 0; r < count; ++r) row_vector(s.features, v, w, u0 + r, x + static_cast<int64_t>(r) * w);
    gram_product(x, count, gram, w, y0);
    for (int32_t r = 0; r < count; ++r) {
        row_pairs(s, z, u0 + r, x + static_cast<int64_t>(r) * w, y0 + static_cast<int64_t>(r) * w);
    }
}

// Preconditioned conjugate gradient, warm-started from the parameters, `steps` steps.
// Stops early when the residual or the curvature along the direction is no longer
// positive (the system is solved to the last bit, or the direction is degenerate).
//
// One parallel region for the whole solve: the loops over rows and features split the
// work between the threads; each scalar of the iteration (r.z, p.q and the step sizes)
// is summed from the per-feature values by every thread alike, in feature order, so
// all threads take the same branches. The two per-feature buffers alternate so that no
// thread overwrites values another thread is still summing (a loop's closing barrier
// separates each buffer's read from its next write).
template <typename Z>
inline Outcome solve_cg(const SideProblem& s, Scratch& t, const Z* z, int32_t steps, int nt) {
    const int32_t n = s.features.rows;
    const int32_t nf = s.features_t.rows;
    const int32_t w = s.width;
    const int64_t nw = static_cast<int64_t>(n) * w;
    const int64_t fw = static_cast<int64_t>(nf) * w;
    t.rhs_rows = allocate<double>(nw);
    t.diag_rows = allocate<double>(nw);
    t.rows = allocate<double>(nw);
    t.x = allocate<double>(fw);
    t.r = allocate<double>(fw);
    t.d = allocate<double>(fw);
    t.p = allocate<double>(fw);
    t.q = allocate<double>(fw);
    t.partial = allocate<double>(2 * static_cast<int64_t>(nf));
    t.thread_rows = allocate<double>(static_cast<int64_t>(nt) * (kBlockRows + 1) * w);
    if (!t.rhs_rows || !t.diag_rows || !t.rows || !t.x || !t.r || !t.d || !t.p || !t.q || !t.partial ||
        !t.thread_rows) {
        return {Status::no_memory, -1};
    }
    double* const curvature = t.partial;     // p.q per feature
    double* const residual = t.partial + nf;  // r.z per feature
    auto sum = [nf, &s](const double* values) { return blocked_sum(values, nf, s.block); };
    // rows_buf = the rows' systems applied to (A v), then q_f = (A^T rows_buf)_f + lambda_f v_f
    // and curvature_f = v_f . q_f when wanted
    auto apply = [&](const double* v, double* x, double* part, bool with_curvature) {
#pragma omp for schedule(static)
        for (int32_t block = 0; block < (n + kBlockRows - 1) / kBlockRows; ++block) {
            const int32_t u0 = block * kBlockRows;
            rows_apply(s, z, t.gram, v, u0, n - u0 < kBlockRows ? n - u0 : kBlockRows, x, t.rows);
        }
#pragma omp for schedule(static)
        for (int32_t f = 0; f < nf; ++f) {
            double* qf = t.q + static_cast<int64_t>(f) * w;
            blocked_row_vector(s.features_t, t.rows, w, f, s.block, false, qf, part);
            const double lam = lambda_of(s, f);
            const double* vf = v + static_cast<int64_t>(f) * w;
            for (int32_t k = 0; k < w; ++k) qf[k] += lam * vf[k];
            if (with_curvature) curvature[f] = dot8(vf, qf, w);
        }
    };
#pragma omp parallel num_threads(nt)
    isa_dispatch([&](auto) {
        double* x_row = t.thread_rows + static_cast<int64_t>(omp_get_thread_num()) * (kBlockRows + 1) * w;
        double* part = x_row + static_cast<int64_t>(kBlockRows) * w;
#pragma omp for schedule(static)
        for (int32_t u = 0; u < n; ++u) {
            row_rhs_diag(s, z, t.offsets, t.g, t.gram, u, t.rhs_rows + static_cast<int64_t>(u) * w,
                         t.diag_rows + static_cast<int64_t>(u) * w);
        }
#pragma omp for schedule(static)
        for (int32_t f = 0; f < nf; ++f) {
            // the preconditioner: sum over the feature's rows of (a_uf a_uf) diag_u, then + lambda_f
            double* df = t.d + static_cast<int64_t>(f) * w;
            blocked_row_vector(s.features_t, t.diag_rows, w, f, s.block, true, df, part);
            const double lam = lambda_of(s, f);
            for (int32_t k = 0; k < w; ++k) df[k] += lam;
            const float* pf = s.params + static_cast<int64_t>(f) * w;
            double* xf = t.x + static_cast<int64_t>(f) * w;
            for (int32_t k = 0; k < w; ++k) xf[k] = static_cast<double>(pf[k]);
        }
        // r = A^T B - H(x), p = r / d
        apply(t.x, x_row, part, false);
#pragma omp for schedule(static)
        for (int32_t f = 0; f < nf; ++f) {
            double* rf = t.r + static_cast<int64_t>(f) * w;
            blocked_row_vector(s.features_t, t.rhs_rows, w, f, s.block, false, rf, part);
            const double* qf = t.q + static_cast<int64_t>(f) * w;
            const double* df = t.d + static_cast<int64_t>(f) * w;
            double* pf = t.p + static_cast<int64_t>(f) * w;
            for (int32_t k = 0; k < w; ++k) {
                rf[k] -= qf[k];
                pf[k] = rf[k] / df[k];
            }
            residual[f] = dot8(rf, pf, w);
        }
        double rz = sum(residual);
        for (int32_t step = 0; step < steps; ++step) {
            if (!(rz > 0.0)) break;
            apply(t.p, x_row, part, true);
            const double pq = sum(curvature);
            if (!(pq > 0.0)) break;
            const double alpha = rz / pq;
            const bool last = step + 1 == steps;
            // x += alpha p, r -= alpha q; then the preconditioned residual z = r / d (kept in q)
#pragma omp for schedule(static)
            for (int32_t f = 0; f < nf; ++f) {
                double* xf = t.x + static_cast<int64_t>(f) * w;
                double* rf = t.r + static_cast<int64_t>(f) * w;
                double* qf = t.q + static_cast<int64_t>(f) * w;
                const double* pf = t.p + static_cast<int64_t>(f) * w;
                const double* df = t.d + static_cast<int64_t>(f) * w;
                for (int32_t k = 0; k < w; ++k) {
                    xf[k] += alpha * pf[k];
                    rf[k] -= alpha * qf[k];
                }
                if (last) continue;
                for (int32_t k = 0; k < w; ++k) qf[k] = rf[k] / df[k];
                residual[f] = dot8(rf, qf, w);
            }
            if (last) break;
            const double rz_next = sum(residual);
            const double beta = rz_next / rz;
#pragma omp for schedule(static)
            for (int32_t f = 0; f < nf; ++f) {
                double* pf = t.p + static_cast<int64_t>(f) * w;
                const double* qf = t.q + static_cast<int64_t>(f) * w;
                for (int32_t k = 0; k < w; ++k) pf[k] = qf[k] + beta * pf[k];
            }
            rz = rz_next;
        }
#pragma omp for schedule(static)
        for (int64_t e = 0; e < fw; ++e) s.params[e] = static_cast<float>(t.x[e]);
    });
    return {};
}

// Solve (M + lambda I) e = rhs for one row by Cholesky in place: m holds the row's
// system without lambda (only the lower triangle is read and it is overwritten),
// `e` receives the solution. False when a pivot is not positive.
inline bool cholesky_solve(double* m, int32_t w, double lambda, const double* rhs, double* y, double* e) {
    // right-looking: every element receives the same subtractions in the same (k ascending) order
    double* col = y;   // column j below the diagonal, contiguous; y is rewritten below
    for (int32_t j = 0; j < w; ++j) m[static_cast<int64_t>(j) * w + j] += lambda;
    for (int32_t j = 0; j < w; ++j) {
        double* mj = m + static_cast<int64_t>(j) * w;
        const double sum = mj[j];
        if (!(sum > 0.0) || !std::isfinite(sum)) return false;
        mj[j] = std::sqrt(sum);
        for (int32_t i = j + 1; i < w; ++i) {
            double* mi = m + static_cast<int64_t>(i) * w;
            mi[j] = mi[j] / mj[j];
            col[i] = mi[j];
        }
        for (int32_t i = j + 1; i < w; ++i) {
            double* mi = m + static_cast<int64_t>(i) * w;
            const double lij = col[i];
            double* row = mi + j + 1;
            const double* c = col + j + 1;
            const int64_t len = i - j;
            for (int64_t t = 0; t < len; ++t) row[t] -= lij * c[t];
        }
    }
    for (int32_t i = 0; i < w; ++i) {
        const double* mi = m + static_cast<int64_t>(i) * w;
        double v = rhs[i];
        for (int32_t k = 0; k < i; ++k) v -= mi[k] * y[k];
        y[i] = v / mi[i];
    }
    for (int32_t i = w - 1; i >= 0; --i) {
        double v = y[i];
        for (int32_t k = i + 1; k < w; ++k) v -= m[static_cast<int64_t>(k) * w + i] * e[k];
        e[i] = v / m[static_cast<int64_t>(i) * w + i];
    }
    return true;
}

// The row's system without lambda: M[a][b] = G[a][b] + sum over the observed pairs of
// ((c - 1) z_ia) z_ib in entry order, for b <= a.
template <typename Z>
inline void row_system(const SideProblem& s, const Z* z, const double* gram, int32_t u, double* m) {
    const int32_t w = s.width;
    for (int32_t a = 0; a < w; ++a) {
        for (int32_t b = 0; b <= a; ++b) m[static_cast<int64_t>(a) * w + b] = gram[static_cast<int64_t>(a) * w + b];
    }
    for (int32_t pos = s.interactions.row_start(u); pos < s.interactions.row_end(u); ++pos) {
        const double sc = static_cast<double>(s.interactions.data[pos]) - 1.0;
        const Z* zi = z + static_cast<int64_t>(s.interactions.indices[pos]) * w;
        for (int32_t a = 0; a < w; ++a) {
            const double sa = sc * static_cast<double>(zi[a]);
            double* ma = m + static_cast<int64_t>(a) * w;
            for (int32_t b = 0; b <= a; ++b) ma[b] += sa * static_cast<double>(zi[b]);
        }
    }
}

// Exact row solves: for each row u, the vector e_u minimising the row's loss with
// x_u = prior_u + e_u and penalty lambda_u |e_u|^2, i.e.
//   (M_u + lambda_u I) e_u = B_u - M_u prior_u
// (prior none: zero; lambda_u = s.identity_regularization[u] when given, else lambda);
// out_u = float(e_u).
// This is the whole half-step of a side whose feature matrix is the identity, and
// the fold-in of rows described by their interactions.
template <typename Z>
inline Outcome solve_rows(const SideProblem& s, const Scratch& t, const Z* z, const float* prior, double lambda,
                          float* out, int nt) {
    const int32_t n = s.interactions.rows;
    const int32_t w = s.width;
    int32_t failed = -1;
    bool no_memory = false;
#pragma omp parallel num_threads(nt)
    {
        double* m = allocate<double>(static_cast<int64_t>(w) * w);
        double* buf = allocate<double>(5 * static_cast<int64_t>(w));
        if (m == nullptr || buf == nullptr) {
#pragma omp atomic write
            no_memory = true;
        }
        isa_dispatch([&](auto) {
#pragma omp for schedule(dynamic, 64)
        for (int32_t u = 0; u < n; ++u) {
            if (m == nullptr || buf == nullptr) continue;
            double* rhs = buf;
            double* x0 = buf + w;
            double* y = buf + 2 * w;
            double* e = buf + 3 * w;
            double* applied = buf + 4 * w;
            row_rhs(s, z, t.offsets, t.g, u, rhs);
            if (prior != nullptr) {
                const float* pu = prior + static_cast<int64_t>(u) * w;
                for (int32_t k = 0; k < w; ++k) x0[k] = static_cast<double>(pu[k]);
                row_apply(s, z, t.gram, u, x0, applied);
                for (int32_t k = 0; k < w; ++k) rhs[k] -= applied[k];
            }
            row_system(s, z, t.gram, u, m);
            float* ou = out + static_cast<int64_t>(u) * w;
            const double lambda_u = s.identity_regularization != nullptr ? s.identity_regularization[u] : lambda;
            if (!cholesky_solve(m, w, lambda_u, rhs, y, e)) {
#pragma omp critical(least_squares_failed)
                if (failed < 0 || u < failed) failed = u;
                continue;
            }
            for (int32_t k = 0; k < w; ++k) ou[k] = static_cast<float>(e[k]);
        }
        });
        std::free(m);
        std::free(buf);
    }
    if (no_memory) return {Status::no_memory, -1};
    if (failed >= 0) return {Status::not_positive_definite, failed};
    return {};
}

// True when the other side's vectors are its parameters themselves: no biases, and its
// feature matrix is the identity with weights 1. Then z_i = 0 + 1 * p_i is p_i widened,
// exactly, and the solves read the float parameters (half the memory traffic of the
// gathers) without a double copy: the same bits either way.
inline bool other_side_is_its_parameters(const SideProblem& s) {
    if (s.biases || s.other_features.rows != s.other_features.cols) return false;
    for (int32_t i = 0; i < s.other_features.rows; ++i) {
        const int32_t pos = s.other_features.row_start(i);
        if (s.other_features.row_end(i) - pos != 1 || s.other_features.indices[pos] != i ||
            s.other_features.data[pos] != 1.0f) {
            return false;
        }
    }
    return true;
}

// The Gramian (and zero g) straight from the float parameters (see above).
inline bool prepare_from_parameters(const SideProblem& s, Scratch& t, int nt) {
    const int32_t m = s.other_features.rows;
    const int32_t w = s.width;
    t.offsets = allocate<double>(m);
    t.gram = allocate<double>(static_cast<int64_t>(w) * w);
    t.g = allocate<double>(w);
    t.part = allocate<double>(static_cast<int64_t>(w) * w);
    if (!t.offsets || !t.gram || !t.g || !t.part) return false;
    for (int32_t i = 0; i < m; ++i) t.offsets[i] = 0.0;
    for (int32_t k = 0; k < w; ++k) t.g[k] = 0.0;
    gramian(s.other_params, m, w, s.block, t.gram, t.part, nt);
    return true;
}

// What every path needs first: the other side's vectors, offsets, Gramian and g.
inline bool prepare(const SideProblem& s, Scratch& t, int nt) {
    const int32_t m = s.other_features.rows;
    const int32_t w = s.width;
    t.z = allocate<double>(static_cast<int64_t>(m) * w);
    t.offsets = allocate<double>(m);
    t.gram = allocate<double>(static_cast<int64_t>(w) * w);
    t.g = allocate<double>(w);
    t.part = allocate<double>(static_cast<int64_t>(w) * w);
    if (!t.z || !t.offsets || !t.gram || !t.g || !t.part) return false;
    other_vectors(s, t.z, t.offsets, nt);
    gramian(t.z, m, w, s.block, t.gram, t.part, nt);
    if (s.biases) offset_sum(t.z, t.offsets, m, w, s.block, t.g, t.part);
    return true;
}

// One half-step. exact: the side's feature matrix is the identity (checked by the
// caller) and every row is solved by Cholesky; otherwise `cg_steps` steps of
// preconditioned conjugate gradient. nt is the resolved thread count (at least 1).
// On failure the parameters are unchanged: exact solves go to a copy first.
inline Outcome solve_side(const SideProblem& s, bool exact, int32_t cg_steps, int nt) {
    Scratch t;
    const bool direct = other_side_is_its_parameters(s);
    if (!(direct ? prepare_from_parameters(s, t, nt) : prepare(s, t, nt))) return {Status::no_memory, -1};
    if (!exact) return direct ? solve_cg(s, t, s.other_params, cg_steps, nt) : solve_cg(s, t, t.z, cg_steps, nt);
    const int64_t count = static_cast<int64_t>(s.features.rows) * s.width;
    float* solved = allocate<float>(count);
    if (solved == nullptr) return {Status::no_memory, -1};
    const Outcome outcome = direct ? solve_rows(s, t, s.other_params, nullptr, s.regularization, solved, nt)
                                   : solve_rows(s, t, t.z, nullptr, s.regularization, solved, nt);
    if (outcome.status == Status::ok) std::memcpy(s.params, solved, static_cast<size_t>(count) * sizeof(float));
    std::free(solved);
    return outcome;
}

// Fold-in: out_u = e_u, what rows described by their interactions add to their prior
// (their features' sum), the other side fixed (see solve_rows). `s.features` is unused.
inline Outcome fold_in(const SideProblem& s, const float* prior, double lambda, float* out, int nt) {
    Scratch t;
    if (!prepare(s, t, nt)) return {Status::no_memory, -1};
    return solve_rows(s, t, t.z, prior, lambda, out, nt);
}

}  // namespace least_squares
