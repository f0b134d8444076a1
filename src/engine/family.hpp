// The four model families the driver fits.
#pragma once

#include <optional>
#include <string_view>

namespace korvex::engine {

// Names the model families and converts between the enum and its text; family_name holds the only
// spelling of each name.
enum class Family { continuous, independence, location, logistic };

[[nodiscard]] constexpr std::string_view family_name(Family f) noexcept {
  switch (f) {
    case Family::continuous: return "continuous";
    case Family::independence: return "independence";
    case Family::location: return "location";
    case Family::logistic: return "logistic";
  }
  return "";
}

// Matching is exact and case-sensitive: "location" parses, while "Location" or an empty string
// gives nullopt.
[[nodiscard]] constexpr std::optional<Family> parse_family(std::string_view s) noexcept {
  for (Family f : {Family::continuous, Family::independence, Family::location, Family::logistic})
    if (s == family_name(f)) return f;
  return std::nullopt;
}

}  // namespace korvex::engine
