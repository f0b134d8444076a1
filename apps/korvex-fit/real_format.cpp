/*
 * Formats doubles through one helper that passes its format arguments on to std::to_chars.
 */
#include "real_format.hpp"

#include <charconv>

namespace korvex::cli {
namespace {

template <class... Format>
std::string convert(double v, Format... format) {
  // Fixed notation needs up to 309 digits before the point, plus sign and decimals.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, format...);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string shortest(double v) { return convert(v); }

std::string significant(double v, int digits) {
  return convert(v, std::chars_format::general, digits);
}

std::string fixed(double v, int decimals) { return convert(v, std::chars_format::fixed, decimals); }

}  // namespace korvex::cli
