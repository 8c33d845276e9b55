"""Slow reference of the least-squares half-step and fold-in arithmetic.

Every value is a Python float or a float64 NumPy array; an operation on arrays is
elementwise, so each product and sum is rounded to double exactly once, as in the
kernels. Sums run in the documented order: loops over stored entries are Python loops;
sums across rows (the other side's rows, a feature's rows) and over features are taken
in blocks of ``block``: each block's terms from zero, then the blocks' sums from zero.
Only independent lanes (the columns of a row) are done at once. ``dot8`` is the kernels'
eight-lane dot product.

A CSR matrix is any object with ``indptr``, ``indices``, ``data`` and ``shape`` (a SciPy
CSR matrix with float32 data and sorted indices works).
"""

import numpy as np


def dot8(a, b):
    """Element k to lane k % 8 in increasing k, lanes combined as a fixed tree."""
    s = [0.0] * 8
    for k in range(len(a)):
        s[k % 8] = s[k % 8] + float(a[k]) * float(b[k])
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]))


def _entries(m, r):
    for pos in range(m.indptr[r], m.indptr[r + 1]):
        yield int(m.indices[pos]), float(m.data[pos])


def other_vectors(other_features, other_params, biases):
    m = other_features.shape[0]
    w = other_params.shape[1]
    z = np.zeros((m, w))
    offsets = np.zeros(m)
    params = other_params.astype(np.float64)
    for i in range(m):
        for f, a in _entries(other_features, i):
            z[i] = z[i] + a * params[f]
        if biases:
            offsets[i] = z[i, w - 1]
            z[i, w - 1] = 1.0
    return z, offsets


def blocked(terms, count, block, zero):
    """Sum of terms(i) for i in range(count) in blocks of ``block``."""
    total = zero
    for start in range(0, count, block):
        part = zero
        for i in range(start, min(count, start + block)):
            part = part + terms(i)
        total = total + part
    return total


def gramian(z, block):
    w = z.shape[1]
    return blocked(lambda i: np.outer(z[i], z[i]), z.shape[0], block, np.zeros((w, w)))


def prepare(interactions, other_features, other_params, biases, block):
    z, offsets = other_vectors(other_features, other_params, biases)
    gram = gramian(z, block)
    g = np.zeros(z.shape[1])
    if biases:
        g = blocked(lambda i: offsets[i] * z[i], z.shape[0], block, np.zeros(z.shape[1]))
    return z, offsets, gram, g


def row_rhs(interactions, z, offsets, g, biases, u):
    out = np.zeros(z.shape[1])
    for i, c in _entries(interactions, u):
        t = c * (1.0 - offsets[i]) + offsets[i] if biases else c
        out = out + t * z[i]
    return out - g if biases else out


def row_apply(interactions, z, gram, u, x):
    y = np.zeros(z.shape[1])
    for a in range(len(x)):
        y = y + x[a] * gram[a]
    for i, c in _entries(interactions, u):
        y = y + ((c - 1.0) * dot8(x, z[i])) * z[i]
    return y


def row_vector(a, v, u):
    out = np.zeros(v.shape[1])
    for f, weight in _entries(a, u):
        out = out + weight * v[f]
    return out


