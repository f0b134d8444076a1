#include "csv_table.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "engine/error.hpp"
#include "working_directory.hpp"

namespace korvex::cli {
using engine::InputError;
using engine::quoted;

// The pointers lead into the strings of distinct_. Adding a distinct text may reallocate that
// vector and move short strings, which are stored inside the string objects, so take the pointers
// after the column is complete.
std::vector<const char *> LabelColumn::c_strings() const {
  std::vector<const char *> out(codes_.size());
  for (std::size_t r = 0; r < codes_.size(); ++r)
    out[r] = missing(r) ? nullptr : distinct_[codes_[r]].c_str();
  return out;
}

// Appends without looking for an equal text, so the caller must have checked that it is new. The
// code returned is the position in distinct_ and has to stay below kMissing.
std::uint32_t LabelColumn::add_distinct(std::string text) {
  distinct_.push_back(std::move(text));
  return static_cast<std::uint32_t>(distinct_.size() - 1);
}

// Gives names.size() when the name was not requested; compare with that before using the result as
// an index.
std::size_t CsvTable::index(const std::string &name) const {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

std::string shown(std::string_view text) {
  // Counts bytes of the input, not of the result: 60 control bytes come out as up to 240
  // characters. Bytes from 0x80 up pass unchanged, so the cut may fall inside a UTF-8 character.
  constexpr std::size_t kLongest = 60;
  std::string s = "\"";
  const char *hex = "0123456789abcdef";
  for (std::size_t j = 0; j < text.size() && j < kLongest; ++j) {
    // With a signed char, bytes from 0x80 up would be negative, pass for control bytes and index
    // hex before its start.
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

// The lead byte settles how many bytes follow and which range the second may take; the third and
// fourth are held to 0x80..0xBF. An empty text counts as valid.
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
    // 0xC0 and 0xC1 are in no branch because they could only start overlong two-byte forms;
    // together with stray continuation bytes they end at the final return false.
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
    // Must come before p[1] is read. The difference includes the lead byte: E2 82 at the end of
    // the text leaves 2 bytes with more = 2, so the sequence is incomplete and refused.
    if (end - p <= more) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= more; ++k)
      if (p[k] < 0x80 || p[k] > 0xbf) return false;
    p += more + 1;
  }
  return true;
}

namespace {

// The caller stores both ok and missing; the other three each become an error with its own
// wording.
enum class NumberText { ok, missing, non_numeric, non_finite, out_of_range };

// On missing, v is set to NaN so that the caller can store it like a number. The whole text has to
// be used up: "12x" is non_numeric.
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
  // Leftover text is tested before the range, so "1e999x" is non-numeric while "1e999" is out of
  // range; from_chars moves ptr past the number in the second case too.
  if (r.ptr != e || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
    return NumberText::non_numeric;
  if (r.ec == std::errc::result_out_of_range) return NumberText::out_of_range;
  // from_chars accepts "inf" and "nan". Refusing them here keeps NaN in a numeric column as the
  // mark of a missing value alone.
  if (!std::isfinite(v)) return NumberText::non_finite;
  return NumberText::ok;
}

// A field of the record being read: its bytes in the buffer, without the
// quotes around it.
struct Span {
  // Both pointers lead into the parser's buffer and hold only until the next call of
  // next_record(), which may shift or replace it.
  const char *begin;
  const char *end;
  bool escaped;  // holds doubled quotes
};

// Indexed by unsigned byte. NUL is included so that the scan stops there and can report it; a
// quote is not, so in an unquoted field such as a"b it is an ordinary character.
constexpr std::array<bool, 256> kEndsUnquoted = [] {
  std::array<bool, 256> t{};
  t[','] = t['\n'] = t['\r'] = t[0] = true;
  return t;
}();

inline bool blank(char c) { return c == ' ' || c == '\t'; }

// Together with std::equal_to<> this lets the map be searched with a string_view, so a label
// already seen costs no string allocation.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// The view leads into the buffer, or into scratch when quotes were doubled, so use or copy it
// before the next call with the same scratch. The bytes say ""hi"" become say "hi".
std::string_view field_text(const Span &f, std::string &scratch) {
  if (!f.escaped) return {f.begin, static_cast<std::size_t>(f.end - f.begin)};
  scratch.clear();
  for (const char *p = f.begin; p < f.end; ++p) {
    scratch += *p;
    if (*p == '"') ++p;  // the second quote of a doubled pair
  }
  return scratch;
}

// One record as scan() split it.
struct Record {
  std::vector<Span> fields;
  int inner = 0;              // line breaks inside its quoted fields
  bool quoted_first = false;  // its first field is in quotes
  bool cut_short = false;     // it ends with the data, without a line break
  [[nodiscard]] bool blank() const {
    return fields.size() == 1 && !quoted_first && fields[0].begin == fields[0].end;
  }
};

// Splits text into records and fields and names places in messages.  It
// holds no position, so that threads may split parts of one text at once.
class Splitter {
 public:
  explicit Splitter(const std::string &file) : where_(quoted(file)) {}

