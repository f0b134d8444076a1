// Time and peak memory of korvex-fit's CSV reader on a file of numbers:
//   csv_reader_bench FILE COLUMNS REPEATS [THREADS]
// reads the first COLUMNS columns of FILE as numbers REPEATS times on
// THREADS threads (1) and prints the best wall time and the growth of the
// peak resident size over the first read, beside the file's size and the
// size of the doubles read.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "csv_table.hpp"

namespace {

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::vector<std::string> header(const std::string &file) {
  std::FILE *f = std::fopen(file.c_str(), "rb");
  std::vector<std::string> names;
  if (f == nullptr) return names;
  std::string cur;
  for (int c = std::fgetc(f); c != EOF && c != '\n'; c = std::fgetc(f)) {
    if (c == ',')
      names.push_back(cur), cur.clear();
    else if (c != '"' && c != '\r')
      cur += static_cast<char>(c);
  }
  names.push_back(cur);
  std::fclose(f);
  return names;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: csv_reader_bench FILE COLUMNS REPEATS [THREADS]\n");
    return 2;
  }
  const std::string file = argv[1];
  const std::size_t ncol = std::strtoul(argv[2], nullptr, 10);
  const int repeats = std::atoi(argv[3]);
  korvex::cli::CsvReading how;
  how.threads = argc == 5 ? std::max(1, std::atoi(argv[4])) : 1;
  std::vector<korvex::cli::ColumnRequest> wanted;
  const std::vector<std::string> names = header(file);
  for (std::size_t j = 0; j < ncol && j < names.size(); ++j)
    wanted.push_back({names[j], korvex::cli::ColumnKind::numbers});
  struct stat st {};
  stat(file.c_str(), &st);
  const long before = peak_kib();
  double best = 1e300, growth_mib = 0.0;
  std::size_t rows = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const korvex::cli::CsvTable t = korvex::cli::read_csv(file, wanted, how);
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    rows = t.rows();
    if (r == 0) growth_mib = static_cast<double>(peak_kib() - before) / 1024.0;
  }
  const double file_mib = static_cast<double>(st.st_size) / (1024.0 * 1024.0);
  const double data_mib = static_cast<double>(rows * wanted.size() * 8) / (1024.0 * 1024.0);
  std::printf("rows %zu  columns %zu  file %.1f MiB  doubles %.1f MiB\n", rows, wanted.size(),
              file_mib, data_mib);
  std::printf("best of %d: %.3f s (%.0f MB/s), %d thread%s\n", repeats, best,
              static_cast<double>(st.st_size) / best / 1e6, how.threads,
              how.threads == 1 ? "" : "s");
  std::printf("peak memory growth: %.1f MiB = %.2f x the file, %.2f x the doubles\n", growth_mib,
              growth_mib / file_mib, growth_mib / data_mib);
  return 0;
}
