// The columns korvex-fit reads from a CSV file with a header row: numeric
// columns parsed straight into doubles, label columns kept as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::cli {

enum class ColumnKind { numbers, labels };

struct ColumnRequest {
  std::string name;
  ColumnKind kind = ColumnKind::numbers;
  // An optional column the file does not have is read as missing in every
  // row instead of being refused.
  bool optional = false;
};

// The labels of one column, each distinct text held once and a code per row.
class LabelColumn {
 public:
  static constexpr std::uint32_t kMissing = UINT32_MAX;

  [[nodiscard]] std::size_t size() const { return codes_.size(); }
  [[nodiscard]] bool missing(std::size_t row) const { return codes_[row] == kMissing; }
  // The row's text; "" for a missing one.
  [[nodiscard]] std::string_view operator[](std::size_t row) const {
    return missing(row) ? std::string_view() : std::string_view(distinct_[codes_[row]]);
  }
  // Distinct texts in order of first appearance; codes()[r] indexes them.
  [[nodiscard]] const std::vector<std::string> &distinct() const { return distinct_; }
  [[nodiscard]] const std::vector<std::uint32_t> &codes() const { return codes_; }
  // NUL-terminated texts of every row for a C caller, NULL for a missing
  // one; valid while this column lives unchanged.
  [[nodiscard]] std::vector<const char *> c_strings() const;

  void push_code(std::uint32_t code) { codes_.push_back(code); }
  void reserve(std::size_t rows) { codes_.reserve(rows); }
  std::uint32_t add_distinct(std::string text);

 private:
  std::vector<std::string> distinct_;
  std::vector<std::uint32_t> codes_;
};

struct CsvTable {
  std::string file;                // as named by the user
  std::vector<std::string> names;  // the requested columns, in request order
  std::vector<ColumnKind> kinds;
  std::vector<std::vector<double>> numbers;  // numbers[c]: column c if numeric (NaN: missing)
  std::vector<LabelColumn> labels;           // labels[c]: column c if labels
  std::vector<std::int64_t> line;            // file line on which data row r starts, from 1
  // Where the first text that is not valid UTF-8 was met among the column
  // names and the labels read ("" when everything read is UTF-8), as
  // `"file" line 3, column "city"`.
  std::string first_non_utf8;

  [[nodiscard]] std::size_t rows() const { return line.size(); }
  [[nodiscard]] std::size_t index(const std::string &name) const;  // of a requested column
};

// Fills up to `size` bytes at `buffer`: the count, 0 at the end of the data,
// or -1 with errno set.
using ByteReader = std::function<long(char *buffer, std::size_t size)>;

// How read_csv divides its work; the table and any error are the same bits
// and words for every setting.
struct CsvReading {
  // Threads splitting and converting chunks of rows side by side; 1 reads
  // every row in turn on the calling thread, 0 takes one per CPU of the
  // process's affinity mask.
  int threads = 1;
  // Bytes of text per thread taken at a time: with several threads the
  // reader holds about threads x chunk_bytes bytes of the file.
  std::size_t chunk_bytes = std::size_t{1} << 21;
  // The data's size in bytes when known (0: unknown), so that the columns
  // are given their room once and a small file is read on fewer threads
  // (one per MiB at most); read_csv of a file finds it itself.
  std::size_t size_hint = 0;
};

// Reads the requested columns of a CSV file ("-": standard input).
//
// Format: fields separated by commas, records by LF, CRLF or CR; a leading
// byte-order mark is skipped; blanks (space, tab) around a field are dropped;
// a record of blanks alone is skipped.  A field in double quotes may hold
// commas, line breaks and doubled quotes ("say ""hi"""), as R's write.csv
// and spreadsheets write them.  "" and NA are missing values (NaN in a
// numeric column).  A numeric field is a decimal number, optionally signed,
// in the range of a double.  Bytes are taken as they are: labels need not be
// UTF-8 (first_non_utf8 tells where they are not).
//
// Throws InputError naming the file, its line and the column: a read error
// (the system's reason), a missing or repeated requested column, a row with
// another number of fields than the header, a quote left open at the end of
// the file, text after a closing quote, a NUL byte, a non-numeric, non-finite
// or out-of-range value in a numeric column.  The first fault in the file's
// order is the one reported, and a read error only once the rows before it
// are read.
[[nodiscard]] CsvTable read_csv(const std::string &file, const std::vector<ColumnRequest> &wanted,
                                const CsvReading &how = {});

// The same from any source of bytes; `file` names it in messages.
[[nodiscard]] CsvTable read_csv(const ByteReader &source, const std::string &file,
                                const std::vector<ColumnRequest> &wanted,
                                const CsvReading &how = {});

// The cells of label column c as numbers when every one of its labels reads
// as a number (as R's read.csv or pandas would read it), a missing cell as
// NaN; nothing when some label does not.
[[nodiscard]] std::optional<std::vector<double>> labels_as_numbers(const CsvTable &table,
                                                                   std::size_t c);

// `text` quoted for a one-line message: control bytes escaped as \n, \t,
// \xHH, and a long text cut to its first 60 bytes followed by "...".
[[nodiscard]] std::string shown(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
[[nodiscard]] bool is_utf8(std::string_view text);

}  // namespace korvex::cli
