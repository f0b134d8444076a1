// The library's half of the peer comparison.
//
//   korvex_peers DIR WORKLOAD
//
// Writes the workload's data and parameters into DIR (see write_workload),
// times the library's routines on them, single-threaded, best of several
// repetitions (the same rule the peers are timed with), and writes into DIR:
//   library.txt   "time NAME SECONDS", "roof NAME SECONDS" (roofline bound of
//                 the E-steps and residuals), "obj NAME VALUE", "info NAME N"
//                 and "machine KEY VALUE" lines;
//   NAME.OUTPUT.bin  the routine's results (raw float64, column-major) for the
//                 peers to check against.
// Routines the library does not export yet are left out.  Run it from a
// scratch directory: elogreg_ writes fort.30 into the working directory.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvex.h"
#include "support/costs.hpp"
#include "support/machine.hpp"
#include "support/workload.hpp"

namespace {

using namespace korvex::bench;
using Clock = std::chrono::steady_clock;

constexpr double kTol = 9.999999717180685e-10;

volatile char g_sink;  // keeps the formatting loop from being optimised away

// Best single time over at least three calls, more while the total stays
// under half a second (at most 20).  One untimed call first warms caches.
template <class F>
double best_time(F call) {
  call();
  double best = INFINITY, total = 0.0;
  for (int rep = 0; rep < 20 && (rep < 3 || total < 0.5); ++rep) {
    const auto t0 = Clock::now();
    call();
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, t);
    total += t;
  }
  return best;
}

// Best times of two calls timed in alternation, a, b, a, b, ...: both see
// the same moments of the machine, so that their difference means something
// even when one of them (a file's writes) varies with the disk.
template <class F, class G>
std::pair<double, double> best_times_alternating(F a, G b) {
  a();
  b();
  double best_a = INFINITY, best_b = INFINITY, total = 0.0;
  for (int rep = 0; rep < 20 && (rep < 3 || total < 1.0); ++rep) {
    auto t0 = Clock::now();
    a();
    const double ta = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    b();
    const double tb = std::chrono::duration<double>(Clock::now() - t0).count();
    best_a = std::min(best_a, ta);
    best_b = std::min(best_b, tb);
    total += ta + tb;
  }
  return {best_a, best_b};
}

void write_reals(const std::string &path, const std::vector<double> &v) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const std::size_t n = std::fwrite(v.data(), sizeof(double), v.size(), f);
  if (std::fclose(f) != 0 || n != v.size()) throw std::runtime_error("short write " + path);
}

// The E-steps and residuals are timed in rounds, each after a fresh
// measurement of the core's rates; a routine's time is its best over the
// rounds and its bound is computed from the best rates, so that a moment of
// contention on a shared machine inflates neither side of the ratio.
constexpr int kRounds = 3;

struct Report {
  std::ofstream out;
  std::string dir;
  const Workload &w;
  MachineRates rates;
  std::vector<std::pair<std::string, double>> best;  // in the order first timed
  double best_lines = INFINITY, best_format = INFINITY;
  void time(const char *name, double seconds) {
    for (auto &[n, t] : best)
      if (n == name) {
        t = std::min(t, seconds);
        return;
      }
    best.emplace_back(name, seconds);
  }
  double best_of(const char *name) const {
    for (const auto &[n, t] : best)
      if (n == name) return t;
    return INFINITY;
  }
  void write_times() {
    if (best_lines < INFINITY) {
      out << "lines elogreg_ " << best_lines << ' ' << best_format << '\n';
      time("elogreg_-without-lines", std::max(best_of("elogreg_") - best_lines, 1e-9));
    }
    for (const auto &[name, seconds] : best) {
      out << "time " << name << ' ' << seconds << '\n';
      if (const auto c = roofline_cost(name, w))
        out << "roof " << name << ' ' << roofline_seconds(*c, rates) << '\n';
    }
  }
  void result(const char *name, const char *what, const std::vector<double> &v) {
    write_reals(dir + "/" + name + "." + what + ".bin", v);
  }
};

