"""What the workers of a distributed fit compute on one partition of rows.

A partition is prepared once (``Block``): its rows put in source order, first
source first, the continuous columns divided by the whole data set's
standard deviations, the labels coded with the whole data set's codes.  Each
EM iteration then runs the library's E-step on the block and reduces the
posteriors to sums whose size does not depend on the number of rows: the
posterior totals, the covariate sums, the cross-products about the
partition's own weighted means, the category and cell sums, the
log-likelihood, and the weighted logistic log-likelihood, score and
information of every source gate (and, in the logistic family, of every
expert's regression) at the coefficients the client asks about.

The client combines the partitions' sums in partition order (``combine``,
``pooled_cross_products``), so its results do not depend on which worker
answered first.  Cross-products travel about each partition's own means and
are moved to the common mean by the parallel-axis rule, so that covariates
with large means lose nothing to cancellation.

Products and sums over rows are formed by ``np.einsum``, never by ``@``: an
optimised BLAS (OpenBLAS, say) may round the same product differently in a
worker process started later, so a partition recomputed after a lost worker
would not give back its sums to the bit; einsum adds in the order it is
written.
"""
from __future__ import annotations

import math

import numpy as np

from . import models as M
from ._output import lines_discarded

LOG_2PI = math.log(2.0 * math.pi)

# The library's E-steps hold an n x K work array in fewer than 2^28 elements;
# a partition larger than this is run through them in slices of rows.
_ESTEP_ROWS = 1 << 20


class Block:
    """One partition's rows in the library's layout (see the module text).

    ``order[r]`` is the partition-local position of the block's row r, so
    that per-row results can be put back into the caller's order.
    """

    __slots__ = ("family", "nind", "nsplit", "order", "xcont", "xcat", "xcatr", "cell", "gatex",
                 "second", "design", "y", "ncats", "locvar")

    def __init__(self, family, order, nsplit, xcont, xcat, ncats, locvar, design, y):
        self.family = family
        self.order = order
        self.nind = int(order.size)
        self.nsplit = int(nsplit)
        self.xcont = np.asfortranarray(xcont, dtype=np.float64)
        self.xcat = np.asfortranarray(xcat, dtype=np.int32)
        self.ncats = np.asarray(ncats, dtype=np.int32)
        self.locvar = locvar
        self.second = np.arange(self.nind) >= self.nsplit
        # The gate columns: codes taken as numbers, then the continuous columns.
        self.gatex = self.xcont if self.xcat.shape[1] == 0 else np.asfortranarray(
            np.hstack([self.xcat.astype(np.float64), self.xcont]))
        self.xcatr = self.cell = self.design = self.y = None
        if family == "location":
            self.xcatr = np.asfortranarray(self.xcat, dtype=np.float64)
            self.cell = np.ascontiguousarray(self.xcat[:, locvar])
        if family == "logistic":
            self.design = np.asfortranarray(design, dtype=np.float64)
            self.y = np.asarray(y, dtype=np.float64)


# --------------------------------------------------------------------------
# Log-densities, as the single-machine engine forms the log-likelihood.
# --------------------------------------------------------------------------

def logistic_parts(eta):
    """(p, 1 - p, ln(1 + e^eta)) with p = 1 / (1 + e^-eta), from one
    exponential, without overflow or cancellation."""
    e = np.exp(-np.abs(eta))
    r = 1.0 / (1.0 + e)
    positive = eta >= 0
    er = e * r
    return (np.where(positive, r, er), np.where(positive, er, r),
            np.maximum(eta, 0.0) + np.log1p(e))


def softplus(eta):
    """ln(1 + e^eta) without overflow."""
    return np.maximum(eta, 0.0) + np.log1p(np.exp(-np.abs(eta)))


def log_normal(d, covinv, logdet):
    """ln of the normal density at the centred rows d (n x p)."""
    p = d.shape[1]
    quad = np.einsum("ij,ij->i", np.einsum("ij,jk->ik", d, covinv), d)
    return -0.5 * (quad + logdet + p * LOG_2PI)


def log_sum_exp(terms):
    """Row-wise ln(sum of e^terms); -inf where every term is -inf."""
    top = terms.max(axis=1)
    if not np.all(np.isfinite(top)):
        out = np.full(top.shape, -np.inf)
        keep = np.isfinite(top)
        out[keep] = log_sum_exp(terms[keep])
        return out
    with np.errstate(under="ignore"):
        return top + np.log(np.exp(terms - top[:, None]).sum(axis=1))


def _log_catpr(block, catpr):
    """sum over the variables of ln P(own category | expert), n x K."""
    n, ncat = block.xcat.shape
    nexp = catpr.shape[2]
    out = np.zeros((n, nexp))
    with np.errstate(divide="ignore"):
        for l in range(ncat):
            out += np.log(catpr[l, block.xcat[:, l] - 1, :])
    return out


def _own_gate_logs(block, gate):
    """ln of every expert's gate probability of the row's own source: the
    first nsplit rows come from the first source, the others from the second."""
    eta = np.einsum("ij,kj->ik", block.gatex, gate)
    out = -softplus(eta)
    out[block.nsplit:] += eta[block.nsplit:]
    return out


