#include "csv_table.hpp"

#include <cerrno>
#include <cstring>

// The parser's reader thread buys nothing for files read once, front to back.
#define CSV_IO_NO_THREAD
// The parser copies file names with strncpy into a buffer it terminates
// itself; the truncation warning is about that code, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#include <libfccp/csv.h>
#pragma GCC diagnostic pop

#include "engine/error.hpp"

namespace korvex::engine {
namespace {

using Quote = io::double_quote_escape<',', '"'>;
using Trim = io::trim_chars<' ', '\t'>;

std::vector<std::string> header_fields(char *line) {
  std::vector<std::string> fields;
  while (line != nullptr) {
    char *begin = nullptr;
    char *end = nullptr;
    io::detail::chop_next_column<Quote>(line, begin, end);
    Trim::trim(begin, end);
    Quote::unescape(begin, end);
    fields.emplace_back(begin, end);
  }
  return fields;
}

}  // namespace

CsvColumns read_csv_columns(const std::string &file, const std::vector<std::string> &wanted) {
  CsvColumns out;
  out.file = file;
  out.names = wanted;
  out.cells.resize(wanted.size());

  // fopen ourselves so that the reason of a failure is the system's own.
  std::FILE *f = std::fopen(file.c_str(), "rb");
  if (f == nullptr)
    throw InputError("cannot open " + quoted(file) + ": " + std::strerror(errno));
  io::LineReader reader(file, f);

  const std::string where = quoted(file);
  char *line = nullptr;
  try {
    do line = reader.next_line();
    while (line != nullptr && io::empty_line_comment::is_comment(line));
  } catch (const io::error::base &e) {
    throw InputError(where + ": " + e.what());
  }
  if (line == nullptr) throw InputError(where + " is empty: a header row is needed");
  std::vector<std::string> header;
  try {
    header = header_fields(line);
  } catch (const io::error::escaped_string_not_closed &) {
    throw InputError(where + " line " + std::to_string(reader.get_file_line()) +
                     ": a quoted field is not closed");
  }

  // col_order[j]: the requested column that field j fills, or -1.
  std::vector<int> col_order(header.size(), -1);
  for (std::size_t c = 0; c < wanted.size(); ++c) {
    int found = -1;
    for (std::size_t j = 0; j < header.size(); ++j) {
      if (header[j] != wanted[c]) continue;
      if (found >= 0)
        throw InputError("column " + quoted(wanted[c]) + " appears twice in " + where);
      found = static_cast<int>(j);
    }
    if (found < 0) throw InputError("column " + quoted(wanted[c]) + " not found in " + where);
    // Several roles may name one column; the parser fills one slot per field,
    // so a column asked for twice is copied after parsing.
    if (col_order[found] < 0) col_order[found] = static_cast<int>(c);
  }
  std::vector<std::size_t> source(wanted.size());
  for (std::size_t c = 0; c < wanted.size(); ++c)
    for (std::size_t j = 0; j < header.size(); ++j)
      if (header[j] == wanted[c]) source[c] = static_cast<std::size_t>(col_order[j]);

  std::vector<char *> slots(wanted.size(), nullptr);
  for (;;) {
    try {
      line = reader.next_line();
    } catch (const io::error::base &e) {
      throw InputError(where + ": " + e.what());
    }
    if (line == nullptr) break;
    if (io::empty_line_comment::is_comment(line)) continue;
    const std::string at = where + " line " + std::to_string(reader.get_file_line());
    try {
      io::detail::parse_line<Trim, Quote>(line, slots.data(), col_order);
    } catch (const io::error::too_few_columns &) {
      throw InputError(at + ": fewer fields than the header's " + std::to_string(header.size()));
    } catch (const io::error::too_many_columns &) {
      throw InputError(at + ": more fields than the header's " + std::to_string(header.size()));
    } catch (const io::error::escaped_string_not_closed &) {
      throw InputError(at + ": a quoted field is not closed");
    }
    for (std::size_t c = 0; c < wanted.size(); ++c) out.cells[c].emplace_back(slots[source[c]]);
    out.line.push_back(reader.get_file_line());
  }
  return out;
}

}  // namespace korvex::engine
