// Hostile values: NaN, infinities, subnormals, signed zeros and 1e308 in any
// Real input.  Whatever the values, a routine stays inside its extents,
// leaves its inputs and the floating-point modes alone, writes whole lines,
// and gives the IEEE results its arithmetic defines: NaN where a NaN
// propagates, probabilities where probabilities are defined.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/checked_call.hpp"
#include "support/child_process.hpp"
#include "support/diag_grammar.hpp"
#include "support/routine_table.hpp"

namespace korvex::testing {
namespace {

// The values planted by the sweep. denorm_min() is the smallest positive subnormal, about
// 4.9e-324, so halving it or squaring it rounds to 0.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

struct Hostile {
  const char *name;
  double value;
};
// The literal for the largest subnormal lies one step below the smallest normal double. The sign
// bit matters to the density check below, which also leaves out -0.
constexpr Hostile kHostile[] = {
    {"NaN", kNaN},          {"+Inf", kInf},
    {"-Inf", -kInf},        {"1e308", 1e308},
    {"-1e308", -1e308},     {"+subnormal", kTiny},
    {"-subnormal", -kTiny}, {"+0", 0.0},
    {"-0", -0.0},           {"largest subnormal", 2.2250738585072009e-308},
};

// First and last put one bad element among ordinary ones, at the two ends of an array, where a
// loop's start or remainder handling differs from its middle.
enum class Placement { every, first, last };
constexpr Placement kPlacements[] = {Placement::every, Placement::first, Placement::last};
const char *placement_name(Placement p) {
  return p == Placement::every ? "every element" : p == Placement::first ? "first" : "last";
}

// The seed is fixed, so calls with the same shape start from the same data. Argument k of one call
// therefore matches argument k of another, and what is planted afterwards is the one difference.
Invocation clean_call(const Bound &b, const Shape &s = Shape{}) {
  SeededSource src(424242);
  return b.make(s, src);
}

// The buffer must hold Reals, since the write goes through reals().
void place(Buffer &buf, Placement p, double value) {
  const std::size_t n = buf.count();
  // Without this return, Placement::last would compute n - 1 with n = 0, which wraps to the
  // largest std::size_t and writes far outside the buffer.
  if (n == 0) return;
  if (p == Placement::every)
    for (std::size_t i = 0; i < n; ++i) buf.reals()[i] = value;
  else
    buf.reals()[p == Placement::first ? 0 : n - 1] = value;
}

// Posterior rows are all zeros, contain a NaN, or are probabilities summing to 1.
std::string posterior_problem(const Invocation &v, std::int64_t nind, std::int64_t nexp) {
  // A routine without POST, or with an empty one, has nothing to check, and the empty string means
  // no problem.
  const Buffer *post = v.find("POST");
  if (post == nullptr || post->count() == 0) return "";
  for (std::int64_t i = 0; i < nind; ++i) {
    double sum = 0, mag = 0;
    bool nan = false, zero = true;
    for (std::int64_t k = 0; k < nexp; ++k) {
      // POST is stored by columns, one column per expert, so a row is read with stride nind. With
      // nind = 3, individual 2 (i = 1) has its entries at 1, 4, 7 and so on.
      const double p = post->reals()[i + k * nind];
      nan = nan || std::isnan(p);
      zero = zero && p == 0.0;
      sum += p;
      mag += std::fabs(p);
    }
    // A NaN row is a legitimate result of hostile input, and an all-zero row has no sum to
    // normalise. With nexp = 0 the flag zero stays true and the row is skipped too.
    if (nan || zero) continue;
    // The test is written as !(a <= b) so that a NaN sum fails it: +Inf and -Inf in one row are
    // not NaN themselves, but their sum is. The tolerance grows with the sum of magnitudes because
    // entries of mixed sign lose digits when they cancel; a row 3, -2 has mag 5 and may miss 1 by
    // 5e-12.
    if (!(std::fabs(sum - 1.0) <= 1e-12 * std::max(1.0, mag)))
      return "posterior row " + std::to_string(i + 1) + " sums to " + std::to_string(sum);
  }
  return "";
}

class HostileValues : public ::testing::TestWithParam<const Row *> {};

// One buffer is spoiled at a time, so a failure names the argument, the value and the position
// that caused it.
TEST_P(HostileValues, AnyRealInputStaysInsideExtentsAndModes) {
  const Row &row = *GetParam();
  void *fn = resolve(row.name);
  ASSERT_NE(fn, nullptr) << row.name << " is not exported";
  const Bound b{&row, fn};
  const Shape shape;
  // This call is never run. It supplies the argument list, with its roles, types and counts, that
  // the loops walk through.
  const Invocation proto = clean_call(b, shape);
  int cases = 0;
  for (std::size_t k = 0; k < proto.args.size(); ++k) {
    const Buffer &target = *proto.args[k];
    if (target.integer() || target.count() == 0) continue;
    // Output and scratch buffers are left out, because their contents before the call are not
    // input.
    if (target.role() != Role::in && target.role() != Role::inout) continue;
    for (const Hostile &h : kHostile)
      for (Placement p : kPlacements) {
        // In a buffer of one element, last is the same element as first and would repeat that
        // case.
        if (p != Placement::every && target.count() == 1 && p == Placement::last) continue;
        // Built anew for each case: the previous call may have written to its inout and output
        // arguments, and its planted value must not carry over.
        Invocation v = clean_call(b, shape);
        place(*v.args[k], p, h.value);
        // Solver rows may leave part of their outputs unwritten and still pass; the other families
        // may not.
        const bool model = row.family != Family::solver;
        std::vector<std::string> problems;
        const auto lines = stdout_lines_of(
            [&] { problems = checked_call(b, v, {.require_full_outputs = model}); });
        // These problems are appended after the call because the lambda assigns the whole vector;
        // anything stored earlier would be lost.
        for (const auto &l : lines)
          if (!is_library_line(l)) problems.push_back("malformed line [" + l + "]");
        if (row.family == Family::estep)
          if (auto pp = posterior_problem(v, ex(shape.nind), ex(shape.nexp)); !pp.empty())
            problems.push_back(pp);
        // Densities of non-negative inputs are non-negative (or NaN).
        if (row.family == Family::check && !std::signbit(h.value))
          for (int t = 0; t < 2; ++t) {
            // A NaN density passes, since d < 0 is false for NaN, and so does -0.
            const double d = v.find("DENS")->reals()[t];
            if (d < 0) problems.push_back("negative density");
          }
        ++cases;
        // EXPECT rather than ASSERT, so one failing case does not hide the remaining ones for this
        // routine.
        EXPECT_TRUE(problems.empty()) << row.name << ": " << target.name() << " = " << h.name
                                      << " in " << placement_name(p) << ": " << joined(problems);
      }
  }
  RecordProperty("hostile_cases", cases);
}

std::string row_name(const ::testing::TestParamInfo<const Row *> &info) {
  // Drops the trailing underscore of the exported symbol, so that "enorm_" is listed as "enorm".
  // The name must not be empty, as pop_back() needs a character to remove.
  std::string n = info.param->name;
  n.pop_back();
  return n;
}

std::vector<const Row *> row_pointers() {
  std::vector<const Row *> out;
  // The test parameters keep these addresses until the tests run, so all_rows() has to return a
  // reference to rows that live that long; a temporary would leave them dangling.
  for (const Row &r : all_rows()) out.push_back(&r);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Sweep, HostileValues, ::testing::ValuesIn(row_pointers()), row_name);

// ---- NaN propagation ---------------------------------------------------------

// A NaN in every element of `input` makes every written element of each
// listed output NaN ("value" is a function's value).
struct Propagation {
  // The routine name carries its trailing underscore, since it is both the symbol to resolve and
  // the key compared with Row::name.
  const char *routine;
  const char *input;
  std::vector<const char *> outputs;
};

const std::vector<Propagation> &propagations() {
  // Each entry spoils a single input, so a routine appears once per input. The lists differ
  // because the dependencies do: in mcont_ a NaN in WSUM reaches PROP, MEAN and COV, while one in
  // POST is claimed for COV alone. An output missing from a list is simply not checked.
  static const std::vector<Propagation> table = {
      {"enorm_", "X", {"value"}},
      {"enormcont_", "X", {"value"}},
      {"qrfac_", "A", {"DIAGR", "COLNRM"}},
      {"qform_", "Q", {"Q"}},
      {"r1updt_", "UVEC", {"SPACK"}},
      {"r1mpyq_", "VROT", {"A"}},
      {"r1mpyq_", "WROT", {"A"}},
      {"dogleg_", "QTRES", {"STEP"}},
      {"dogleg_", "RPACK", {"STEP"}},
      {"dogleg_", "BOUND", {"STEP"}},
      {"doglegcont_", "DIAG", {"STEP"}},
      {"fdjac1_", "FVEC", {"JACOB"}},
      {"fdjac1cont_", "X", {"JACOB"}},
      {"hybrd_", "X", {"X", "FVEC"}},
      {"hybrd1_", "X", {"X", "FVEC"}},
      {"hybrd1cont_", "X", {"X", "FVEC"}},
      {"evalfw_", "X", {"FVEC"}},
      {"evalfw_", "W", {"FVEC"}},
      {"evalfwcont_", "XCONT", {"FVEC"}},
      {"evalfwcont_", "W", {"FVEC"}},
      {"econt_", "XCONT", {"POST", "OBJ"}},
      {"econt_", "GATE", {"POST", "OBJ"}},
      {"econt_", "DETCOV", {"POST", "OBJ"}},
      {"econt_", "COVINV", {"POST", "OBJ"}},
      {"econt_", "MEAN", {"POST", "OBJ"}},
      {"econt_", "PROP", {"POST", "OBJ"}},
      {"eindep_", "XCONT", {"POST", "OBJ"}},
      {"eindep_", "CATPR", {"POST", "OBJ"}},
      {"eindep_", "PROP", {"POST", "OBJ"}},
      {"eloc_", "XCATR", {"POST", "OBJ"}},
      {"eloc_", "CMEAN", {"POST", "OBJ"}},
      {"eloc_", "CATFAC", {"POST", "OBJ"}},
      {"elogreg_", "EXPLIK", {"POST", "OBJ", "WSUM", "XSUM"}},
      {"elogreg_", "GATE", {"POST", "OBJ", "WSUM", "XSUM"}},
      {"checkcont_", "XCONT", {"DENS"}},
      {"checkcont_", "DETCOV", {"DENS"}},
      {"checkindep_", "CATPR", {"DENS"}},
      {"checkloc_", "CMEAN", {"DENS"}},
      {"checklogreg_", "EXPLIK", {"DENS"}},
      {"checklogreg_", "GATE", {"DENS", "GATEPR"}},
      {"mcont_", "WSUM", {"PROP", "MEAN", "COV"}},
      {"mcont_", "XSUM", {"MEAN", "COV"}},
      {"mcont_", "POST", {"COV"}},
      {"mindep_", "WSUM", {"PROP", "MEAN", "COV", "CATPR"}},
      {"mindep_", "CATSUM", {"CATPR"}},
      {"mloc_", "CXSUM", {"CMEAN", "COV"}},
      {"mloc_", "WSUM", {"PROP", "COV", "CATPR"}},
      {"mlogreg_", "WSUM", {"PROP"}},
  };
  return table;
}

TEST(HostileValues, NaNPropagatesIntoEveryResultThatDependsOnIt) {
  int checked = 0;
  for (const Propagation &c : propagations()) {
    void *fn = resolve(c.routine);
    // A routine that is not exported is skipped here; the sweep above is what fails for it. The
    // recorded count shows how many entries really ran.
    if (fn == nullptr) continue;
    const Row *row = nullptr;
    // Compared as strings, since equal names need not share an address. A new table entry needs a
    // row of the same name, because the Bound below is built from it.
    for (const Row &r : all_rows())
      if (std::string(r.name) == c.routine) row = &r;
    const Bound b{row, fn};
    Invocation v = clean_call(b);
    Buffer *in = v.find(c.input);
    ASSERT_NE(in, nullptr) << c.routine << " has no " << c.input;
    place(*in, Placement::every, kNaN);
    (void)stdout_lines_of([&] { b(v); });
    for (const char *o : c.outputs) {
      if (std::string(o) == "value") {
        // The second condition keeps a value the function never set from passing as a NaN it
        // computed.
        EXPECT_TRUE(std::isnan(v.value) && !is_sentinel(v.value))
            << c.routine << " of NaN " << c.input;
        continue;
      }
      // For entries such as qform_ with Q or hybrd_ with X, this is the same buffer that was
      // filled with NaN, and a finite element after the call is a failure.
      const Buffer *out = v.find(o);
      ASSERT_NE(out, nullptr) << c.routine << " has no " << o;
      std::size_t written = 0;
      for (std::size_t i = 0; i < out->count(); ++i) {
        const double x = out->reals()[i];
        // An element still holding the sentinel was not written by the call and says nothing about
        // propagation.
        if (is_sentinel(x)) continue;
        ++written;
        EXPECT_TRUE(std::isnan(x))
            << c.routine << ": NaN " << c.input << " but " << o << "(" << i + 1 << ") = " << x;
      }
      // Without this, an output left wholly untouched would pass, since the loop would have
      // skipped all its elements.
      EXPECT_GT(written, 0u) << c.routine << ": " << o << " never written";
    }
    ++checked;
  }
  RecordProperty("propagation_cases", checked);
}

// ---- zero weights and empty experts -------------------------------------------

Bound bound(const char *name) {
  // A missing row and a row whose symbol does not resolve both give a null fn, so callers need to
  // test fn alone before they use the result.
  for (const Row &r : all_rows())
    if (std::string(r.name) == name) return {&r, resolve(name)};
  return {nullptr, nullptr};
}

TEST(HostileValues, ZeroWeightExpertGetsZeroPosteriorsAndAFiniteObjective) {
  for (const char *name : {"econt_", "eindep_", "eloc_", "elogreg_"}) {
    const Bound b = bound(name);
    if (b.fn == nullptr) continue;
    Invocation v = clean_call(b);
    // Expert 1 gets weight 0 and the other weights stay as drawn, so they no longer sum to what
    // they did; the posteriors must be normalised regardless.
    v.find("PROP")->reals()[0] = 0.0;
    b(v);
    const Shape s;
    const double *post = v.find("POST")->reals();
    for (std::int64_t i = 0; i < s.nind; ++i) {
      EXPECT_EQ(post[i], 0.0) << name << " individual " << i + 1;
      // The second column starts at s.nind. With two experts and the first at 0, expert 2 must
      // take the whole probability of the individual.
      EXPECT_DOUBLE_EQ(post[i] + post[i + s.nind], 1.0) << name << " individual " << i + 1;
    }
    // A zero product contributes nothing; it must not turn OBJ into -inf or NaN.
    EXPECT_TRUE(std::isfinite(v.find("OBJ")->reals()[0])) << name;
  }
}

TEST(HostileValues, EmptyExpertLeavesItsGateAsItWasAndTheOthersFinite) {
  for (const char *name : {"mcont_", "mindep_", "mloc_", "mlogreg_"}) {
    const Bound b = bound(name);
    if (b.fn == nullptr) continue;
    Invocation v = clean_call(b);
    const Shape s;
    // Expert 1 owns nobody: its column of POST and its total are 0.
    double *post = v.find("POST")->reals();
    double *wsum = v.find("WSUM")->reals();
    // Column 1 is handed over to expert 2 before it is cleared; clearing first would lose the
    // weight. A row 0.3, 0.7 becomes 0, 1, and WSUM(2) grows by the same 0.3, so POST and WSUM
    // stay consistent.
    for (std::int64_t i = 0; i < s.nind; ++i) {
      wsum[1] += post[i];
      post[i + s.nind] += post[i];
      post[i] = 0.0;
    }
    wsum[0] = 0.0;
    for (const char *sum : {"XSUM", "CATSUM", "CXSUM"})
      if (Buffer *x = v.find(sum))  // expert 1 is the first index of every sum
        for (std::size_t j = 0; j < x->count(); j += ex(s.nexp)) x->reals()[j] = 0.0;
    // GATE is updated in place, so the starting coefficients have to be copied before the call.
    const std::vector<double> gate_before(v.find("GATE")->reals(),
                                          v.find("GATE")->reals() + v.find("GATE")->count());
    (void)stdout_lines_of([&] { b(v); });
    const double *prop = v.find("PROP")->reals();
    EXPECT_EQ(prop[0], 0.0) << name;
    EXPECT_DOUBLE_EQ(prop[1], 1.0) << name;
    // Zero weights give a zero residual at the start, where the solver stops.
    const Buffer *gate = v.find("GATE");
    // Expert 1 is the first index of GATE too, so its coefficients are nexp apart: with two
    // experts, j = 0, 2, 4 are coefficients 1, 2, 3. The comparison is exact, as the solver must
    // hand back its starting point unchanged.
    for (std::size_t j = 0; j < gate->count(); j += ex(s.nexp))
      EXPECT_EQ(gate->reals()[j], gate_before[j]) << name << " gate coefficient " << j / 2 + 1;
    if (const Buffer *mean = v.find("MEAN")) {
      // In MEAN the expert is the last index, unlike in GATE: expert 1 fills the first ncont
      // elements and expert 2 the next ncont.
      for (std::int64_t l = 0; l < s.ncont; ++l) {
        EXPECT_TRUE(std::isnan(mean->reals()[l])) << name << ": 0/0 mean";
        EXPECT_TRUE(std::isfinite(mean->reals()[l + s.ncont])) << name;
      }
    }
  }
}

// ---- traps and the floating-point environment ---------------------------------

// Clean data raise no invalid-operation or division-by-zero exception: with
// those trapping, every routine still returns normally.  (Overflow is left
// masked: a gate fit may step far enough for exp to overflow, which the gate
// probabilities handle.)
TEST(HostileValues, CleanCallsRunWithFloatingPointTrapsEnabled) {
  for (const Bound &b : exported_rows()) {
    // A trapped exception kills the process with SIGFPE, so each routine runs in a child. That
    // also keeps the changed trap mask out of the tests that follow.
    const ChildResult r = run_child_capturing_stdout([&] {
      feenableexcept(FE_INVALID | FE_DIVBYZERO);
      for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        // Shape and values come from separate sources, with seeds 1 to 12 and 100 to 111, so the
        // number of draws a shape takes does not shift the values.
        SeededSource shape_src(seed), value_src(seed + 99);
        Invocation v = b.make(Shape::drawn(shape_src), value_src);
        // Exit code 3 marks a failed check. A trap ends the child by a signal instead, and
        // WIFEXITED below tells the two apart in the message.
        if (!checked_call(b, v).empty()) return 3;
      }
      return 0;
    });
    EXPECT_TRUE(r.exited(0)) << b.row->name
                             << (WIFEXITED(r.status) ? " failed its checks"
                                                     : " trapped or crashed");
  }
}

}  // namespace
}  // namespace korvex::testing