def column_sum(a_t, v, f, block, squared=False):
    """Feature f's sum over its rows (row f of A^T), the rows in blocks."""
    out = np.zeros(v.shape[1])
    entries = list(_entries(a_t, f))
    for b in sorted({u // block for u, _ in entries}):
        part = np.zeros(v.shape[1])
        for u, a in entries:
            if u // block == b:
                part = part + ((a * a) if squared else a) * v[u]
        out = out + part
    return out


def _own(regularization, f):
    """The penalty of identity feature (row) f: regularization is one value for all, or an
    array of one per identity feature."""
    return float(regularization[f]) if isinstance(regularization, np.ndarray) else regularization


def _lambdas(n_features, n_identity, regularization, side_regularization):
    return [_own(regularization, f) if f < n_identity else side_regularization for f in range(n_features)]


def apply_system(features, features_t, interactions, z, gram, lambdas, v, block):
    rows = np.array([row_apply(interactions, z, gram, u, row_vector(features, v, u))
                     for u in range(features.shape[0])]).reshape(features.shape[0], v.shape[1])
    q = np.array([column_sum(features_t, rows, f, block) for f in range(features_t.shape[0])]).reshape(v.shape)
    return q + np.array(lambdas)[:, None] * v


def total_dot(a, b, block):
    return blocked(lambda f: dot8(a[f], b[f]), a.shape[0], block, 0.0)


def fit_side(features, features_t, interactions, other_features, other_params, params, n_identity, regularization,
             side_regularization, biases, exact, cg_steps, block):
    """The new parameters (float32) of one half-step."""
    z, offsets, gram, g = prepare(interactions, other_features, other_params, biases, block)
    n, w = features.shape[0], params.shape[1]
    if exact:
        out = np.zeros((n, w), np.float32)
        for u in range(n):
            rhs = row_rhs(interactions, z, offsets, g, biases, u)
            out[u] = cholesky_solve(row_system(interactions, z, gram, u), _own(regularization, u),
                                    rhs).astype(np.float32)
        return out
    nf = features_t.shape[0]
    lambdas = _lambdas(nf, n_identity, regularization, side_regularization)
    rhs_rows = np.array([row_rhs(interactions, z, offsets, g, biases, u) for u in range(n)]).reshape(n, w)
    diag_rows = np.zeros((n, w))
    for u in range(n):
        du = np.diag(gram).copy()
        for i, c in _entries(interactions, u):
            du = du + ((c - 1.0) * z[i]) * z[i]
        diag_rows[u] = du
    d = np.zeros((nf, w))
    for f in range(nf):
        d[f] = column_sum(features_t, diag_rows, f, block, squared=True) + lambdas[f]
    x = params.astype(np.float64)
    q = apply_system(features, features_t, interactions, z, gram, lambdas, x, block)
    r = np.array([column_sum(features_t, rhs_rows, f, block) for f in range(nf)]).reshape(nf, w) - q
    p = r / d
    rz = total_dot(r, p, block)
    for step in range(cg_steps):
        if not rz > 0.0:
            break
        q = apply_system(features, features_t, interactions, z, gram, lambdas, p, block)
        pq = total_dot(p, q, block)
        if not pq > 0.0:
            break
        alpha = rz / pq
        x = x + alpha * p
        r = r - alpha * q
        if step + 1 == cg_steps:
            break
        zz = r / d
        rz_next = total_dot(r, zz, block)
        beta = rz_next / rz
        p = zz + beta * p
        rz = rz_next
    return x.astype(np.float32)


def row_system(interactions, z, gram, u):
    """Lower triangle (and diagonal) of the row's system without lambda."""
    m = gram.copy()
    for i, c in _entries(interactions, u):
        sc = c - 1.0
        for a in range(len(m)):
            sa = sc * z[i, a]
            for b in range(a + 1):
                m[a, b] = m[a, b] + sa * z[i, b]
    return m


def cholesky_solve(m, lam, rhs):
    w = len(rhs)
    m = m.copy()
    for j in range(w):
        s = m[j, j] + lam
        for k in range(j):
            s = s - m[j, k] * m[j, k]
        m[j, j] = np.sqrt(s)
        for i in range(j + 1, w):
            v = m[i, j]
            for k in range(j):
                v = v - m[i, k] * m[j, k]
            m[i, j] = v / m[j, j]
    y = np.zeros(w)
    for i in range(w):
        v = rhs[i]
        for k in range(i):
            v = v - m[i, k] * y[k]
        y[i] = v / m[i, i]
    e = np.zeros(w)
    for i in range(w - 1, -1, -1):
        v = y[i]
        for k in range(i + 1, w):
            v = v - m[k, i] * e[k]
        e[i] = v / m[i, i]
    return e


def fold_in(interactions, other_features, other_params, prior, regularization, biases, block):
    z, offsets, gram, g = prepare(interactions, other_features, other_params, biases, block)
    out = np.zeros(prior.shape, np.float32)
    for u in range(interactions.shape[0]):
        x0 = prior[u].astype(np.float64)
        rhs = row_rhs(interactions, z, offsets, g, biases, u) - row_apply(interactions, z, gram, u, x0)
        e = cholesky_solve(row_system(interactions, z, gram, u), _own(regularization, u), rhs)
        out[u] = e.astype(np.float32)
    return out


def side_loss(features, interactions, other_features, other_params, params, n_identity, regularization,
              side_regularization, biases):
    """The side's loss (up to the constant of the other side's penalty), in NumPy at
    full speed: for comparing solvers, not bits."""
    z, offsets = other_vectors(other_features, other_params, biases)
    x = features @ params.astype(np.float64)
    pred = x @ z.T + offsets[None, :]
    conf = np.ones(pred.shape)
    target = np.zeros(pred.shape)
    coo = interactions.tocoo()
    conf[coo.row, coo.col] = coo.data
    target[coo.row, coo.col] = 1.0
    lambdas = np.array(_lambdas(params.shape[0], n_identity, regularization, side_regularization))
    return float((conf * (target - pred) ** 2).sum() + (lambdas[:, None] * params.astype(np.float64) ** 2).sum())


def dense_solution(features, interactions, other_features, other_params, n_identity, regularization,
                   side_regularization, biases):
    """The exact minimiser of ``side_loss`` by one dense solve of the whole system."""
    z, offsets = other_vectors(other_features, other_params, biases)
    a = features.toarray().astype(np.float64)
    n, nf = a.shape
    w = z.shape[1]
    conf = np.ones((n, z.shape[0]))
    target = np.zeros((n, z.shape[0]))
    coo = interactions.tocoo()
    conf[coo.row, coo.col] = coo.data
    target[coo.row, coo.col] = 1.0
    lambdas = np.array(_lambdas(nf, n_identity, regularization, side_regularization))
    # unknowns: P flattened row-major (feature f, column k) -> f * w + k
    system = np.zeros((nf * w, nf * w))
    rhs = np.zeros(nf * w)
    for u in range(n):
        mu = (z * conf[u][:, None]).T @ z
        bu = (z * (conf[u] * (target[u] - offsets))[:, None]).sum(axis=0)
        system += np.kron(np.outer(a[u], a[u]), mu)
        rhs += np.kron(a[u], bu)
    system += np.kron(np.diag(lambdas), np.eye(w))
    return np.linalg.solve(system, rhs).reshape(nf, w)
