#include "csv_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "engine/error.hpp"
#include "working_directory.hpp"

namespace korvex::cli {
using engine::InputError;
using engine::quoted;

std::vector<const char *> LabelColumn::c_strings() const {
  std::vector<const char *> out(codes_.size());
  for (std::size_t r = 0; r < codes_.size(); ++r)
    out[r] = missing(r) ? nullptr : distinct_[codes_[r]].c_str();
  return out;
}

std::uint32_t LabelColumn::add_distinct(std::string text) {
  distinct_.push_back(std::move(text));
  return static_cast<std::uint32_t>(distinct_.size() - 1);
}

std::size_t CsvTable::index(const std::string &name) const {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

std::string shown(std::string_view text) {
  constexpr std::size_t kLongest = 60;
  std::string s = "\"";
  const char *hex = "0123456789abcdef";
  for (std::size_t j = 0; j < text.size() && j < kLongest; ++j) {
    const auto c = static_cast<unsigned char>(text[j]);
    if (c == '\n')
      s += "\\n";
    else if (c == '\r')
      s += "\\r";
    else if (c == '\t')
      s += "\\t";
    else if (c < 0x20 || c == 0x7f)
      s += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    else
      s += static_cast<char>(c);
  }
  if (text.size() > kLongest) s += "...";
  return s + "\"";
}

bool is_utf8(std::string_view text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int more = 0;
    unsigned lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf)
      more = 1;
    else if (c == 0xe0)
      more = 2, lo = 0xa0;  // no overlong three-byte form
    else if (c == 0xed)
      more = 2, hi = 0x9f;  // no surrogates
    else if (c >= 0xe1 && c <= 0xef)
      more = 2;
    else if (c == 0xf0)
      more = 3, lo = 0x90;  // no overlong four-byte form
    else if (c >= 0xf1 && c <= 0xf3)
      more = 3;
    else if (c == 0xf4)
      more = 3, hi = 0x8f;  // nothing past U+10FFFF
    else
      return false;
    if (end - p <= more) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= more; ++k)
      if (p[k] < 0x80 || p[k] > 0xbf) return false;
    p += more + 1;
  }
  return true;
}

