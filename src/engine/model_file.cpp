/*
 * Turns a fitted model into JSON text and back, and reads and writes whole files. Loading parses
 * the text, settles format and version, then takes members through small typed readers that report
 * faults through damaged(). Names and labels are read before the parameters, because their counts
 * fix the length of every parameter array. The inverse covariances are derived last, from values
 * already checked for size, finiteness and symmetry. The file functions know nothing of models and
 * report failures as OutputError, through system_error().
 */
#include "engine/model_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/covariance.hpp"
#include "engine/error.hpp"

namespace korvex::engine {
namespace {

using nlohmann::json;

// The position of a label stands for its code, so the list must keep its order; coding_from()
// reads the same shape back.
json coding(const Coding &c) { return {{"column", c.column}, {"labels", c.labels}}; }

[[noreturn]] void damaged(const std::string &why) {
  throw InputError("the model file is damaged: " + why);
}

// Returns a reference into j, valid only while j lives. A missing name has to be caught here: at()
// would throw json's own exception, and model_from_json catches those only around the parse.
const json &member(const json &j, const char *name) {
  if (!j.is_object() || !j.contains(name)) damaged("it has no \"" + std::string(name) + "\"");
  return j.at(name);
}

std::string text(const json &j, const char *name) {
  const json &v = member(j, name);
  if (!v.is_string()) damaged(quoted(name) + " is not a text");
  return v.get<std::string>();
}

// Keeps the order and lets an empty list or repeated texts through; callers settle those with size
// checks and distinct().
std::vector<std::string> texts(const json &j, const char *name) {
  const json &v = member(j, name);
  if (!v.is_array()) damaged(quoted(name) + " is not a list");
  std::vector<std::string> out;
  for (const json &e : v) {
    if (!e.is_string()) damaged(quoted(name) + " holds a value that is not a text");
    out.push_back(e.get<std::string>());
  }
  return out;
}

Coding coding_from(const json &j, const char *what) {
  if (!j.is_object()) damaged(std::string(what) + " is not an object");
  Coding c;
  c.column = text(j, "column");
  c.labels = texts(j, "labels");
  if (c.labels.empty()) damaged(std::string(what) + " \"" + c.column + "\" has no labels");
  return c;
}

// The size must match exactly. Callers pass 0 for an array the family does not use, so such an
// array must still be present, and empty.
std::vector<double> numbers(const json &j, const char *name, std::size_t size) {
  const json &v = member(j, name);
  if (!v.is_array()) damaged(quoted(name) + " is not a list");
  if (v.size() != size)
    damaged(quoted(name) + " holds " + std::to_string(v.size()) + " numbers where the model has " +
            std::to_string(size));
  std::vector<double> out;
  out.reserve(size);
  for (const json &e : v) {
    if (!e.is_number()) damaged(quoted(name) + " holds a value that is not a number");
    const double x = e.get<double>();
    // With infinities and NaN kept out here, the range and symmetry checks that follow can use
    // plain comparisons.
    if (!std::isfinite(x)) damaged(quoted(name) + " holds a number that is not finite");
    out.push_back(x);
  }
  return out;
}

// Both bounds are inclusive. A value written as 2.0 is refused, since json holds it as a
// floating-point number. If hi is below lo, every value is out of range.
std::int64_t count(const json &j, const char *name, std::int64_t lo, std::int64_t hi) {
  const json &v = member(j, name);
  if (!v.is_number_integer()) damaged(quoted(name) + " is not a whole number");
  const std::int64_t x = v.get<std::int64_t>();
  if (x < lo || x > hi) damaged(quoted(name) + " is out of range");
  return x;
}

// `path` names a list; refuses a text it holds twice.
void distinct(const std::vector<std::string> &list, const std::string &path, const char *what) {
  // Compares each pair once, so the time grows with the square of the length. Entries are reported
  // from 0: for a, b, a the message names entries 0 and 2.
  for (std::size_t a = 0; a < list.size(); ++a)
    for (std::size_t b = a + 1; b < list.size(); ++b)
      if (list[a] == list[b])
        damaged(path + ": " + what + " " + engine::quoted(list[a]) + " appears twice (entries " +
                std::to_string(a) + " and " + std::to_string(b) + ")");
}

// A number as a message shows it: the shortest text that reads back.
std::string shown_number(double x) {
  // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308, so
  // the buffer cannot run out. to_chars() writes no terminator, hence the end taken from r.ptr.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// The error number is a parameter because callers may run close() or unlink() first, and those can
// change errno.
[[noreturn]] void system_error(const std::string &what, const std::string &path, int err) {
  throw OutputError("cannot " + what + " " + quoted(path) + ": " + std::strerror(err));
}

// Writes all of TEXT to FD; the errno of the failure, 0 on success.
int write_all(int fd, const std::string &text) {
  const char *p = text.data();
  std::size_t left = text.size();
  // write() may take fewer bytes than asked. If 60 of 100 are taken, p moves on by 60 and the next
  // round offers the remaining 40.
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      // A signal came before any byte was written, so the same range is offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return 0;
}

}  // namespace

std::string read_text_file(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) system_error("read", path, errno);
  struct stat st {};
  // Opening a directory read-only succeeds, so it is turned away here with the fitting error.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    system_error("read", path, EISDIR);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      system_error("read", path, err);
    }
    // A return of 0 is the end of the file. The size from fstat() is not used, so a pipe is read
    // to its end too, and an empty file gives an empty text.
    if (r == 0) break;
    text.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return text;
}