  [[nodiscard]] const std::string &where() const { return where_; }
  void set_column_names(const std::vector<std::string> *names) { names_ = names; }
  [[nodiscard]] std::string at_line(std::int64_t line) const {
    return where_ + " line " + std::to_string(line);
  }
  [[nodiscard]] std::string column(std::size_t j) const {
    if (names_ != nullptr && j < names_->size()) return "column " + quoted((*names_)[j]);
    return "field " + std::to_string(j + 1);
  }

  // Splits the record that starts at P, on file line LINE, into R; NEXT is
  // where the following record starts.  False when the text ends at END
  // before the record does and more may follow (EOF false).
  bool scan(const char *p, const char *end, bool eof, std::int64_t line, Record &r,
            const char *&next) const {
    r.fields.clear();
    r.inner = 0;
    r.quoted_first = false;
    r.cut_short = false;
    for (;;) {
      while (p < end && blank(*p)) ++p;
      if (p == end && !eof) return false;
      Span f{p, p, false};
      if (p < end && *p == '"') {
        if (r.fields.empty()) r.quoted_first = true;
        const char *q = p + 1;
        for (;;) {
          while (q < end && *q != '"') {
            if (*q == '\n')
              ++r.inner;
            else if (*q == '\0')
              fail_at(line + r.inner, r.fields.size(), "a NUL byte");
            ++q;
          }
          if (q == end) {
            if (!eof) return false;
            fail_at(line, r.fields.size(),
                    "a quoted field is not closed before the end of the file");
          }
          if (q + 1 < end && q[1] == '"') {
            f.escaped = true;
            q += 2;
            continue;
          }
          break;  // a quote that ends the text is looked at again below
        }
        f.begin = p + 1;
        f.end = q;
        p = q + 1;
        while (p < end && blank(*p)) ++p;
        if (p == end && !eof) return false;
        if (p < end && *p != ',' && *p != '\n' && *p != '\r') {
          if (*p == '\0') fail_at(line + r.inner, r.fields.size(), "a NUL byte");
          fail_at(line + r.inner, r.fields.size(), "text after the closing quote of a field");
        }
      } else {
        const char *q = p;
        while (q < end && !kEndsUnquoted[static_cast<unsigned char>(*q)]) ++q;
        if (q == end && !eof) return false;
        if (q < end && *q == '\0') fail_at(line + r.inner, r.fields.size(), "a NUL byte");
        const char *e = q;
        while (e > p && blank(e[-1])) --e;
        f.end = e;
        p = q;
      }
      r.fields.push_back(f);
      if (p == end) {  // the end of the data without a line break
        r.cut_short = true;
        next = p;
        return true;
      }
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == '\r') {
        if (p + 1 == end && !eof) return false;  // CR LF may be split
        ++p;
        if (p < end && *p == '\n') ++p;
      } else {
        ++p;
      }
      next = p;
      return true;
    }
  }

 private:
  [[noreturn]] void fail_at(std::int64_t line, std::size_t field, const std::string &what) const {
    throw InputError(at_line(line) + ", " + column(field) + ": " + what);
  }

