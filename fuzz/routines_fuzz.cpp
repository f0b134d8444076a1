// Fuzzes every exported routine through the reliability table: small fuzzed
// counts (zero and negative included), split indices and individuals in and
// out of range, consistent arrays of those extents, then fuzzed Reals and
// Integers written over any of the inputs.  A write outside an extent, a
// changed input, a changed floating-point mode, or anything the sanitizers
// see, is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/checked_call.hpp"
#include "support/routine_table.hpp"
#include "support/value_source.hpp"

namespace {

using namespace korvex::testing;

const std::vector<Bound> &rows() {
  static const std::vector<Bound> r = exported_rows();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The lines the routines write are not what is fuzzed here; the logistic
  // E-step's file goes to a scratch directory.
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
  char dir[] = "/tmp/korvex-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 1;
  if (rows().size() != 34) {
    std::fprintf(stderr, "routines_fuzz: only %zu routines exported\n", rows().size());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  ByteSource in(data, size);
  const Bound &b = rows()[in.byte() % rows().size()];
  auto count = [&](int lo, int hi) {
    return lo + static_cast<std::int32_t>(in.byte() % (hi - lo + 1));
  };
  Shape s;
  s.nind = count(-2, 12);
  s.ncont = count(-1, 3);
  s.nexp = count(-1, 3);
  s.ncat = count(-1, 3);
  s.maxcat = count(-1, 4);
  s.ncell = count(-1, 4);
  s.n = count(-1, 6);
  s.m = count(-1, 7);
  s.nsplit = count(-2, 14);
  s.indiv = count(-1, 13);
  s.variant = count(0, 5);
  SeededSource values(in.bits());
  Invocation v = b.make(s, values);

  // Overwrite inputs: which argument, which element, and the new bits.
  for (int k = in.byte() % 16; k > 0 && !in.exhausted(); --k) {
    Buffer &target = *v.args[in.byte() % v.args.size()];
    if (target.count() == 0 || target.role() == Role::out || target.role() == Role::scratch)
      continue;
    const bool scalar = target.count() == 1 && target.integer();
    // Scalars are counts, leading dimensions and lengths: changing those would
    // describe arrays other than the ones built, so only arrays are hit.
    if (scalar) continue;
    const std::size_t i = in.byte() % target.count();
    if (target.integer())
      target.ints()[i] = static_cast<std::int32_t>(in.bits());
    else
      target.reals()[i] = in.raw_real();
  }
  const auto problems = checked_call(b, v, {.require_full_outputs = false});
  if (!problems.empty()) {
    std::fprintf(stderr, "routines_fuzz: %s: %s\n", b.row->name, joined(problems).c_str());
    std::abort();
  }
  return 0;
}