// Works in three stages: resolve links, write straight to anything that is not a regular file,
// otherwise fill a temporary and rename it. Messages name the path as given, not the resolved one.
void write_text_file(const std::string &given, const std::string &text) {
  // A symbolic link is followed to the file it names (a dangling one makes
  // that file), so that the link stays and its target is replaced.
  std::string path = given;
  for (int hop = 0;; ++hop) {
    struct stat link {};
    // A name that does not exist yet makes lstat() fail, which ends the loop just as a plain file
    // does.
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
    // Forty links are followed; one more is taken for a cycle.
    if (hop == 40) system_error("write", given, ELOOP);
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) system_error("write", given, errno);
    // readlink() adds no terminator, so the returned length cuts the buffer to the target.
    target.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    // A relative target counts from the link's own directory: /a/b/link pointing to ../m.json
    // becomes /a/b/../m.json. An absolute target, or a link given without a directory, replaces
    // the whole path.
    if (target.front() == '/' || slash == std::string::npos) {
      path = target;
    } else {
      path.resize(slash + 1);
      path += target;
    }
  }
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) system_error("write", given, EISDIR);
    // Renaming over a device or FIFO would put a regular file in its place, so the text goes into
    // the existing object.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) system_error("write", given, errno);
    const int err = write_all(fd, text);
    if (::close(fd) != 0 && err == 0) system_error("write", given, errno);
    if (err != 0) system_error("write", given, err);
    return;
  }
  // The temporary lies beside the target because rename() cannot cross file systems. mkstemp()
  // fills in the X's in place, so temp then holds the real name.
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) system_error("write", given, errno);
  int err = write_all(fd, text);
  if (err == 0) {
    mode_t mode = 0;
    if (exists) {
      mode = st.st_mode & 07777;
    } else {
      // mkstemp() creates the file for its owner alone, so a new file's usual mode is worked out
      // here. The mask can only be read by setting it, hence the second call to put it back. A
      // mask of 022 gives 0644.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    // Owner first: a change of owner clears the setuid and setgid bits.
    if (exists && ::geteuid() == 0 && ::fchown(fd, st.st_uid, st.st_gid) != 0) err = errno;
    // The sync comes before the rename, so that after a crash the final name does not stand for
    // data that never reached the disk.
    if (err == 0 && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) err = errno;
  }
  // close() can report a late write failure; it counts only if nothing failed earlier, so the
  // first cause is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  // The rename replaces the target in one step. Until then an existing file is untouched, and a
  // failure only costs the temporary.
  if (err == 0 && std::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    system_error("write", given, err);
  }
}

std::string model_to_json(const FittedModel &m) {
  const Dataset &d = m.meta;
  json j;
  j["format"] = "korvex-model";
  j["format_version"] = kModelFormatVersion;
  j["software"] = {{"name", "korvex"}, {"version", KORVEX_VERSION}};
  j["family"] = std::string(family_name(m.family));
  j["experts"] = m.nexp;
  j["source"] = {{"column", d.source_column},
                 {"labels", std::vector<std::string>{d.source_labels[0], d.source_labels[1]}}};
  j["continuous"] = d.cont_names;
  j["scale"] = m.scale;
  json cats = json::array();
  for (const Coding &c : d.cat_coding) cats.push_back(coding(c));
  j["categorical"] = cats;
  // Families without a location variable or a response store null, and model_from_json does not
  // look at these members for them.
  j["location"] = m.family == Family::location ? json(d.locvar) : json(nullptr);
  j["response"] = m.family == Family::logistic ? coding(d.response_coding) : json(nullptr);
  j["expert_covariates"] = d.covariate_names;
  const Params &p = m.params;
  j["parameters"] = {{"weights", p.prop},     {"means", p.mean},
                     {"covariances", p.cov},  {"category_probs", p.catpr},
                     {"cell_means", p.cmean}, {"expert_coefs", p.beta},
                     {"gates", p.gate}};
  if (!m.options.empty()) {
    json o = json::object();
    for (const auto &[key, value] : m.options) o[key] = value;
    j["fit_options"] = o;
  }
  return j.dump(1) + "\n";
}

