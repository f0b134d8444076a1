/*
 * Simulates two-expert data for each family and registers the columns and their roles in a
 * Problem, which demo_dataset passes on to build_dataset. For each individual the expert is drawn
 * first, then its data, then its source from a gate that depends on those data. All draws share
 * one generator with a fixed seed, so adding, removing or moving a draw changes everything drawn
 * after it.
 */
#include "engine/demo.hpp"

#include <cmath>
#include <initializer_list>
#include <vector>

#include "engine/rng.hpp"

namespace korvex::engine {
namespace {

struct Normal2 {
  double mean[2];
  double sd[2];
  double corr;
};

// Builds a correlated pair from two independent standard normals. The second value reuses e1 with
// weight corr, and the square root keeps its variance right: for corr = -0.3 the squared weights
// are 0.09 + 0.91 = 1. The mean is a separate argument so that the location family can put a
// cell's mean with the expert's spread; g.mean is not read here.
void draw_normal2(Rng &rng, const Normal2 &g, const double *mean, double out[2]) {
  const double e1 = rng.normal(), e2 = rng.normal();
  out[0] = mean[0] + g.sd[0] * e1;
  out[1] = mean[1] + g.sd[1] * (g.corr * e1 + std::sqrt(1.0 - g.corr * g.corr) * e2);
}

double logistic(double eta) { return 1.0 / (1.0 + std::exp(-eta)); }

constexpr double kWeight[2] = {0.6, 0.4};
constexpr Normal2 kNormal[2] = {{{0.0, 0.0}, {1.0, 1.0}, 0.5}, {{4.0, 3.0}, {0.7, 0.9}, -0.3}};

// Labels of codes 1..n.
std::vector<const char *> labelled(const std::vector<std::int32_t> &codes,
                                   std::initializer_list<const char *> labels) {
  const std::vector<const char *> l(labels);
  std::vector<const char *> out;
  out.reserve(codes.size());
  // Codes must lie in 1..labels.size(). The pointers copied out are the caller's string literals,
  // so they remain valid after l is gone.
  for (std::int32_t c : codes) out.push_back(l[static_cast<std::size_t>(c - 1)]);
  return out;
}

}  // namespace

std::string demo_description(Family family) {
  return "built-in demo data (two-expert " + std::string(family_name(family)) + " model, seed " +
         std::to_string(kDemoSeed) + ")";
}

Problem demo_problem(Family family) {
  Rng rng(kDemoSeed);
  Problem d(family);
  const std::size_t n = family == Family::logistic ? 2000 : 600;
  const std::int64_t n64 = static_cast<std::int64_t>(n);
  std::vector<bool> second(n);
  std::vector<double> x1(n), x2(n);
  std::vector<std::int32_t> c1(n), c2(n);
  std::vector<double> z1, y;

  switch (family) {
    case Family::continuous:
    case Family::independence: {
      // One row per expert, one probability per category; each row sums to 1.
      constexpr double kC1[2][3] = {{0.6, 0.3, 0.1}, {0.1, 0.3, 0.6}};
      constexpr double kC2[2][2] = {{0.8, 0.2}, {0.3, 0.7}};
      constexpr double kGateCont[2][2] = {{1.0, -0.5}, {-0.6, 0.5}};
      constexpr double kGateIndep[2][4] = {{0.3, -0.4, 1.0, -0.5}, {-0.2, 0.3, -0.6, 0.5}};
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = rng.discrete(kWeight, 2);
        double x[2];
        draw_normal2(rng, kNormal[k], kNormal[k].mean, x);
        x1[i] = x[0];
        x2[i] = x[1];
        double eta = 0.0;
        if (family == Family::continuous) {
          // For expert 1 and x = (2, 1), eta is 2 - 0.5 = 1.5, a probability of about 0.82 for the
          // second source.
          eta = kGateCont[k][0] * x[0] + kGateCont[k][1] * x[1];
        } else {
          // The draw counts from 0 and the codes from 1. The gate below multiplies the code
          // itself, so for expert 1 code 3 adds 0.3 * 3 = 0.9 to eta.
          c1[i] = static_cast<std::int32_t>(rng.discrete(kC1[k], 3)) + 1;
          c2[i] = static_cast<std::int32_t>(rng.discrete(kC2[k], 2)) + 1;
          eta = kGateIndep[k][0] * c1[i] + kGateIndep[k][1] * c2[i] + kGateIndep[k][2] * x[0] +
                kGateIndep[k][3] * x[1];
        }
        second[i] = rng.bernoulli(logistic(eta));
      }
      if (family == Family::independence) {
        // The labels are listed in byte order, as code_labels would sort them, so it would give
        // them the codes the gate was simulated with. The vector is a temporary, and its data
        // pointer is good only for this call.
        d.add_labels("c1", n64, labelled(c1, {"a", "b", "c"}).data());
        d.add_labels("c2", n64, labelled(c2, {"no", "yes"}).data());
        d.set_role("c1", Role::categorical);
        d.set_role("c2", Role::categorical);
      }
      break;
    }
    case Family::location: {
      constexpr double kSite[2][3] = {{0.5, 0.3, 0.2}, {0.2, 0.3, 0.5}};
      constexpr double kCellMean[2][3][2] = {{{0.0, 0.0}, {1.0, 0.5}, {-1.0, 1.0}},
                                             {{4.0, 3.0}, {5.0, 2.0}, {3.5, 4.0}}};
      constexpr double kGate[2][3] = {{0.2, 1.0, -0.5}, {-0.3, -0.6, 0.5}};
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = rng.discrete(kWeight, 2);
        const std::size_t c = rng.discrete(kSite[k], 3);
        double x[2];
        // Uses the mean of the expert's cell at this site instead of kNormal[k].mean.
        draw_normal2(rng, kNormal[k], kCellMean[k][c], x);
        x1[i] = x[0];
        x2[i] = x[1];
        c1[i] = static_cast<std::int32_t>(c) + 1;
        const double eta = kGate[k][0] * c1[i] + kGate[k][1] * x[0] + kGate[k][2] * x[1];
        second[i] = rng.bernoulli(logistic(eta));
      }
      d.add_labels("site", n64, labelled(c1, {"north", "south", "west"}).data());
      d.set_role("site", Role::location);
      break;
    }
    case Family::logistic: {
      constexpr double kHalf[2] = {0.5, 0.5};
      constexpr double kBeta[2][2] = {{-1.0, 2.5}, {1.0, -2.5}};
      constexpr double kGate[2] = {1.5, -1.5};
      z1.resize(n);
      y.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = rng.discrete(kHalf, 2);
        x1[i] = rng.normal();
        z1[i] = rng.normal();
        // The experts have opposite slopes: at z1 = 0, y = 1 has probability of about 0.27 under
        // expert 1 and 0.73 under expert 2.
        y[i] = rng.bernoulli(logistic(kBeta[k][0] + kBeta[k][1] * z1[i])) ? 1.0 : 0.0;
        second[i] = rng.bernoulli(logistic(kGate[k] * x1[i]));
      }
      d.add_numeric("y", n64, y.data());
      d.add_numeric("z1", n64, z1.data());
      d.set_role("y", Role::response);
      d.set_role("z1", Role::expert_covariate);
      break;
    }
  }
  d.add_numeric("x1", n64, x1.data());
  d.set_role("x1", Role::continuous);
  // The logistic family never draws x2, so its zeros must not be registered as data.
  if (family != Family::logistic) {
    d.add_numeric("x2", n64, x2.data());
    d.set_role("x2", Role::continuous);
  }
  std::vector<const char *> src(n);
  for (std::size_t i = 0; i < n; ++i) src[i] = second[i] ? "B" : "A";
  d.add_labels("source", n64, src.data());
  // Label "A" marks the first source, matching second[i] == false above.
  d.set_source("source", "A");
  std::vector<std::int64_t> rows(n);
  // Numbers the rows from 1 in the order they were drawn.
  for (std::size_t r = 0; r < n; ++r) rows[r] = static_cast<std::int64_t>(r) + 1;
  d.set_row_names(demo_description(family), "row", n64, rows.data());
  return d;
}

Dataset demo_dataset(Family family) { return build_dataset(demo_problem(family)); }

}  // namespace korvex::engine
