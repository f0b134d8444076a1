// The grammar of a diagnostic line, checked independently of the writer: a
// leading blank, then items; an Integer is 11 characters, right-justified
// decimal; a Real is 25 characters in one of the fixed-point, exponent or
// special forms.  Also the complete list of lines the library writes.
#pragma once

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

namespace korvex::testing {

// Right-justified field: leading blanks, then a non-empty body with no blank.
inline bool split_field(std::string_view f, std::string_view &body) {
  const std::size_t first = f.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  body = f.substr(first);
  return body.find(' ') == std::string_view::npos;
}

inline bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// An Integer field: 11 characters, optional minus, digits, no leading zero.
inline bool is_integer_field(std::string_view f) {
  std::string_view body;
  if (f.size() != 11 || !split_field(f, body)) return false;
  std::string_view digits = body.front() == '-' ? body.substr(1) : body;
  if (!all_digits(digits) || (digits.size() > 1 && digits.front() == '0')) return false;
  long long v = 0;
  std::from_chars(body.data(), body.data() + body.size(), v);
  return v >= -2147483648LL && v <= 2147483647LL && !(v == 0 && body.front() == '-');
}

// The body of a fixed-point Real: 17 significant digits, with the point.
inline bool is_fixed_body(std::string_view b) {
  if (!b.empty() && b.front() == '-') b.remove_prefix(1);
  const std::size_t dot = b.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view whole = b.substr(0, dot), frac = b.substr(dot + 1);
  if (!all_digits(whole) || !(frac.empty() || all_digits(frac))) return false;
  std::string digits = std::string(whole) + std::string(frac);
  if (whole == "0") {  // below 1: 0.<zeros?><17 digits>, or zero itself
    if (std::string(frac).find_first_not_of('0') == std::string::npos) return frac.size() == 16;
    return frac.size() == 17 && frac.front() != '0';
  }
  return whole.front() != '0' && digits.size() == 17;
}

// The body of an exponent-form Real: d.<17 digits>E(+|-)ddd.
inline bool is_exponent_body(std::string_view b) {
  if (!b.empty() && b.front() == '-') b.remove_prefix(1);
  return b.size() == 24 && std::isdigit(static_cast<unsigned char>(b[0])) && b[1] == '.' &&
         all_digits(b.substr(2, 17)) && b[19] == 'E' && (b[20] == '+' || b[20] == '-') &&
         all_digits(b.substr(21, 3));
}

// A Real field of 25 characters; on success `value` is what it says.
inline bool parse_real_field(std::string_view f, double &value) {
  if (f.size() != 25) return false;
  std::string_view body;
  if (f.substr(20, 5) == "     " && split_field(f.substr(0, 20), body) && is_fixed_body(body)) {
    // fall through to the conversion below
  } else if (split_field(f, body)) {
    if (body == "NaN") {
      value = std::nan("");
      return true;
    }
    if (body == "+Infinity" || body == "-Infinity") {
      value = body.front() == '+' ? HUGE_VAL : -HUGE_VAL;
      return true;
    }
    if (!is_exponent_body(body)) return false;
  } else {
    return false;
  }
  std::string s(body);
  for (char &c : s)
    if (c == 'E') c = 'e';
  char *end = nullptr;
  value = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

inline bool is_real_field(std::string_view f) {
  double v;
  return parse_real_field(f, v);
}

// Whether `line` (without its line feed) is one of the lines the library
// writes, complete and in format.
inline bool is_library_line(std::string_view line) {
  auto text_then_integer = [&](std::string_view text) {
    return line.size() == 1 + text.size() + 1 + 11 &&
           line.substr(0, 1 + text.size()) == std::string(" ") + std::string(text) &&
           line[1 + text.size()] == ' ' && is_integer_field(line.substr(2 + text.size()));
  };
  auto exactly = [&](std::string_view text) {
    return line == std::string(" ") + std::string(text);
  };
  if (text_then_integer("zero mixture density for entity ") || text_then_integer("indiv") ||
      text_then_integer("N") || text_then_integer("(N*(3*N + 13))/2") || text_then_integer("LWA"))
    return true;
  if (exactly("info = 0 in HBRYD1") || exactly("INFO = 0 in HYBRD") ||
      exactly("INFO = 0 in HYBRDcont") || exactly("MODE .NE. 2"))
    return true;
  if (line.size() == 1 + 3 + 1 + 25 && line.substr(0, 5) == " TOL " &&
      is_real_field(line.substr(5)))
    return true;
  constexpr std::string_view kDiag = " DIAG(J) .LE. ZERO, j ";
  if (line.size() == kDiag.size() + 25 + 1 + 11 && line.substr(0, kDiag.size()) == kDiag &&
      is_real_field(line.substr(kDiag.size(), 25)) && line[kDiag.size() + 25] == ' ' &&
      is_integer_field(line.substr(kDiag.size() + 26)))
    return true;
  constexpr std::string_view kWork = " work array could not be obtained in ";
  if (line.substr(0, kWork.size()) == kWork) {
    const std::string_view name = line.substr(kWork.size());
    if (name.empty() || name.back() != '_') return false;
    for (char c : name.substr(0, name.size() - 1))
      if (!std::islower(static_cast<unsigned char>(c))) return false;
    return true;
  }
  return false;
}

}  // namespace korvex::testing
