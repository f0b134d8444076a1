// A call made under watch: what every routine owes its caller whatever the
// values, checked after the call.  Free of any test framework so that the
// fuzz targets use the same checks.
#pragma once

#include <string>
#include <vector>

#include "support/invocation.hpp"
#include "support/routine_table.hpp"

namespace korvex::testing {

struct CallChecks {
  // Every element of an output marked full must have been written.
  bool require_full_outputs = true;
};

// Makes the call and returns what went wrong: a write outside an extent, an
// input changed, the floating-point modes changed, a full output left partly
// unwritten.
inline std::vector<std::string> checked_call(const Bound &b, Invocation &v,
                                             CallChecks checks = {}) {
  std::vector<std::string> problems;
  const Snapshot before = v.snapshot();
  const FpModes modes = current_fp_modes();
  b(v);
  if (!(current_fp_modes() == modes)) problems.push_back("floating-point modes changed");
  for (std::size_t k = 0; k < v.args.size(); ++k) {
    const Buffer &buf = *v.args[k];
    if (!buf.guards_intact()) problems.push_back("written outside the extent of " + buf.name());
    if ((buf.role() == Role::in || buf.role() == Role::ignored) && buf.bytes() != before.buffers[k])
      problems.push_back("input " + buf.name() + " changed");
    if (checks.require_full_outputs && buf.full && buf.first_unwritten() != buf.count())
      problems.push_back("element " + std::to_string(buf.first_unwritten()) + " of " + buf.name() +
                         " never written");
  }
  return problems;
}

inline std::string joined(const std::vector<std::string> &problems) {
  std::string s;
  for (const auto &p : problems) s += (s.empty() ? "" : "; ") + p;
  return s;
}

}  // namespace korvex::testing
