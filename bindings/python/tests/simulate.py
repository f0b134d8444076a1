"""Two-source data from known gated mixtures, for the tests."""
import numpy as np


def sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def gated_gaussians(rng, n, means, covs, props, gates, cat_gate=None, cats=None):
    """Draws expert labels, covariates and, from each expert's gate, the source.

    gates[k] multiplies the covariates (and cats, when given, first).
    Returns X, source, labels, and cats unchanged.
    """
    K = len(props)
    labels = rng.choice(K, size=n, p=props)
    d = len(means[0])
    X = np.empty((n, d))
    for k in range(K):
        rows = labels == k
        X[rows] = rng.multivariate_normal(means[k], covs[k], size=rows.sum())
    design = X if cats is None else np.column_stack([cats, X])
    eta = np.einsum("ij,ij->i", design, np.asarray(gates)[labels])
    source = (rng.random(n) < sigmoid(eta)).astype(int)
    return X, source, labels


def normal_density(x, mean, cov):
    d = len(mean)
    diff = x - mean
    q = np.einsum("ij,jk,ik->i", diff, np.linalg.inv(cov), diff)
    return np.exp(-q / 2) / np.sqrt((2 * np.pi) ** d * np.linalg.det(cov))


def fortran(a, dtype=np.float64):
    return np.asfortranarray(np.asarray(a, dtype=dtype))


def stack_covs(covs):
    """List of K (d x d) matrices -> (d x d x K) column-major."""
    return fortran(np.stack(covs, axis=2))


def weighted_logistic_mle(Z, t, w, iters=50):
    """Maximum-likelihood logistic regression of t on Z (no intercept) with
    weights w, by Newton's method; returns the coefficients and their standard
    errors from the inverse Fisher information."""
    b = np.zeros(Z.shape[1])
    for _ in range(iters):
        p = sigmoid(Z @ b)
        H = (Z * (w * p * (1 - p))[:, None]).T @ Z
        b = b + np.linalg.solve(H, Z.T @ (w * (t - p)))
    return b, np.sqrt(np.diag(np.linalg.inv(H)))
