// korvex-fit under hostile input and a hostile file system, run as a user
// runs it in a scratch directory: one line and the documented status for
// every fault, no output file destroyed or left half written, no temporary
// left behind, special files written through rather than replaced.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/korvex_fit_program.hpp"
#include "support/run_program.hpp"

namespace {

using korvex::testing::korvex_fit;
using korvex::testing::ProgramRun;
using korvex::testing::read_file;
using korvex::testing::write_file;
using Json = nlohmann::json;

// How the child's standard output is set up.
enum class Stdout { file, closed, device_full };

struct Child {
  pid_t pid = -1;
  std::string out_path, err_path;
};

// Starts korvex-fit without waiting; `env` entries ("NAME=value") are added
// to the environment, each in place of an inherited one of the same name
// (the first of two equal names is the one a program sees).
Child start(const std::vector<std::string> &args, Stdout how = Stdout::file,
            const std::vector<std::string> &env = {}, const std::string &input = "") {
  static int serial = 0;
  Child c;
  c.out_path = "child-" + std::to_string(serial) + ".out";
  c.err_path = "child-" + std::to_string(serial++) + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  if (how == Stdout::file)
    posix_spawn_file_actions_addopen(&actions, 1, c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  else if (how == Stdout::device_full)
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addclose(&actions, 1);
  posix_spawn_file_actions_addopen(&actions, 2, c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> all_args = {KORVEX_FIT_PATH};
  all_args.insert(all_args.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  const auto name_of = [](const std::string &e) { return e.substr(0, e.find('=') + 1); };
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string inherited = *e;
    if (std::none_of(env.begin(), env.end(),
                     [&](const std::string &x) { return name_of(x) == name_of(inherited); }))
      environment.push_back(inherited);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char *> envp;
  for (std::string &e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&c.pid, KORVEX_FIT_PATH, &actions, nullptr, argv.data(), envp.data()) != 0)
    c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

// Waits for the child: its wait status, and what it wrote.
int finish(const Child &c, ProgramRun &run) {
  int status = 0;
  waitpid(c.pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(c.out_path);
  run.err = read_file(c.err_path);
  ::unlink(c.out_path.c_str());
  ::unlink(c.err_path.c_str());
  return status;
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool any_name_has(const std::string &dir, const std::string &part) {
  for (const std::string &n : entries(dir))
    if (n.find(part) != std::string::npos) return true;
  return false;
}

// Two well separated clusters in x, y; source A on even rows.  Row `outlier`
// (from 0), when given, sits far from both.
std::string two_clusters(int n, int outlier = -1, const std::string &extra_header = "",
                         const std::vector<std::string> &extra = {}) {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> z;
  std::ostringstream o;
  o.precision(10);
  o << "s,x,y" << extra_header << "\n";
  for (int i = 0; i < n; ++i) {
    double x = z(gen) + (i % 3 == 0 ? 6.0 : 0.0), y = z(gen);
    if (i == outlier) x = 1e5;
    o << (i % 2 == 0 ? "A" : "B") << "," << x << "," << y;
    if (!extra.empty()) o << "," << extra[static_cast<std::size_t>(i) % extra.size()];
    o << "\n";
  }
  return o.str();
}

const std::vector<std::string> kRoles = {"--source", "s",   "--first", "A",
                                         "--cont",   "x,y", "--quiet"};

std::vector<std::string> with_roles(std::vector<std::string> args) {
  args.insert(args.end(), kRoles.begin(), kRoles.end());
  return args;
}

TEST(KorvexFitHostile, EveryFaultGetsOneLineItsStatusAndNoOutput) {
  write_file("d.csv", two_clusters(120));
  ::mkdir("adir", 0755);
  ::symlink("d.csv", "alias.csv");
  ::link("d.csv", "hard.csv");
  write_file("keep.json", "precious");
  std::string nul = "s,x,y,note\nA,1,2,ok\nB,3,4,a";
  nul += '\0';
  nul += "b\nA,5,6,ok\n";
  struct Case {
    const char *name;
    std::string csv;  // written to bad.csv when not empty
    std::vector<std::string> args;
    int status;
    std::string message;
    std::string input = "";  // standard input, when not empty
  };
  const std::string too_long = "out" + std::string(242, 'o');  // 245 bytes, 256 with ".tmp-XXXXXX"
  const std::vector<Case> cases = {
      {"NUL byte in a column not used", nul, with_roles({"bad.csv"}), 1,
       "\"bad.csv\" line 3, column \"note\": a NUL byte"},
      {"two signs", "s,x,y\nA,1,2\nB,+-3,4\n", with_roles({"bad.csv"}), 1,
       "\"bad.csv\" line 3, column \"x\": non-numeric value \"+-3\""},
      {"out of range", "s,x,y\nA,1,2\nB,1e400,4\n", with_roles({"bad.csv"}), 1,
       "\"bad.csv\" line 3, column \"x\": value \"1e400\" is out of the range of a double"},
      {"file cut mid-line", "s,x,y\nA,1,2\nB,3", with_roles({"bad.csv"}), 1,
       "\"bad.csv\" line 3: the file ends inside this row (2 of the header's 3 fields)"},
      {"quote never closed", "s,x,y\nA,1,2\nB,3,\"4\nA,5,6\n", with_roles({"bad.csv"}), 1,
       "\"bad.csv\" line 3, column \"y\": a quoted field is not closed before the end of the file"},
      {"a directory as input", "", with_roles({"adir"}), 1, "cannot read \"adir\": Is a directory"},
      {"tolerance not a number", "", with_roles({"d.csv", "--tol", "nan"}), 2,
       "--tol: needs a number greater than 0 and less than 1, not \"nan\""},
      {"tolerance zero", "", with_roles({"d.csv", "--tol", "0"}), 2,
       "--tol: needs a number greater than 0 and less than 1, not \"0\""},
      {"negative seed", "", with_roles({"d.csv", "--seed", "-1"}), 2,
       "--seed: needs a whole number from 0 to 9223372036854775807, not \"-1\""},
      {"experts out of range", "", with_roles({"d.csv", "-k", "1001"}), 2,
       "number of experts \"1001\": 1001 is outside 1..1000"},
      {"experts not whole", "", with_roles({"d.csv", "-k", "1.5"}), 2,
       "number of experts \"1.5\": expected a number, a range such as 1:6 or a list such as "
       "2,4,5"},
      {"empty output name", "", with_roles({"d.csv", "--json", ""}), 2, "--json needs a file name"},
      {"lines of a family that writes none", "", with_roles({"d.csv", "--lines", "l.txt"}), 2,
       "--lines applies to the logistic family only (the one whose E-step writes lines)"},
      {"output is the input", "", with_roles({"d.csv", "--posteriors", "d.csv"}), 4,
       "--posteriors \"d.csv\" is the input file \"d.csv\""},
      {"output is the input through a link", "", with_roles({"d.csv", "--json", "alias.csv"}), 4,
       "--json \"alias.csv\" is the input file \"d.csv\""},
      {"output is the input under another name", "", with_roles({"d.csv", "--json", "hard.csv"}), 4,
       "--json \"hard.csv\" is the input file \"d.csv\""},
      {"two outputs in one file", "",
       with_roles({"d.csv", "--json", "out", "--posteriors", "./out"}), 4,
       "--json \"out\" and --posteriors \"./out\" are the same file"},
      {"an output is a directory", "",
       with_roles({"d.csv", "--json", "keep.json", "--posteriors", "adir"}), 4,
       "cannot write \"adir\": Is a directory"},
      {"output is the input read from standard input", "", with_roles({"-", "--json", "hard.csv"}),
       4, "--json \"hard.csv\" is the input file (standard input)", "d.csv"},
      {"a name too long for its temporary", "", with_roles({"d.csv", "--json", too_long}), 4,
       "cannot write \"" + too_long +
           "\": File name too long (with the 11 bytes its temporary file adds)"},
      {"more threads than the bound", "", with_roles({"d.csv", "--threads", "65536"}), 2,
       "--threads: needs a whole number from 0 to 1024, not \"65536\""},
      {"the source also continuous",
       "",
       {"d.csv", "--source", "s", "--first", "A", "--cont", "x,s", "--quiet"},
       1,
       "column \"s\" is the source and cannot also be a continuous column: the model would "
       "explain the source by itself"},
  };
  const std::string input = read_file("d.csv");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.csv.empty()) write_file("bad.csv", c.csv);
    ProgramRun run;
    finish(start(c.args, Stdout::file, {}, c.input), run);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "korvex-fit: " + c.message + "\n");
    EXPECT_EQ(run.out, "");
    // Nothing was replaced, nothing left beside the outputs.
    EXPECT_EQ(read_file("d.csv"), input);
    EXPECT_EQ(read_file("keep.json"), "precious");
    EXPECT_FALSE(any_name_has(".", ".tmp-"));
    EXPECT_FALSE(any_name_has(".", "out"));
  }
}

// The environment of a child with the fault injection preloaded: FAILS
// as KORVEX_TEST_FAIL (see fault_injection.c).
std::vector<std::string> injecting(const std::string &fails) {
  // Under AddressSanitizer the preloaded library comes before its runtime;
  // the sanitizer's other options are kept.
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = asan != nullptr && *asan != 0 ? std::string(asan) + ":" : "";
  return {"LD_PRELOAD=" KORVEX_FAULT_INJECTION, "KORVEX_TEST_FAIL=" + fails,
          "ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0"};
}

TEST(KorvexFitHostile, AFailureAtAnyRenameOrSyncReplacesNoOutput) {
  // Three outputs in one directory, each replacing a file: per output a
  // temporary is written and synced (fsync 1-3), renamed (rename 1-3), and
  // its directory synced (fsync 4-6).  A failure anywhere leaves every old
  // file as it was and nothing beside it.
  write_file("d.csv", two_clusters(120));
  ::mkdir("three", 0755);
  const std::vector<std::string> files = {"three/a.json", "three/p.csv", "three/m.json"};
  const std::vector<std::string> args =
      with_roles({"d.csv", "--json", files[0], "--posteriors", files[1], "--save", files[2]});
  auto lay_old = [&] {
    for (const std::string &f : files) write_file(f, "old " + f);
  };
  const std::string exdev = ": Invalid cross-device link; no output was replaced";
  const std::string eio = ": Input/output error";
  struct Case {
    std::string fails;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fsync:1", "cannot write \"three/a.json\"" + eio},
      {"fsync:2", "cannot write \"three/p.csv\"" + eio},
      {"fsync:3", "cannot write \"three/m.json\"" + eio},
      {"rename:1", "cannot write \"three/a.json\"" + exdev},
      {"rename:2", "cannot write \"three/p.csv\"" + exdev},
      {"rename:3", "cannot write \"three/m.json\"" + exdev},
      {"fsync:4", "cannot write \"three/a.json\"" + eio + "; no output was replaced"},
      {"fsync:5", "cannot write \"three/p.csv\"" + eio + "; no output was replaced"},
      {"fsync:6", "cannot write \"three/m.json\"" + eio + "; no output was replaced"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fails);
    lay_old();
    ProgramRun run;
    finish(start(args, Stdout::file, injecting(c.fails)), run);
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.err, "korvex-fit: " + c.message + "\n");
    EXPECT_EQ(run.out, "");
    for (const std::string &f : files) EXPECT_EQ(read_file(f), "old " + f);
    EXPECT_EQ(entries("three"), (std::vector<std::string>{"a.json", "m.json", "p.csv"}));
  }
  // Past the last rename and sync nothing fails: every file is new.
  for (const char *past : {"rename:4", "fsync:7"}) {
    SCOPED_TRACE(past);
    lay_old();
    ProgramRun run;
    finish(start(args, Stdout::file, injecting(past)), run);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NO_THROW(const Json parsed = Json::parse(read_file(files[0])));
    EXPECT_EQ(read_file(files[1]).rfind("row,", 0), 0u);
    EXPECT_EQ(entries("three"), (std::vector<std::string>{"a.json", "m.json", "p.csv"}));
  }
  // The second rename fails and so does putting the first file back (the
  // third rename): the message names the file that is new, and the old one
  // is kept beside it.
  lay_old();
  ProgramRun run;
  finish(start(args, Stdout::file, injecting("rename:2,rename:3")), run);
  EXPECT_EQ(run.status, 4);
  const std::string stuck =
      "korvex-fit: cannot write \"three/p.csv\": Invalid cross-device link; new despite the "
      "failure: \"three/a.json\" (the old one is \"";
  EXPECT_EQ(run.err.rfind(stuck, 0), 0u) << run.err;
  EXPECT_NO_THROW(const Json parsed = Json::parse(read_file(files[0])));
  EXPECT_EQ(read_file(files[1]), "old " + files[1]);
  EXPECT_EQ(read_file(files[2]), "old " + files[2]);
  const std::size_t from = stuck.size(), to = run.err.find('"', from);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(read_file(run.err.substr(from, to - from)), "old " + files[0]);
}

TEST(KorvexFitHostile, ThreadsThatCannotStartAreAnInternalError) {
  write_file("d.csv", two_clusters(120));
  write_file("keep.json", "precious");
  ProgramRun run;
  finish(start(with_roles({"d.csv", "--threads", "4", "--json", "keep.json"}), Stdout::file,
               injecting("pthread_create:1")),
         run);
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err,
            "korvex-fit: internal error: cannot start 4 threads (1 started): Resource temporarily "
            "unavailable\n");
  EXPECT_EQ(read_file("keep.json"), "precious");
}

