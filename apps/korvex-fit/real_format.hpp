// Decimal text of Reals, correctly rounded by std::to_chars.
#pragma once

#include <string>

namespace korvex::cli {

// Shortest text that reads back as the same double.
[[nodiscard]] std::string shortest(double v);

// `digits` significant digits, general notation.
[[nodiscard]] std::string significant(double v, int digits);

// `decimals` digits after the point, fixed notation.
[[nodiscard]] std::string fixed(double v, int decimals);

}  // namespace korvex::cli
