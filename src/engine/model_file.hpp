// Saved models: a fitted model as a JSON document that evaluates again to the
// same bits.
//
// Format "korvex-model", version 1 (a document from a later version is
// refused rather than half read):
//
//   {"format": "korvex-model", "format_version": 1,
//    "software": {"name": "korvex", "version": "major.minor.patch"},
//    "family": "continuous" | "independence" | "location" | "logistic",
//    "experts": K,
//    "source": {"column": name, "labels": [first, second]},
//    "continuous": [names], "scale": [s_1 .. s_P],
//    "categorical": [{"column": name, "labels": [label of code 1, ...]}],
//    "location": index into "categorical" (location family) or null,
//    "response": {"column": name, "labels": [label of y = 0, of y = 1]} or null,
//    "expert_covariates": [names],
//    "parameters": {"weights": [K], "means": [P x K], "covariances": [P x P x K],
//                   "category_probs": [C x M x K], "cell_means": [L x P x K],
//                   "expert_coefs": [Q x K], "gates": [K x G]},
//    "fit_options": {"experts": "2" or "1,2,3", "starts": "100", "seed": "1",
//                    "tolerance": "1e-08", "max_iterations": "500",
//                    "init": strategy, "criterion": "bic" | "icl",
//                    "standard_errors": "0" | "1"}}
//
// "fit_options" (texts, so that every front end reads them alike) are the
// options of the fit, for a refit of the same model; documents written
// before them have none and still load.
//
// Arrays are flat and column-major.  Parameters are stored in the fit's
// scaled units, in which the continuous column m is x_m / s_m, exactly as
// the fit held them, so that evaluation reproduces the fit's own arithmetic;
// in the data's own units a mean is s_m times the stored one, a covariance
// s_a s_b times, a gate coefficient of a continuous column 1 / s_m times.
// Numbers are written in their shortest form that reads back as the same
// double.  The inverse covariances are not stored: they are formed on
// loading by the same factorisation as in the fit.
#pragma once

#include <string>

#include "engine/results.hpp"

namespace korvex::engine {

inline constexpr int kModelFormatVersion = 1;

[[nodiscard]] std::string model_to_json(const FittedModel &model);

// Throws InputError naming what is wrong: not JSON, another format, a later
// version, a missing or mistyped member, arrays of the wrong size, values
// that are not finite or parameters outside their space.
[[nodiscard]] FittedModel model_from_json(const std::string &text);

// The whole of a file as text; OutputError with the system's reason.
[[nodiscard]] std::string read_text_file(const std::string &path);

// Writes TEXT to PATH whole or not at all, by korvex-fit's rules: a symbolic
// link is followed to the file it names; a regular file (or a new name) is
// replaced by renaming a synced temporary beside it, keeping an existing
// file's permissions (and, for root, its owner, setuid and setgid bits);
// anything else (a device, a FIFO) is written directly.
// OutputError with the system's reason.
void write_text_file(const std::string &path, const std::string &text);

}  // namespace korvex::engine