  std::string where_;
  const std::vector<std::string> *names_ = nullptr;
};

// Reads LENGTH bytes at OFFSET of a file into BUFFER: the count, fewer at
// the end of the file, or -1 with errno set.
using PositionalReader = std::function<long(char *buffer, std::size_t length, std::size_t offset)>;

class ChunkThreads;

// The bytes of the source not yet split, read in blocks as large as the
// buffer (from a file, in pieces side by side when there are threads).  A
// read error is kept until every record before it is taken.
class TextBuffer {
 public:
  TextBuffer(const ByteReader &source, const PositionalReader *positional, const std::string &where,
             std::size_t capacity)
      : source_(source),
        positional_(positional),
        where_(where),
        capacity_(std::max<std::size_t>(capacity, 64)),
        buffer_(new char[capacity_]) {}

  [[nodiscard]] const char *begin() const { return buffer_.get() + pos_; }
  [[nodiscard]] const char *end() const { return buffer_.get() + len_; }
  [[nodiscard]] bool eof() const { return eof_; }
  // Whether bytes remain to be split or read.
  [[nodiscard]] bool more() const { return pos_ < len_ || !eof_; }
  void consume_to(const char *p) { pos_ = static_cast<std::size_t>(p - buffer_.get()); }
  // Bytes of the source taken so far (for a guess of the rows still to come).
  [[nodiscard]] std::size_t consumed() const { return offset_ + pos_; }

  // Moves what is left to the front (doubling the buffer when one record
  // fills it) and reads until it is full or the data end.
  void refill(ChunkThreads *threads);

 private:
  void read_in_turn() {
    while (len_ < capacity_) {
      const long n = source_(buffer_.get() + len_, capacity_ - len_);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return;
      }
      if (n == 0) {
        eof_ = true;
        return;
      }
      len_ += static_cast<std::size_t>(n);
    }
  }
  void read_side_by_side(ChunkThreads &threads);

  const ByteReader &source_;
  const PositionalReader *positional_;
  const std::string &where_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t len_ = 0, pos_ = 0, offset_ = 0;
  bool eof_ = false;
  bool bom_checked_ = false;
  int error_ = 0;
};

using LabelIndex = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// The requested columns of a run of consecutive rows, labels coded by their
// order of first appearance in the run.
struct RowChunk {
  struct Labels {
    LabelIndex index;
    std::vector<std::string> distinct;
    std::vector<std::size_t> first_row;  // the chunk's row where each distinct text first is
    std::vector<std::uint32_t> codes;
  };
  std::vector<std::vector<double>> numbers;
  std::vector<Labels> labels;
  std::vector<std::int64_t> line;  // from the chunk's first line on, which is 0

  explicit RowChunk(std::size_t columns) : numbers(columns), labels(columns) {}
  void clear() {
    for (auto &n : numbers) n.clear();
    for (auto &l : labels) {
      l.index.clear();
      l.distinct.clear();
      l.first_row.clear();
      l.codes.clear();
    }
    line.clear();
  }
};

// Where a run of records ends: the start of the first record not taken, the
// file lines taken, and whether a record reaches past the text's end.
struct ChunkEnd {
  const char *stop = nullptr;
  std::int64_t lines = 0;
  bool stalled = false;
};

// The header's fields and the requested columns among them: the one field
// parser both readers call.
struct Layout {
  const Splitter &splitter;
  const std::vector<ColumnKind> &kinds;
  std::vector<int> slot;  // slot[j]: the requested column field j fills, or -1
  std::size_t nfield = 0;

  // Splits and converts the records that start in [BEGIN, LIMIT) of a text
  // that goes on to END (ending the data when EOF) into OUT, the first on
  // file line FIRST_LINE; stops early at a record the text cuts.
  ChunkEnd parse_rows(const char *begin, const char *limit, const char *end, bool eof,
                      std::int64_t first_line, RowChunk &out) const {
    Record rec;
    std::string scratch;
    std::int64_t line = first_line;
    const char *p = begin;
    while (p < limit) {
      const char *next = nullptr;
      if (!splitter.scan(p, end, eof, line, rec, next)) return {p, line - first_line, true};
      const std::int64_t record_line = line;
      p = next;
      line += 1 + rec.inner;
      if (!rec.blank()) convert(rec, record_line, record_line - first_line, out, scratch);
    }
    return {p, line - first_line, false};
  }

