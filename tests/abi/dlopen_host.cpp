// A host environment's view: load the library at run time, resolve routines
// by their exported names and call them through plain function pointers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "korvex.h"

namespace {

struct Library {
  void *handle = dlopen(KORVEX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
};

TEST(DlopenHost, ResolvesEcontByNameAndCallsIt) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  using Econt = decltype(&econt_);
  auto *econt = reinterpret_cast<Econt>(dlsym(lib.handle, "econt_"));
  ASSERT_NE(econt, nullptr) << dlerror();

  // One expert, one covariate: every posterior is 1 and OBJ is the sum of
  // ln(g * PROP * f) with g = 1/2 for a zero gate.
  const std::int32_t nind = 3, ncont = 1, nexp = 1, nsplit = 1;
  const double x[3] = {0.0, 1.0, -2.0}, gate[1] = {0.0}, det[1] = {1.0}, inv[1] = {1.0},
               mean[1] = {0.0}, prop[1] = {1.0};
  double post[3] = {-1, -1, -1}, obj = 0.0;
  econt(&nind, &ncont, &nexp, x, post, gate, det, inv, &nsplit, mean, prop, &obj);
  double expected = 0.0;
  for (double xi : x)
    expected += std::log(0.5 * std::exp(-0.5 * xi * xi) / std::sqrt(6.2831854820251465));
  for (double p : post) EXPECT_EQ(p, 1.0);
  EXPECT_NEAR(obj, expected, 1e-12);
}

TEST(DlopenHost, InternalNamesAreNotVisible) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  EXPECT_EQ(dlsym(lib.handle, "_ZN6korvex11format_realEdPc"), nullptr);
  EXPECT_EQ(dlsym(lib.handle, "econt"), nullptr);
}

}  // namespace