def expert_log_likelihoods(block, beta):
    """ln P(y_i | expert k) of the logistic family, n x K."""
    eta = np.einsum("ij,jk->ik", block.design, beta)
    return block.y[:, None] * eta - softplus(eta)


def log_terms(block, params):
    """ln(PROP(k) * density_k * gate_k(own source)) for every row and expert."""
    fam = block.family
    nexp = params["prop"].size
    with np.errstate(divide="ignore"):
        terms = np.log(params["prop"])[None, :] + _own_gate_logs(block, params["gate"])
    if fam == "logistic":
        return terms + expert_log_likelihoods(block, params["beta"])
    if fam in ("independence", "location"):
        terms = terms + _log_catpr(block, params["catpr"])
    if block.xcont.shape[1] == 0:
        return terms
    for k in range(nexp):
        centre = (params["mean"][:, k][None, :] if fam != "location"
                  else params["cmean"][block.cell - 1, :, k])
        terms[:, k] += log_normal(block.xcont - centre, params["covinv"][:, :, k],
                                  params["logdet"][k])
    return terms


# --------------------------------------------------------------------------
# The E-step and the sums.
# --------------------------------------------------------------------------

def _lib(a, dtype=np.float64):
    """``a`` as the library takes it: column-major and aligned (arrays that
    arrive through Dask's serialisation can sit at unaligned offsets)."""
    return np.require(a, dtype, ["F", "A"])


def _estep_slice(block, params, lo, hi):
    """The library's E-step on rows lo..hi-1 of the block (their own NSPLIT)."""
    p = {key: _lib(v) for key, v in params.items()}
    nsplit = min(max(block.nsplit - lo, 0), hi - lo)
    xcont = _lib(block.xcont[lo:hi])
    fam = block.family
    if fam == "continuous":
        return M.econt(xcont, p["gate"], p["detcov"], p["covinv"], nsplit, p["mean"],
                       p["prop"]).post
    xcat = _lib(block.xcat[lo:hi], np.int32)
    if fam == "independence":
        return M.eindep(xcont, xcat, p["gate"], p["detcov"], p["covinv"], nsplit, p["mean"],
                        p["catpr"], p["prop"]).post
    if fam == "location":
        catfac = _lib(np.exp(_log_catpr(_Rows(block, lo, hi), p["catpr"])))
        return M.eloc(xcont, _lib(block.xcatr[lo:hi]), p["gate"], p["detcov"], p["covinv"],
                      nsplit, p["cmean"], _lib(block.cell[lo:hi], np.int32), p["prop"],
                      catfac).post
    explik = _lib(np.exp(expert_log_likelihoods(_Rows(block, lo, hi), p["beta"])))
    # The library writes a line per individual to its file; nobody reads
    # the workers' lines.
    with lines_discarded():
        return M.elogreg(xcont, xcat, p["gate"], nsplit, p["prop"], explik).post


class _Rows:
    """The rows lo..hi-1 of a block, for the per-row helpers above."""

    def __init__(self, block, lo, hi):
        self.xcat = block.xcat[lo:hi]
        self.design = None if block.design is None else block.design[lo:hi]
        self.y = None if block.y is None else block.y[lo:hi]


def e_step(block, params):
    """Posteriors (nind x K, block order) at the parameters, from the library."""
    nexp = params["prop"].size
    post = np.zeros((block.nind, nexp), order="F")
    for lo in range(0, block.nind, _ESTEP_ROWS):
        hi = min(lo + _ESTEP_ROWS, block.nind)
        post[lo:hi] = _estep_slice(block, params, lo, hi)
    return post


def moment_sums(block, post, maxcat, ncell):
    """The partition's posterior sums (see the module text); nothing of size n."""
    x = block.xcont
    n, ncont = x.shape
    nexp = post.shape[1]
    wsum = post.sum(axis=0)
    sums = {"n": n, "wsum": wsum}
    if block.family == "logistic":
        return sums
    ncat = block.xcat.shape[1]
    catsum = np.zeros((nexp, ncat, maxcat))
    for l in range(ncat):
        for k in range(nexp):
            catsum[k, l, :] = np.bincount(block.xcat[:, l] - 1, weights=post[:, k],
                                          minlength=maxcat)[:maxcat]
    sums["catsum"] = catsum
    cross = np.zeros((ncont, ncont, nexp))
    if block.family == "location":
        # Sums within each cell, and cross-products about the partition's
        # own cell means, pooled over the cells.
        cxsum = np.zeros((nexp, ncont, ncell))
        cell = block.cell - 1
        for k in range(nexp):
            for m in range(ncont):
                cxsum[k, m, :] = np.bincount(cell, weights=post[:, k] * x[:, m],
                                             minlength=ncell)[:ncell]
            count = catsum[k, block.locvar, :ncell]
            with np.errstate(invalid="ignore", divide="ignore"):
                own = np.where(count[None, :] > 0, cxsum[k] / count[None, :], 0.0)
            d = x - own.T[cell]
            cross[:, :, k] = np.einsum("ij,ik->jk", d * post[:, k:k + 1], d)
        sums["cxsum"] = cxsum
    else:
        xsum = np.einsum("ik,im->km", post, x)
        for k in range(nexp):
            own = xsum[k] / wsum[k] if wsum[k] > 0 else np.zeros(ncont)
            d = x - own[None, :]
            cross[:, :, k] = np.einsum("ij,ik->jk", d * post[:, k:k + 1], d)
        sums["xsum"] = xsum
    sums["cross"] = cross
    return sums