 private:
  void convert(const Record &rec, std::int64_t line, std::int64_t chunk_line, RowChunk &out,
               std::string &scratch) const {
    const std::vector<Span> &fields = rec.fields;
    if (fields.size() != nfield) {
      const std::string at = splitter.at_line(line);
      if (fields.size() < nfield && rec.cut_short)
        throw InputError(at + ": the file ends inside this row (" + std::to_string(fields.size()) +
                         " of the header's " + std::to_string(nfield) + " fields)");
      throw InputError(at + ": " + (fields.size() < nfield ? "fewer" : "more") +
                       " fields than the header's " + std::to_string(nfield));
    }
    const std::size_t row = out.line.size();
    for (std::size_t j = 0; j < nfield; ++j) {
      if (slot[j] < 0) continue;
      const auto c = static_cast<std::size_t>(slot[j]);
      const std::string_view text = field_text(fields[j], scratch);
      if (kinds[c] == ColumnKind::numbers) {
        double v = 0.0;
        const NumberText kind = parse_number(text, v);
        if (kind != NumberText::ok && kind != NumberText::missing) {
          std::string message = splitter.at_line(line) + ", " + splitter.column(j) + ": ";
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
      RowChunk::Labels &labels = out.labels[c];
      if (text.empty() || text == "NA") {
        labels.codes.push_back(LabelColumn::kMissing);
        continue;
      }
      auto it = labels.index.find(text);
      if (it == labels.index.end()) {
        it = labels.index.emplace(std::string(text), labels.distinct.size()).first;
        labels.distinct.emplace_back(text);
        labels.first_row.push_back(row);
      }
      labels.codes.push_back(it->second);
    }
    out.line.push_back(chunk_line);
  }
};

// T - 1 threads that, with the calling thread, run fn(i) for i in [0, T).
class ChunkThreads {
 public:
  // Threads that cannot be started are done without: the table does not
  // depend on the count.
  explicit ChunkThreads(int threads) {
    for (int i = 1; i < threads; ++i) {
      try {
        workers_.emplace_back([this, i] { loop(i); });
      } catch (const std::system_error &) {
        break;
      }
    }
    count_ = 1 + static_cast<int>(workers_.size());
  }
  ~ChunkThreads() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    start_.notify_all();
    for (std::thread &t : workers_) t.join();
  }
  ChunkThreads(const ChunkThreads &) = delete;
  ChunkThreads &operator=(const ChunkThreads &) = delete;

  [[nodiscard]] int size() const { return count_; }

  // Calls fn(i) for every i on its own thread (fn(0) on this one); returns
  // once all have returned.  FN must not throw.
  template <class Fn>
  void run(Fn &&fn) {
    std::function<void(int)> job = std::forward<Fn>(fn);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      running_ = count_ - 1;
      ++generation_;
    }
    start_.notify_all();
    job(0);
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return running_ == 0; });
    job_ = nullptr;
  }

 private:
  void loop(int i) {
    std::uint64_t seen = 0;
    for (;;) {
      std::function<void(int)> *job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        job = job_;
      }
      (*job)(i);
      const std::lock_guard<std::mutex> lock(mutex_);
      if (--running_ == 0) finished_.notify_one();
    }
  }

  int count_ = 1;
  std::mutex mutex_;
  std::condition_variable start_, finished_;
  std::function<void(int)> *job_ = nullptr;
  int running_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

