// Fuzzes korvex-fit's CSV reader: any bytes either read or fail with an
// InputError (never a crash, a hang or another exception), and the result
// does not depend on how the reads cut the bytes nor on how the reader cuts
// the rows: the same table, or the same message, whether the source hands
// them out whole or in pieces of 1 to 16 bytes, and whether one thread reads
// every row in turn or 2 to 5 threads read chunks of 1 to 64 bytes each.
// Every column read has one entry per row.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "csv_table.hpp"
#include "engine/error.hpp"

namespace {

using korvex::cli::ByteReader;
using korvex::cli::ColumnKind;
using korvex::cli::CsvReading;
using korvex::cli::CsvTable;

// The whole result as one text: the message, or every value and line.
std::string outcome(const std::string &bytes, std::size_t piece, const CsvReading &how) {
  std::size_t at = 0;
  const ByteReader source = [&](char *buffer, std::size_t size) -> long {
    const std::size_t n = std::min({size, piece, bytes.size() - at});
    std::memcpy(buffer, bytes.data() + at, n);
    at += n;
    return static_cast<long>(n);
  };
  try {
    const CsvTable t = korvex::cli::read_csv(
        source, "f.csv", {{"a", ColumnKind::numbers}, {"b", ColumnKind::labels}}, how);
    std::string s = "rows " + std::to_string(t.rows()) + " utf8 " + t.first_non_utf8 + "\n";
    if (t.numbers[0].size() != t.rows() || t.labels[1].size() != t.rows()) {
      std::fprintf(stderr, "csv_reader_fuzz: a column's length is not the row count\n");
      std::abort();
    }
    for (std::size_t r = 0; r < t.rows(); ++r) {
      char num[64];
      std::snprintf(num, sizeof num, "%a", t.numbers[0][r]);
      s += std::to_string(t.line[r]) + " " + num + " " +
           (t.labels[1].missing(r) ? "<NA>" : std::string(t.labels[1][r])) + "\n";
    }
    return s;
  } catch (const korvex::engine::InputError &e) {
    return std::string("error ") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const CsvReading chunks{2 + data[1] % 4, std::size_t{1} + data[1] / 4, 0};
  const std::string bytes(reinterpret_cast<const char *>(data) + 2, size - 2);
  const std::string whole = outcome(bytes, bytes.size() + 1, CsvReading{});
  const std::string cut = outcome(bytes, piece, CsvReading{});
  if (whole != cut) {
    std::fprintf(stderr, "csv_reader_fuzz: reads of %zu bytes give\n%s\ninstead of\n%s\n", piece,
                 cut.c_str(), whole.c_str());
    std::abort();
  }
  const std::string by_chunks = outcome(bytes, piece, chunks);
  if (whole != by_chunks) {
    std::fprintf(stderr,
                 "csv_reader_fuzz: %d threads with chunks of %zu bytes give\n%s\ninstead of\n%s\n",
                 chunks.threads, chunks.chunk_bytes, by_chunks.c_str(), whole.c_str());
    std::abort();
  }
  return 0;
}