def logistic_terms(design, target, weights, coefs, active):
    """Weighted logistic log-likelihood, score and information per column k.

    For every k with active[k]: with eta = design @ coefs[:, k] and
    p = 1 / (1 + e^-eta),
        ll[k]   = sum_i w_ik (t_i eta_i - ln(1 + e^eta_i)),
        score[k] = sum_i w_ik (t_i - p_i) z_i,
        info[k]  = sum_i w_ik p_i (1 - p_i) z_i z_i^T.
    The score is the weighted score equations of a source gate (t the
    second-source indicator, z the gate columns) or of an expert's
    regression (t the response, z the intercept and covariates).
    """
    q = design.shape[1]
    nexp = coefs.shape[1]
    ll = np.zeros(nexp)
    score = np.zeros((q, nexp))
    info = np.zeros((q, q, nexp))
    for k in np.flatnonzero(active):
        w = weights[:, k]
        eta = np.einsum("ij,j->i", design, coefs[:, k])
        p, one_minus_p, sp = logistic_parts(eta)
        ll[k] = float(np.sum(w * (target * eta - sp)))
        score[:, k] = np.einsum("ij,i->j", design, w * (target - p))
        info[:, :, k] = np.einsum("ij,ik->jk", design * (w * p * one_minus_p)[:, None], design)
    return ll, score, info


def newton_terms(block, post, gate, gate_active, beta=None, beta_active=None):
    """Gate terms (and expert terms in the logistic family) at trial coefficients."""
    out = {"gate": logistic_terms(block.gatex, block.second.astype(np.float64), post,
                                  np.ascontiguousarray(gate.T), gate_active)}
    if beta is not None:
        out["expert"] = logistic_terms(block.design, block.y, post, beta, beta_active)
    return out


class Iteration:
    """What a worker keeps of one E-step: the posteriors and their sums."""

    __slots__ = ("post", "sums")

    def __init__(self, post, sums):
        self.post = post
        self.sums = sums


def iterate(block, params, post, maxcat, ncell):
    """One partition's share of an EM iteration.

    With ``post`` None, the library's E-step at ``params`` gives the
    posteriors and the log-likelihood at ``params`` is added to the sums;
    otherwise the given posteriors (partition-local order) are taken as they
    are.  The gate (and expert) terms are evaluated at the current
    coefficients, the first point of the Newton iterations."""
    if post is None:
        post = e_step(block, params)
        ll = float(np.sum(log_sum_exp(log_terms(block, params))))
    else:
        post = np.asfortranarray(np.asarray(post, dtype=np.float64)[block.order])
        ll = None
    sums = moment_sums(block, post, maxcat, ncell)
    sums["loglik"] = ll
    nexp = post.shape[1]
    everyone = np.ones(nexp, dtype=bool)
    sums["newton"] = newton_terms(block, post, params["gate"], everyone,
                                  params.get("beta"), everyone)
    return Iteration(post, sums)


def sums_of(it):
    return it.sums


def newton_of(block, it, trial):
    """newton_terms at trial = (gate, gate_active, beta, beta_active)."""
    return newton_terms(block, it.post, *trial)


def nothing(_):
    return None


def posteriors_of(block, it):
    """The posteriors in the partition's own row order."""
    out = np.empty_like(it.post)
    out[block.order] = it.post
    return out


# --------------------------------------------------------------------------
# The client's side: combining partitions in a fixed order.
# --------------------------------------------------------------------------

def combine(parts, key):
    """sum over the partitions, in their order, of parts[p][key]."""
    total = None
    for s in parts:
        v = s[key]
        total = np.array(v, dtype=np.float64, copy=True) if total is None else total + v
    return total


def pooled_cross_products(parts, mean_of, weight_of, centre):
    """sum over the partitions of the cross-products about ``centre``.

    Partition p brings S_p about its own means m_p (weights W_p); by the
    parallel-axis rule its share about c is S_p + sum W_p (m_p - c)(m_p - c)^T.
    ``mean_of(s, k)`` and ``weight_of(s, k)`` give, for expert k, the
    partition's means and weights as (groups x p) and (groups,) arrays, and
    ``centre[k]`` the common means (groups x p).
    """
    total = None
    for s in parts:
        cross = np.array(s["cross"], copy=True)
        for k in range(cross.shape[2]):
            w = weight_of(s, k)
            keep = w > 0
            d = mean_of(s, k)[keep] - centre[k][keep]
            cross[:, :, k] += np.einsum("ij,ik->jk", d * w[keep][:, None], d)
        total = cross if total is None else total + cross
    return total