namespace {

enum class NumberText { ok, missing, non_numeric, non_finite, out_of_range };

NumberText parse_number(std::string_view s, double &v) {
  if (s.empty() || s == "NA") {
    v = std::numeric_limits<double>::quiet_NaN();
    return NumberText::missing;
  }
  const char *b = s.data();
  const char *e = b + s.size();
  // from_chars takes a minus sign only; a plus sign must be followed by the
  // number itself, not by another sign.
  if (*b == '+') {
    ++b;
    if (b == e || *b == '-' || *b == '+') return NumberText::non_numeric;
  }
  const auto r = std::from_chars(b, e, v);
  if (r.ptr != e || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
    return NumberText::non_numeric;
  if (r.ec == std::errc::result_out_of_range) return NumberText::out_of_range;
  if (!std::isfinite(v)) return NumberText::non_finite;
  return NumberText::ok;
}

// A field of the record being read: its bytes in the buffer, without the
// quotes around it.
struct Span {
  const char *begin;
  const char *end;
  bool escaped;  // holds doubled quotes
};

constexpr std::array<bool, 256> kEndsUnquoted = [] {
  std::array<bool, 256> t{};
  t[','] = t['\n'] = t['\r'] = t[0] = true;
  return t;
}();

inline bool blank(char c) { return c == ' ' || c == '\t'; }

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Splits the bytes into records and fields, reading the source in blocks;
// a record that a block cuts is scanned again whole once more bytes are in.
class Parser {
 public:
  Parser(const ByteReader &source, const std::string &file)
      : source_(source), where_(quoted(file)), buffer_(new char[capacity_]) {}

  // Reads the next record that is not blank into fields(); false at the end.
  bool next_record() {
    for (;;) {
      if (pos_ == len_) {
        if (eof_) return false;
        refill();
        continue;
      }
      const char *next = nullptr;
      int inner = 0;
      if (!scan(buffer_.get() + pos_, buffer_.get() + len_, next, inner)) {
        refill();
        continue;
      }
      pos_ = static_cast<std::size_t>(next - buffer_.get());
      record_line_ = line_;
      line_ += 1 + inner;
      const bool blank_record =
          fields_.size() == 1 && !quoted_first_ && fields_[0].begin == fields_[0].end;
      if (!blank_record) return true;
    }
  }

  [[nodiscard]] const std::vector<Span> &fields() const { return fields_; }
  [[nodiscard]] std::int64_t record_line() const { return record_line_; }
  // Whether the last record ended with the data, without a line break.
  [[nodiscard]] bool cut_short() const { return cut_short_; }
  [[nodiscard]] const std::string &where() const { return where_; }
  void set_column_names(const std::vector<std::string> *names) { names_ = names; }

  [[nodiscard]] std::string at_line(std::int64_t line) const {
    return where_ + " line " + std::to_string(line);
  }
  [[nodiscard]] std::string column(std::size_t j) const {
    if (names_ != nullptr && j < names_->size()) return "column " + quoted((*names_)[j]);
    return "field " + std::to_string(j + 1);
  }

 private:
  [[noreturn]] void fail_at(int inner, std::size_t field, const std::string &what) const {
    throw InputError(at_line(line_ + inner) + ", " + column(field) + ": " + what);
  }

  // Splits the record at `p` into fields_; false when the buffer ends before
  // the record does and more data may follow.
  bool scan(const char *p, const char *end, const char *&next, int &inner) {
    fields_.clear();
    quoted_first_ = false;
    cut_short_ = false;
    for (;;) {
      while (p < end && blank(*p)) ++p;
      if (p == end && !eof_) return false;
      Span f{p, p, false};
      if (p < end && *p == '"') {
        if (fields_.empty()) quoted_first_ = true;
        const char *q = p + 1;
        for (;;) {
          while (q < end && *q != '"') {
            if (*q == '\n')
              ++inner;
            else if (*q == '\0')
              fail_at(inner, fields_.size(), "a NUL byte");
            ++q;
          }
          if (q == end) {
            if (!eof_) return false;
            throw InputError(at_line(line_) + ", " + column(fields_.size()) +
                             ": a quoted field is not closed before the end of the file");
          }
          if (q + 1 < end && q[1] == '"') {
            f.escaped = true;
            q += 2;
            continue;
          }
          break;  // a quote that ends the block is looked at again below
        }
        f.begin = p + 1;
        f.end = q;
        p = q + 1;
        while (p < end && blank(*p)) ++p;
        if (p == end && !eof_) return false;
        if (p < end && *p != ',' && *p != '\n' && *p != '\r') {
          if (*p == '\0') fail_at(inner, fields_.size(), "a NUL byte");
          fail_at(inner, fields_.size(), "text after the closing quote of a field");
        }
      } else {
        const char *q = p;
        while (q < end && !kEndsUnquoted[static_cast<unsigned char>(*q)]) ++q;
        if (q == end && !eof_) return false;
        if (q < end && *q == '\0') fail_at(inner, fields_.size(), "a NUL byte");
        const char *e = q;
        while (e > p && blank(e[-1])) --e;
        f.end = e;
        p = q;
      }
      fields_.push_back(f);
      if (p == end) {  // the end of the data without a line break
        cut_short_ = true;
        next = p;
        return true;
      }
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == '\r') {
        if (p + 1 == end && !eof_) return false;  // CR LF may be split
        ++p;
        if (p < end && *p == '\n') ++p;
      } else {
        ++p;
      }
      next = p;
      return true;
    }
  }

  void refill() {
    if (pos_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    if (len_ == capacity_) {  // one record longer than the buffer
      std::unique_ptr<char[]> bigger(new char[2 * capacity_]);
      std::memcpy(bigger.get(), buffer_.get(), len_);
      buffer_.swap(bigger);
      capacity_ *= 2;
    }
    for (;;) {
      const long n = source_(buffer_.get() + len_, capacity_ - len_);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw InputError("cannot read " + where_ + ": " + std::strerror(errno));
      }
      if (n == 0) eof_ = true;
      len_ += static_cast<std::size_t>(n);
      break;
    }
    // The byte-order mark, once its three bytes (or the whole data) are in.
    if (line_ == 1 && !bom_checked_ && (len_ >= 3 || eof_)) {
      bom_checked_ = true;
      if (len_ >= 3 && std::memcmp(buffer_.get(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
    }
  }

  const ByteReader &source_;
  std::string where_;
  std::size_t capacity_ = std::size_t{1} << 22;
  std::unique_ptr<char[]> buffer_;
  std::size_t len_ = 0, pos_ = 0;
  bool eof_ = false;
  bool bom_checked_ = false;
  std::int64_t line_ = 1;  // line on which the next record starts
  std::int64_t record_line_ = 0;
  std::vector<Span> fields_;
  bool quoted_first_ = false;
  bool cut_short_ = false;
  const std::vector<std::string> *names_ = nullptr;
};

std::string_view field_text(const Span &f, std::string &scratch) {
  if (!f.escaped) return {f.begin, static_cast<std::size_t>(f.end - f.begin)};
  scratch.clear();
  for (const char *p = f.begin; p < f.end; ++p) {
    scratch += *p;
    if (*p == '"') ++p;  // the second quote of a doubled pair
  }
  return scratch;
}

}  // namespace

CsvTable read_csv(const ByteReader &source, const std::string &file,
                  const std::vector<ColumnRequest> &wanted) {
  CsvTable out;
  out.file = file;
  for (const ColumnRequest &w : wanted) {
    out.names.push_back(w.name);
    out.kinds.push_back(w.kind);
  }
  out.numbers.resize(wanted.size());
  out.labels.resize(wanted.size());

  Parser parser(source, file);
  std::string scratch;
  if (!parser.next_record()) throw InputError(parser.where() + " is empty: a header row is needed");
  std::vector<std::string> header;
  for (const Span &f : parser.fields()) header.emplace_back(field_text(f, scratch));
  parser.set_column_names(&header);

  // slot[j]: the requested column that field j fills, or -1.
  std::vector<int> slot(header.size(), -1);
  std::vector<std::size_t> absent;  // optional columns the file does not have
  for (std::size_t c = 0; c < wanted.size(); ++c) {
    int found = -1;
    for (std::size_t j = 0; j < header.size(); ++j) {
      if (header[j] != wanted[c].name) continue;
      if (found >= 0)
        throw InputError("column " + quoted(wanted[c].name) + " appears twice in " +
                         parser.where());
      found = static_cast<int>(j);
    }
    if (found < 0 && wanted[c].optional) {
      absent.push_back(c);
      continue;
    }
    if (found < 0)
      throw InputError("column " + quoted(wanted[c].name) + " not found in " + parser.where());
    slot[static_cast<std::size_t>(found)] = static_cast<int>(c);
    if (out.first_non_utf8.empty() && !is_utf8(wanted[c].name))
      out.first_non_utf8 = parser.at_line(parser.record_line()) + " (the header)";
  }

  std::vector<std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>> seen(
      wanted.size());
  const std::size_t nfield = header.size();
  while (parser.next_record()) {
    const std::vector<Span> &fields = parser.fields();
    const std::int64_t line = parser.record_line();
    if (fields.size() != nfield) {
      const std::string at = parser.at_line(line);
      if (fields.size() < nfield && parser.cut_short())
        throw InputError(at + ": the file ends inside this row (" + std::to_string(fields.size()) +
                         " of the header's " + std::to_string(nfield) + " fields)");
      throw InputError(at + ": " + (fields.size() < nfield ? "fewer" : "more") +
                       " fields than the header's " + std::to_string(nfield));
    }
    for (std::size_t j = 0; j < nfield; ++j) {
      if (slot[j] < 0) continue;
      const auto c = static_cast<std::size_t>(slot[j]);
      const std::string_view text = field_text(fields[j], scratch);
      if (out.kinds[c] == ColumnKind::numbers) {
        double v = 0.0;
        const NumberText kind = parse_number(text, v);
        if (kind != NumberText::ok && kind != NumberText::missing) {
          std::string message = parser.at_line(line) + ", " + parser.column(j) + ": ";
          if (kind == NumberText::non_numeric) {
            message.append("non-numeric value ").append(shown(text));
          } else {
            message.append("value ").append(shown(text));
            message.append(kind == NumberText::non_finite ? " is not a finite number"
                                                          : " is out of the range of a double");
          }
          throw InputError(message);
        }
        out.numbers[c].push_back(v);
        continue;
      }
      LabelColumn &labels = out.labels[c];
      if (text.empty() || text == "NA") {
        labels.push_code(LabelColumn::kMissing);
        continue;
      }
      auto &index = seen[c];
      auto it = index.find(text);
      if (it == index.end()) {
        if (out.first_non_utf8.empty() && !is_utf8(text))
          out.first_non_utf8 = parser.at_line(line) + ", " + parser.column(j);
        it = index.emplace(std::string(text), labels.add_distinct(std::string(text))).first;
      }
      labels.push_code(it->second);
    }
    out.line.push_back(line);
  }
  for (const std::size_t c : absent)
    for (std::size_t r = 0; r < out.rows(); ++r) {
      if (out.kinds[c] == ColumnKind::numbers)
        out.numbers[c].push_back(std::numeric_limits<double>::quiet_NaN());
      else
        out.labels[c].push_code(LabelColumn::kMissing);
    }
  return out;
}

CsvTable read_csv(const std::string &file, const std::vector<ColumnRequest> &wanted) {
  const bool standard_input = file == "-";
  const int fd = standard_input ? STDIN_FILENO
                                : ::openat(user_directory(), file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InputError("cannot open " + quoted(file) + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) ::close(fd);
    }
  } closer{fd, !standard_input};
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const ByteReader source = [fd](char *buffer, std::size_t size) {
    return static_cast<long>(::read(fd, buffer, size));
  };
  return read_csv(source, file, wanted);
}

korvex_status add_to_problem(korvex_problem *problem, const CsvTable &table, std::size_t c) {
  const char *name = table.names[c].c_str();
  const auto n = static_cast<std::int64_t>(table.rows());
  if (table.kinds[c] == ColumnKind::numbers)
    return korvex_problem_add_numeric(problem, name, n, table.numbers[c].data());
  const LabelColumn &labels = table.labels[c];
  std::vector<double> value(labels.distinct().size());
  bool numbers = true;
  for (std::size_t j = 0; j < value.size() && numbers; ++j)
    numbers = parse_number(labels.distinct()[j], value[j]) == NumberText::ok;
  if (!numbers) return korvex_problem_add_labels(problem, name, n, labels.c_strings().data());
  std::vector<double> cells(labels.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t r = 0; r < cells.size(); ++r)
    if (!labels.missing(r)) cells[r] = value[labels.codes()[r]];
  return korvex_problem_add_numeric(problem, name, n, cells.data());
}

}  // namespace korvex::cli