void e_steps(Report &r) {
  const Workload &w = r.w;
  std::vector<double> post(w.post.size()), wsum(w.nexp), xsum(w.xsum.size());
  double obj = 0.0;
  {
    auto call = [&] {
      econt_(&w.nind, &w.ncont, &w.nexp, w.xcont.data(), post.data(), w.gate_cont.data(),
             w.detcov.data(), w.covinv.data(), &w.nsplit, w.mean.data(), w.prop.data(), &obj);
    };
    r.time("econt_", best_time(call));
    r.out << "obj econt_ " << obj << '\n';
    r.result("econt_", "post", post);
  }
  r.time("eindep_", best_time([&] {
           eindep_(&w.nind, &w.ncont, &w.nexp, &w.maxcat, &w.ncat, w.xcont.data(), w.xcat.data(),
                   post.data(), w.gate.data(), w.detcov.data(), w.covinv.data(), &w.nsplit,
                   w.mean.data(), w.catpr.data(), w.prop.data(), &obj);
         }));
  r.time("eloc_", best_time([&] {
           eloc_(&w.nind, &w.ncont, &w.nexp, &w.ncell, &w.ncat, nullptr, w.xcont.data(),
                 w.xcatr.data(), post.data(), w.gate.data(), w.detcov.data(), w.covinv.data(),
                 &w.nsplit, w.cmean.data(), nullptr, w.cell.data(), w.prop.data(), &obj,
                 w.catfac.data());
         }));
  {
    // With no experts only the "indiv" lines are produced: their cost, timed
    // in alternation with the full call so that the difference is the
    // arithmetic's; then the cost of merely formatting the same lines into
    // memory.
    const std::int32_t none = 0;
    const auto [full, lines] = best_times_alternating(
        [&] {
          elogreg_(&w.nind, &w.ncont, &w.nexp, &w.ncat, w.xcont.data(), w.xcat.data(), wsum.data(),
                   xsum.data(), post.data(), w.gate.data(), &w.nsplit, w.prop.data(), &obj,
                   w.explik.data());
        },
        [&] {
          elogreg_(&w.nind, &w.ncont, &none, &w.ncat, w.xcont.data(), w.xcat.data(), wsum.data(),
                   xsum.data(), post.data(), w.gate.data(), &w.nsplit, w.prop.data(), &obj,
                   w.explik.data());
        });
    r.time("elogreg_", full);
    std::vector<char> buf(static_cast<std::size_t>(w.nind) * 24);
    const double format = best_time([&] {
      char *p = buf.data();
      for (std::int32_t i = 1; i <= w.nind; ++i) {
        char digits[16];
        const auto res = std::to_chars(digits, digits + sizeof digits, i);
        const auto len = static_cast<std::size_t>(res.ptr - digits);
        std::memcpy(p, " indiv ", 7);
        std::memset(p + 7, ' ', 11 - len);
        std::memcpy(p + 18 - len, digits, len);
        p[18] = '\n';
        p += 19;
      }
      g_sink = buf[static_cast<std::size_t>(w.nind) * 19 / 2];
    });
    r.best_lines = std::min(r.best_lines, lines);
    r.best_format = std::min(r.best_format, format);
  }
}

