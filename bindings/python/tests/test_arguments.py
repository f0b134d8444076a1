"""Wrong arguments are refused, naming the argument, before the library is reached."""
import numpy as np
import pytest

import korvex

N, D, K, C, MAXCAT = 6, 2, 3, 2, 3
F = np.asfortranarray


def valid():
    rng = np.random.default_rng(1)
    cat = F(rng.integers(1, MAXCAT + 1, size=(N, C)).astype(np.int32))
    return dict(
        xcont=F(rng.normal(size=(N, D))), xcat=cat, xcatr=F(cat.astype(np.float64)),
        gate=F(np.zeros((K, D))), gatec=F(np.zeros((K, C + D))),
        detcov=np.ones(K), covinv=F(np.stack([np.eye(D)] * K, axis=2)),
        mean=F(np.zeros((D, K))), prop=np.full(K, 1 / K), post=F(np.full((N, K), 1 / K)),
        wsum=np.full(K, N / K), xsum=F(np.zeros((K, D))),
        catpr=F(np.full((C, MAXCAT, K), 1 / MAXCAT)), catsum=F(np.ones((K, C, MAXCAT))),
        ncats=np.full(C, MAXCAT, dtype=np.int32), cmean=F(np.zeros((MAXCAT, D, K))),
        cxsum=F(np.zeros((K, D, MAXCAT))), cell=cat[:, 0].copy(), catfac=F(np.ones((N, K))),
        explik=F(np.ones((N, K))), w=np.ones(N), x=np.zeros(D), xc=np.zeros(C + D),
    )


def call_econt(v):
    return korvex.econt(v["xcont"], v["gate"], v["detcov"], v["covinv"], 3, v["mean"], v["prop"])


def call_mcont(v):
    return korvex.mcont(v["xcont"], v["wsum"], v["xsum"], v["gate"], v["post"], 3)


def call_checkcont(v, indiv=1):
    return korvex.checkcont(indiv, v["xcont"], v["gate"], v["mean"], v["covinv"], v["detcov"], v["prop"])


def call_eindep(v):
    return korvex.eindep(v["xcont"], v["xcat"], v["gatec"], v["detcov"], v["covinv"], 3, v["mean"],
                         v["catpr"], v["prop"])


def call_mindep(v):
    return korvex.mindep(v["xcont"], v["xcat"], v["wsum"], v["xsum"], v["catsum"], v["post"],
                         v["gatec"], v["ncats"], 3)


def call_eloc(v):
    return korvex.eloc(v["xcont"], v["xcatr"], v["gatec"], v["detcov"], v["covinv"], 3, v["cmean"],
                       v["cell"], v["prop"], v["catfac"])


def call_mloc(v, locvar=1):
    return korvex.mloc(v["xcont"], v["xcat"], v["wsum"], v["catsum"], v["cxsum"], v["post"],
                       v["gatec"], locvar, v["ncats"], 3)


def call_checkloc(v, locvar=1):
    return korvex.checkloc(1, v["xcat"], v["xcont"], v["gatec"], v["cmean"], v["catpr"], v["covinv"],
                           v["detcov"], locvar, v["prop"])


def call_elogreg(v):
    return korvex.elogreg(v["xcont"], v["xcat"], v["gatec"], 3, v["prop"], v["explik"])


def call_hybrd1(v):
    return korvex.hybrd1(v["xc"], 1e-9, v["xcont"], v["xcat"], v["w"], 3)


def call_hybrd1cont(v):
    return korvex.hybrd1cont(v["x"], 1e-9, v["xcont"], v["w"], 3)


def readonly(a):
    a.setflags(write=False)
    return a


def with_(key, value, call):
    def run():
        v = valid()
        v[key] = value(v) if callable(value) else value
        return call(v)
    return run


