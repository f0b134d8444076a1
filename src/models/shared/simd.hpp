// Lanes of individuals: the model kernels are written once, generic over a
// lane type V, and run on the instruction set chosen once per process.  Four
// mechanisms carry this, each described where it is defined:
//
//   1. Lane templates (here): V = double is one individual at a time, the
//      path of the baseline x86-64 target; D8x2 (AVX2) and D16 (AVX-512) are
//      pairs of GCC vector registers holding consecutive individuals, so that
//      long sums run as two dependency chains.  Kernels use only the
//      operations below (splat, load, store, select, ...) and the lane traits
//      (kVectorRegisters, kTablePermute, kRowFunctions), never a target's
//      name, so family code reads the same for every instruction set.
//   2. The dispatch macro KORVEX_DISPATCHED_KERNEL (end of this file):
//      instantiates a kernel for each lane type under its target attribute
//      and calls the one of active_isa(): the processor's widest set, which
//      the environment variable KORVEX_ISA may narrow (simd.cpp).
//   3. The row functions (vmath_rows.hpp): on AVX-512 a tile's exponentials
//      and logarithms run as whole rows with the instruction set's own
//      scaling, exponent and mantissa instructions (tile.hpp picks them by
//      kRowFunctions).
//   4. run_pass (below): a pass of a long AVX-512 kernel compiled as a
//      function of its own, so that its registers are allocated for itself.
//
// Every operation a kernel applies to a lane is the same IEEE operation in
// every instantiation, except that the wide instances fuse a*b+c into one
// rounding (see KORVEX_WIDE_TARGET): a lane of a vector computes what the
// scalar instance computes for that individual to a few units in the last
// place.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "frame/extent.hpp"