// The check routines at every individual count, against the same routine on
// the first 1,000 individuals: the work of one check does not depend on NIND.
void checks(Report &r) {
  const Workload &w = r.w;
  const std::int32_t small = std::min<std::int32_t>(1000, w.nind), indiv = small / 2;
  auto head = [&](const auto &v, std::int32_t cols) {
    std::remove_cv_t<std::remove_reference_t<decltype(v)>> out;
    for (std::int32_t c = 0; c < cols; ++c)
      out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(c) * w.nind,
                 v.begin() + static_cast<std::ptrdiff_t>(c) * w.nind + small);
    return out;
  };
  const std::vector<double> x = head(w.xcont, w.ncont);
  const std::vector<std::int32_t> xcat = head(w.xcat, w.ncat);
  std::vector<double> dens(2), gatepr(w.nexp);
  const std::vector<double> explik(w.nexp, 0.5);
  auto timed = [&](const char *name, auto call) {
    const double big = best_time([&] { call(w.nind, w.xcont.data(), w.xcat.data()); });
    const double few = best_time([&] { call(small, x.data(), xcat.data()); });
    r.out << "check " << name << ' ' << few << ' ' << big << '\n';
  };
  timed("checkcont_", [&](std::int32_t n, const double *xc, const std::int32_t *) {
    for (int rep = 0; rep < 1000; ++rep)
      checkcont_(&n, &w.ncont, &w.nexp, &indiv, xc, w.gate_cont.data(), w.mean.data(),
                 w.covinv.data(), w.detcov.data(), w.prop.data(), dens.data());
  });
  timed("checkindep_", [&](std::int32_t n, const double *xc, const std::int32_t *xk) {
    for (int rep = 0; rep < 1000; ++rep)
      checkindep_(&n, &w.ncont, &w.nexp, &w.maxcat, &w.ncat, &indiv, xk, xc, w.gate.data(),
                  w.mean.data(), w.catpr.data(), w.covinv.data(), w.detcov.data(), w.prop.data(),
                  dens.data());
  });
  timed("checkloc_", [&](std::int32_t n, const double *xc, const std::int32_t *xk) {
    for (int rep = 0; rep < 1000; ++rep)
      checkloc_(&n, &w.ncont, &w.nexp, &w.ncell, &w.ncat, &indiv, xk, xc, w.gate.data(),
                w.cmean.data(), w.catpr.data(), w.covinv.data(), w.detcov.data(), &w.locvar,
                w.prop.data(), dens.data(), &w.maxcat);
  });
  timed("checklogreg_", [&](std::int32_t n, const double *xc, const std::int32_t *xk) {
    for (int rep = 0; rep < 1000; ++rep)
      checklogreg_(&n, &w.ncont, &w.nexp, &w.ncat, &indiv, xk, xc, w.gate.data(), w.prop.data(),
                   gatepr.data(), dens.data(), explik.data());
  });
}

std::vector<double> column0(const Workload &w) { return {w.post.begin(), w.post.begin() + w.nind}; }

std::vector<double> row0(const std::vector<double> &gate, int nexp, int ncoef) {
  std::vector<double> row(ncoef);
  for (int j = 0; j < ncoef; ++j) row[j] = gate[static_cast<std::size_t>(j) * nexp];
  return row;
}

