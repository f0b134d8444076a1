// A 64-bit hash of every output of the gate residuals, the solver routines
// that call them and the M-steps, over a sweep of shapes: numbers of
// coefficients, individuals and experts, both solver families, dense and
// banded Jacobians, the drivers' controls.  Run under each KORVEX_ISA setting
// before and after a change to those paths: equal hashes mean the same bits.
//
//   korvex_output_hash            prints "hash <group> <16 hex digits>" lines,
//                                 the last one "hash all ...".
//
// Diagnostic lines of the library (MODE .NE. 2 and the like) go to standard
// output too; only the lines beginning with "hash " are the result.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korvex.h"

namespace {

// FNV-1a, 64 bits wide: the state carries over from call to call, so the order of the calls is
// part of the result. No lengths or separators go in, so two vectors hashed in turn count the same
// as their concatenation, and an empty vector changes nothing.
class Hash {
 public:
  void bytes(const void *p, std::size_t n) {
    const auto *c = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < n; ++i) {
      // The xor comes before the multiply, and the unsigned product wraps modulo 2^64, which is
      // well defined.
      h_ ^= c[i];
      h_ *= 0x100000001b3ULL;
    }
  }
  template <class T>
  void values(const std::vector<T> &v) {
    // Hashes the stored bytes, which is stricter than ==: 0.0 and -0.0 differ, and so do NaNs with
    // different payloads. T must have no padding bytes.
    bytes(v.data(), v.size() * sizeof(T));
  }
  template <class T>
  void value(T v) {
    bytes(&v, sizeof v);
  }
  [[nodiscard]] std::uint64_t get() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

// A fixed stream of numbers, the same on every machine: splitmix64.
class Stream {
 public:
  explicit Stream(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, which a double holds exactly, so the result is a multiple of 2^-53 in
  // [0, 1) and never rounds up to 1.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Roughly normal: a sum of four uniforms, centred and scaled.
  double normal() { return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508; }
  // Category codes count from 1: with ncats = 3 the remainder is 0, 1 or 2 and the code 1, 2 or 3.
  // ncats must be positive.
  std::int32_t code(std::int32_t ncats) {
    return 1 + static_cast<std::int32_t>(next() % static_cast<std::uint64_t>(ncats));
  }

 private:
  std::uint64_t s_;
};

// Matrices are stored by column, as the library's routines receive them: individual i of variable
// m is xcont[i + m * nind], and expert k's coefficient j is gate[k + j * nexp].
struct Data {
  std::int32_t nind, ncont, ncat, nexp, nsplit, maxcat, ncell;
  std::vector<double> xcont, post, gate, gate_cont;
  std::vector<std::int32_t> xcat, ncats;
};

// Everything comes from one stream in a fixed order, so adding, dropping or moving a single draw
// changes all the data after it, and the hashes with it.
Data make_data(std::int32_t nind, std::int32_t ncont, std::int32_t ncat, std::int32_t nexp,
               std::uint64_t seed) {
  Stream s(seed);
  // Positional, in declaration order: nsplit 0 for now, maxcat 4, ncell 1, then the six empty
  // vectors. maxcat must stay at least the largest entry of ncats set below.
  Data d{nind, ncont, ncat, nexp, 0, 4, 1, {}, {}, {}, {}, {}, {}};
  // Truncates: 5 individuals give 2, and 1 individual gives 0, which leaves the group before the
  // split empty. Rows from nsplit on have their continuous means shifted by -0.2, 0.1 or 0.4,
  // depending on the column.
  d.nsplit = static_cast<std::int32_t>(0.45 * nind);
  // Category counts cycle through 2, 3, 4. The first variable also defines the cells, so ncell is
  // 2 whenever there is a categorical variable and 1 otherwise.
  for (std::int32_t l = 0; l < ncat; ++l) d.ncats.push_back(2 + l % 3);
  if (ncat > 0) d.ncell = d.ncats[0];
  d.xcont.resize(static_cast<std::size_t>(nind) * ncont);
  for (std::int32_t m = 0; m < ncont; ++m)
    for (std::int32_t i = 0; i < nind; ++i)
      d.xcont[i + static_cast<std::size_t>(m) * nind] =
          s.normal() + (i >= d.nsplit ? 0.3 * (m % 3) - 0.2 : 0.0);
  d.xcat.resize(static_cast<std::size_t>(nind) * ncat);
  for (std::int32_t l = 0; l < ncat; ++l)
    for (std::int32_t i = 0; i < nind; ++i)
      d.xcat[i + static_cast<std::size_t>(l) * nind] = s.code(d.ncats[l]);
  // Posteriors: positive, each row summing to 1, a few exact zeros.
  d.post.resize(static_cast<std::size_t>(nind) * nexp);
  for (std::int32_t i = 0; i < nind; ++i) {
    double total = 0.0;
    for (std::int32_t k = 0; k < nexp; ++k) {
      double v = s.uniform() + 0.05;
      // The test draws from the stream whatever the outcome, so each entry uses exactly two draws.
      // With a single expert a zero here makes the whole row's total 0.
      if (s.next() % 29 == 0) v = 0.0;
      d.post[i + static_cast<std::size_t>(k) * nind] = v;
      total += v;
    }
    // A row whose total is 0 stays all zero instead of becoming NaN through 0/0. Otherwise the
    // division makes the row sum to 1 up to rounding.
    for (std::int32_t k = 0; k < nexp; ++k)
      d.post[i + static_cast<std::size_t>(k) * nind] =
          total > 0.0 ? d.post[i + static_cast<std::size_t>(k) * nind] / total : 0.0;
  }
  d.gate.resize(static_cast<std::size_t>(nexp) * (ncat + ncont));
  for (double &v : d.gate) v = 0.2 * s.normal();
  d.gate_cont.resize(static_cast<std::size_t>(nexp) * ncont);
  for (double &v : d.gate_cont) v = 0.3 * s.normal();
  return d;
}

std::vector<double> column(const std::vector<double> &a, std::int32_t rows, std::int32_t k) {
  return {a.begin() + static_cast<std::ptrdiff_t>(rows) * k,
          a.begin() + static_cast<std::ptrdiff_t>(rows) * (k + 1)};
}

// Row entries lie nrows apart in column storage, so they are gathered into a contiguous copy that
// a solver can overwrite without touching the data.
std::vector<double> row(const std::vector<double> &a, std::int32_t nrows, std::int32_t ncols,
                        std::int32_t k) {
  std::vector<double> r(ncols);
  for (std::int32_t j = 0; j < ncols; ++j) r[j] = a[k + static_cast<std::size_t>(j) * nrows];
  return r;
}

// The residuals of both families at the gate rows and at a point far out.
void residuals(Hash &h, const Data &d) {
  const std::int32_t n = d.ncat + d.ncont;
  for (std::int32_t k = 0; k < d.nexp; ++k) {
    const std::vector<double> w = column(d.post, d.nind, k);
    std::int32_t iflag = 1;
    // The -1.0 fill gives an entry that is not written a known value, so the hash stays
    // repeatable.
    std::vector<double> x = row(d.gate, d.nexp, n, k), f(n, -1.0);
    evalfw_(&n, x.data(), f.data(), &iflag, &d.nind, d.xcont.data(), d.xcat.data(), w.data(),
            &d.nsplit, &d.ncont, &d.ncat);
    h.values(f);
    // normal() stays within about 3.46 in size, so gate entries stay within about 0.69. Scaled by
    // 40 they reach up to about 27.7, far from the range of the first call.
    for (double &v : x) v *= 40.0;
    evalfw_(&n, x.data(), f.data(), &iflag, &d.nind, d.xcont.data(), d.xcat.data(), w.data(),
            &d.nsplit, &d.ncont, &d.ncat);
    h.values(f);
    std::vector<double> xc = row(d.gate_cont, d.nexp, d.ncont, k), fc(d.ncont, -1.0);
    evalfwcont_(&d.ncont, xc.data(), fc.data(), &iflag, &d.nind, d.xcont.data(), w.data(),
                &d.nsplit, &d.ncont);
    h.values(fc);
  }
}

// fdjac1_ and fdjac1cont_: dense and banded, both step rules, a leading
// dimension above N; the Jacobian, the point, both work vectors.
void jacobians(Hash &h, const Data &d) {
  const std::vector<double> w = column(d.post, d.nind, 0);
  struct Band {
    std::int32_t nsub, nsuper;
    double ferr;
    std::int32_t extra_ld;
  };
  const std::int32_t n = d.ncat + d.ncont;
  for (const bool cont : {false, true}) {
    const std::int32_t nn = cont ? d.ncont : n;
    if (nn == 0) continue;
    // The first two bands cover the full matrix, since nsub + nsuper + 1 is at least nn; the last
    // two keep only the diagonal and one neighbour. The nonzero ferr values select the other step
    // rule.
    const std::vector<Band> bands = {
        {nn - 1, nn - 1, 0.0, 0}, {nn, 0, 1e-10, 3}, {1, 0, 0.0, 0}, {0, 1, 1e-12, 1}};
    for (const Band &b : bands) {
      const std::int32_t ldj = nn + b.extra_ld;
      std::vector<double> x = cont ? row(d.gate_cont, d.nexp, nn, 0) : row(d.gate, d.nexp, nn, 0);
      x[0] = 0.0;  // a zero component takes the step itself
      // With ldj above nn the extra rows keep their 7.0 unless something writes to them, and the
      // whole array is hashed. For nn = 4 and extra_ld = 3, 12 of the 28 entries are such padding.
      // The work vectors get different fills for the same reason.
      std::vector<double> fvec(nn), jac(static_cast<std::size_t>(ldj) * nn, 7.0), w1(nn, 3.0),
          w2(nn, 5.0);
      // The residual must be evaluated first, at the same x with its zeroed component, because the
      // differences are taken against fvec. iflag then changes to 2 for the Jacobian call, and its
      // final value is hashed.
      std::int32_t iflag = 1;
      if (cont) {
        evalfwcont_(&nn, x.data(), fvec.data(), &iflag, &d.nind, d.xcont.data(), w.data(),
                    &d.nsplit, &d.ncont);
        iflag = 2;
        fdjac1cont_(&nn, x.data(), fvec.data(), jac.data(), &ldj, &iflag, &b.nsub, &b.nsuper,
                    &b.ferr, w1.data(), w2.data(), &d.nind, d.xcont.data(), w.data(), &d.nsplit,
                    &d.ncont);
      } else {
        evalfw_(&nn, x.data(), fvec.data(), &iflag, &d.nind, d.xcont.data(), d.xcat.data(),
                w.data(), &d.nsplit, &d.ncont, &d.ncat);
        iflag = 2;
        fdjac1_(&nn, x.data(), fvec.data(), jac.data(), &ldj, &iflag, &b.nsub, &b.nsuper, &b.ferr,
                w1.data(), w2.data(), &d.nind, d.xcont.data(), d.xcat.data(), w.data(), &d.nsplit,
                &d.ncont, &d.ncat);
      }
      h.values(x);
      h.values(jac);
      h.values(w1);
      h.values(w2);
      h.value(iflag);
    }
  }
}

// hybrd_ and hybrdcont_ with every array hashed, under scaled and computed
// scaling, with and without progress calls, and a small call limit.
void iterations(Hash &h, const Data &d) {
  // The last expert's posteriors, to go with the last expert's gate row used as the starting point
  // below.
  const std::vector<double> w = column(d.post, d.nind, d.nexp - 1);
  struct Controls {
    std::int32_t mode, nreport, maxcall_per_n;
    double tol;
  };
  const std::int32_t n = d.ncat + d.ncont;
  for (const bool cont : {false, true}) {
    const std::int32_t nn = cont ? d.ncont : n;
    if (nn == 0) continue;
    for (const Controls &c :
         {Controls{2, 0, 200, 1e-10}, Controls{1, 2, 200, 1e-12}, Controls{2, 0, 2, 1e-14}}) {
      // For nn = 4 the limit is 1000 calls with a factor of 200 but only 10 with a factor of 2.
      // lrpack is the size of a packed triangle, 10 here, and the band nn - 1 on both sides means
      // a dense Jacobian.
      const std::int32_t maxcall = c.maxcall_per_n * (nn + 1), nsub = nn - 1, nsuper = nn - 1,
                         ldj = nn, lrpack = nn * (nn + 1) / 2;
      const double ferr = 0.0, boundf = 100.0;
      std::vector<double> x =
          cont ? row(d.gate_cont, d.nexp, nn, d.nexp - 1) : row(d.gate, d.nexp, nn, d.nexp - 1);
      // Arrays without an explicit fill start at zero, so parts a solver leaves alone still hash
      // the same on each run.
      std::vector<double> fvec(nn), diag(nn, 1.0), jac(static_cast<std::size_t>(nn) * nn),
          rpack(lrpack), qtres(nn), w1(nn), w2(nn), w3(nn), w4(nn);
      std::int32_t info = -7, ncall = -7;
      if (cont)
        hybrdcont_(&nn, x.data(), fvec.data(), &c.tol, &maxcall, &nsub, &nsuper, &ferr, diag.data(),
                   &c.mode, &boundf, &c.nreport, &info, &ncall, jac.data(), &ldj, rpack.data(),
                   &lrpack, qtres.data(), w1.data(), w2.data(), w3.data(), w4.data(), &d.nind,
                   d.xcont.data(), w.data(), &d.nsplit, &d.ncont);
      else
        hybrd_(&nn, x.data(), fvec.data(), &c.tol, &maxcall, &nsub, &nsuper, &ferr, diag.data(),
               &c.mode, &boundf, &c.nreport, &info, &ncall, jac.data(), &ldj, rpack.data(), &lrpack,
               qtres.data(), w1.data(), w2.data(), w3.data(), w4.data(), &d.nind, d.xcont.data(),
               d.xcat.data(), w.data(), &d.nsplit, &d.ncont, &d.ncat);
      for (const auto *v : {&x, &fvec, &diag, &jac, &rpack, &qtres, &w1, &w2, &w3, &w4})
        h.values(*v);
      h.value(info);
      h.value(ncall);
    }
  }
}

// The simple drivers as the M-steps call them, WA whole.
void drivers(Hash &h, const Data &d) {
  const std::int32_t n = d.ncat + d.ncont;
  // Keep all the digits: writing 1e-9 would pass a different double and could change the hashes.
  const double tol = 9.999999717180685e-10;
  for (std::int32_t k = 0; k < d.nexp; ++k) {
    const std::vector<double> w = column(d.post, d.nind, k);
    for (const bool cont : {false, true}) {
      const std::int32_t nn = cont ? d.ncont : n;
      if (nn == 0) continue;
      // nn and 3 * nn + 13 are never both odd, so the halving is exact: nn = 4 gives 50, plus 10
      // spare entries. The spare part is hashed too, so changing this length changes the hash.
      const std::int32_t lwa = nn * (3 * nn + 13) / 2 + 10;
      std::vector<double> x = cont ? row(d.gate_cont, d.nexp, nn, k) : row(d.gate, d.nexp, nn, k);
      std::vector<double> fvec(nn), wa(lwa);
      std::int32_t info = -7;
      if (cont)
        hybrd1cont_(&nn, x.data(), fvec.data(), &tol, &info, wa.data(), &lwa, &d.nind,
                    d.xcont.data(), w.data(), &d.nsplit, &d.ncont);
      else
        hybrd1_(&nn, x.data(), fvec.data(), &tol, &info, wa.data(), &lwa, &d.nind, d.xcont.data(),
                d.xcat.data(), w.data(), &d.nsplit, &d.ncont, &d.ncat);
      h.values(x);
      h.values(fvec);
      h.values(wa);
      h.value(info);
    }
  }
}

// The four M-steps, with the sums formed from POST as a caller forms them.
void msteps(Hash &h, const Data &d) {
  const std::int32_t nind = d.nind, p = d.ncont, q = d.ncat, K = d.nexp;
  const std::int32_t maxcat = d.maxcat, ncell = d.ncell, locvar = 1;
  // The third dimension of catsum must hold every category code as well as every cell.
  const std::int32_t width = maxcat > ncell ? maxcat : ncell;
  std::vector<double> wsum(K), xsum(static_cast<std::size_t>(K) * p),
      catsum(static_cast<std::size_t>(K) * q * width),
      cxsum(static_cast<std::size_t>(K) * p * ncell);
  for (std::int32_t k = 0; k < K; ++k)
    for (std::int32_t i = 0; i < nind; ++i) {
      const double pk = d.post[i + static_cast<std::size_t>(k) * nind];
      wsum[k] += pk;
      for (std::int32_t m = 0; m < p; ++m)
        xsum[k + static_cast<std::size_t>(m) * K] +=
            pk * d.xcont[i + static_cast<std::size_t>(m) * nind];
      for (std::int32_t l = 0; l < q; ++l) {
        const std::int32_t c = d.xcat[i + static_cast<std::size_t>(l) * nind] - 1;
        // Laid out as expert, variable, category, with the code made zero-based: for K = 3 and q =
        // 2, k = 1, l = 1, c = 2 lands at 1 + 3 + 12 = 16.
        catsum[k + static_cast<std::size_t>(l) * K + static_cast<std::size_t>(c) * K * q] += pk;
      }
      // Cells come from the first categorical variable alone. Without one, xcat is empty and must
      // not be read, and cxsum stays zero.
      if (q > 0) {
        const std::int32_t c = d.xcat[i] - 1;
        for (std::int32_t m = 0; m < p; ++m)
          cxsum[k + static_cast<std::size_t>(m) * K + static_cast<std::size_t>(c) * K * p] +=
              pk * d.xcont[i + static_cast<std::size_t>(m) * nind];
      }
    }
  const std::size_t pp = static_cast<std::size_t>(p) * p * K;
  if (p > 0) {
    // Each M-step gets its own copy of the gate, so what one writes cannot become the starting
    // point of the next.
    std::vector<double> gate = d.gate_cont, cov(pp), mean(static_cast<std::size_t>(p) * K), prop(K);
    mcont_(&nind, &p, &K, d.xcont.data(), wsum.data(), xsum.data(), gate.data(), d.post.data(),
           cov.data(), mean.data(), &d.nsplit, prop.data());
    for (const auto *v : {&gate, &cov, &mean, &prop}) h.values(*v);
  }
  if (p + q > 0) {
    // The -1.0 fill marks slots of catpr that are not written, such as those beyond a variable's
    // own category count when it has fewer than maxcat.
    std::vector<double> gate = d.gate, cov(pp), mean(static_cast<std::size_t>(p) * K),
                        catpr(static_cast<std::size_t>(q) * maxcat * K, -1.0), prop(K);
    mindep_(&nind, &p, &K, &maxcat, &q, d.xcont.data(), d.xcat.data(), wsum.data(), xsum.data(),
            catsum.data(), d.post.data(), gate.data(), cov.data(), mean.data(), catpr.data(),
            d.ncats.data(), &d.nsplit, prop.data());
    for (const auto *v : {&gate, &cov, &mean, &catpr, &prop}) h.values(*v);
  }
  if (q > 0) {
    std::vector<double> gate = d.gate, cov(pp), cmean(static_cast<std::size_t>(ncell) * p * K),
                        catpr(static_cast<std::size_t>(q) * maxcat * K, -1.0), prop(K);
    mloc_(&nind, &p, &K, &ncell, &q, &maxcat, d.xcont.data(), d.xcat.data(), wsum.data(),
          catsum.data(), cxsum.data(), d.post.data(), gate.data(), cov.data(), cmean.data(),
          catpr.data(), &locvar, d.ncats.data(), &d.nsplit, prop.data());
    for (const auto *v : {&gate, &cov, &cmean, &catpr, &prop}) h.values(*v);
  }
  if (p + q > 0) {
    std::vector<double> gate = d.gate, prop(K);
    mlogreg_(&nind, &p, &K, &q, d.xcont.data(), d.xcat.data(), wsum.data(), nullptr, d.post.data(),
             gate.data(), &d.nsplit, prop.data());
    for (const auto *v : {&gate, &prop}) h.values(*v);
  }
}

struct Shape {
  std::int32_t ncont, ncat;
};

}  // namespace

int main() {
  // The shapes without categorical variables skip mloc_, and {0, 2} skips the continuous-only
  // Jacobians, solvers and mcont_.
  const std::vector<Shape> shapes = {{1, 0}, {2, 0},  {3, 1},  {4, 2},  {5, 0}, {6, 3},
                                     {8, 0}, {10, 4}, {13, 1}, {17, 2}, {0, 2}};
  const std::vector<std::int32_t> rows = {1, 5, 16, 17, 100, 517, 4099, 20011};
  const std::vector<std::int32_t> experts = {1, 3};
  Hash all;
  const char *groups[] = {"residuals", "jacobians", "iterations", "drivers", "msteps"};
  Hash group[5];
  // The seed rises once per data set, 1 to 176 for 11 shapes, 8 row counts and 2 expert counts.
  // Inserting an entry in the middle of a list reseeds all the later sets, so append only at the
  // end of shapes if earlier data must stay the same.
  std::uint64_t seed = 1;
  for (const Shape &s : shapes)
    for (const std::int32_t nind : rows)
      for (const std::int32_t nexp : experts) {
        const Data d = make_data(nind, s.ncont, s.ncat, nexp, seed++);
        residuals(group[0], d);
        jacobians(group[1], d);
        iterations(group[2], d);
        drivers(group[3], d);
        msteps(group[4], d);
      }
  for (int g = 0; g < 5; ++g) {
    std::printf("hash %s %016" PRIx64 "\n", groups[g], group[g].get());
    // The total is a hash of the five group hashes in order, not of the raw outputs; the group
    // lines show which set of routines changed.
    all.value(group[g].get());
  }
  std::printf("hash all %016" PRIx64 "\n", all.get());
  return 0;
}
