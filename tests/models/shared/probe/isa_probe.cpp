// Prints the instruction set the kernels dispatch to in this process, then the
// bit patterns of the E-step workload's outputs, one per line in hexadecimal.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "models/shared/isa_workload.hpp"
#include "models/shared/simd.hpp"

int main() {
  std::printf("%d\n", static_cast<int>(korvex::simd::active_isa()));
  for (const double v : korvex::testing::isa_workload_outputs()) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::printf("%016" PRIx64 "\n", bits);
  }
  return 0;
}