namespace korvex::simd {

// Four and eight doubles: one AVX2 and one AVX-512 register.
typedef double D4 __attribute__((vector_size(32)));
typedef double D8 __attribute__((vector_size(64)));
typedef std::int64_t I4 __attribute__((vector_size(32)));
typedef std::int64_t I8 __attribute__((vector_size(64)));

// Two registers' worth of lanes, operated on half by half.  The long sums of
// the quadratic form are one dependency chain per lane; with two registers in
// flight the adder's latency is hidden.  (GCC's own vectors wider than a
// register fall back to lane-by-lane code for comparisons.)
template <class H>
struct Pair {
  H lo, hi;
  static constexpr int half = sizeof(H) / 8;
  [[gnu::always_inline]] auto &operator[](int j) noexcept {
    return j < half ? lo[j] : hi[j - half];
  }
  [[gnu::always_inline]] auto operator[](int j) const noexcept {
    return j < half ? lo[j] : hi[j - half];
  }
};

#define KORVEX_PAIR_BINARY(OP)                                                                  \
  template <class H>                                                                            \
  [[gnu::always_inline]] inline auto operator OP(const Pair<H> &a, const Pair<H> &b) noexcept { \
    return Pair<decltype(a.lo OP b.lo)>{a.lo OP b.lo, a.hi OP b.hi};                            \
  }                                                                                             \
  template <class H, class S, class = std::enable_if_t<std::is_arithmetic_v<S>>>                \
  [[gnu::always_inline]] inline auto operator OP(const Pair<H> &a, S b) noexcept {              \
    return Pair<decltype(a.lo OP b)>{a.lo OP b, a.hi OP b};                                     \
  }                                                                                             \
  template <class H, class S, class = std::enable_if_t<std::is_arithmetic_v<S>>>                \
  [[gnu::always_inline]] inline auto operator OP(S a, const Pair<H> &b) noexcept {              \
    return Pair<decltype(a OP b.lo)>{a OP b.lo, a OP b.hi};                                     \
  }
KORVEX_PAIR_BINARY(+)
KORVEX_PAIR_BINARY(-)
KORVEX_PAIR_BINARY(*)
KORVEX_PAIR_BINARY(/)
KORVEX_PAIR_BINARY(&)
KORVEX_PAIR_BINARY(|)
KORVEX_PAIR_BINARY(<<)
KORVEX_PAIR_BINARY(>>)
KORVEX_PAIR_BINARY(<)
KORVEX_PAIR_BINARY(>)
KORVEX_PAIR_BINARY(<=)
KORVEX_PAIR_BINARY(>=)
KORVEX_PAIR_BINARY(==)
KORVEX_PAIR_BINARY(!=)
#undef KORVEX_PAIR_BINARY

template <class H>
[[gnu::always_inline]] inline Pair<H> operator-(const Pair<H> &a) noexcept {
  return {-a.lo, -a.hi};
}
template <class H>
[[gnu::always_inline]] inline Pair<H> operator~(const Pair<H> &a) noexcept {
  return {~a.lo, ~a.hi};
}

using D8x2 = Pair<D4>;
using D16 = Pair<D8>;
using I8x2 = Pair<I4>;
using I16 = Pair<I8>;

template <class V>
struct Lane;
template <>
struct Lane<double> {
  static constexpr int width = 1;
  using Int = std::int64_t;
};
template <>
struct Lane<D4> {
  static constexpr int width = 4;
  using Int = I4;
};
template <>
struct Lane<D8> {
  static constexpr int width = 8;
  using Int = I8;
};
template <>
struct Lane<D8x2> {
  static constexpr int width = 8;
  using Int = I8x2;
};
template <>
struct Lane<D16> {
  static constexpr int width = 16;
  using Int = I16;
};

// The widest lane type any target uses: scratch storage is sized for it.
inline constexpr int kMaxWidth = 16;

template <class V>
inline constexpr int width_of = Lane<V>::width;

// What a kernel may ask of its lane type's target instead of naming it:
// the vector registers the target has (32 on AVX-512, 16 elsewhere), for
// register blocks that must fit beside their operands; whether one permute
// picks each lane's value from a table of 16 Reals in two registers
// (AVX-512); whether a tile's exponentials and logarithms go to the row
// functions of vmath_rows.hpp (AVX-512).
template <class V>
inline constexpr int kVectorRegisters = std::is_same_v<V, D16> ? 32 : 16;
template <class V>
inline constexpr bool kTablePermute = std::is_same_v<V, D16>;
template <class V>
inline constexpr bool kRowFunctions = std::is_same_v<V, D16>;

// Every lane equal to x.
template <class V>
[[gnu::always_inline]] inline V splat(double x) noexcept {
  if constexpr (width_of<V> == 1) {
    return x;
  } else {
    V v;
    for (int j = 0; j < width_of<V>; ++j) v[j] = x;
    return v;
  }
}

template <class V>
[[gnu::always_inline]] inline typename Lane<V>::Int splat_int(std::int64_t x) noexcept {
  if constexpr (width_of<V> == 1) {
    return x;
  } else {
    typename Lane<V>::Int v;
    for (int j = 0; j < width_of<V>; ++j) v[j] = x;
    return v;
  }
}

// Lane-wise choice: a where the mask is set, b elsewhere.  A mask is what a
// comparison of two lane values gives (bool for one lane, all-ones/zero
// integers for a vector).
template <class V>
[[gnu::always_inline]] inline typename Lane<V>::Int to_bits(V v) noexcept {
  return std::bit_cast<typename Lane<V>::Int>(v);
}
template <class V>
[[gnu::always_inline]] inline V from_bits(typename Lane<V>::Int v) noexcept {
  return std::bit_cast<V>(v);
}

// Written with bit operations for vectors: GCC splits those into register-wide
// operations, where a vector ?: wider than a register is done lane by lane.
template <class V, class M>
[[gnu::always_inline]] inline V select(M mask, V a, V b) noexcept {
  if constexpr (width_of<V> == 1) {
    return mask ? a : b;
  } else {
    const typename Lane<V>::Int m = mask;
    return from_bits<V>((to_bits(a) & m) | (to_bits(b) & ~m));
  }
}
template <class V, class M>
[[gnu::always_inline]] inline typename Lane<V>::Int select_int(M mask, typename Lane<V>::Int a,
                                                               typename Lane<V>::Int b) noexcept {
  if constexpr (width_of<V> == 1) {
    return mask ? a : b;
  } else {
    const typename Lane<V>::Int m = mask;
    return (a & m) | (b & ~m);
  }
}

// Loads and stores of consecutive individuals.  `n` lanes are valid (a block
// at the end of the data is short); the others read as `fill` and are not
// stored.
template <class V>
struct IsPair : std::false_type {};
template <class H>
struct IsPair<Pair<H>> : std::true_type {};

// Lane-wise a < b ? a : b, and a > b ? a : b: b wherever the two are
// unordered (a NaN in either), the rule of the minimum and maximum
// instructions, so that each is one instruction where a compare and a select
// would be two or more.  lesser(h, x) is x clamped from above at h with a NaN
// x kept, as select(x > h, h, x) gives it.
template <class V>
[[gnu::always_inline]] inline V lesser(V a, V b) noexcept {
  if constexpr (IsPair<V>::value)
    return {lesser(a.lo, b.lo), lesser(a.hi, b.hi)};
  else
    return a < b ? a : b;
}
template <class V>
[[gnu::always_inline]] inline V greater(V a, V b) noexcept {
  if constexpr (IsPair<V>::value)
    return {greater(a.lo, b.lo), greater(a.hi, b.hi)};
  else
    return a > b ? a : b;
}

// The register type of a lane block: a pair's half, otherwise V itself.
template <class V>
struct RegisterOf {
  using type = V;
};
template <class H>
struct RegisterOf<Pair<H>> {
  using type = H;
};

template <class V>
[[gnu::always_inline]] inline V load(const double *p) noexcept {
  if constexpr (IsPair<V>::value) {
    // Half by half, straight into registers.
    using H = decltype(V{}.lo);
    return {load<H>(p), load<H>(p + V::half)};
  } else {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}
template <class V>
[[gnu::always_inline]] inline V load(const double *p, int n, double fill = 0.0) noexcept {
  if (n == width_of<V>) return load<V>(p);
  double tmp[width_of<V>];
  for (int j = 0; j < width_of<V>; ++j) tmp[j] = j < n ? p[j] : fill;
  return load<V>(tmp);
}
template <class V>
[[gnu::always_inline]] inline void store(double *p, V v, int n) noexcept {
  if (n == width_of<V>) {
    if constexpr (IsPair<V>::value) {
      store(p, v.lo, V::half);
      store(p + V::half, v.hi, V::half);
    } else {
      std::memcpy(p, &v, sizeof v);
    }
    return;
  }
  double tmp[width_of<V>];
  std::memcpy(tmp, &v, sizeof v);
  for (int j = 0; j < n; ++j) p[j] = tmp[j];
}

// Lane j of v.
template <class V>
[[gnu::always_inline]] inline double lane(V v, int j) noexcept {
  if constexpr (width_of<V> == 1) {
    (void)j;
    return v;
  } else {
    return v[j];
  }
}

// Sum of the lanes, in lane order.
template <class V>
[[gnu::always_inline]] inline double sum_lanes(V v) noexcept {
  double s = lane(v, 0);
  for (int j = 1; j < width_of<V>; ++j) s += lane(v, j);
  return s;
}

// The instruction sets a kernel is built for, chosen once per process from
// what the processor reports and the environment variable KORVEX_ISA.
enum class Isa : int { kBaseline = 0, kAvx2 = 1, kAvx512 = 2 };

// The set a value of KORVEX_ISA pins on a processor whose widest set is
// `processor`: "baseline", "avx2" or "avx512", narrowed to what the processor
// runs; anything else (or no value) leaves `processor`.  Pinning one set makes
// the results agree bit for bit across machines that run it.
[[nodiscard]] Isa pinned_isa(const char *value, Isa processor) noexcept;
// The widest set this process uses: the processor's, narrowed by KORVEX_ISA
// (read once, at the first dispatch).
[[nodiscard]] Isa best_isa() noexcept;
// The set the kernels use: best_isa() unless a test has narrowed it.
[[nodiscard]] Isa active_isa() noexcept;
// For tests: make every kernel use `isa` (at most best_isa(); a wider request
// is narrowed to it).  Returns the set that was active.
Isa use_isa_for_testing(Isa isa) noexcept;

}  // namespace korvex::simd

// The wide instances may contract a*b+c into fused multiply-adds: one
// rounding instead of two, so their lanes agree with the scalar instance
// (which never fuses) to a few units in the last place rather than bit for
// bit, at half the floating-point instructions in the quadratic forms and
// the polynomials of exp and log.  Each instance is still deterministic.
#define KORVEX_WIDE_TARGET(ISA) __attribute__((target(ISA), optimize("fp-contract=fast")))

// Marks a lambda whose body must be compiled into the kernel that calls it
// (for the kernel's instruction set), as the lane loops' bodies are:
//   for_each_lane<V>(..., [&](Count b, Count i0, int n) KORVEX_INLINE_LAMBDA { ... });
#define KORVEX_INLINE_LAMBDA __attribute__((always_inline))

namespace korvex::simd {

// f(), in the AVX-512 instance of a kernel as a function of its own (compiled
// for that instruction set), elsewhere in place.  The passes of a long AVX-512
// kernel then get their registers allocated each for itself: inlined into one
// body, a change to one pass could move another's accumulators to the stack.
// f is an always-inline lambda, so that its body is compiled where it runs.
#if defined(__clang__)
template <class V, class F>
[[gnu::always_inline]] inline void run_pass(const F &f) noexcept {
  f();
}
#else
template <class F>
[[gnu::noinline]] KORVEX_WIDE_TARGET("avx512f,fma") void run_pass_avx512(const F &f) noexcept {
  f();
}
template <class V, class F>
[[gnu::always_inline]] inline void run_pass(const F &f) noexcept {
  if constexpr (std::is_same_v<V, D16>)
    run_pass_avx512(f);
  else
    f();
}
#endif

}  // namespace korvex::simd

// Defines NAME(const ARGS &) running KERNEL<V>(args) with the lane type of the
// active instruction set: double on the baseline, 8 lanes on AVX2, 16 on
// AVX-512.  KERNEL must be an always-inline function template, so that its
// body is compiled for each target.
#if defined(__clang__)
// The wide lane types lean on GCC's own rules for vector extensions; a clang
// build (the fuzzing build) compiles the one-individual path only, which is
// the same kernel instantiated for double.
// KERNEL names a template, which parentheses would not name.
#define KORVEX_DISPATCHED_KERNEL(NAME, KERNEL, ARGS) \
  /* NOLINTNEXTLINE(bugprone-macro-parentheses) */   \
  void NAME(const ARGS &a) noexcept { KERNEL<double>(a); }
#else
#define KORVEX_DISPATCHED_KERNEL(NAME, KERNEL, ARGS)                             \
  void NAME##_baseline(const ARGS &a) noexcept { KERNEL<double>(a); }            \
  KORVEX_WIDE_TARGET("avx2,fma") void NAME##_avx2(const ARGS &a) noexcept {      \
    KERNEL<::korvex::simd::D8x2>(a);                                             \
  }                                                                              \
  KORVEX_WIDE_TARGET("avx512f,fma") void NAME##_avx512(const ARGS &a) noexcept { \
    KERNEL<::korvex::simd::D16>(a);                                              \
  }                                                                              \
  void NAME(const ARGS &a) noexcept {                                            \
    switch (::korvex::simd::active_isa()) {                                      \
      case ::korvex::simd::Isa::kAvx512: NAME##_avx512(a); return;               \
      case ::korvex::simd::Isa::kAvx2: NAME##_avx2(a); return;                   \
      case ::korvex::simd::Isa::kBaseline: break;                                \
    }                                                                            \
    NAME##_baseline(a);                                                          \
  }
#endif
