// The built-in two-source data set of --demo.
#pragma once

#include <cstdint>
#include <string>

#include "engine/dataset.hpp"
#include "engine/family.hpp"
#include "engine/problem.hpp"

namespace korvex::engine {

inline constexpr std::uint64_t kDemoSeed = 20240611;

// Individuals drawn, with the fixed seed kDemoSeed, from a two-expert model of
// the given family.  Every individual's expert is drawn by weight, its data
// from that expert, and its source from the expert's gate: second source
// ("B") with probability 1/(1 + exp(-eta)), eta the gate's linear predictor
// without intercept; first source "A" otherwise.
//
//   continuous (600 individuals; x1, x2):
//     expert 1: weight 0.6, mean (0, 0), sd (1, 1), correlation 0.5,
//               gate (1.0, -0.5)
//     expert 2: weight 0.4, mean (4, 3), sd (0.7, 0.9), correlation -0.3,
//               gate (-0.6, 0.5)
//   independence (600; x1, x2 as above and categorical c1 in a,b,c and c2 in
//   no,yes, independent given the expert):
//     expert 1: c1 (0.6, 0.3, 0.1), c2 (0.8, 0.2), gate (0.3, -0.4, 1.0, -0.5)
//     expert 2: c1 (0.1, 0.3, 0.6), c2 (0.3, 0.7), gate (-0.2, 0.3, -0.6, 0.5)
//     (gate columns: c1 code, c2 code, x1, x2)
//   location (600; location variable site in north,south,west; x1, x2 normal
//   about the site's mean with the expert's covariance as above):
//     expert 1: site (0.5, 0.3, 0.2), means north (0, 0), south (1, 0.5),
//               west (-1, 1), gate (0.2, 1.0, -0.5)
//     expert 2: site (0.2, 0.3, 0.5), means north (4, 3), south (5, 2),
//               west (3.5, 4), gate (-0.3, -0.6, 0.5)
//     (gate columns: site code, x1, x2)
//   logistic (2000; gate covariate x1 and expert covariate z1, both standard
//   normal whatever the expert; binary response y):
//     expert 1: weight 0.5, logit P(y = 1) = -1 + 2.5 z1, gate (1.5)
//     expert 2: weight 0.5, logit P(y = 1) = 1 - 2.5 z1, gate (-1.5)
// Columns "source" (labels "A", "B"; "A" is the first source), "x1", "x2",
// "c1", "c2", "site", "y" and "z1" as the family uses them, with their roles.
[[nodiscard]] Problem demo_problem(Family family);
[[nodiscard]] Dataset demo_dataset(Family family);

// One line naming the demo data for reports.
[[nodiscard]] std::string demo_description(Family family);

}  // namespace korvex::engine