void residuals_and_solves(Report &r) {
  const Workload &w = r.w;
  const std::vector<double> weights = column0(w);
  std::int32_t iflag = 1;
  {
    const std::vector<double> x = row0(w.gate_cont, w.nexp, w.ncont);
    std::vector<double> fvec(w.ncont);
    r.time("evalfwcont_", best_time([&] {
             evalfwcont_(&w.ncont, x.data(), fvec.data(), &iflag, &w.nind, w.xcont.data(),
                         weights.data(), &w.nsplit, &w.ncont);
           }));
    r.result("evalfwcont_", "fvec", fvec);
  }
  {
    const std::vector<double> x = row0(w.gate, w.nexp, w.ngate);
    std::vector<double> fvec(w.ngate);
    r.time("evalfw_", best_time([&] {
             evalfw_(&w.ngate, x.data(), fvec.data(), &iflag, &w.nind, w.xcont.data(),
                     w.xcat.data(), weights.data(), &w.nsplit, &w.ncont, &w.ncat);
           }));
    r.result("evalfw_", "fvec", fvec);
  }
  // Gate solves of expert 1 from its current coefficients.
  std::int32_t info = -99;
  {
    const std::vector<double> start = row0(w.gate_cont, w.nexp, w.ncont);
    const std::int32_t n = w.ncont, lwa = n * (3 * n + 13) / 2 + 10;
    std::vector<double> x, fvec(n), wa(lwa);
    r.time("hybrd1cont_", best_time([&] {
             x = start;
             hybrd1cont_(&n, x.data(), fvec.data(), &kTol, &info, wa.data(), &lwa, &w.nind,
                         w.xcont.data(), weights.data(), &w.nsplit, &w.ncont);
           }));
    r.out << "info hybrd1cont_ " << info << '\n';
    r.result("hybrd1cont_", "x", x);
  }
  {
    const std::vector<double> start = row0(w.gate, w.nexp, w.ngate);
    const std::int32_t n = w.ngate, lwa = n * (3 * n + 13) / 2 + 10;
    std::vector<double> x, fvec(n), wa(lwa);
    r.time("hybrd1_", best_time([&] {
             x = start;
             hybrd1_(&n, x.data(), fvec.data(), &kTol, &info, wa.data(), &lwa, &w.nind,
                     w.xcont.data(), w.xcat.data(), weights.data(), &w.nsplit, &w.ncont, &w.ncat);
           }));
    r.out << "info hybrd1_ " << info << '\n';
    r.result("hybrd1_", "x", x);
  }
}

void m_step(Report &r) {
  const Workload &w = r.w;
  std::vector<double> gate, cov(w.cov.size()), mean(w.mean.size()), prop(w.nexp);
  r.time("mcont_", best_time([&] {
           gate = w.gate_cont;
           mcont_(&w.nind, &w.ncont, &w.nexp, w.xcont.data(), w.wsum.data(), w.xsum.data(),
                  gate.data(), w.post.data(), cov.data(), mean.data(), &w.nsplit, prop.data());
         }));
  r.result("mcont_", "gate", gate);
  r.result("mcont_", "cov", cov);
  r.result("mcont_", "mean", mean);
  r.result("mcont_", "prop", prop);
  std::vector<double> catpr(w.catpr.size(), 0.0);
  r.time("mindep_", best_time([&] {
           gate = w.gate;
           mindep_(&w.nind, &w.ncont, &w.nexp, &w.maxcat, &w.ncat, w.xcont.data(), w.xcat.data(),
                   w.wsum.data(), w.xsum.data(), w.catsum.data(), w.post.data(), gate.data(),
                   cov.data(), mean.data(), catpr.data(), w.ncats.data(), &w.nsplit, prop.data());
         }));
  r.result("mindep_", "gate", gate);
  r.result("mindep_", "cov", cov);
  r.result("mindep_", "catpr", catpr);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korvex_peers DIR small|medium|large\n");
    return 2;
  }
  const Shape *shape = find_shape(argv[2]);
  if (shape == nullptr) {
    std::fprintf(stderr, "korvex_peers: unknown workload '%s'\n", argv[2]);
    return 2;
  }
  try {
    const Workload &w = workload(*shape);
    const std::string dir = argv[1];
    write_workload(w, dir);
    Report r{std::ofstream(dir + "/library.txt"), dir, w, {}, {}};
    r.out.precision(17);
    for (int round = 0; round < kRounds; ++round) {
      keep_best(r.rates, measure_machine());
      e_steps(r);
      residuals_and_solves(r);
    }
    m_step(r);
    checks(r);
    r.write_times();
    const MachineRates &m = r.rates;
    r.out << "machine isa " << m.isa << "\nmachine fma " << m.fma << "\nmachine fma_sse2 "
          << m.fma_sse2 << "\nmachine exp " << m.exp << "\nmachine exp_scalar " << m.exp_scalar
          << "\nmachine read_dram " << m.dram.read << "\nmachine write_dram " << m.dram.write
          << '\n';
    if (!r.out) throw std::runtime_error("cannot write " + dir + "/library.txt");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "korvex_peers: %s\n", e.what());
    return 1;
  }
  return 0;
}