FittedModel model_from_json(const std::string &text_in) {
  json j;
  try {
    j = json::parse(text_in);
  } catch (const json::parse_error &e) {
    throw InputError(std::string("the model file is not JSON: ") + e.what());
  } catch (const json::out_of_range &) {
    // nlohmann reports a number beyond the doubles (1e999) this way.
    damaged("it holds a number out of the range of a double");
  }
  if (!j.is_object() || !j.contains("format") || j["format"] != "korvex-model")
    throw InputError("the file is not a korvex model (no \"format\": \"korvex-model\")");
  // The wide upper bound lets a later version through to its own message below, while 0 is refused
  // as out of range.
  const std::int64_t version = count(j, "format_version", 1, INT32_MAX);
  if (version > kModelFormatVersion)
    throw InputError("the model file has format version " + std::to_string(version) +
                     ", later than this korvex reads (" + std::to_string(kModelFormatVersion) +
                     "); use a newer korvex");

  FittedModel m;
  const std::optional<Family> family = parse_family(text(j, "family"));
  if (!family) damaged("\"family\" is not a family");
  m.family = *family;
  m.nexp = static_cast<std::int32_t>(count(j, "experts", 1, 1000));
  Dataset &d = m.meta;
  const json &src = member(j, "source");
  d.source_column = text(src, "column");
  const std::vector<std::string> sl = texts(src, "labels");
  if (sl.size() != 2) damaged("the source has " + std::to_string(sl.size()) + " labels, not 2");
  d.source_labels[0] = sl[0];
  d.source_labels[1] = sl[1];
  if (sl[0] == sl[1]) damaged("source.labels: both sources are " + engine::quoted(sl[0]));
  d.cont_names = texts(j, "continuous");
  distinct(d.cont_names, "continuous", "column");
  m.scale = numbers(j, "scale", d.cont_names.size());
  for (double s : m.scale)
    if (!(s > 0.0)) damaged("a scale is not positive");
  const json &cats = member(j, "categorical");
  if (!cats.is_array()) damaged("\"categorical\" is not a list");
  for (const json &c : cats) d.cat_coding.push_back(coding_from(c, "categorical column"));
  std::vector<std::string> cat_names;
  for (std::size_t l = 0; l < d.cat_coding.size(); ++l) {
    cat_names.push_back(d.cat_coding[l].column);
    distinct(d.cat_coding[l].labels, "categorical[" + std::to_string(l) + "].labels", "label");
  }
  distinct(cat_names, "categorical", "column");
  for (const std::string &c : cat_names)
    if (std::find(d.cont_names.begin(), d.cont_names.end(), c) != d.cont_names.end())
      damaged("categorical: column " + engine::quoted(c) + " is also continuous");
  // With no categorical columns the upper bound is -1 and every index is refused, so L below can
  // index cat_coding without a further test.
  if (m.family == Family::location) {
    d.locvar = static_cast<int>(
        count(j, "location", 0, static_cast<std::int64_t>(d.cat_coding.size()) - 1));
  }
  if (m.family == Family::logistic) {
    d.response_coding = coding_from(member(j, "response"), "the response");
    if (d.response_coding.labels.size() != 2) damaged("the response has other than two labels");
    distinct(d.response_coding.labels, "response.labels", "label");
    d.response_name = d.response_coding.column;
    d.covariate_names = texts(j, "expert_covariates");
    distinct(d.covariate_names, "expert_covariates", "column");
  }

  // Extents as the fit lays them out.
  const bool gaussian = m.family != Family::logistic;
  const bool with_cats = m.family == Family::independence || m.family == Family::location;
  // Take a location model with 2 experts, 3 continuous columns and categorical columns of 2 and 4
  // labels, located on the second. Then K=2, P=3, C=2, M=4, L=4, Q=0 and G=5, giving 16 category
  // probabilities, 24 cell means and 10 gates.
  const std::size_t K = static_cast<std::size_t>(m.nexp), P = d.cont_names.size();
  // The logistic family may have categorical columns, which count in G, but it holds no category
  // probabilities, so C is 0 there.
  const std::size_t C = with_cats ? d.cat_coding.size() : 0;
  std::size_t M = 0;
  for (std::size_t l = 0; l < C; ++l) M = std::max(M, d.cat_coding[l].labels.size());
  const std::size_t L = m.family == Family::location
                            ? d.cat_coding[static_cast<std::size_t>(d.locvar)].labels.size()
                            : 0;
  const std::size_t Q = m.family == Family::logistic ? d.covariate_names.size() + 1 : 0;
  const std::size_t G = m.family == Family::continuous ? P : d.cat_coding.size() + P;
  if (m.family == Family::continuous && !d.cat_coding.empty())
    damaged("a continuous model has categorical columns");
  const json &par = member(j, "parameters");
  Params &p = m.params;
  p.prop = numbers(par, "weights", K);
  p.mean = numbers(par, "means",
                   m.family == Family::continuous || m.family == Family::independence ? P * K : 0);
  p.cov = numbers(par, "covariances", gaussian ? P * P * K : 0);
  p.catpr = numbers(par, "category_probs", C * M * K);
  p.cmean = numbers(par, "cell_means", L * P * K);
  p.beta = numbers(par, "expert_coefs", Q * K);
  p.gate = numbers(par, "gates", K * G);

  double total = 0.0;
  for (double w : p.prop) {
    if (!(w >= 0.0 && w <= 1.0)) damaged("a weight is outside [0, 1]");
    total += w;
  }
  // Rounding needs some slack: ten weights of 0.1 add up to 0.9999999999999999 in doubles.
  if (std::fabs(total - 1.0) > 1e-9) damaged("the weights do not sum to 1");
  for (double q : p.catpr)
    if (!(q >= 0.0 && q <= 1.0)) damaged("a category probability is outside [0, 1]");
  // Each expert's probabilities of one variable's labels sum to 1, as the
  // weights do (to rounding).
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t l = 0; l < C; ++l) {
      double sum = 0.0;
      // Stops at the variable's own label count, leaving out the padding up to M. With C=2 and
      // M=3, variable 1, label 2 of expert 1 is at 1 + 4 + 6 = 11, the last of 12 entries.
      for (std::size_t c = 0; c < d.cat_coding[l].labels.size(); ++c)
        sum += p.catpr[l + C * c + C * M * k];
      if (std::fabs(sum - 1.0) > 1e-9)
        damaged("parameters.category_probs: expert " + std::to_string(k + 1) +
                "'s probabilities of " + engine::quoted(d.cat_coding[l].column) + " sum to " +
                shown_number(sum) + ", not 1");
    }
  // The E-step reads both triangles of a covariance: they must agree.
  if (gaussian)
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t a = 0; a < P; ++a)
        for (std::size_t b = a + 1; b < P; ++b) {
          const double upper = p.cov[a + P * b + P * P * k], lower = p.cov[b + P * a + P * P * k];
          // The comparison is exact: a difference in the last digit alone is refused.
          if (upper != lower)
            damaged("parameters.covariances: expert " + std::to_string(k + 1) +
                    "'s matrix is not symmetric (" + engine::quoted(d.cont_names[a]) + " with " +
                    engine::quoted(d.cont_names[b]) + ": " + shown_number(upper) + " and " +
                    shown_number(lower) + ")");
        }
  if (gaussian) {
    p.covinv.resize(p.cov.size());
    p.detcov.resize(K);
    p.logdet.resize(K);
    for (std::size_t k = 0; k < K; ++k) {
      double logdet = 0.0;
      if (!invert_covariance(static_cast<std::int32_t>(P), p.cov.data() + P * P * k,
                             p.covinv.data() + P * P * k, logdet))
        damaged("the covariance matrix of expert " + std::to_string(k + 1) +
                " is not positive definite");
      p.logdet[k] = logdet;
      // The logarithm is kept as well because the determinant can round to 0: exp(-800) is 0 in a
      // double, while -800 is still usable.
      p.detcov[k] = std::exp(logdet);
    }
  }
  // The options of the fit, when the document has them (older ones do not).
  if (j.contains("fit_options")) {
    const json &o = j["fit_options"];
    if (!o.is_object()) damaged("\"fit_options\" is not an object");
    // json keeps its keys sorted, so the options come back in alphabetical order, whatever order
    // they were saved in. Unknown keys are kept.
    for (const auto &[key, value] : o.items()) {
      if (!value.is_string()) damaged("fit_options." + key + " is not a text");
      m.options.emplace_back(key, value.get<std::string>());
    }
  }
  return m;
}

}  // namespace korvex::engine
