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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/available.hpp"
#include "support/costs.hpp"
#include "support/machine.hpp"
#include "support/workload.hpp"

namespace {

using namespace korvex::bench;
using Clock = std::chrono::steady_clock;

constexpr double kTol = 9.999999717180685e-10;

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

void write_reals(const std::string &path, const std::vector<double> &v) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const std::size_t n = std::fwrite(v.data(), sizeof(double), v.size(), f);
  if (std::fclose(f) != 0 || n != v.size()) throw std::runtime_error("short write " + path);
}

struct Report {
  std::ofstream out;
  std::string dir;
  const Workload &w;
  void time(const char *name, double seconds) {
    out << "time " << name << ' ' << seconds << '\n';
    if (const auto c = roofline_cost(name, w)) out << "roof " << name << ' ' << roofline_seconds(*c, machine()) << '\n';
  }
  void result(const char *name, const char *what, const std::vector<double> &v) {
    write_reals(dir + "/" + name + "." + what + ".bin", v);
  }
};

void e_steps(Report &r) {
  const Workload &w = r.w;
  std::vector<double> post(w.post.size()), wsum(w.nexp), xsum(w.xsum.size());
  double obj = 0.0;
  if (available(econt_)) {
    auto call = [&] {
      econt_(&w.nind, &w.ncont, &w.nexp, w.xcont.data(), post.data(), w.gate_cont.data(),
             w.detcov.data(), w.covinv.data(), &w.nsplit, w.mean.data(), w.prop.data(), &obj);
    };
    r.time("econt_", best_time(call));
    r.out << "obj econt_ " << obj << '\n';
    r.result("econt_", "post", post);
  }
  if (available(eindep_))
    r.time("eindep_", best_time([&] {
             eindep_(&w.nind, &w.ncont, &w.nexp, &w.maxcat, &w.ncat, w.xcont.data(), w.xcat.data(),
                     post.data(), w.gate.data(), w.detcov.data(), w.covinv.data(), &w.nsplit,
                     w.mean.data(), w.catpr.data(), w.prop.data(), &obj);
           }));
  if (available(eloc_))
    r.time("eloc_", best_time([&] {
             eloc_(&w.nind, &w.ncont, &w.nexp, &w.ncell, &w.ncat, nullptr, w.xcont.data(),
                   w.xcatr.data(), post.data(), w.gate.data(), w.detcov.data(), w.covinv.data(),
                   &w.nsplit, w.cmean.data(), nullptr, w.cell.data(), w.prop.data(), &obj,
                   w.catfac.data());
           }));
  if (available(elogreg_))
    r.time("elogreg_", best_time([&] {
             elogreg_(&w.nind, &w.ncont, &w.nexp, &w.ncat, w.xcont.data(), w.xcat.data(),
                      wsum.data(), xsum.data(), post.data(), w.gate.data(), &w.nsplit,
                      w.prop.data(), &obj, w.explik.data());
           }));
}

std::vector<double> column0(const Workload &w) {
  return {w.post.begin(), w.post.begin() + w.nind};
}

std::vector<double> row0(const std::vector<double> &gate, int nexp, int ncoef) {
  std::vector<double> row(ncoef);
  for (int j = 0; j < ncoef; ++j) row[j] = gate[static_cast<std::size_t>(j) * nexp];
  return row;
}

void residuals_and_solves(Report &r) {
  const Workload &w = r.w;
  const std::vector<double> weights = column0(w);
  std::int32_t iflag = 1;
  if (available(evalfwcont_)) {
    const std::vector<double> x = row0(w.gate_cont, w.nexp, w.ncont);
    std::vector<double> fvec(w.ncont);
    r.time("evalfwcont_", best_time([&] {
             evalfwcont_(&w.ncont, x.data(), fvec.data(), &iflag, &w.nind, w.xcont.data(),
                         weights.data(), &w.nsplit, &w.ncont);
           }));
    r.result("evalfwcont_", "fvec", fvec);
  }
  if (available(evalfw_)) {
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
  if (available(hybrd1cont_)) {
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
  if (available(hybrd1_)) {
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
  if (!available(mcont_)) return;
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
    Report r{std::ofstream(dir + "/library.txt"), dir, w};
    r.out.precision(17);
    const MachineRates &m = machine();
    r.out << "machine isa " << m.isa << "\nmachine fma " << m.fma << "\nmachine fma_sse2 " << m.fma_sse2
          << "\nmachine exp " << m.exp << "\nmachine exp_scalar " << m.exp_scalar
          << "\nmachine read_dram " << m.dram.read << "\nmachine write_dram " << m.dram.write << '\n';
    e_steps(r);
    residuals_and_solves(r);
    m_step(r);
    if (!r.out) throw std::runtime_error("cannot write " + dir + "/library.txt");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "korvex_peers: %s\n", e.what());
    return 1;
  }
  return 0;
}