CASES = [
    # (what it shows, call, exception, text naming the argument)
    ("a list instead of an array", with_("prop", [0.5, 0.5, 0.0], call_econt), TypeError, "prop"),
    ("float32 covariates", with_("xcont", lambda v: v["xcont"].astype(np.float32), call_econt), TypeError, "xcont"),
    ("row-major covariates", with_("xcont", lambda v: np.ascontiguousarray(v["xcont"]), call_econt), ValueError, "column-major"),
    ("a transposed view is row-major", with_("mean", lambda v: F(np.zeros((K, D))).T, call_econt), ValueError, "mean"),
    ("gate rows disagree with prop", with_("gate", F(np.zeros((K + 1, D))), call_econt), ValueError, "gate"),
    ("covinv of the wrong rank", with_("covinv", F(np.eye(D)), call_econt), ValueError, "covinv"),
    ("detcov too short", with_("detcov", np.ones(K - 1), call_econt), ValueError, "detcov"),
    ("big-endian reals", with_("detcov", np.ones(K, dtype=">f8"), call_econt), TypeError, "detcov"),
    ("a read-only gate cannot be refitted", with_("gate", lambda v: readonly(v["gate"]), call_mcont), ValueError, "gate"),
    ("post columns disagree with wsum", with_("post", F(np.ones((N, K + 1))), call_mcont), ValueError, "post"),
    ("xsum transposed", with_("xsum", F(np.zeros((D, K))), call_mcont), ValueError, "xsum"),
    ("individual 0 does not exist", lambda: call_checkcont(valid(), 0), ValueError, "indiv"),
    ("individual past the last", lambda: call_checkcont(valid(), N + 1), ValueError, "indiv"),
    ("a float as individual", lambda: call_checkcont(valid(), 1.0), TypeError, "indiv"),
    ("int64 codes", with_("xcat", lambda v: v["xcat"].astype(np.int64), call_eindep), TypeError, "xcat"),
    ("code above maxcat", with_("xcat", lambda v: F(np.where(v["xcat"] == 1, MAXCAT + 1, v["xcat"]).astype(np.int32)), call_eindep), ValueError, "xcat"),
    ("code 0", with_("xcat", lambda v: F(np.zeros((N, C), dtype=np.int32)), call_eindep), ValueError, "xcat"),
    ("gate without code columns", with_("gatec", F(np.zeros((K, D))), call_eindep), ValueError, "gate"),
    ("catpr for too few variables", with_("catpr", F(np.ones((C - 1, MAXCAT, K))), call_eindep), ValueError, "catpr"),
    ("category count above maxcat", with_("ncats", np.full(C, MAXCAT + 1, dtype=np.int32), call_mindep), ValueError, "ncats"),
    ("catsum for too few experts", with_("catsum", F(np.ones((K - 1, C, MAXCAT))), call_mindep), ValueError, "catsum"),
    ("cell 0", with_("cell", np.zeros(N, dtype=np.int32), call_eloc), ValueError, "cell"),
    ("cell past ncell", with_("cmean", F(np.zeros((1, D, K))), call_eloc), ValueError, "cell"),
    ("xcatr as codes of the wrong type", with_("xcatr", lambda v: v["xcat"], call_eloc), TypeError, "xcatr"),
    ("location variable 0", lambda: call_mloc(valid(), 0), ValueError, "locvar"),
    ("location variable past ncat", lambda: call_checkloc(valid(), C + 1), ValueError, "locvar"),
    ("catsum shorter than ncell", with_("cxsum", F(np.zeros((K, D, MAXCAT + 1))), call_mloc), ValueError, "catsum"),
    ("explik of the wrong shape", with_("explik", F(np.ones((N, K - 1))), call_elogreg), ValueError, "explik"),
    ("plain gate coefficients without codes", with_("xc", np.zeros(D), call_hybrd1), ValueError, r"ncat \+ ncont"),
    ("cont gate with more coefficients than covariates", with_("x", np.zeros(D + 1), call_hybrd1cont), ValueError, "x"),
    ("weights too short", with_("w", np.ones(N - 1), call_hybrd1cont), ValueError, "w"),
    ("nsplit beyond 32 bits", lambda: korvex.econt(*[valid()[k] for k in ("xcont", "gate", "detcov", "covinv")], 2 ** 31, valid()["mean"], valid()["prop"]), ValueError, "nsplit"),
    ("r1updt with n > m", lambda: korvex.r1updt(np.zeros(6), np.zeros(2), np.zeros(3)), ValueError, "vrot"),
    ("packed factor of the wrong length", lambda: korvex.dogleg(np.zeros(5), np.ones(3), np.zeros(3), 1.0), ValueError, "rpack"),
    ("Q not square", lambda: korvex.qform(F(np.zeros((3, 2))), 2), ValueError, "q"),
    ("ldj below n", lambda: korvex.fdjac1cont(np.zeros(2), np.zeros(2), 1, 1, 0.0, valid()["xcont"], valid()["w"], 3, ldj=1), ValueError, "ldj"),
]


@pytest.mark.parametrize("what,call,exc,text", CASES, ids=[c[0] for c in CASES])
def test_wrong_argument_is_refused(library_untouched, what, call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_the_valid_arguments_of_the_table_are_accepted():
    # Guards the table: its baseline must pass, or every case would raise anyway.
    v = valid()
    post, obj = call_econt(v)
    assert post.shape == (N, K) and np.isfinite(obj)
    dens = call_checkcont(valid(), N)
    assert np.all(dens > 0)