void TextBuffer::refill(ChunkThreads *threads) {
  if (error_ != 0) throw InputError("cannot read " + where_ + ": " + std::strerror(error_));
  if (pos_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + pos_, len_ - pos_);
    offset_ += pos_;
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ == capacity_) {
    std::unique_ptr<char[]> bigger(new char[2 * capacity_]);
    std::memcpy(bigger.get(), buffer_.get(), len_);
    buffer_.swap(bigger);
    capacity_ *= 2;
  }
  if (positional_ != nullptr && threads != nullptr && threads->size() > 1)
    read_side_by_side(*threads);
  else
    read_in_turn();
  // The byte-order mark, once its three bytes (or the whole data) are in.
  if (offset_ == 0 && !bom_checked_ && (len_ >= 3 || eof_)) {
    bom_checked_ = true;
    if (len_ >= 3 && std::memcmp(buffer_.get(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
  }
}

// Each thread fills one piece of the free room; the bytes count up to the
// first piece that the end of the file or an error cut short.
void TextBuffer::read_side_by_side(ChunkThreads &threads) {
  const auto n = static_cast<std::size_t>(threads.size());
  const std::size_t room = capacity_ - len_, at = offset_ + len_;
  std::vector<std::size_t> got(n);
  std::vector<int> error(n);
  threads.run([&](int worker) {
    const auto w = static_cast<std::size_t>(worker);
    const std::size_t first = room * w / n, last = room * (w + 1) / n;
    std::size_t k = first;
    while (k < last) {
      const long r = (*positional_)(buffer_.get() + len_ + k, last - k, at + k);
      if (r < 0) {
        if (errno == EINTR) continue;
        error[w] = errno;
        break;
      }
      if (r == 0) break;
      k += static_cast<std::size_t>(r);
    }
    got[w] = k - first;
  });
  for (std::size_t w = 0; w < n; ++w) {
    len_ += got[w];
    if (error[w] != 0) {
      error_ = error[w];
      return;
    }
    if (got[w] < room * (w + 1) / n - room * w / n) {
      eof_ = true;
      return;
    }
  }
}

// The table being built: chunks appended in file order, each column on its
// own thread when there are threads.
class TableBuilder {
 public:
  TableBuilder(CsvTable &out, const Layout &layout)
      : out_(out),
        layout_(layout),
        seen_(out.names.size()),
        field_of_(out.names.size()),
        odd_(out.names.size()) {
    for (std::size_t j = 0; j < layout.slot.size(); ++j)
      if (layout.slot[j] >= 0) field_of_[static_cast<std::size_t>(layout.slot[j])] = j;
  }

  // Room for about ROWS rows in all: capacity that is not written takes no
  // memory, and none is copied as the columns grow.
  void expect_rows(std::size_t rows) {
    for (std::size_t c = 0; c < out_.names.size(); ++c) {
      if (out_.kinds[c] == ColumnKind::numbers)
        out_.numbers[c].reserve(rows);
      else
        out_.labels[c].reserve(rows);
    }
    out_.line.reserve(rows);
  }

  // Appends the first COUNT of CHUNKS; chunk i's first line is file line
  // FIRST_LINE[i].
  void append(const std::vector<RowChunk> &chunks, const std::vector<std::int64_t> &first_line,
              std::size_t count, ChunkThreads *threads) {
    if (threads == nullptr) {
      for (std::size_t u = 0; u < units(); ++u) append_unit(u, chunks, first_line, count);
    } else {
      const auto n = static_cast<std::size_t>(threads->size());
      threads->run([&](int worker) {
        for (auto u = static_cast<std::size_t>(worker); u < units(); u += n)
          append_unit(u, chunks, first_line, count);
      });
    }
    note_first_non_utf8(chunks, first_line);
  }

  // An append in parts that may run side by side: every unit once (each
  // column, then the lines), then note_first_non_utf8.
  [[nodiscard]] std::size_t units() const { return out_.names.size() + 1; }
  void append_unit(std::size_t u, const std::vector<RowChunk> &chunks,
                   const std::vector<std::int64_t> &first_line, std::size_t count) {
    if (u == units() - 1) {
      for (std::size_t i = 0; i < count; ++i)
        for (const std::int64_t l : chunks[i].line) out_.line.push_back(first_line[i] + l);
      return;
    }
    odd_[u] = Place{};
    for (std::size_t i = 0; i < count; ++i) append_column(u, i, chunks[i]);
  }
  // The earliest label new to the table that is not UTF-8, in file order
  // (row, then field), is the table's first text that is not.
  void note_first_non_utf8(const std::vector<RowChunk> &chunks,
                           const std::vector<std::int64_t> &first_line) {
    if (!out_.first_non_utf8.empty()) return;
    const Place *first = nullptr;
    for (const Place &p : odd_)
      if (p.chunk != SIZE_MAX && (first == nullptr || p < *first)) first = &p;
    if (first != nullptr)
      out_.first_non_utf8 = layout_.splitter.at_line(first_line[first->chunk] +
                                                     chunks[first->chunk].line[first->row]) +
                            ", " + layout_.splitter.column(first->field);
  }

 private:
  struct Place {
    std::size_t chunk = SIZE_MAX, row = SIZE_MAX, field = SIZE_MAX;
    bool operator<(const Place &o) const {
      return std::tie(chunk, row, field) < std::tie(o.chunk, o.row, o.field);
    }
  };

  // A label new to the table first appears where it first appears in the
  // chunk.
  void append_column(std::size_t c, std::size_t i, const RowChunk &chunk) {
    if (out_.kinds[c] == ColumnKind::numbers) {
      const std::vector<double> &v = chunk.numbers[c];
      out_.numbers[c].insert(out_.numbers[c].end(), v.begin(), v.end());
      return;
    }
    const RowChunk::Labels &l = chunk.labels[c];
    LabelColumn &column = out_.labels[c];
    std::vector<std::uint32_t> code(l.distinct.size());
    for (std::size_t d = 0; d < l.distinct.size(); ++d) {
      auto it = seen_[c].find(l.distinct[d]);
      if (it == seen_[c].end()) {
        if (odd_[c].chunk == SIZE_MAX && !is_utf8(l.distinct[d]))
          odd_[c] = Place{i, l.first_row[d], field_of_[c]};
        it = seen_[c].emplace(l.distinct[d], column.add_distinct(l.distinct[d])).first;
      }
      code[d] = it->second;
    }
    for (const std::uint32_t k : l.codes)
      column.push_code(k == LabelColumn::kMissing ? k : code[k]);
  }

  CsvTable &out_;
  const Layout &layout_;
  std::vector<LabelIndex> seen_;
  std::vector<std::size_t> field_of_;
  std::vector<Place> odd_;  // per column: its first new label that is not UTF-8 in this append
};

// Where a chunk that starts near P may begin: after the first line break at
// or after P (a CR LF pair taken whole), or END.
const char *after_line_break(const char *p, const char *end) {
  while (p < end && *p != '\n' && *p != '\r') ++p;
  if (p == end) return end;
  if (*p == '\r') {
    if (p + 1 == end) return end;  // CR LF may be split
    if (p[1] == '\n') ++p;
  }
  return p + 1;
}

// Rows the whole data will have, from the bytes and rows taken so far.
std::size_t rows_expected(std::size_t size_hint, std::size_t bytes, std::size_t rows) {
  if (size_hint == 0 || bytes == 0 || rows == 0) return 0;
  const double per_row = static_cast<double>(bytes) / static_cast<double>(rows);
  return static_cast<std::size_t>(1.05 * static_cast<double>(size_hint) / per_row) + 1024;
}

// The one-thread reader: every record split in turn on the calling thread.
void read_rows_in_turn(TextBuffer &text, const Layout &layout, TableBuilder &table,
                       std::int64_t line, std::size_t size_hint) {
  std::vector<RowChunk> chunk(1, RowChunk(layout.kinds.size()));
  std::vector<std::int64_t> first_line(1);
  bool reserved = false;
  while (text.more()) {
    chunk[0].clear();
    const ChunkEnd r =
        layout.parse_rows(text.begin(), text.end(), text.end(), text.eof(), line, chunk[0]);
    first_line[0] = line;
    table.append(chunk, first_line, 1, nullptr);
    line += r.lines;
    text.consume_to(r.stop);
    if (!reserved && !chunk[0].line.empty()) {
      reserved = true;
      table.expect_rows(rows_expected(size_hint, text.consumed(), chunk[0].line.size()));
    }
    if (text.more()) text.refill(nullptr);
  }
}

// The reader by row chunks: each buffer of text is cut at line breaks into
// chunks, and every chunk is split and converted on whichever thread is
// free as if a record started there.  A chunk is kept when the records
// before it, taken in file order, end exactly where it starts (the common
// case: no quoted line break crosses the cut) and it met no error; any other
// chunk is split again from where its predecessor ended, on the calling
// thread, which also names the first error with its true line.  So the
// table and the first error are those of the one-thread reader.  The kept
// chunks of one buffer are appended to the table while the next buffer's
// chunks are split (two sets of chunks take turns), so that the column
// assembly waits for no one.
void read_rows_by_chunks(TextBuffer &text, const Layout &layout, TableBuilder &table,
                         std::int64_t line, std::size_t size_hint, ChunkThreads &threads) {
  // Several chunks per thread: a thread that shares its core with other
  // work then holds up the others by one small chunk, not by a whole share
  // of the buffer.
  constexpr std::size_t kChunksPerThread = 4;
  const std::size_t n = kChunksPerThread * static_cast<std::size_t>(threads.size());
  struct Set {
    std::vector<RowChunk> chunks;
    std::vector<std::int64_t> first_line;
    std::size_t taken = 0;  // chunks kept, not yet appended
  };
  std::array<Set, 2> sets;
  for (Set &set : sets) {
    set.chunks.assign(n, RowChunk(layout.kinds.size()));
    set.first_line.assign(n, 0);
  }
  std::vector<ChunkEnd> ends(n);
  std::vector<char> failed(n);
  std::vector<std::exception_ptr> fault(n + table.units());
  std::vector<const char *> cut(n + 1);
  bool reserved = false;
  std::size_t now = 0;  // the set this buffer's chunks go to; the other waits to be appended
  while (text.more()) {
    Set &split = sets[now], &waiting = sets[1 - now];
    const char *begin = text.begin(), *end = text.end();
    const bool eof = text.eof();
    cut[0] = begin;
    for (std::size_t i = 1; i < n; ++i) {
      const auto at = static_cast<std::size_t>(end - begin) * i / n;
      cut[i] = std::max(cut[i - 1], after_line_break(begin + at, end));
    }
    cut[n] = end;
    // Tasks [0, units) append the waiting set, the others split a chunk each.
    const std::size_t units = waiting.taken > 0 ? table.units() : 0;
    std::atomic<std::size_t> next{0};
    threads.run([&](int) {
      for (std::size_t t = next++; t < units + n; t = next++) {
        try {
          if (t < units) {
            table.append_unit(t, waiting.chunks, waiting.first_line, waiting.taken);
            continue;
          }
          const std::size_t i = t - units;
          split.chunks[i].clear();
          failed[i] = 0;
          try {
            ends[i] = layout.parse_rows(cut[i], cut[i + 1], end, eof, 0, split.chunks[i]);
          } catch (const InputError &) {
            failed[i] = 1;  // named again below if a record starts where the chunk does
          }
        } catch (...) {
          fault[t] = std::current_exception();
        }
      }
    });
    for (const std::exception_ptr &e : fault)
      if (e) std::rethrow_exception(e);
    if (units > 0) {
      table.note_first_non_utf8(waiting.chunks, waiting.first_line);
      waiting.taken = 0;
    }
    const char *at = begin;
    std::size_t rows = 0;
    while (split.taken < n) {
      const std::size_t i = split.taken++;
      if (at != cut[i] || failed[i] != 0) {
        split.chunks[i].clear();
        ends[i] = layout.parse_rows(at, cut[i + 1], end, eof, line, split.chunks[i]);
      }
      split.first_line[i] = line;
      rows += split.chunks[i].line.size();
      line += ends[i].lines;
      at = ends[i].stop;
      if (ends[i].stalled) break;
    }
    if (!reserved && rows > 0) {
      reserved = true;
      table.expect_rows(
          rows_expected(size_hint, text.consumed() + static_cast<std::size_t>(at - begin), rows));
    }
    text.consume_to(at);
    now = 1 - now;
    if (text.more()) text.refill(&threads);
  }
  Set &last = sets[1 - now];
  if (last.taken > 0) table.append(last.chunks, last.first_line, last.taken, &threads);
}

}  // namespace

namespace {

CsvTable read_table(const ByteReader &source, const PositionalReader *positional,
                    const std::string &file, const std::vector<ColumnRequest> &wanted,
                    const CsvReading &how) {
  CsvTable out;
  out.file = file;
  for (const ColumnRequest &w : wanted) {
    out.names.push_back(w.name);
    out.kinds.push_back(w.kind);
  }
  out.numbers.resize(wanted.size());
  out.labels.resize(wanted.size());

  int threads = how.threads;
  if (threads <= 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    threads = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  }
  // A chunk of less than a MiB is not worth a thread.
  constexpr std::size_t kBytesPerThread = std::size_t{1} << 20;
  if (how.size_hint > 0)
    threads = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(threads), how.size_hint / kBytesPerThread));
  threads = std::max(threads, 1);
  Splitter splitter(file);
  constexpr std::size_t kOneThreadBuffer = std::size_t{1} << 22;
  // Several threads read a file's blocks side by side too.
  std::unique_ptr<ChunkThreads> pool;
  if (threads > 1) pool = std::make_unique<ChunkThreads>(threads);
  TextBuffer text(
      source, positional, splitter.where(),
      threads == 1 ? kOneThreadBuffer : static_cast<std::size_t>(threads) * how.chunk_bytes);

  // The header: the first record that is not blank.
  Record rec;
  std::int64_t line = 1, header_line = 0;
  for (;;) {
    if (!text.more()) throw InputError(splitter.where() + " is empty: a header row is needed");
    const char *next = nullptr;
    if (text.begin() == text.end() ||
        !splitter.scan(text.begin(), text.end(), text.eof(), line, rec, next)) {
      text.refill(pool.get());
      continue;
    }
    text.consume_to(next);
    header_line = line;
    line += 1 + rec.inner;
    if (!rec.blank()) break;
  }
  std::string scratch;
  std::vector<std::string> header;
  for (const Span &f : rec.fields) header.emplace_back(field_text(f, scratch));
  splitter.set_column_names(&header);

  Layout layout{splitter, out.kinds, std::vector<int>(header.size(), -1), header.size()};
  std::vector<std::size_t> absent;  // optional columns the file does not have
  for (std::size_t c = 0; c < wanted.size(); ++c) {
    int found = -1;
    for (std::size_t j = 0; j < header.size(); ++j) {
      if (header[j] != wanted[c].name) continue;
      if (found >= 0)
        throw InputError("column " + quoted(wanted[c].name) + " appears twice in " +
                         splitter.where());
      found = static_cast<int>(j);
    }
    if (found < 0 && wanted[c].optional) {
      absent.push_back(c);
      continue;
    }
    if (found < 0)
      throw InputError("column " + quoted(wanted[c].name) + " not found in " + splitter.where());
    layout.slot[static_cast<std::size_t>(found)] = static_cast<int>(c);
    if (out.first_non_utf8.empty() && !is_utf8(wanted[c].name))
      out.first_non_utf8 = splitter.at_line(header_line) + " (the header)";
  }

  TableBuilder table(out, layout);
  if (threads == 1)
    read_rows_in_turn(text, layout, table, line, how.size_hint);
  else
    read_rows_by_chunks(text, layout, table, line, how.size_hint, *pool);
  for (const std::size_t c : absent)
    for (std::size_t r = 0; r < out.rows(); ++r) {
      if (out.kinds[c] == ColumnKind::numbers)
        out.numbers[c].push_back(std::numeric_limits<double>::quiet_NaN());
      else
        out.labels[c].push_code(LabelColumn::kMissing);
    }
  return out;
}

}  // namespace