TEST(KorvexFitHostile, AReaderThreadThatCannotStartIsDoneWithout) {
  // About 5 MiB of text, which the reader splits on the 4 threads asked for;
  // when its second one cannot start it reads on the others, and the fit
  // is the same.
  write_file("big.csv", two_clusters(200000));
  std::string fits[2];
  for (int f = 0; f < 2; ++f) {
    ProgramRun run;
    finish(start(with_roles({"big.csv", "--threads", "4", "--json", "fit.json"}), Stdout::file,
                 injecting(f == 0 ? "" : "pthread_create:2")),
           run);
    ASSERT_EQ(run.status, 0) << run.err;
    Json j = Json::parse(read_file("fit.json"));
    fits[f] = j["experts"].dump() + j["fit"]["trace"].dump();
  }
  EXPECT_EQ(fits[0], fits[1]);
}

TEST(KorvexFitHostile, ASeparatingGateGetsTheNoteNotAStandardError) {
  // Expert 2's individuals, far from expert 1's, all come from the second
  // source: its gate separates, the coefficients diverge.
  std::mt19937_64 gen(3);
  std::normal_distribution<double> z;
  std::uniform_real_distribution<double> u;
  std::ostringstream csv;
  csv.precision(10);
  csv << "s,x,y\n";
  for (int i = 0; i < 400; ++i) {
    const bool far = i % 2 == 1;
    csv << (far || u(gen) < 0.5 ? "B" : "A") << "," << z(gen) + (far ? 8 : 0) << ","
        << z(gen) + (far ? 8 : 0) << "\n";
  }
  write_file("sep.csv", csv.str());
  const ProgramRun run = korvex_fit(with_roles({"sep.csv", "--se", "--starts", "5"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t warned = run.out.find(": the gate separates the sources");
  ASSERT_NE(warned, std::string::npos) << run.out;
  const std::string expert =
      run.out.substr(run.out.rfind("expert ", warned), warned - run.out.rfind("expert ", warned));
  EXPECT_NE(run.out.find("note: gate coefficients of " + expert +
                         ": the gate separates the sources, so they are not estimates: no "
                         "standard error\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find(", " + expert + ": the data carry no information"), std::string::npos);
  EXPECT_EQ(run.out.find(", " + expert + ": the log-likelihood is not at a maximum"),
            std::string::npos);
  // Its rows of the table: the estimate, then no number.
  const std::size_t table = run.out.find(expert + " gate, logit P(second source)");
  ASSERT_NE(table, std::string::npos) << run.out;
  std::istringstream rows(run.out.substr(table));
  std::string line;
  std::getline(rows, line);  // the title
  std::getline(rows, line);  // the header
  for (const char *column : {"x", "y"}) {
    ASSERT_TRUE(std::getline(rows, line));
    std::istringstream fields(line);
    std::string name, estimate, se, zvalue, p;
    fields >> name >> estimate >> se >> zvalue >> p;
    EXPECT_EQ(name, column);
    EXPECT_EQ(se, "--") << line;
    EXPECT_EQ(zvalue, "--") << line;
    EXPECT_EQ(p, "--") << line;
  }
}

TEST(KorvexFitHostile, AFieldMaySpanLinesAsRWritesIt) {
  // The same individuals with and without a text column whose fields hold
  // line breaks and quotes (R's write.csv quotes them): the same fit, and a
  // bad value after them is reported on its own line of the file.
  write_file("plain.csv", two_clusters(150));
  write_file("notes.csv",
             two_clusters(150, -1, ",note",
                          {"\"line one\nline two\"", "plain", "\"say \"\"hi\"\",\r\nthen go\""}));
  std::string fits[2];
  for (int f = 0; f < 2; ++f) {
    const ProgramRun run =
        korvex_fit(with_roles({f == 0 ? "plain.csv" : "notes.csv", "--json", "fit.json"}));
    ASSERT_EQ(run.status, 0) << run.err;
    Json j = Json::parse(read_file("fit.json"));
    fits[f] = j["experts"].dump() + j["fit"]["trace"].dump();
  }
  EXPECT_EQ(fits[0], fits[1]);

  std::string bad = "s,x,y,note\nA,1,2,\"a\nb\nc\"\nB,3,zz,plain\n";
  write_file("bad.csv", bad);
  const ProgramRun run = korvex_fit(with_roles({"bad.csv"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "korvex-fit: \"bad.csv\" line 5, column \"y\": non-numeric value \"zz\"\n");
}

TEST(KorvexFitHostile, TextThatIsNotUtf8IsReplacedInTheJsonOnlyAndSaidOnce) {
  // Latin-1 "Zürich" as a label and in the file name.
  const std::string file = "d\xe9.csv";
  write_file(file, two_clusters(150, -1, ",city", {"Z\xfcrich", "Bern", "Z\xfcrich", "Gen\xe8ve"}));
  const ProgramRun run = korvex_fit(with_roles({file, "--family", "independence", "--cat", "city",
                                                "--json", "fit.json", "--posteriors", "post.csv"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.err,
      "korvex-fit: note: text that is not UTF-8 (first in the file name \"d\xe9.csv\") is written "
      "to the JSON file with U+FFFD for each byte that is not UTF-8\n");
  const Json j = Json::parse(read_file("fit.json"));  // valid UTF-8, or this throws
  EXPECT_EQ(j["data"]["origin"], "d\xEF\xBF\xBD.csv");
  EXPECT_EQ(j["data"]["categorical"][0]["labels"],
            (Json{"Bern", "Gen\xEF\xBF\xBDve", "Z\xEF\xBF\xBDrich"}));
  // The report keeps the bytes as they are.
  EXPECT_NE(run.out.find("\"Z\xfcrich\""), std::string::npos) << run.out;

  // Without a JSON file there is nothing to say.
  const ProgramRun plain =
      korvex_fit(with_roles({file, "--family", "independence", "--cat", "city"}));
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
}

TEST(KorvexFitHostile, AReportThatCannotBeWrittenFailsWithStatusFour) {
  write_file("d.csv", two_clusters(120));
  struct Case {
    const char *name;
    Stdout how;
    std::string message;
  };
  for (const Case &c :
       {Case{"full device", Stdout::device_full,
             "korvex-fit: cannot write the report to standard output: No space left on device"},
        Case{"closed", Stdout::closed,
             "korvex-fit: cannot write the report to standard output: Bad file descriptor"}}) {
    SCOPED_TRACE(c.name);
    // Alone, and with output files: a closed standard output must not
    // become one, and a run whose report failed replaces none.
    ProgramRun run;
    finish(start(with_roles({"d.csv"}), c.how), run);
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.err, c.message + "\n");
    write_file("old.json", "old");
    finish(start(with_roles({"d.csv", "--json", "fit.json", "--save", "old.json"}), c.how), run);
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.err, c.message + "; no output was replaced\n");
    EXPECT_FALSE(std::filesystem::exists("fit.json"));
    EXPECT_EQ(read_file("old.json"), "old");
    EXPECT_FALSE(any_name_has(".", ".old-"));
  }
}

TEST(KorvexFitHostile, SpecialFilesAreWrittenThroughAndFilesKeepTheirMode) {
  write_file("d.csv", two_clusters(120));
  const ProgramRun reference =
      korvex_fit(with_roles({"d.csv", "--posteriors", "ref.csv", "--json", "ref.json"}));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string posteriors = read_file("ref.csv");

  // A FIFO: written through, still a FIFO.
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  std::string through;
  std::thread reader([&] { through = read_file("pipe"); });
  const ProgramRun fifo = korvex_fit(with_roles({"d.csv", "--posteriors", "pipe"}));
  reader.join();
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(through, posteriors);
  struct stat st {};
  ASSERT_EQ(::lstat("pipe", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A symbolic link, also a dangling one: the link stays, its target is written.
  ::mkdir("sub", 0755);
  ::symlink("sub/target.csv", "link.csv");
  const ProgramRun link = korvex_fit(with_roles({"d.csv", "--posteriors", "link.csv"}));
  EXPECT_EQ(link.status, 0) << link.err;
  ASSERT_EQ(::lstat("link.csv", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file("sub/target.csv"), posteriors);

  // Standard output under its own name: written into it, the report to
  // standard error; the same with "-".
  for (const char *name : {"/dev/stdout", "-"}) {
    SCOPED_TRACE(name);
    const ProgramRun out = korvex_fit(with_roles({"d.csv", "--posteriors", name}));
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, posteriors);
    EXPECT_EQ(out.err, reference.out);
  }

  // A replaced file keeps its mode; a new one gets what the umask leaves.
  write_file("private.json", "old");
  ::chmod("private.json", 0600);
  const mode_t old_mask = ::umask(027);
  const ProgramRun modes =
      korvex_fit(with_roles({"d.csv", "--json", "private.json", "--posteriors", "new.csv"}));
  ::umask(old_mask);
  EXPECT_EQ(modes.status, 0) << modes.err;
  EXPECT_EQ(read_file("private.json"), read_file("ref.json"));
  ASSERT_EQ(::stat("private.json", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat("new.csv", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Root replacing another user's setuid, setgid file keeps owner and bits
  // (a change of owner clears them, so the mode must come after it).
  if (::geteuid() == 0) {
    write_file("suid.json", "old");
    ASSERT_EQ(::chown("suid.json", 1234, 1234), 0);
    ASSERT_EQ(::chmod("suid.json", 06750), 0);
    const ProgramRun root = korvex_fit(with_roles({"d.csv", "--json", "suid.json"}));
    EXPECT_EQ(root.status, 0) << root.err;
    ASSERT_EQ(::stat("suid.json", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06750u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
    EXPECT_EQ(read_file("suid.json"), read_file("ref.json"));
  }
}

TEST(KorvexFitHostile, TheReportTellsApartMeansFarFromZeroAndBootstrapImpliesSe) {
  // Two experts whose means of x differ by about 6 around 1e6: six
  // significant digits would print both as 1e+06.
  std::string csv = two_clusters(300);
  std::istringstream in(csv);
  std::ostringstream shifted;
  std::string line;
  std::getline(in, line);
  shifted << line << "\n";
  shifted.precision(17);
  while (std::getline(in, line)) {
    const std::size_t a = line.find(','), b = line.find(',', a + 1);
    shifted << line.substr(0, a) << "," << 1e6 + std::stod(line.substr(a + 1, b - a - 1))
            << line.substr(b) << "\n";
  }
  write_file("far.csv", shifted.str());
  const ProgramRun run = korvex_fit(with_roles({"far.csv", "--bootstrap", "3", "--starts", "4"}));
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> x_means;
  std::istringstream report(run.out);
  while (std::getline(report, line))
    if (line.rfind("  mean ", 0) == 0) {
      std::istringstream fields(line.substr(line.find(" x ") + 3));
      std::string value;
      fields >> value;
      x_means.push_back(value);
    }
  ASSERT_EQ(x_means.size(), 2u) << run.out;
  EXPECT_NE(x_means[0], x_means[1]);
  EXPECT_NEAR(std::abs(std::stod(x_means[0]) - std::stod(x_means[1])), 6.0, 1.0);
  // --bootstrap without --se: the table of standard errors with its
  // bootstrap column.
  EXPECT_NE(run.out.find("standard errors from the observed information"), std::string::npos);
  EXPECT_NE(run.out.find("bootstrap: "), std::string::npos);
}

TEST(KorvexFitHostile, DevicesUnderDevAreNeverReplacedEvenByRoot) {
  // Run as root in a private mount namespace, over a /dev of its own, so a
  // fault cannot touch the machine's devices.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes in a private /dev";
  const ProgramRun probe = korvex::testing::run_program(
      "/usr/bin/unshare", {"--mount", "--propagation", "private", "true"});
  if (probe.status != 0)
    GTEST_SKIP() << "cannot make a private mount namespace here: " << probe.err;
  write_file("d.csv", two_clusters(120));
  const std::string roles = "--source s --first A --cont x,y --quiet";
  const std::string script =
      "set -e; mount -t tmpfs tmpfs /dev; mknod -m 666 /dev/full c 1 7; mknod -m 666 /dev/null c 1 "
      "3; "
      "ln -s /proc/self/fd/1 /dev/stdout; "
      "set +e; " KORVEX_FIT_PATH " d.csv " +
      roles +
      " --json /dev/full >/dev/null 2>full.err; echo \"full $?\"; " KORVEX_FIT_PATH " d.csv " +
      roles +
      " --posteriors /dev/stdout >post.out 2>/dev/null; echo \"stdout $?\"; "
      "stat -c '%F' /dev/full; stat -c '%F' /dev/stdout";
  const ProgramRun run = korvex::testing::run_program(
      "/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", script});
  EXPECT_EQ(run.out, "full 4\nstdout 0\ncharacter special file\nsymbolic link\n") << run.err;
  EXPECT_EQ(read_file("full.err"),
            "korvex-fit: cannot write \"/dev/full\": No space left on device\n");
  EXPECT_EQ(read_file("post.out").rfind("row,source,post_1,post_2,expert,own_source\n", 0), 0u);
}

TEST(KorvexFitHostile, ASignalWhileWritingLeavesNoTemporaryBehind) {
  // The JSON file is written to its temporary first; the FIFO after it
  // blocks until a reader comes, which none does: the signal arrives while
  // the temporary exists.
  write_file("d.csv", two_clusters(120));
  ::mkdir("sig", 0755);
  ASSERT_EQ(::mkfifo("sig/pipe", 0600), 0);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const Child c =
        start(with_roles({"d.csv", "--json", "sig/fit.json", "--posteriors", "sig/pipe"}));
    ASSERT_GT(c.pid, 0);
    while (!any_name_has("sig", "fit.json.tmp-")) std::this_thread::yield();
    ::kill(c.pid, sig);
    ProgramRun run;
    const int status = finish(c, run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(entries("sig"), (std::vector<std::string>{"pipe"}));
  }
  // A logistic fit blocked on the same FIFO still holds its private working
  // directory (lines kept, and lines discarded): the signal removes it.
  ::mkdir("sigtmp", 0755);
  const std::string tmpdir = "TMPDIR=" + std::filesystem::current_path().string() + "/sigtmp";
  for (const std::vector<std::string> &extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--lines", "sigtmp/kept.lines"}}) {
    SCOPED_TRACE(extra.size());
    std::vector<std::string> args = {"--demo",  "--family",     "logistic",
                                     "--quiet", "--posteriors", "sig/pipe"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Child c = start(args, Stdout::file, {tmpdir});
    ASSERT_GT(c.pid, 0);
    while (!any_name_has("sigtmp", ".korvex-fit-")) std::this_thread::yield();
    ::kill(c.pid, SIGTERM);
    ProgramRun run;
    const int status = finish(c, run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(entries("sigtmp").empty()) << entries("sigtmp").front();
  }
}

TEST(KorvexFitHostile, TheLogisticFamilysLinesStayPrivateUnlessKept) {
  ::mkdir("tmp", 0755);
  write_file("fort.30", "not the library's");
  const std::string tmpdir = "TMPDIR=" + std::filesystem::current_path().string() + "/tmp";
  // Discarded: nothing in the working directory or in TMPDIR.
  ProgramRun run;
  finish(start({"--demo", "--family", "logistic", "--quiet", "--json", "l.json", "--starts", "1",
                "--init", "kmeans"},
               Stdout::file, {tmpdir}),
         run);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file("fort.30"), "not the library's");
  EXPECT_TRUE(entries("tmp").empty());

  // Kept, by two fits at once in one directory: each its own whole file of
  // one "indiv" line per individual and E-step.
  const Json j = Json::parse(read_file("l.json"));
  const std::size_t expected =
      j["data"]["individuals"].get<std::size_t>() * j["fit"]["trace"].size();
  const Child a = start({"--demo", "--family", "logistic", "--quiet", "--lines", "a.lines",
                         "--starts", "1", "--init", "kmeans"},
                        Stdout::file, {tmpdir});
  const Child b = start({"--demo", "--family", "logistic", "--quiet", "--lines", "tmp/../b.lines",
                         "--starts", "1", "--init", "kmeans"},
                        Stdout::file, {tmpdir});
  ProgramRun ra, rb;
  finish(a, ra);
  finish(b, rb);
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  for (const char *name : {"a.lines", "b.lines"}) {
    SCOPED_TRACE(name);
    const std::string lines = read_file(name);
    EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')), expected);
    EXPECT_EQ(lines.find('\0'), std::string::npos);
    std::istringstream in(lines);
    std::string line;
    std::size_t indiv = 0;
    while (std::getline(in, line)) indiv += line.find("indiv") != std::string::npos;
    EXPECT_EQ(indiv, expected);
  }
  EXPECT_EQ(read_file("fort.30"), "not the library's");
  EXPECT_TRUE(entries("tmp").empty());
  EXPECT_FALSE(any_name_has(".", ".korvex-fit-"));

  // Kept on standard output: the lines, then the report on standard error.
  finish(start({"--demo", "--family", "logistic", "--quiet", "--lines", "-", "--starts", "1",
                "--init", "kmeans"},
               Stdout::file, {tmpdir}),
         run);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, read_file("a.lines"));
  EXPECT_EQ(run.err.rfind("korvex-fit: logistic mixture of 2 experts", 0), 0u) << run.err;
  EXPECT_TRUE(entries("tmp").empty());
  EXPECT_FALSE(any_name_has("/", ".korvex-fit-"));

  // predict with a logistic model runs its E-step privately too.
  std::mt19937_64 gen(5);
  std::normal_distribution<double> z;
  std::ostringstream csv;
  csv << "s,x,r\n";
  for (int i = 0; i < 200; ++i) {
    const double x = z(gen);
    csv << (i % 2 == 0 ? "A" : "B") << "," << x << "," << (x + z(gen) > 0 ? "yes" : "no") << "\n";
  }
  write_file("logit.csv", csv.str());
  finish(start({"logit.csv", "--family", "logistic", "--source", "s", "--first", "A", "--cont", "x",
                "--response", "r", "--covariates", "x", "--quiet", "--starts", "2", "--save",
                "logit.json"},
               Stdout::file, {tmpdir}),
         run);
  ASSERT_EQ(run.status, 0) << run.err;
  finish(start({"predict", "--model", "logit.json", "logit.csv", "-o", "logit.out"}, Stdout::file,
               {tmpdir}),
         run);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file("logit.out").rfind("row,line,source,post_1,post_2,", 0), 0u);
  EXPECT_EQ(read_file("fort.30"), "not the library's");
  EXPECT_TRUE(entries("tmp").empty());
}

TEST(KorvexFitHostile, AZeroDensityEntityIsNamedByItsFileLine) {
  // Row 8 (line 9) lies far from everything.  The library counts the first
  // source's individuals (even rows) first: row 8 is odd, the 4th of the
  // second source, so entity n/2 + 4.
  const int n = 300, outlier = 7;
  write_file("z.csv", two_clusters(n, outlier));
  const ProgramRun run = korvex_fit(with_roles({"z.csv"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const int entity = n / 2 + (outlier + 1) / 2;
  EXPECT_NE(run.out.find("zero mixture density for entity"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("korvex-fit: the library's entity " + std::to_string(entity) +
                         " is \"z.csv\" line " + std::to_string(outlier + 2) + "\n"),
            std::string::npos)
      << run.err;
  // The library's lines still come before the report.
  EXPECT_LT(run.out.find("zero mixture density"), run.out.find("korvex-fit: continuous mixture"));

  // With the JSON or the posteriors on standard output the lines go to
  // standard error, and standard output holds the file alone.
  for (const char *option : {"--json", "--posteriors"}) {
    SCOPED_TRACE(option);
    const ProgramRun to_stdout = korvex_fit(with_roles({"z.csv", option, "-"}));
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out.find("zero mixture density"), std::string::npos);
    EXPECT_NE(to_stdout.err.find("zero mixture density for entity"), std::string::npos);
    if (std::string(option) == "--json")
      EXPECT_NO_THROW(const Json parsed = Json::parse(to_stdout.out));
    else
      EXPECT_EQ(to_stdout.out.rfind("row,", 0), 0u);
  }
}

TEST(KorvexFitHostile, HelpStatesTheTextLinesAndOutputRules) {
  const ProgramRun run = korvex_fit({"--help"});
  EXPECT_EQ(run.status, 0);
  for (const char *rule :
       {"Text: bytes are read as they are", "U+FFFD", "Lines: the logistic family's",
        "--lines PATH keeps them", "Output files (--json, --posteriors, --lines)",
        "a replaced file keeps its permissions", "5 an internal error"})
    EXPECT_NE(run.out.find(rule), std::string::npos) << rule;
}

}  // namespace
