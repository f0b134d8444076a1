// Every exported routine as a table row: how to build a consistent call of it
// for a shape (counts) and a source of numbers, and how to make the call.
//
// Routines are looked up by name in the loaded library, the way R or Python
// find them, so a routine not yet in the library is simply absent.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "korvex.h"
#include "korvex_routine_calls.hpp"
#include "support/invocation.hpp"
#include "support/value_source.hpp"

namespace korvex::testing {

// Integer values handed to a routine; extents are these clamped at zero.
struct Shape {
  // The defaults already form a usable shape: ncell 2 does not exceed maxcat 3, m 4 is at least n
  // 3, nsplit 3 lies within 0..nind and indiv 2 within 1..nind.
  std::int32_t nind = 7, ncont = 2, nexp = 2, ncat = 2, maxcat = 3, ncell = 2;
  std::int32_t n = 3, m = 4;  // the solver's orders
  std::int32_t nsplit = 3, indiv = 2;
  // One value steers several choices at once. Makers test it by equality, by threshold or by
  // remainder, and ModelData reads its parity. Variant 1 in make_checkcont, for example, zeroes
  // the weights and, being odd, also gives each categorical variable maxcat categories.
  int variant = 0;  // a routine-specific alternative (line-writing paths and so on)

  // A small well-formed shape drawn from the source.
  static Shape drawn(ValueSource &src) {
    Shape s;
    // Later draws take earlier ones as bounds: ncell needs maxcat, nind needs ncell, m needs n,
    // and nsplit and indiv need nind. Moving a line breaks those bounds or changes the shape that
    // a given seed produces.
    s.ncont = src.integer(1, 3);
    s.nexp = src.integer(1, 3);
    s.ncat = src.integer(1, 2);
    s.maxcat = src.integer(2, 4);
    s.ncell = src.integer(1, s.maxcat);
    s.nind = src.integer(s.ncell, 24);
    s.n = src.integer(1, 5);
    s.m = s.n + src.integer(0, 2);
    s.nsplit = src.integer(0, s.nind);
    s.indiv = src.integer(1, s.nind);
    s.variant = src.integer(0, 5);
    return s;
  }
};

// Extent of a count: -3 gives 0, so the array is empty while the routine still receives -3 as its
// scalar. The 64-bit result also makes products of extents 64-bit arithmetic.
[[nodiscard]] inline std::int64_t ex(std::int32_t v) { return v < 0 ? 0 : v; }

// Integer arithmetic of derived arguments in 64 bits, saturated to 32: the
// shapes include counts as extreme as INT_MIN.
[[nodiscard]] inline std::int32_t sat32(std::int64_t v) {
  // The clamp comes before the narrowing, so the cast cannot change the value: INT32_MAX + 1
  // becomes INT32_MAX. This helps only if the caller widened before adding or multiplying, as the
  // makers do with std::int64_t{...}.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// A label for selecting rows. Neither make nor call receives it, so it has no effect on how a call
// is built.
enum class Family { solver, residual, estep, mstep, check };

// make appends one buffer per parameter, in the order of the routine's parameter list, and call
// hands those buffers over. A maker that adds, drops or swaps a buffer therefore has to match the
// declaration in the header.
struct Row {
  const char *name;
  Family family;
  void (*make)(Invocation &, const Shape &, ValueSource &);
  void (*call)(void *fn, Invocation &);
};

namespace detail {

// Model data of one shape, consistent across the arrays: probabilities sum to
// one, sums are formed from the posteriors, codes lie in their ranges.
struct ModelData {
  // The extents are initialised in this declaration order, and ngate and catext are computed from
  // ncat, ncont, maxcat and ncell, so those four must stay declared ahead of them.
  std::int64_t nind, ncont, nexp, ncat, maxcat, ncell, ngate, catext;
  // All arrays are column-major with the first index fastest: post is nind x nexp, covinv ncont x
  // ncont x nexp, catpr ncat x maxcat x nexp, xsum nexp x ncont, catsum nexp x ncat x catext, and
  // cxsum nexp x ncont x ncell.
  std::vector<double> xcont, xcatr, post, gate, gatec, detcov, covinv, mean, cmean, prop, catpr,
      wsum, xsum, catsum, cxsum, catfac, explik;
  std::vector<std::int32_t> xcat, ncats, cell;

  // The body must run in this order: ncats bounds the codes in xcat, the posteriors and codes feed
  // the sums, and catpr feeds catfac. The numbers come from one source in sequence, so an extra
  // draw shifts each array filled after it.
  ModelData(const Shape &s, ValueSource &src)
      : nind(ex(s.nind)),
        ncont(ex(s.ncont)),
        nexp(ex(s.nexp)),
        ncat(ex(s.ncat)),
        maxcat(ex(s.maxcat)),
        ncell(ex(s.ncell)),
        ngate(ncat + ncont),
        catext(std::max(maxcat, ncell)) {
    xcont.resize(nind * ncont);
    for (double &x : xcont) x = src.normal();
    // Odd variants give each variable the full maxcat categories, so no category slot is left
    // over. Even variants draw the number per variable, which leaves unused slots when it is below
    // maxcat.
    ncats.resize(ncat);
    for (auto &c : ncats)
      c = s.variant % 2 ? static_cast<std::int32_t>(maxcat)
                        : src.integer(1, std::max<std::int32_t>(1, s.maxcat));
    // Column 1 is the location variable: its codes are the cells, each cell
    // taken by someone when there are enough individuals (an empty cell has
    // a 0/0 mean).
    if (ncat > 0 && s.variant % 2 == 0)
      ncats[0] = static_cast<std::int32_t>(
          std::clamp<std::int64_t>(ncell, 1, std::max<std::int64_t>(maxcat, 1)));
    // Number of distinct codes in column 1, held within 1..maxcat: ncell 5 with maxcat 3 gives 3,
    // and ncell 0 gives 1. The lower limit keeps the remainder below from dividing by zero.
    const std::int64_t ncells_coded =
        std::clamp<std::int64_t>(ncell, 1, std::max<std::int64_t>(maxcat, 1));
    xcat.resize(nind * ncat);
    // Rotates which individual gets which cell without leaving a cell out. With offset 2 and 3
    // cells, individuals 0, 1, 2, 3 get codes 3, 1, 2, 3.
    const std::int64_t offset = src.integer(0, 7);
    for (std::int64_t l = 0; l < ncat; ++l)
      for (std::int64_t i = 0; i < nind; ++i)
        xcat[i + l * nind] = l == 0 ? static_cast<std::int32_t>(1 + (i + offset) % ncells_coded)
                                    : src.integer(1, std::max<std::int32_t>(1, ncats[l]));
    // The same codes as doubles, for the location E-step, which takes them as a real array.
    xcatr.assign(xcat.begin(), xcat.end());
    cell.resize(nind);
    // With i below nind, xcat[i] is the first column, so cell repeats the location variable's
    // codes. Without categorical variables everyone is in cell 1.
    for (std::int64_t i = 0; i < nind; ++i) cell[i] = ncat > 0 ? xcat[i] : 1;

    post.resize(nind * nexp);
    for (std::int64_t i = 0; i < nind; ++i) {
      double t = 0;
      // The inner assignment stores the raw value and adds it to the row total. The next loop
      // divides by that total, so raw values 0.2 and 0.6 become 0.25 and 0.75.
      for (std::int64_t k = 0; k < nexp; ++k) t += post[i + k * nind] = src.uniform(0.05, 1);
      for (std::int64_t k = 0; k < nexp; ++k) post[i + k * nind] /= t;
    }
    gate.resize(nexp * ngate);
    for (double &g : gate) g = 0.3 * src.normal();
    gatec.resize(nexp * ncont);
    for (double &g : gatec) g = 0.3 * src.normal();
    // Drawn separately from covinv, so it is not the determinant belonging to that inverse. The
    // arrays agree in extents, but they do not describe one actual covariance.
    detcov.resize(nexp);
    for (double &d : detcov) d = src.uniform(0.5, 2);
    covinv.resize(ncont * ncont * nexp);
    for (std::int64_t k = 0; k < nexp; ++k)
      for (std::int64_t l = 0; l < ncont; ++l)
        for (std::int64_t m = 0; m <= l; ++m) {
          // Only m <= l is drawn and the value is stored at both (l, m) and (m, l), which makes
          // each expert's matrix exactly symmetric. Off-diagonal entries are scaled down to stay
          // small beside the diagonal.
          const double v = l == m ? src.uniform(0.5, 1.5) : 0.1 * src.normal();
          covinv[l + m * ncont + k * ncont * ncont] = covinv[m + l * ncont + k * ncont * ncont] = v;
        }
    mean.resize(ncont * nexp);
    for (double &m : mean) m = 0.5 * src.normal();
    cmean.resize(ncell * ncont * nexp);
    for (double &m : cmean) m = 0.5 * src.normal();
    prop.resize(nexp);
    {
      double t = 0;
      for (double &p : prop) t += p = src.uniform(0.2, 1);
      for (double &p : prop) p /= t;
    }
    // Zero-filled because only the first ncats[l] categories of a variable receive a probability.
    // With ncats 2 and maxcat 4, the first two entries sum to one and the last two stay 0.
    catpr.assign(ncat * maxcat * nexp, 0.0);
    for (std::int64_t k = 0; k < nexp; ++k)
      for (std::int64_t l = 0; l < ncat; ++l) {
        double t = 0;
        // Limits the categories to the array's middle extent, so an ncats entry above maxcat
        // cannot index past it.
        const std::int64_t top = std::min<std::int64_t>(ncats[l], maxcat);
        for (std::int64_t c = 0; c < top; ++c)
          t += catpr[l + c * ncat + k * ncat * maxcat] = src.uniform(0.1, 1);
        for (std::int64_t c = 0; c < top; ++c) catpr[l + c * ncat + k * ncat * maxcat] /= t;
      }

    // The sums are accumulated from the same posteriors, covariates and codes that are passed to
    // the M-steps, so weights and sums agree there. Changing post after this point would break
    // that agreement.
    wsum.assign(nexp, 0.0);
    xsum.assign(nexp * ncont, 0.0);
    // The last extent is the larger of maxcat and ncell, so one array can serve both M-steps that
    // take it: the location one gets it whole, and make_mindep cuts it to maxcat.
    catsum.assign(nexp * ncat * catext, 0.0);
    cxsum.assign(nexp * ncont * ncell, 0.0);
    for (std::int64_t k = 0; k < nexp; ++k)
      for (std::int64_t i = 0; i < nind; ++i) {
        const double p = post[i + k * nind];
        wsum[k] += p;
        for (std::int64_t m = 0; m < ncont; ++m) xsum[k + m * nexp] += p * xcont[i + m * nind];
        for (std::int64_t l = 0; l < ncat; ++l) {
          // Codes count from 1 and indices from 0. The range test skips a code outside the array
          // instead of writing beyond it, which matters for extreme shapes such as maxcat 0.
          const std::int64_t c = xcat[i + l * nind] - 1;
          if (c >= 0 && c < catext) catsum[k + l * nexp + c * nexp * ncat] += p;
        }
        const std::int64_t c = cell[i] - 1;
        if (c >= 0 && c < ncell)
          for (std::int64_t m = 0; m < ncont; ++m)
            cxsum[k + m * nexp + c * nexp * ncont] += p * xcont[i + m * nind];
      }
    // Product, over the categorical variables, of the probability of the individual's own code
    // under expert k. It starts at 1, so without categorical variables the factor is neutral.
    // Probabilities 0.5 and 0.4 give 0.2.
    catfac.assign(nind * nexp, 1.0);
    for (std::int64_t k = 0; k < nexp; ++k)
      for (std::int64_t i = 0; i < nind; ++i)
        for (std::int64_t l = 0; l < ncat; ++l) {
          const std::int64_t c = xcat[i + l * nind] - 1;
          if (c >= 0 && c < maxcat) catfac[i + k * nind] *= catpr[l + c * ncat + k * ncat * maxcat];
        }
    explik.resize(nind * nexp);
    for (double &e : explik) e = src.uniform(0.05, 1);
  }
};

// The buffer's extent comes from the vector, not from the shape, so an empty vector gives a
// zero-length argument. The maker must have sized the vector as the routine expects.
inline Buffer &copy_in(Invocation &v, const std::string &name, Role role,
                       const std::vector<double> &data) {
  Buffer &b = v.real(name, role, static_cast<std::int64_t>(data.size()));
  std::copy(data.begin(), data.end(), b.reals());
  return b;
}

inline Buffer &copy_in(Invocation &v, const std::string &name, Role role,
                       const std::vector<std::int32_t> &data) {
  Buffer &b = v.integer(name, role, static_cast<std::int64_t>(data.size()));
  std::copy(data.begin(), data.end(), b.ints());
  return b;
}

// The elements keep the sentinels that Buffer's constructor wrote. Pass full = false where a valid
// call may leave some of them, such as padding rows or results of an input that is turned down.
inline Buffer &out(Invocation &v, const std::string &name, std::int64_t count, bool full = true) {
  Buffer &b = v.real(name, Role::out, count);
  b.full = full;
  return b;
}

inline Buffer &random_in(Invocation &v, const std::string &name, Role role, std::int64_t count,
                         ValueSource &src, double scale = 1.0) {
  Buffer &b = v.real(name, role, count);
  // Loops over the buffer's own count because add turns a negative count into 0, while count
  // itself may still be negative.
  for (std::size_t i = 0; i < b.count(); ++i) b.reals()[i] = scale * src.normal();
  return b;
}

// The seven pass-through arguments of the plain family (evalfw_'s data),
// for a gate of n = NCAT + NCONT coefficients.
inline void plain_passthrough(Invocation &v, const ModelData &d, const Shape &s) {
  v.scalar("NIND", s.nind);
  copy_in(v, "XCONT", Role::in, d.xcont);
  copy_in(v, "XCAT", Role::in, d.xcat);
  // The weights are the first expert's posterior column, that is, the first nind entries. With no
  // experts the range is empty and the resize below supplies 0.5 for each individual, so W has
  // length nind either way.
  std::vector<double> w(d.post.begin(), d.post.begin() + d.nind * (d.nexp > 0 ? 1 : 0));
  w.resize(d.nind, 0.5);
  copy_in(v, "W", Role::in, w);
  v.scalar("NSPLIT", s.nsplit);
  v.scalar("NCONT", s.ncont);
  v.scalar("NCAT", s.ncat);
}

// The five pass-through arguments of the cont family (evalfwcont_'s data).
inline void cont_passthrough(Invocation &v, const ModelData &d, const Shape &s) {
  v.scalar("NIND", s.nind);
  copy_in(v, "XCONT", Role::in, d.xcont);
  // Same choice of weights as in the plain family: the first posterior column, or 0.5 throughout
  // when there are no experts.
  std::vector<double> w(d.post.begin(), d.post.begin() + d.nind * (d.nexp > 0 ? 1 : 0));
  w.resize(d.nind, 0.5);
  copy_in(v, "W", Role::in, w);
  v.scalar("NSPLIT", s.nsplit);
  v.scalar("NCONT", s.ncont);
}

// Gate residual data for a solver row: the solver's N is the gate size.
inline Shape gate_shape(Shape s, bool plain) {
  if (plain) {
    // Splits the order N into codes and covariates so that ncat + ncont equals N. N 5 with ncat 2
    // gives 2 and 3; N 1 with ncat 2 gives 1 and 0.
    s.ncat = std::max(0, std::min(s.ncat, s.n));
    s.ncont = s.n - s.ncat;
  } else {
    s.ncat = 0;
    s.ncont = s.n;
  }
  // Without this, N = -2 would leave ncont at -2. The gate data become empty while s.n keeps its
  // value, so the routine still sees the order it was meant to be tested with.
  if (s.n <= 0) s.ncat = s.ncont = 0;
  return s;
}

// ---- solver leaves -------------------------------------------------------

inline void make_dpmpar(Invocation &v, const Shape &s, ValueSource &) {
  // Variants 0 to 5 give -1 to 4, which covers the three selectors that MINPACK's dpmpar defines
  // and values on both sides of them.
  v.scalar("WHICH", s.variant - 1);
}

inline void make_enorm(Invocation &v, const Shape &s, ValueSource &src) {
  v.scalar("N", s.n);
  Buffer &x = random_in(v, "X", Role::in, ex(s.n), src);
  // Components across the three magnitude classes of the norm.
  if (x.count() > 1 && s.variant % 3 == 1) x.reals()[0] = 1e200;
  // Requiring more than two elements keeps ordinary components next to the tiny one. The huge
  // value above, 1e200, could not be squared in double precision without overflowing.
  if (x.count() > 2 && s.variant % 3 == 2) x.reals()[1] = 1e-25;
}

inline void make_qrfac(Invocation &v, const Shape &s, ValueSource &src) {
  // Odd variants add a padding row, for example LDA 5 for M 4. A routine that steps between
  // columns by M instead of LDA then reads the wrong elements.
  const std::int32_t lda = sat32(std::int64_t{s.m} + (s.variant % 2));
  const bool pivot = s.variant >= 3;
  v.scalar("M", s.m);
  v.scalar("N", s.n);
  random_in(v, "A", Role::inout, ex(lda) * ex(s.n), src);
  v.scalar("LDA", lda);
  v.scalar("PIVOT", pivot ? 1 : 0);
  // With pivoting the permutation is an output and each element has to be written. Without it the
  // array starts as sentinels and nothing requires the routine to fill it.
  v.integer("PERM", pivot ? Role::out : Role::inout, ex(s.n)).full = pivot;
  v.scalar("LPERM", s.n);
  out(v, "DIAGR", ex(s.n));
  out(v, "COLNRM", ex(s.n));
  v.real("WORK", Role::scratch, ex(s.n));
}

inline void make_qform(Invocation &v, const Shape &s, ValueSource &src) {
  const std::int32_t ldq = sat32(std::int64_t{s.m} + (s.variant % 2));
  v.scalar("M", s.m);
  v.scalar("N", s.n);
  // The array has M columns rather than N, because MINPACK's qform expands the N stored reflectors
  // into the full M x M orthogonal matrix in place.
  random_in(v, "Q", Role::inout, ex(ldq) * ex(s.m), src, 0.5);
  v.scalar("LDQ", ldq);
  v.real("WORK", Role::scratch, ex(s.m));
}

inline void make_r1updt(Invocation &v, const Shape &s, ValueSource &src) {
  // The packed trapezoid needs N <= M, so a larger N is cut to M. A zero or negative N is still
  // passed on unchanged below.
  const std::int64_t m = ex(s.m), n = std::min(ex(s.n), m);
  // Length of a lower trapezoid stored by columns: M 4 and N 3 give 3 * 6 / 2 = 9, which is 4 + 3
  // + 2. The diagonal entries then sit at 0, 4 and 7, hence the step of m - j in the loop below.
  const std::int64_t ls = n * (2 * m - n + 1) / 2;
  v.scalar("M", s.m);
  v.scalar("N", s.n <= 0 ? s.n : static_cast<std::int32_t>(n));
  Buffer &sp = random_in(v, "SPACK", Role::inout, ls, src);
  // Keep the diagonal away from zero so SINGUL reflects the update.
  for (std::int64_t j = 0, p = 0; j < n; p += m - j, ++j) sp.reals()[p] += 3.0;
  v.scalar("LSPACK", static_cast<std::int32_t>(ls));
  random_in(v, "UVEC", Role::in, m, src);
  random_in(v, "VROT", Role::inout, n, src);
  // With no columns there is no update to describe, so WROT need not be filled when n is 0.
  out(v, "WROT", m, n > 0);
  v.integer("SINGUL", Role::out, 1).full = true;
}

inline void make_r1mpyq(Invocation &v, const Shape &s, ValueSource &src) {
  const std::int32_t lda = sat32(std::int64_t{s.m} + (s.variant % 2));
  v.scalar("M", s.m);
  v.scalar("N", s.n);
  random_in(v, "A", Role::inout, ex(lda) * ex(s.n), src);
  v.scalar("LDA", lda);
  Buffer &vr = v.real("VROT", Role::in, ex(s.n));
  Buffer &wr = v.real("WROT", Role::in, ex(s.n));
  // Descriptors of both kinds: sines (|t| <= 1) and reciprocal cosines (|t| > 1).
  for (std::size_t i = 0; i < vr.count(); ++i) {
    // The wider ranges fall on different positions in the two arrays: index 0 may exceed 1 in
    // both, index 1 in neither, index 2 only in VROT and index 3 only in WROT.
    vr.reals()[i] = src.uniform(-1, 1) * (i % 2 ? 1 : 3);
    wr.reals()[i] = src.uniform(-1, 1) * (i % 3 ? 1 : 4);
  }
}

inline void make_dogleg(Invocation &v, const Shape &s, ValueSource &src) {
  const std::int64_t n = ex(s.n), lr = n * (n + 1) / 2;
  v.scalar("N", s.n);
  Buffer &r = random_in(v, "RPACK", Role::in, lr, src);
  // The triangle is packed by rows, so for N 3 the diagonal lies at 0, 3 and 5. Adding 2 moves the
  // entries away from zero, except that variant 4 cancels the first one to exactly 0 to reach the
  // handling of a singular matrix.
  for (std::int64_t j = 0, p = 0; j < n; p += n - j, ++j)
    r.reals()[p] += (s.variant == 4 && j == 0) ? -r.reals()[p] : 2.0;
  v.scalar("LRPACK", static_cast<std::int32_t>(lr));
  Buffer &dg = v.real("DIAG", Role::in, n);
  for (std::size_t i = 0; i < dg.count(); ++i) dg.reals()[i] = src.uniform(0.5, 2);
  random_in(v, "QTRES", Role::in, n, src);
  // Bounds that take every path: inside, on the gradient, on the dogleg.
  const double bounds[] = {100.0, 1e-3, 0.5, 2.0, 1.0, 0.1};
  v.scalar_real("BOUND", bounds[s.variant % 6]);
  out(v, "STEP", n);
  v.real("WORK1", Role::scratch, n);
  v.real("WORK2", Role::scratch, n);
}

template <bool kPlain>
inline void make_fdjac1(Invocation &v, const Shape &s0, ValueSource &src) {
  // The shape must be adjusted before ModelData is built from it, so that the gate data have
  // exactly N coefficients.
  const Shape s = gate_shape(s0, kPlain);
  const ModelData d(s, src);
  const std::int32_t ldj = sat32(std::int64_t{s.n} + (s.variant % 2));
  const std::int64_t n = ex(s.n);
  v.scalar("N", s.n);
  // Declared inout because forward differencing steps the components of X in place and puts them
  // back.
  random_in(v, "X", Role::inout, n, src, 0.3);
  random_in(v, "FVEC", Role::in, n, src);
  // Not required to be full: on odd variants LDJ is N + 1, and the extra row belongs to no
  // residual.
  out(v, "JACOB", ex(ldj) * n, false);
  v.scalar("LDJ", ldj);
  // By MINPACK's convention 2 marks evaluations made for the Jacobian. The role in means the flag
  // must come back unchanged.
  v.integer("IFLAG", Role::in, 1).ints()[0] = 2;
  // Dense or banded differencing.
  const std::int32_t band = s.variant >= 3 ? 0 : (s.n > 0 ? s.n - 1 : 0);
  v.scalar("NSUB", s.variant == 5 ? 1 : band);
  v.scalar("NSUPER", band);
  // MINPACK falls back to machine precision when this relative error is smaller than that, so 0
  // selects the default step and variant 2 a larger one.
  v.scalar_real("FERR", s.variant == 2 ? 1e-6 : 0.0);
  v.real("WORK1", Role::scratch, n);
  v.real("WORK2", Role::scratch, n);
  if (kPlain)
    plain_passthrough(v, d, s);
  else
    cont_passthrough(v, d, s);
}

template <bool kPlain>
inline void make_hybrd(Invocation &v, const Shape &s0, ValueSource &src) {
  const Shape s = gate_shape(s0, kPlain);
  const ModelData d(s, src);
  const std::int64_t n = ex(s.n);
  const std::int64_t lr = n * (n + 1) / 2;
  v.scalar("N", s.n);
  random_in(v, "X", Role::inout, n, src, 0.3);
  // Not required to be full, because variants with a negative tolerance or a zero scale are
  // stopped by the input check before a residual is evaluated.
  out(v, "FVEC", n, false);
  v.scalar_real("TOL", s.variant == 3 ? -1.0 : 9.999999717180685e-10);
  // Widened before the addition and the product: N 3 gives 800, and an N near INT32_MAX saturates
  // instead of overflowing.
  v.scalar("MAXCALL", sat32(200 * (std::int64_t{s.n} + 1)));
  v.scalar("NSUB", (s.n > 0 ? s.n - 1 : 0));
  v.scalar("NSUPER", (s.n > 0 ? s.n - 1 : 0));
  v.scalar_real("FERR", 0.0);
  Buffer &diag = v.real("DIAG", Role::inout, n);
  for (std::size_t j = 0; j < diag.count(); ++j) diag.reals()[j] = src.uniform(0.5, 2);
  // Variant 2 puts a zero scale last: the line names its value and index.
  if (s.variant == 2 && n > 0) diag.reals()[n - 1] = 0.0;
  // Mode 2 makes the solver use the scales in DIAG, mode 1 lets it choose its own. The zero scale
  // of variant 2 is therefore paired with mode 2, where the scales are checked.
  v.scalar("MODE", s.variant == 1 ? 1 : 2);
  v.scalar_real("BOUNDF", 100.0);
  v.scalar("NREPORT", s.variant == 4 ? 2 : 0);
  v.integer("INFO", Role::out, 1).full = true;
  v.integer("NCALL", Role::out, 1).full = true;
  out(v, "JACOB", n * n, false);
  v.scalar("LDJ", s.n);
  out(v, "RPACK", lr, false);
  v.scalar("LRPACK", static_cast<std::int32_t>(lr));
  out(v, "QTRES", n, false);
  for (const char *w : {"WORK1", "WORK2", "WORK3", "WORK4"}) v.real(w, Role::scratch, n);
  if (kPlain)
    plain_passthrough(v, d, s);
  else
    cont_passthrough(v, d, s);
}

template <bool kPlain>
inline void make_hybrd1(Invocation &v, const Shape &s0, ValueSource &src) {
  const Shape s = gate_shape(s0, kPlain);
  const ModelData d(s, src);
  const std::int64_t n = ex(s.n);
  // Variant 1 is one short of the minimum: the driver writes its five lines.
  // A negative order is rejected whatever LWA says; keep the array small.
  const std::int64_t n64 = std::clamp<std::int64_t>(s.n, -5, 100000);
  // The minimum is N(3N + 13)/2, so N 3 needs 33: variant 1 passes 32 and the others 43. For N -5
  // the formula gives 5, so the array still has 15 elements.
  const std::int32_t lwa = sat32(n64 * (3 * n64 + 13) / 2 + (s.variant == 1 ? -1 : 10));
  v.scalar("N", s.n);
  random_in(v, "X", Role::inout, n, src, 0.3);
  out(v, "FVEC", n, s.variant != 1 && s.n > 0);
  v.scalar_real("TOL", 9.999999717180685e-10);
  v.integer("INFO", Role::out, 1).full = true;
  v.real("WA", Role::scratch, ex(lwa));
  v.scalar("LWA", lwa);
  if (kPlain)
    plain_passthrough(v, d, s);
  else
    cont_passthrough(v, d, s);
}

// ---- models ----------------------------------------------------------------

inline void make_econt(Invocation &v, const Shape &s, ValueSource &src) {
  const ModelData d(s, src);
  v.scalar("NIND", s.nind);
  v.scalar("NCONT", s.ncont);
  v.scalar("NEXP", s.nexp);
  copy_in(v, "XCONT", Role::in, d.xcont);
  out(v, "POST", d.nind * d.nexp);
  copy_in(v, "GATE", Role::in, d.gatec);
  copy_in(v, "DETCOV", Role::in, d.detcov);
  copy_in(v, "COVINV", Role::in, d.covinv);
  v.scalar("NSPLIT", s.nsplit);
  copy_in(v, "MEAN", Role::in, d.mean);
  copy_in(v, "PROP", Role::in, d.prop);
  out(v, "OBJ", 1);
}

inline void make_evalfwcont(Invocation &v, const Shape &s, ValueSource &src) {
  const ModelData d(s, src);
  // Odd variants make N one less than NCONT, so the residual has to take its order from N and the
  // column count from NCONT. NCONT 2 then gives N 1, and the subtraction stops at 0.
  const std::int32_t n = std::max(0, std::max(0, s.ncont) - (s.variant % 2));
  v.scalar("N", s.ncont < 0 ? s.ncont : n);
  random_in(v, "X", Role::in, n, src, 0.5);
  out(v, "FVEC", n);
  v.integer("IFLAG", Role::in, 1).ints()[0] = 1;
  v.scalar("NIND", s.nind);
  copy_in(v, "XCONT", Role::in, d.xcont);
  std::vector<double> w(d.nind);
  for (double &x : w) x = src.uniform(0, 1);
  copy_in(v, "W", Role::in, w);
  v.scalar("NSPLIT", s.nsplit);
  v.scalar("NCONT", s.ncont);
}

inline void make_mcont(Invocation &v, const Shape &s, ValueSource &src) {
  const ModelData d(s, src);
  v.scalar("NIND", s.nind);
  v.scalar("NCONT", s.ncont);
  v.scalar("NEXP", s.nexp);
  copy_in(v, "XCONT", Role::in, d.xcont);
  copy_in(v, "WSUM", Role::in, d.wsum);
  copy_in(v, "XSUM", Role::in, d.xsum);
  copy_in(v, "GATE", Role::inout, d.gatec);
  copy_in(v, "POST", Role::in, d.post);
  out(v, "COV", d.ncont * d.ncont * d.nexp);
  out(v, "MEAN", d.ncont * d.nexp);
  v.scalar("NSPLIT", s.nsplit);
  out(v, "PROP", d.nexp);
}

inline void make_checkcont(Invocation &v, const Shape &s, ValueSource &src) {
  // Not const, unlike in most makers, because variant 1 overwrites the weights before they are
  // copied into the call.
  ModelData d(s, src);
  // Variant 1: every expert excluded by its weight, so both densities are 0
  // and each pass writes its line.
  if (s.variant == 1) std::fill(d.prop.begin(), d.prop.end(), 0.0);
  v.scalar("NIND", s.nind);
  v.scalar("NCONT", s.ncont);
  v.scalar("NEXP", s.nexp);
  v.scalar("INDIV", s.indiv);
  copy_in(v, "XCONT", Role::in, d.xcont);
  copy_in(v, "GATE", Role::in, d.gatec);
  copy_in(v, "MEAN", Role::in, d.mean);
  copy_in(v, "COVINV", Role::in, d.covinv);
  copy_in(v, "DETCOV", Role::in, d.detcov);
  copy_in(v, "PROP", Role::in, d.prop);
  out(v, "DENS", 2);
}

inline void make_eindep(Invocation &v, const Shape &s, ValueSource &src) {
  const ModelData d(s, src);
  v.scalar("NIND", s.nind);
  v.scalar("NCONT", s.ncont);
  v.scalar("NEXP", s.nexp);
  v.scalar("MAXCAT", s.maxcat);
  v.scalar("NCAT", s.ncat);
  copy_in(v, "XCONT", Role::in, d.xcont);
  copy_in(v, "XCAT", Role::in, d.xcat);
  out(v, "POST", d.nind * d.nexp);
  copy_in(v, "GATE", Role::in, d.gate);
  copy_in(v, "DETCOV", Role::in, d.detcov);
  copy_in(v, "COVINV", Role::in, d.covinv);
  v.scalar("NSPLIT", s.nsplit);
  copy_in(v, "MEAN", Role::in, d.mean);
  copy_in(v, "CATPR", Role::in, d.catpr);
  copy_in(v, "PROP", Role::in, d.prop);
  out(v, "OBJ", 1);
}

inline void make_evalfw(Invocation &v, const Shape &s, ValueSource &src) {
  const ModelData d(s, src);
  const std::int64_t n = d.ngate;
  v.scalar("N", static_cast<std::int32_t>(n));
  random_in(v, "X", Role::in, n, src, 0.5);
  out(v, "FVEC", n);
  v.integer("IFLAG", Role::in, 1).ints()[0] = 1;
  v.scalar("NIND", s.nind);
  copy_in(v, "XCONT", Role::in, d.xcont);
  copy_in(v, "XCAT", Role::in, d.xcat);
  std::vector<double> w(d.nind);
  for (double &x : w) x = src.uniform(0, 1);
  copy_in(v, "W", Role::in, w);
  v.scalar("NSPLIT", s.nsplit);
  v.scalar("NCONT", s.ncont);
  v.scalar("NCAT", s.ncat);
}

inline void make_mindep(Invocation &v, const Shape &s, ValueSource &src) {
  const ModelData d(s, src);
  v.scalar("NIND", s.nind);
  v.scalar("NCONT", s.ncont);
  v.scalar("NEXP", s.nexp);
  v.scalar("MAXCAT", s.maxcat);
  v.scalar("NCAT", s.ncat);
  copy_in(v, "XCONT", Role::in, d.xcont);
  copy_in(v, "XCAT", Role::in, d.xcat);
  copy_in(v, "WSUM", Role::in, d.wsum);
  copy_in(v, "XSUM", Role::in, d.xsum);
  // Takes the first maxcat categories of the wider array. A plain prefix is enough because the
  // category is the slowest index: with 2 experts, 2 variables, maxcat 3 and ncell 4, it keeps 12
  // of 16 values.
  std::vector<double> catsum(d.nexp * d.ncat * d.maxcat);
  for (std::size_t j = 0; j < catsum.size(); ++j) catsum[j] = d.catsum[j];
  copy_in(v, "CATSUM", Role::in, catsum);
  copy_in(v, "POST", Role::in, d.post);
  copy_in(v, "GATE", Role::inout, d.gate);
  out(v, "COV", d.ncont * d.ncont * d.nexp);
  out(v, "MEAN", d.ncont * d.nexp);
  // Full only on odd variants, where each variable has maxcat categories. On even ones the slots
  // beyond a variable's NCATS entry may stay unwritten.
  out(v, "CATPR", d.ncat * d.maxcat * d.nexp, s.variant % 2 == 1);
  copy_in(v, "NCATS", Role::in, d.ncats);
  v.scalar("NSPLIT", s.nsplit);
  out(v, "PROP", d.nexp);
}

inline void make_checkindep(Invocation &v, const Shape &s, ValueSource &src) {
  const ModelData d(s, src);
  v.scalar("NIND", s.nind);
  v.scalar("NCONT", s.ncont);
  v.scalar("NEXP", s.nexp);
  v.scalar("MAXCAT", s.maxcat);
  v.scalar("NCAT", s.ncat);
  v.scalar("INDIV", s.indiv);
  copy_in(v, "XCAT", Role::in, d.xcat);
  copy_in(v, "XCONT", Role::in, d.xcont);
  copy_in(v, "GATE", Role::in, d.gate);
  copy_in(v, "MEAN", Role::in, d.mean);
  copy_in(v, "CATPR", Role::in, d.catpr);
  copy_in(v, "COVINV", Role::in, d.covinv);
  copy_in(v, "DETCOV", Role::in, d.detcov);
  copy_in(v, "PROP", Role::in, d.prop);
  out(v, "DENS", 2);
}

inline void make_eloc(Invocation &v, const Shape &s, ValueSource &src) {
  const ModelData d(s, src);
  v.scalar("NIND", s.nind);
  v.scalar("NCONT", s.ncont);
  v.scalar("NEXP", s.nexp);
  v.scalar("NCELL", s.ncell);
  v.scalar("NCAT", s.ncat);
  // Holds the sixth position so that the later arguments keep theirs. Its extent is zero because
  // the routine must not touch it.
  v.real("UNUSED6", Role::ignored, 0);
  copy_in(v, "XCONT", Role::in, d.xcont);
  copy_in(v, "XCATR", Role::in, d.xcatr);
  out(v, "POST", d.nind * d.nexp);
  copy_in(v, "GATE", Role::in, d.gate);
  copy_in(v, "DETCOV", Role::in, d.detcov);
  copy_in(v, "COVINV", Role::in, d.covinv);
  v.scalar("NSPLIT", s.nsplit);
  copy_in(v, "CMEAN", Role::in, d.cmean);
  v.real("UNUSED15", Role::ignored, 0);
  copy_in(v, "CELL", Role::in, d.cell);
  copy_in(v, "PROP", Role::in, d.prop);
  out(v, "OBJ", 1);
  copy_in(v, "CATFAC", Role::in, d.catfac);
}

inline void make_mloc(Invocation &v, const Shape &s, ValueSource &src) {
  const ModelData d(s, src);
  v.scalar("NIND", s.nind);
  v.scalar("NCONT", s.ncont);
  v.scalar("NEXP", s.nexp);
  v.scalar("NCELL", s.ncell);
  v.scalar("NCAT", s.ncat);
  v.scalar("MAXCAT", s.maxcat);
  copy_in(v, "XCONT", Role::in, d.xcont);
  copy_in(v, "XCAT", Role::in, d.xcat);
  copy_in(v, "WSUM", Role::in, d.wsum);
  copy_in(v, "CATSUM", Role::in, d.catsum);
  copy_in(v, "CXSUM", Role::in, d.cxsum);
  copy_in(v, "POST", Role::in, d.post);
  copy_in(v, "GATE", Role::inout, d.gate);
  out(v, "COV", d.ncont * d.ncont * d.nexp);
  out(v, "CMEAN", d.ncell * d.ncont * d.nexp);
  out(v, "CATPR", d.ncat * d.maxcat * d.nexp, s.variant % 2 == 1);
  // Column 1, counted from 1, is the one ModelData builds as the location variable, and cxsum is
  // grouped by its codes. Another value here would no longer match those sums.
  v.scalar("LOCVAR", 1);
  copy_in(v, "NCATS", Role::in, d.ncats);
  v.scalar("NSPLIT", s.nsplit);
  out(v, "PROP", d.nexp);
}

inline void make_checkloc(Invocation &v, const Shape &s, ValueSource &src) {
  const ModelData d(s, src);
  v.scalar("NIND", s.nind);
  v.scalar("NCONT", s.ncont);
  v.scalar("NEXP", s.nexp);
  v.scalar("NCELL", s.ncell);
  v.scalar("NCAT", s.ncat);
  v.scalar("INDIV", s.indiv);
  copy_in(v, "XCAT", Role::in, d.xcat);
  copy_in(v, "XCONT", Role::in, d.xcont);
  copy_in(v, "GATE", Role::in, d.gate);
  copy_in(v, "CMEAN", Role::in, d.cmean);
  copy_in(v, "CATPR", Role::in, d.catpr);
  copy_in(v, "COVINV", Role::in, d.covinv);
  copy_in(v, "DETCOV", Role::in, d.detcov);
  v.scalar("LOCVAR", 1);
  copy_in(v, "PROP", Role::in, d.prop);
  out(v, "DENS", 2);
  v.scalar("MAXCAT", s.maxcat);
}

inline void make_elogreg(Invocation &v, const Shape &s, ValueSource &src) {
  const ModelData d(s, src);
  v.scalar("NIND", s.nind);
  v.scalar("NCONT", s.ncont);
  v.scalar("NEXP", s.nexp);
  v.scalar("NCAT", s.ncat);
  copy_in(v, "XCONT", Role::in, d.xcont);
  copy_in(v, "XCAT", Role::in, d.xcat);
  // WSUM and XSUM start from nonzero constants rather than from the model's sums, so adding to the
  // passed values and replacing them give different results.
  copy_in(v, "WSUM", Role::inout, std::vector<double>(d.nexp, 0.25));
  copy_in(v, "XSUM", Role::inout, std::vector<double>(d.nexp * d.ncont, -0.5));
  out(v, "POST", d.nind * d.nexp);
  copy_in(v, "GATE", Role::in, d.gate);
  v.scalar("NSPLIT", s.nsplit);
  copy_in(v, "PROP", Role::in, d.prop);
  out(v, "OBJ", 1);
  copy_in(v, "EXPLIK", Role::in, d.explik);
}

inline void make_mlogreg(Invocation &v, const Shape &s, ValueSource &src) {
  const ModelData d(s, src);
  v.scalar("NIND", s.nind);
  v.scalar("NCONT", s.ncont);
  v.scalar("NEXP", s.nexp);
  v.scalar("NCAT", s.ncat);
  copy_in(v, "XCONT", Role::in, d.xcont);
  copy_in(v, "XCAT", Role::in, d.xcat);
  copy_in(v, "WSUM", Role::in, d.wsum);
  v.real("UNUSED8", Role::ignored, 0);
  copy_in(v, "POST", Role::in, d.post);
  copy_in(v, "GATE", Role::inout, d.gate);
  v.scalar("NSPLIT", s.nsplit);
  out(v, "PROP", d.nexp);
}

inline void make_checklogreg(Invocation &v, const Shape &s, ValueSource &src) {
  ModelData d(s, src);
  // Variant 1 excludes the first expert: its GATEPR entry must stay as passed.
  if (s.variant == 1 && d.nexp > 0) d.prop[0] = 1e-30;
  v.scalar("NIND", s.nind);
  v.scalar("NCONT", s.ncont);
  v.scalar("NEXP", s.nexp);
  v.scalar("NCAT", s.ncat);
  v.scalar("INDIV", s.indiv);
  copy_in(v, "XCAT", Role::in, d.xcat);
  copy_in(v, "XCONT", Role::in, d.xcont);
  copy_in(v, "GATE", Role::in, d.gate);
  copy_in(v, "PROP", Role::in, d.prop);
  // A probability cannot be negative, so an entry still at -7 is recognisably one that the routine
  // left alone.
  copy_in(v, "GATEPR", Role::inout, std::vector<double>(d.nexp, -7.0));
  out(v, "DENS", 2);
  // One likelihood per expert, not one per individual and expert as in the E-step, since the check
  // looks at the single individual INDIV.
  std::vector<double> lik(d.nexp);
  for (double &x : lik) x = src.uniform(0.05, 1);
  copy_in(v, "EXPLIK", Role::in, lik);
}

template <class F>
F *as(void *fn) {
  // dlsym returns an object pointer, and converting it to a function pointer is something POSIX
  // systems support. F must be the routine's exact declared type, which KORVEX_ROW obtains with
  // decltype.
  return reinterpret_cast<F *>(fn);
}

}  // namespace detail

// Calls through the resolved address with the arguments the header declares
// (KORVEX_CALL_<name>, made from korvex.h at configure time).
#define KORVEX_ROW(fn, family, maker)                                                    \
  Row {                                                                                  \
#fn, family, maker,                                                                  \
        [](void *f, Invocation &v) { KORVEX_CALL_##fn(detail::as<decltype(fn)>(f), v); } \
  }

// All 34 exported routines, in the order of the public header.
inline const std::vector<Row> &all_rows() {
  using namespace detail;
  using F = Family;
  // Built on first use and not changed afterwards, so the row pointers kept in Bound stay valid
  // until the program ends.
  static const std::vector<Row> rows = {
      KORVEX_ROW(dpmpar_, F::solver, make_dpmpar),
      KORVEX_ROW(enorm_, F::solver, make_enorm),
      KORVEX_ROW(qrfac_, F::solver, make_qrfac),
      KORVEX_ROW(qform_, F::solver, make_qform),
      KORVEX_ROW(r1updt_, F::solver, make_r1updt),
      KORVEX_ROW(r1mpyq_, F::solver, make_r1mpyq),
      KORVEX_ROW(dogleg_, F::solver, make_dogleg),
      KORVEX_ROW(fdjac1_, F::solver, make_fdjac1<true>),
      KORVEX_ROW(hybrd_, F::solver, make_hybrd<true>),
      KORVEX_ROW(hybrd1_, F::solver, make_hybrd1<true>),
      KORVEX_ROW(dpmparcont_, F::solver, make_dpmpar),
      KORVEX_ROW(enormcont_, F::solver, make_enorm),
      KORVEX_ROW(qrfaccont_, F::solver, make_qrfac),
      KORVEX_ROW(qformcont_, F::solver, make_qform),
      KORVEX_ROW(r1updtcont_, F::solver, make_r1updt),
      KORVEX_ROW(r1mpyqcont_, F::solver, make_r1mpyq),
      KORVEX_ROW(doglegcont_, F::solver, make_dogleg),
      KORVEX_ROW(fdjac1cont_, F::solver, make_fdjac1<false>),
      KORVEX_ROW(hybrdcont_, F::solver, make_hybrd<false>),
      KORVEX_ROW(hybrd1cont_, F::solver, make_hybrd1<false>),
      KORVEX_ROW(econt_, F::estep, make_econt),
      KORVEX_ROW(evalfwcont_, F::residual, make_evalfwcont),
      KORVEX_ROW(mcont_, F::mstep, make_mcont),
      KORVEX_ROW(checkcont_, F::check, make_checkcont),
      KORVEX_ROW(eindep_, F::estep, make_eindep),
      KORVEX_ROW(evalfw_, F::residual, make_evalfw),
      KORVEX_ROW(mindep_, F::mstep, make_mindep),
      KORVEX_ROW(checkindep_, F::check, make_checkindep),
      KORVEX_ROW(eloc_, F::estep, make_eloc),
      KORVEX_ROW(mloc_, F::mstep, make_mloc),
      KORVEX_ROW(checkloc_, F::check, make_checkloc),
      KORVEX_ROW(elogreg_, F::estep, make_elogreg),
      KORVEX_ROW(mlogreg_, F::mstep, make_mlogreg),
      KORVEX_ROW(checklogreg_, F::check, make_checklogreg),
  };
  return rows;
}

#undef KORVEX_ROW

// The address of an exported routine in the loaded library, or null.
// One routine is referenced directly, which keeps the library among the
// program's dependencies even when the linker drops unused ones.
inline void *resolve(const char *name) {
  static void *volatile anchor = reinterpret_cast<void *>(&econt_);
  (void)anchor;
  // Searches the libraries already loaded into the process and opens none. The name must be the
  // exported symbol exactly, including its trailing underscore.
  return dlsym(RTLD_DEFAULT, name);
}

// A routine of the table that the library exports.
struct Bound {
  // Points into the static table and is not owned.
  const Row *row;
  void *fn;
  void operator()(Invocation &v) const { row->call(fn, v); }
  // Each call returns fresh buffers with new guards and sentinels. The source moves on as it is
  // read, so repeating the same data needs a source restarted from the same state. An Invocation
  // can be moved but not copied.
  [[nodiscard]] Invocation make(const Shape &s, ValueSource &src) const {
    Invocation v;
    row->make(v, s, src);
    return v;
  }
};

// The rows the library exports now.
inline std::vector<Bound> exported_rows() {
  // Keeps the table's order and leaves out names that do not resolve, so fn is non-null in each
  // entry and can be called without a test.
  std::vector<Bound> out;
  for (const Row &r : all_rows())
    if (void *fn = resolve(r.name)) out.push_back({&r, fn});
  return out;
}

}  // namespace korvex::testing