CsvTable read_csv(const ByteReader &source, const std::string &file,
                  const std::vector<ColumnRequest> &wanted, const CsvReading &how) {
  return read_table(source, nullptr, file, wanted, how);
}

CsvTable read_csv(const std::string &file, const std::vector<ColumnRequest> &wanted,
                  const CsvReading &how) {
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
  CsvReading sized = how;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (sized.size_hint == 0 && regular) sized.size_hint = static_cast<std::size_t>(st.st_size);
  // A regular file named on the command line is read at known offsets, so
  // that several threads can read it.
  const PositionalReader at = [fd](char *buffer, std::size_t length, std::size_t offset) {
    return static_cast<long>(::pread(fd, buffer, length, static_cast<off_t>(offset)));
  };
  const bool positional = !standard_input && regular;
  return read_table(source, positional ? &at : nullptr, file, wanted, sized);
}

std::optional<std::vector<double>> labels_as_numbers(const CsvTable &table, std::size_t c) {
  const LabelColumn &labels = table.labels[c];
  std::vector<double> value(labels.distinct().size());
  for (std::size_t j = 0; j < value.size(); ++j)
    if (parse_number(labels.distinct()[j], value[j]) != NumberText::ok) return std::nullopt;
  std::vector<double> cells(labels.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t r = 0; r < cells.size(); ++r)
    if (!labels.missing(r)) cells[r] = value[labels.codes()[r]];
  return cells;
}

}  // namespace korvex::cli
