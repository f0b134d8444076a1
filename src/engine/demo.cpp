#include "engine/demo.hpp"

#include <cmath>
#include <vector>

#include "engine/rng.hpp"

namespace korvex::engine {
namespace {

struct Normal2 {
  double mean[2];
  double sd[2];
  double corr;
};

void draw_normal2(Rng &rng, const Normal2 &g, const double *mean, double out[2]) {
  const double e1 = rng.normal(), e2 = rng.normal();
  out[0] = mean[0] + g.sd[0] * e1;
  out[1] = mean[1] + g.sd[1] * (g.corr * e1 + std::sqrt(1.0 - g.corr * g.corr) * e2);
}

double logistic(double eta) { return 1.0 / (1.0 + std::exp(-eta)); }

constexpr double kWeight[2] = {0.6, 0.4};
constexpr Normal2 kNormal[2] = {{{0.0, 0.0}, {1.0, 1.0}, 0.5}, {{4.0, 3.0}, {0.7, 0.9}, -0.3}};

Coding coding(const char *name, std::vector<std::string> labels) { return {name, std::move(labels)}; }

}  // namespace

std::string demo_description(Family family) {
  return "built-in demo data (two-expert " + std::string(family_name(family)) +
         " model, seed " + std::to_string(kDemoSeed) + ")";
}

Dataset demo_dataset(Family family) {
  Rng rng(kDemoSeed);
  Dataset d;
  d.origin = demo_description(family);
  d.source_column = "source";
  d.source_labels[0] = "A";
  d.source_labels[1] = "B";
  const std::size_t n = family == Family::logistic ? 2000 : 600;
  std::vector<bool> second(n);
  std::vector<double> x1(n), x2(n);
  std::vector<std::int32_t> c1(n), c2(n);
  std::vector<double> z1, y;

  switch (family) {
    case Family::continuous:
    case Family::independence: {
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
          eta = kGateCont[k][0] * x[0] + kGateCont[k][1] * x[1];
        } else {
          c1[i] = static_cast<std::int32_t>(rng.discrete(kC1[k], 3)) + 1;
          c2[i] = static_cast<std::int32_t>(rng.discrete(kC2[k], 2)) + 1;
          eta = kGateIndep[k][0] * c1[i] + kGateIndep[k][1] * c2[i] + kGateIndep[k][2] * x[0] +
                kGateIndep[k][3] * x[1];
        }
        second[i] = rng.bernoulli(logistic(eta));
      }
      d.cont_names = {"x1", "x2"};
      d.xcont = x1;
      d.xcont.insert(d.xcont.end(), x2.begin(), x2.end());
      if (family == Family::independence) {
        d.cat_coding = {coding("c1", {"a", "b", "c"}), coding("c2", {"no", "yes"})};
        d.xcat = c1;
        d.xcat.insert(d.xcat.end(), c2.begin(), c2.end());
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
        draw_normal2(rng, kNormal[k], kCellMean[k][c], x);
        x1[i] = x[0];
        x2[i] = x[1];
        c1[i] = static_cast<std::int32_t>(c) + 1;
        const double eta = kGate[k][0] * c1[i] + kGate[k][1] * x[0] + kGate[k][2] * x[1];
        second[i] = rng.bernoulli(logistic(eta));
      }
      d.cont_names = {"x1", "x2"};
      d.xcont = x1;
      d.xcont.insert(d.xcont.end(), x2.begin(), x2.end());
      d.cat_coding = {coding("site", {"north", "south", "west"})};
      d.xcat = c1;
      d.locvar = 0;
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
        y[i] = rng.bernoulli(logistic(kBeta[k][0] + kBeta[k][1] * z1[i])) ? 1.0 : 0.0;
        second[i] = rng.bernoulli(logistic(kGate[k] * x1[i]));
      }
      d.cont_names = {"x1"};
      d.xcont = x1;
      d.response_name = "y";
      d.response_coding = coding("y", {"0", "1"});
      d.y = y;
      d.covariate_names = {"z1"};
      d.z = z1;
      break;
    }
  }
  d.row.resize(n);
  for (std::size_t r = 0; r < n; ++r) d.row[r] = static_cast<std::int64_t>(r) + 1;
  order_by_source(d, second);
  return d;
}

}  // namespace korvex::engine
