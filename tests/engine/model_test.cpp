// The driver's observed-data log-likelihood against the library's own check
// routines, which compute every individual's joint density with either source
// independently of the driver's log-domain code.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/demo.hpp"
#include "engine/em.hpp"
#include "engine/fit_data.hpp"
#include "engine/model.hpp"
#include "engine/rng.hpp"
#include "engine/start_values.hpp"

namespace korvex::engine {
namespace {

// The library's densities use 2*pi rounded to single precision.
constexpr double kSingleTwoPi = 6.2831854820251465;

TEST(Model, LogLikelihoodIsTheSumOfTheCheckRoutinesOwnSourceDensities) {
  for (Family family :
       {Family::continuous, Family::independence, Family::location, Family::logistic}) {
    SCOPED_TRACE(std::string(family_name(family)));
    const Dataset data = demo_dataset(family);
    const FitData f = make_fit_data(family, data);
    EmSettings s;
    s.max_iterations = 3;  // any parameters will do, not only converged ones
    s.starts = 1;
    s.init = StartStrategy::kmeans;
    FitResult r = fit(f, s, nullptr);
    double from_check = 0.0;
    for (std::int32_t i = 0; i < f.nind; ++i) {
      double dens[2] = {-1.0, -1.0};
      r.model->check(i, dens);
      ASSERT_GT(dens[0] + dens[1], 0.0);
      from_check += std::log(dens[i < f.nsplit ? 0 : 1]);
    }
    double expected = from_check;
    if (family != Family::logistic)
      expected += f.nind * (0.5 * f.ncont * std::log(kSingleTwoPi / (2.0 * std::numbers::pi)) -
                            f.log_scale_sum());
    const double ll = r.model->log_likelihood() + r.model->log_jacobian();
    EXPECT_NEAR(ll, expected, 1e-9 * std::fabs(expected));
    // The fit's log-likelihood comes from the E-step's objective and the
    // posteriors.
    EXPECT_NEAR(ll, r.loglik, 1e-12 * std::fabs(ll));
  }
}

TEST(Model, EStepPosteriorsSumToOneForEveryIndividual) {
  for (Family family :
       {Family::continuous, Family::independence, Family::location, Family::logistic}) {
    SCOPED_TRACE(std::string(family_name(family)));
    const FitData f = make_fit_data(family, demo_dataset(family));
    EmSettings s;
    s.nexp = 3;
    s.max_iterations = 2;
    s.starts = 1;
    s.init = StartStrategy::kmeans;
    FitResult r = fit(f, s, nullptr);
    const std::size_t n = static_cast<std::size_t>(f.nind);
    for (std::size_t i = 0; i < n; ++i) {
      const double total = r.post[i] + r.post[i + n] + r.post[i + 2 * n];
      ASSERT_NEAR(total, 1.0, 1e-12) << "individual " << i;
    }
  }
}

TEST(Convergence, RelativeChangeOfTheLogLikelihood) {
  EXPECT_TRUE(converged(-1000.0, -1000.0 + 1e-6, 1e-8));
  EXPECT_FALSE(converged(-1000.0, -1000.0 + 1e-4, 1e-8));
  EXPECT_FALSE(converged(-1000.0, -1000.0 - 1e-4, 1e-8));  // a fall is a change too
}

}  // namespace
}  // namespace korvex::engine
