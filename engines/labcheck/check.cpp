/*
 * Checks files that stand in for one of the project's programs: builds them, runs the project's
 * test rows against them and turns the outcomes into a table, verdicts and, if asked, a JUnit
 * file. Check::run prepares the recipe, the test program and the weakened library objects, then
 * does the plain builds one after another. queueFor turns a built file into jobs, and loop runs
 * these side by side; a finished build can queue further rows, and a finished row fills its Slot.
 * The slots live inside files_, which must therefore be complete before the first job is queued.
 */
#include "check.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "build.h"
#include "process.h"
#include "recipe.h"
#include "results.h"
#include "rows.h"

namespace labcheck {

namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A notice of what the check does, dim on a terminal.
void notice(const std::string& text) {
  // Decided once, at the first notice. An empty NO_COLOR counts as set, since only its presence is
  // tested.
  static const bool dim = ::isatty(1) && std::getenv("NO_COLOR") == nullptr;
  std::cout << (dim ? "\033[2m" : "") << text << (dim ? "\033[0m" : "") << std::endl;
}

// ThreadSanitizer's settings for the race rows: every report of a run goes to a file of
// the row's own (LOG.PID), the run goes on to its end and then ends with status 66. A
// worker left running when the process ends (a failed thread call's path) is no race.
// The path is quoted, as the sanitizers' options allow: it may hold blanks.
std::string raceOptions(const fs::path& log) {
  // Single quotes, unless the path holds one itself.
  const char quote = log.string().find('\'') == std::string::npos ? '\'' : '"';
  return "halt_on_error=0:exitcode=66:report_thread_leaks=0:log_path=" + std::string(1, quote) +
         log.string() + std::string(1, quote);
}

// A row of the table, once its test program has run it.
// The most that one row's test program may take: then it is ended, and the row fails.
constexpr std::chrono::seconds rowTime{300};

// Keeps a row's place in the table before the row has run. Until done is set it holds nothing to
// report, which is how rows that did not get their turn stay out of the table and the JUnit file.
struct Slot {
  TableRow row;
  std::vector<std::string> testcases;
  bool done = false;
  bool dropped = false;  // a race row that skipped: the plain build's row judges it
};

// One file under check, with its folders and results. Jobs hold pointers to plain, race and
// source, and the done callbacks find the file again by its index in files_.
struct FileCheck {
  fs::path file, dir, bin, raceBin;
  bool built = false;
  std::vector<std::string> problems;
  std::vector<Slot> plain, race, source;
  fs::path checker;  // the test program of the source rows
};

// Work for loop: either a row, which is one process, or a build, whose steps run one after
// another. The build flag says which half of the fields counts.
struct Job {
  bool build = false;
  // A row: its test program, its name, the programs it runs, and its slot.
  fs::path test;
  std::string row;
  fs::path bin;
  bool race = false;
  // Points at the vector and not at the slot, so the vector may be resized before the row ends;
  // the FileCheck that holds it must not move.
  std::vector<Slot>* slots = nullptr;
  size_t slot = 0;
  fs::path dir;
  // A build: its commands in turn, and what follows.
  std::vector<Command> steps;
  size_t step = 0;
  // Called by loop after the last step or after the first that failed; it may queue more jobs.
  std::function<void(bool ok, const Ended& last)> done;
};

// Meant for one run: files_, weakObjects_ and the queues are added to and not cleared at its
// start.
class Check {
 public:
  explicit Check(const CheckOptions& o) : o_(o) {}

  int run();

 private:
  bool say(const std::string& line, bool error = false) {
    (error ? std::cerr : std::cout) << line << std::endl;
    return false;
  }
  bool buildPlain(FileCheck& f);
  bool weaken(const fs::path& object, const fs::path& weakened, const fs::path& work);
  void queueFor(size_t index);
  Command rowCommand(const Job& job) const;
  void finishRow(Job& job, const Ended& ended);
  bool loop();
  void report(const std::vector<Verdict>& verdicts);
  std::vector<std::string> listRows(const fs::path& test, const fs::path& dir);

  // A reference, so the options must outlive the Check, as they do in runCheck.
  const CheckOptions& o_;
  Processes procs_;
  std::string folder_;
  const ProgramRows* rows_ = nullptr;
  Recipe program_;
  // In the order of program_.objects, so that an index into one serves for the other.
  std::vector<fs::path> weakObjects_;
  std::vector<fs::path> raceObjects_;  // the library objects a ThreadSanitizer build links
  std::vector<std::string> plainRows_, raceRows_;
  fs::path test_;
  std::vector<FileCheck> files_;
  std::deque<Job> ready_;
  std::map<pid_t, Job> running_;
  // Numbers the rows' folders across the whole check, so that rows running at once do not share
  // one.
  size_t rowCount_ = 0;
};

// Asks the test program for its row names. A run that does not exit with 0 gives an empty list,
// which run then reports as no rows.
std::vector<std::string> Check::listRows(const fs::path& test, const fs::path& dir) {
  Command list;
  list.argv = {test.string(), "--gtest_list_tests"};
  list.output = dir / "rows-listed";
  list.timeout = std::chrono::seconds(60);
  const std::optional<Ended> ended = procs_.run(list);
  if (!ended || !WIFEXITED(ended->status) || WEXITSTATUS(ended->status) != 0) return {};
  return listedRows(readText(list.output));
}

// A weakened copy of a library object (weakenCommand); false, with its messages in
// WORK/weaken.log, when it cannot be made.
bool Check::weaken(const fs::path& object, const fs::path& weakened, const fs::path& work) {
  // The names pass through symbols.txt and weakened.txt in work, which the next call with the same
  // folder overwrites; calls that share a folder must follow one another, as they do here.
  const std::optional<Ended> listed = procs_.run(symbolsCommand(object, work / "symbols.txt"));
  if (!listed || !WIFEXITED(listed->status) || WEXITSTATUS(listed->status) != 0) {
    fs::copy_file(work / "symbols.txt", work / "weaken.log", fs::copy_options::overwrite_existing);
    return false;
  }
  std::ofstream names(work / "weakened.txt");
  for (const std::string& name : definedSymbols(readText(work / "symbols.txt")))
    names << name << "\n";
  // Closed before objcopy starts, or part of the list could still be in the stream's buffer.
  names.close();
  const std::optional<Ended> w =
      procs_.run(weakenCommand(object, work / "weakened.txt", weakened, work / "weaken.log"));
  return w && WIFEXITED(w->status) && WEXITSTATUS(w->status) == 0;
}

// The plain build of a file, in the foreground: its warnings shown, a failure said.
bool Check::buildPlain(FileCheck& f) {
  // With one file the compiler's and linker's messages are shown as they are; with several they
  // stay in the logs, and report gives a line for each file.
  const bool one = files_.size() == 1;
  const fs::path object = f.dir / (o_.program + ".o");
  if (one)
    notice("building " + f.file.string() + " as " + o_.program + ", with the project's flags...");
  const std::optional<Ended> compiled = procs_.run(compileCommand(
      program_, learnerOptions(program_.compile), f.file, object, f.dir / "compile.log"));
  if (!compiled) return false;
  const std::string messages = readText(f.dir / "compile.log");
  if (!WIFEXITED(compiled->status) || WEXITSTATUS(compiled->status) != 0) {
    if (one) std::cerr << messages;
    // The cause goes in first and the general message last, because with several files report
    // shows the last problem of a file that was not built. The shift turns bytes back into MiB:
    // the limit of 768 << 20 is printed as 768.
    if (messages.find("out of memory") != std::string::npos ||
        messages.find("virtual memory exhausted") != std::string::npos)
      f.problems.push_back("the compiler ran out of the " + std::to_string(compilerMemory >> 20) +
                           " MiB of memory a check gives it");
    else if (compiled->timedOut || WIFSIGNALED(compiled->status))
      f.problems.push_back("the compiler was stopped (" + compiled->how() + "): a check gives it " +
                           std::to_string(compilerMemory >> 20) + " MiB and " +
                           std::to_string(compilerSeconds) + " s of processor time");
    f.problems.push_back(f.file.string() + " does not compile as " + o_.program +
                         (one ? " (the compiler's messages are above)" : ""));
    return false;
  }
  if (one && !messages.empty())
    std::cout << "the compiler warned (warnings never fail the check; the project's warnings"
                 " are on, but for -Wold-style-cast and -Wsign-conversion):\n"
              << messages << std::flush;
  // Links the weakened objects, so that a routine the file defines replaces the library's instead
  // of clashing with it. The result goes to bin, where the plain and the source rows look for the
  // program.
  const std::optional<Ended> linked = procs_.run(
      linkCommand(program_, {object}, weakObjects_, {}, f.bin / o_.program, f.dir / "link.log"));
  if (!linked) return false;
  if (!WIFEXITED(linked->status) || WEXITSTATUS(linked->status) != 0) {
    if (one) std::cerr << readText(f.dir / "link.log");
    f.problems.push_back(f.file.string() + " compiles but does not link as " + o_.program +
                         (one ? " (the linker's messages are above)" : ""));
    return false;
  }
  // The product check: the same object, linked with the check of its blocks.
  if (!rows_->productTarget.empty()) {
    // A failure from here on is recorded as a problem but does not undo the build: the function
    // still returns true and the rows are run.
    std::string error;
    const std::optional<Recipe> product =
        recipeOf(o_.build, rows_->productTarget, folder_ + "/" + o_.program + ".cpp", &error);
    bool linkedProduct = false;
    // The program's object, where the build compiles both alike; else one of its own.
    fs::path productObject = object;
    if (product && product->compile != program_.compile) {
      productObject = f.dir / "product.o";
      const std::optional<Ended> c =
          procs_.run(compileCommand(*product, learnerOptions(product->compile), f.file,
                                    productObject, f.dir / "product.log"));
      if (!c || !WIFEXITED(c->status) || WEXITSTATUS(c->status) != 0) {
        error = readText(f.dir / "product.log");
        // An empty path marks the failed compile, so the link below is skipped and error keeps the
        // compiler's messages.
        productObject.clear();
      }
    }
    if (product && !productObject.empty()) {
      std::vector<fs::path> objects;
      for (const fs::path& library : product->objects) {
        const fs::path weak = f.dir / ("product-" + library.filename().string());
        // Without a weakened copy the library object itself is linked, which is enough if the file
        // defines none of its routines.
        objects.push_back(weaken(library, weak, f.dir) ? weak : library);
      }
      const std::optional<Ended> l =
          procs_.run(linkCommand(*product, {productObject}, objects, {},
                                 f.bin / rows_->productProgram, f.dir / "product.log"));
      linkedProduct = l && WIFEXITED(l->status) && WEXITSTATUS(l->status) == 0;
      if (!linkedProduct) error = readText(f.dir / "product.log");
    }
    if (!linkedProduct)
      f.problems.push_back(f.file.string() + " does not build with the check of " + o_.program +
                           "'s product: " + error);
  }
  return true;
}

// Queues the jobs of a file whose plain build succeeded. The two builds come before the plain
// rows, since their own rows can join the queue only once they have ended, through the done
// callbacks. files_ must not grow after the first call.
void Check::queueFor(size_t index) {
  FileCheck& f = files_[index];
  // The ThreadSanitizer build, then its rows.
  if (o_.races && !raceRows_.empty()) {
    Job tsan;
    tsan.build = true;
    const fs::path object = f.dir / (o_.program + "-race.o");
    std::vector<std::string> options = learnerOptions(program_.compile);
    // In place of a sanitizer build's own sanitizers, which ThreadSanitizer cannot join.
    options.insert(options.end(),
                   {"-w", "-fno-sanitize=all", "-fsanitize=thread", "-fno-omit-frame-pointer"});
    tsan.steps = {
        compileCommand(program_, options, f.file, object, f.dir / "race-compile.log"),
        linkCommand(program_, {object}, raceObjects_, {"-fno-sanitize=all", "-fsanitize=thread"},
                    f.raceBin / o_.program, f.dir / "race-link.log")};
    // Takes the index, not the local reference, as it runs after queueFor has returned. On success
    // each race row becomes a job of its own; otherwise the slots are filled here as skipped, with
    // done set so that the table still lists them.
    tsan.done = [this, index](bool ok, const Ended&) {
      FileCheck& g = files_[index];
      g.race.resize(raceRows_.size());
      for (size_t i = 0; i < raceRows_.size(); i++) {
        if (!ok) {
          g.race[i].done = true;
          g.race[i].row = {.name = raceRows_[i] + " (ThreadSanitizer build)",
                           .outcome = Outcome::Skipped,
                           .skipReason = "no ThreadSanitizer build of the file here"};
          g.race[i].testcases = {};
          continue;
        }
        Job row;
        row.test = test_;
        row.row = raceRows_[i];
        row.bin = g.raceBin;
        row.race = true;
        row.slots = &g.race;
        row.slot = i;
        ready_.push_back(row);
      }
    };
    ready_.push_back(tsan);
  }
  // The rows compiled with the file's source: a test program built around it.
  if (!rows_->sourceTarget.empty()) {
    std::string error;
    const std::optional<Recipe> recipe =
        recipeOf(o_.build, rows_->sourceTarget, rows_->sourceFile, &error);
    if (!recipe) {
      f.problems.push_back(error);
    } else {
      const fs::path copies = f.dir / "source";
      fs::create_directories(copies);
      // The link gives the file the program's own name, under which the test's source can include
      // it whatever the learner called it. Its target is absolute, because run made f.file so; a
      // relative one would be resolved from the link's own folder.
      fs::create_symlink(f.file, copies / (o_.program + ".cpp"));
      std::vector<std::string> options = copyOptions(recipe->compile);
      // The file as the test's source includes it, and the headers beside the file.
      options.insert(options.end(),
                     {"-w", "-iquote", copies.string(), "-iquote", f.file.parent_path().string()});
      std::vector<fs::path> objects;
      for (const fs::path& library : recipe->objects) {
        // Weakened as for the program; the same copy where it is the same object.
        auto same = std::find(program_.objects.begin(), program_.objects.end(), library);
        // The distance from the start is also the place of the weakened copy: the program's third
        // object is found at weakObjects_[2].
        objects.push_back(same != program_.objects.end()
                              ? weakObjects_[static_cast<size_t>(same - program_.objects.begin())]
                              : library);
      }
      Job checker;
      checker.build = true;
      f.checker = f.dir / "source-rows";
      // The build's last step lists the rows of the program just linked, which are not known
      // before; the done callback reads this output.
      Command list;
      list.argv = {f.checker.string(), "--gtest_list_tests"};
      list.output = f.dir / "source-rows-listed";
      list.timeout = std::chrono::seconds(60);
      checker.steps = {compileCommand(*recipe, options, recipe->source, f.dir / "source-rows.o",
                                      f.dir / "source-compile.log"),
                       linkCommand(*recipe, {f.dir / "source-rows.o"}, objects, {}, f.checker,
                                   f.dir / "source-link.log"),
                       list};
      checker.done = [this, index](bool ok, const Ended&) {
        FileCheck& g = files_[index];
        if (!ok) {
          const std::string messages =
              readText(g.dir / "source-compile.log") + readText(g.dir / "source-link.log");
          // The names the rows need that the compiler found missing (not those of the test
          // itself that could not compile for want of them).
          std::vector<std::string> missing;
          // Goes through the needed names and keeps those the compiler complained of, so the
          // message gives them in the order of sourceNames.
          std::istringstream needed{std::string(rows_->sourceNames)};
          const std::vector<std::string> named = missingNames(messages);
          for (std::string name; needed >> name;)
            if (std::find(named.begin(), named.end(), name) != named.end()) missing.push_back(name);
          std::string names;
          for (const std::string& name : missing) {
            if (!names.empty()) names += ", ";
            names += name;
          }
          if (!missing.empty()) {
            g.problems.push_back(o_.program + "'s worker rows compile against names that " +
                                 g.file.string() + " does not have: " + names +
                                 " (its manual page gives each: " + folder_ + "/" + o_.program +
                                 ".1); those rows did not run");
          } else {
            std::string first;
            // Keeps the first ten lines that hold "error". That test comes first in the condition,
            // so other lines do not use up the count.
            int shown = 0;
            for (const std::string& line : linesOf(messages))
              if (line.find("error") != std::string::npos && shown++ < 10) first += "\n  " + line;
            g.problems.push_back(g.file.string() + " does not build into " + o_.program +
                                 "'s worker rows; those rows did not run:" + first);
          }
          return;
        }
        const std::vector<std::string> rows = picked(
            picked(listedRows(readText(g.dir / "source-rows-listed")), rows_->sourceRows), o_.only);
        g.source.resize(rows.size());
        for (size_t i = 0; i < rows.size(); i++) {
          Job row;
          row.test = g.checker;
          row.row = rows[i];
          row.bin = g.bin;
          row.slots = &g.source;
          row.slot = i;
          ready_.push_back(row);
        }
      };
      ready_.push_back(checker);
    }
  }
  // The rows of the folder's test program, the slow ones first.
  f.plain.resize(plainRows_.size());
  // Starting order and table order differ: a row listed third may start first, but its slot is
  // still f.plain[2].
  for (const std::string& name : startOrder(plainRows_, rows_->slow)) {
    Job row;
    row.test = test_;
    row.row = name;
    row.bin = f.bin;
    row.slots = &f.plain;
    row.slot = static_cast<size_t>(std::find(plainRows_.begin(), plainRows_.end(), name) -
                                   plainRows_.begin());
    ready_.push_back(row);
  }
}

// The command for one row: the test program with a filter that names this row, run in the row's
// own folder. loop must have made that folder and its tmp first.
Command Check::rowCommand(const Job& job) const {
  Command c;
  c.argv = {job.test.string(), "--gtest_filter=" + job.row, "--gtest_color=no"};
  if (!o_.junit.empty()) c.argv.push_back("--gtest_output=xml:" + (job.dir / "row.xml").string());
  c.cwd = job.dir;
  c.output = job.dir / "output";
  // The row's temporary files (the harness's directories) live in the row's own folder,
  // removed with it whatever the test program's end.
  c.env = {{"HARNESS_BIN", job.bin.string()},
           {"TMPDIR", (job.dir / "tmp").string()},
           {"GTEST_FILTER", ""},
           {"GTEST_OUTPUT", ""}};
  if (job.race) {
    // finishRow finds the reports by the prefix "race.", which comes from the log path set here;
    // the two must change together.
    c.env["HARNESS_BIN_SANITIZER"] = "thread";
    c.env["TSAN_OPTIONS"] = raceOptions(job.dir / "race");
  }
  c.timeout = rowTime;
  return c;
}

// Turns a row's output, end and report files into its slot. The order counts: the outcome is read
// first, a race report can then overrule it, and a testcase made here uses the lines that result.
// The row's folder goes last, once nothing more is read from it.
void Check::finishRow(Job& job, const Ended& ended) {
  Slot& slot = (*job.slots)[job.slot];
  slot.done = true;
  const std::string output = readText(job.dir / "output");
  const std::vector<RowResult> results = readRows(output);
  const std::string suffix = job.race ? " (ThreadSanitizer build)" : "";
  TableRow& row = slot.row;
  row.name = job.row + suffix;
  auto found = std::find_if(results.begin(), results.end(),
                            [&](const RowResult& r) { return r.name == job.row; });
  // How the test program ended, where that is the news.
  std::string how = ended.how();
  // Asked before the timeout, so a process that was both stopped and out of time is described as
  // stopped.
  if (ended.stopped)
    how =
        "the test program was stopped by a signal (as a kill(getppid(), SIGSTOP) in the program"
        " it tests would), and nothing would have woken it: it was ended there";
  else if (ended.timedOut)
    how = "the test program ran out of its " + std::to_string(rowTime.count()) +
          " s and was ended there";
  // Without a result under the row's name the row fails, and the end of the output is shown in
  // place of its own lines: of 25 lines the first 5 go, and how the program ended is added last.
  if (found == results.end()) {
    row.outcome = Outcome::Failed;
    row.name += " (the test program ended in this row)";
    std::vector<std::string> lines = linesOf(output);
    if (lines.size() > 20) lines.erase(lines.begin(), lines.end() - 20);
    row.said = lines;
    row.said.push_back(how);
  } else {
    row.outcome = found->outcome;
    row.skipReason = found->skipReason;
    row.said = learnerLines(found->said);
    if (row.outcome == Outcome::Failed && !found->conditions.empty())
      row.said.insert(row.said.begin(), "the row: " + found->conditions);
    if (!found->ended) {
      row.name += " (the test program ended in this row)";
      row.said.push_back(how);
    }
  }
  // A race that ThreadSanitizer reported fails the row, whatever else it found.
  if (job.race) {
    // With the error code, a folder that cannot be opened gives an empty loop, not an exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(job.dir, error)) {
      if (entry.path().filename().string().rfind("race.", 0) != 0) continue;
      row.outcome = Outcome::Failed;
      // The report takes the place of the row's own lines, and the break below stops at the first
      // file found; the directory gives its entries in no fixed order.
      row.said = {"ThreadSanitizer reported this in the run (its first lines):"};
      for (const std::string& line : raceLines(readText(entry.path())))
        row.said.push_back("  " + line);
      break;
    }
    // Asked after the reports: a row that skipped but has a race report is already Failed here and
    // stays in the table.
    if (row.outcome == Outcome::Skipped) slot.dropped = true;
  }
  // The row's report for the JUnit file: GoogleTest's own, or one made for a row that left
  // none.
  if (!o_.junit.empty()) {
    const std::string xml = readText(job.dir / "row.xml");
    std::vector<std::string> cases = testcasesOf(xml);
    if (cases.empty()) {
      std::string failure;
      for (const std::string& line : row.said) failure += line + "\n";
      // A row is named SUITE.ROW, so "A.B" gives the suite "A" and the case "B".
      const size_t dot = job.row.find('.');
      cases = {madeTestcase(job.row.substr(0, dot), job.row.substr(dot + 1) + suffix,
                            failure.empty() ? "the test program ended in this row" : failure)};
    } else if (job.race) {
      for (std::string& c : cases) c = renamed(c, "ThreadSanitizer build");
    }
    slot.testcases = cases;
  }
  removeTree(job.dir);
}

// Runs the jobs until none is left, or the check is interrupted; false when a process could
// not be started, and some rows then never ran.
bool Check::loop() {
  // Both tests are needed: while ready_ is empty, a running build may still queue rows through its
  // done callback.
  while (!ready_.empty() || !running_.empty()) {
    while (running_.size() < static_cast<size_t>(o_.jobs) && !ready_.empty()) {
      Job job = ready_.front();
      ready_.pop_front();
      // Made as the row starts and removed by finishRow, so the folders on disk are those of
      // running rows, not of the whole queue.
      if (!job.build) {
        job.dir = o_.scratch / "rows" / std::to_string(rowCount_++);
        fs::create_directories(job.dir / "tmp");
      }
      const pid_t pid = procs_.start(job.build ? job.steps[job.step] : rowCommand(job));
      // A pid of 0 stands for a failed start. Processes that are still running are left for run to
      // end.
      if (pid == 0) {
        say(o_.self + ": cannot start a process (fork failed)", true);
        return false;
      }
      running_[pid] = std::move(job);
    }
    const std::optional<Ended> ended = procs_.next();
    if (!ended) return true;  // interrupted
    auto at = running_.find(ended->pid);
    if (at == running_.end()) continue;
    Job job = std::move(at->second);
    running_.erase(at);
    if (!job.build) {
      finishRow(job, *ended);
      continue;
    }
    const bool ok = WIFEXITED(ended->status) && WEXITSTATUS(ended->status) == 0;
    // step moves on after a success alone. With a compile and a link, it is 1 after the compile
    // and the link starts; after the link it is 2, the number of steps, and done gets true. If the
    // link cannot be started, step stays at 1 and done gets false.
    if (ok && ++job.step < job.steps.size()) {
      const pid_t pid = procs_.start(job.steps[job.step]);
      if (pid != 0) {
        running_[pid] = std::move(job);
        continue;
      }
    }
    job.done(ok && job.step == job.steps.size(), *ended);
  }
  return true;
}

// Checks the request, prepares what the files share, builds and queues them, runs the jobs and
// reports. Gives 2 for an unknown program or an unusable file, 1 when the preparation fails, 128
// plus the signal's number when interrupted, and otherwise what statusOf makes of the verdicts.
int Check::run() {
  std::vector<std::string> all;
  folder_ = folderOf(o_.sourceTree, o_.program, &all);
  rows_ = rowsOf(o_.program);
  if (folder_.empty() || rows_ == nullptr) {
    std::string names;
    for (const std::string& name : all) names += " " + name;
    say(o_.self + ": no program named '" + o_.program + "'; the programs are:" + names, true);
    return 2;
  }
  // Looks at the files before the first build, so that a mistyped name ends the check at once. A
  // folder can be readable too, hence the test for a regular file.
  for (const fs::path& file : o_.files) {
    if (!isCppSource(file))
      return say(o_.self + ": " + file.string() + " must be a C++ source, named like " +
                     o_.program + ".cpp (or .cc, .cxx)",
                 true),
             2;
    if (::access(file.c_str(), R_OK) != 0 || !fs::is_regular_file(file))
      return say(o_.self + ": cannot read " + file.string(), true), 2;
  }
  if (::geteuid() == 0) {
    // As root the harness runs some rows as the user nobody, from the rows' folders.
    std::error_code ignored;
    // The execute bit alone lets another user pass through the folder without being able to list
    // it.
    fs::permissions(o_.scratch, fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::add, ignored);
  }
  std::string error;
  const std::optional<Recipe> program =
      recipeOf(o_.build, o_.program, folder_ + "/" + o_.program + ".cpp", &error);
  if (!program) return say(o_.self + ": " + error, true), 1;
  program_ = *program;
  test_ = o_.build / testProgramOf(folder_);
  if (::access(test_.c_str(), X_OK) != 0)
    return say(o_.self + ": the build in " + o_.build.string() + " has no test program " +
                   testProgramOf(folder_) + "; it is built by cmake --build " + o_.build.string() +
                   " --target " + folder_ + "_test (which needs GoogleTest)",
               true),
           1;
  const std::vector<std::string> listed = listRows(test_, o_.scratch);
  plainRows_ = picked(picked(listed, rows_->rows), o_.only);
  // A program without race rows has none: an empty filter would pick them all.
  if (!rows_->raceRows.empty()) raceRows_ = picked(picked(listed, rows_->raceRows), o_.only);
  // Having no plain rows is an error, not a pass, whereas a program may have no race rows or
  // source rows.
  if (plainRows_.empty())
    return say(o_.self + ": " + test_.string() + " lists no rows for " + o_.program, true), 1;

  // The library objects, weakened once: a file that defines some of their routines gets
  // its own, and the rest from them.
  fs::create_directories(o_.scratch / "weak");
  for (const fs::path& library : program_.objects) {
    const fs::path weak = o_.scratch / "weak" / library.filename();
    if (!weaken(library, weak, o_.scratch / "weak")) {
      // An interrupt can make weaken fail too, and the library is not to blame then. weakObjects_
      // stays shorter than program_.objects, so the loops that follow test for the interrupt
      // before they use it.
      if (procs_.interrupted()) break;
      return say(o_.self + ": cannot make a weakened copy of " + library.string() + ": " +
                     readText(o_.scratch / "weak" / "weaken.log"),
                 true),
             1;
    }
    weakObjects_.push_back(weak);
  }

  // A ThreadSanitizer build links uninstrumented library objects, or those built for it: a
  // sanitizer build's own (ASan) cannot join it, and they are compiled again from their
  // object libraries' sources.
  raceObjects_ = weakObjects_;
  const bool sanitizerBuild =
      std::any_of(program_.compile.begin(), program_.compile.end(),
                  [](const std::string& option) { return option.rfind("-fsanitize=", 0) == 0; });
  if (o_.races && !raceRows_.empty() && sanitizerBuild) {
    for (size_t i = 0; i < program_.objects.size() && !procs_.interrupted(); i++) {
      const std::optional<Recipe> library =
          program_.objectTargets[i].empty()
              ? std::nullopt
              : recipeOf(o_.build, program_.objectTargets[i], "", &error);
      const fs::path object =
          o_.scratch / "weak" / ("race-" + program_.objects[i].filename().string());
      const fs::path weak =
          o_.scratch / "weak" / ("race-weak-" + program_.objects[i].filename().string());
      std::vector<std::string> options;
      if (library) {
        options = copyOptions(library->compile);
        options.insert(options.end(), {"-w", "-fno-sanitize=all", "-fsanitize=thread"});
      }
      const std::optional<Ended> built =
          library ? procs_.run(compileCommand(*library, options, library->source, object,
                                              o_.scratch / "weak" / "race.log"))
                  : std::nullopt;
      if (built && WIFEXITED(built->status) && WEXITSTATUS(built->status) == 0 &&
          weaken(object, weak, o_.scratch / "weak"))
        raceObjects_[i] = weak;
    }
  }

  // files_ is filled before the first build: growing it later could move its elements and leave
  // the jobs' slot pointers dangling.
  for (size_t i = 0; i < o_.files.size(); i++) {
    FileCheck f;
    f.file = fs::absolute(o_.files[i]);
    f.dir = o_.scratch / ("file-" + std::to_string(i));
    f.bin = f.dir / "bin";
    f.raceBin = f.dir / "race";
    fs::create_directories(f.bin);
    fs::create_directories(f.raceBin);
    files_.push_back(f);
  }
  // The plain builds run here one after another; the jobs they queue wait until loop is called.
  for (size_t i = 0; i < files_.size() && !procs_.interrupted(); i++) {
    files_[i].built = buildPlain(files_[i]);
    if (files_[i].built) queueFor(i);
  }
  if (files_.size() == 1 && files_[0].built)
    notice("running the project's rows for " + o_.program + " against it...");
  if (!procs_.interrupted() && !loop()) {
    // What did run is no verdict on the rest: no pass.
    procs_.endAll();
    for (FileCheck& f : files_)
      if (f.built) f.problems.push_back("not every row could run: a process could not be started");
  }
  // Asked before the verdicts are made, since loop also returns true when it was interrupted.
  // SIGINT, number 2, gives 130.
  if (const int signal = procs_.interrupted()) {
    procs_.endAll();
    say(o_.self + ": the check was interrupted; what it started has ended", true);
    return 128 + signal;
  }

  std::vector<Verdict> verdicts;
  for (FileCheck& f : files_) {
    std::vector<TableRow> table;
    // Plain, race, then source rows, the same order as in the JUnit file. Slots that were not
    // filled or were dropped are passed over.
    for (std::vector<Slot>* group : {&f.plain, &f.race, &f.source})
      for (const Slot& slot : *group)
        if (slot.done && !slot.dropped) table.push_back(slot.row);
    if (files_.size() == 1) std::cout << tableText(table) << std::flush;
    verdicts.push_back(verdictOf(o_.program, table, f.problems));
  }
  report(verdicts);
  return statusOf(verdicts);
}

// One file gets its problems on standard error and its summary on standard output; several get one
// line each on standard output. verdicts and files_ match by index.
void Check::report(const std::vector<Verdict>& verdicts) {
  for (size_t i = 0; i < verdicts.size(); i++) {
    const Verdict& v = verdicts[i];
    const std::vector<std::string> summary = v.summary();
    if (files_.size() == 1) {
      for (const std::string& problem : v.problems) say(o_.self + ": " + problem, true);
      if (files_[i].built)
        for (const std::string& line : summary) say(line);
      continue;
    }
    std::string line = files_[i].file.string() + ": ";
    if (!files_[i].built) {
      line += v.problems.empty() ? "not built" : v.problems.back();
    } else {
      for (size_t k = 0; k < summary.size(); k++) {
        if (k > 0) line += "; ";
        line += summary[k];
      }
      for (const std::string& problem : v.problems) line += "; " + problem;
    }
    say(line);
  }
  if (o_.junit.empty()) return;
  std::vector<Suite> suites;
  for (size_t i = 0; i < files_.size(); i++) {
    const FileCheck& f = files_[i];
    Suite suite{f.file.string() + " as " + o_.program, {}};
    for (const std::vector<Slot>* group : {&f.plain, &f.race, &f.source})
      for (const Slot& slot : *group)
        if (slot.done && !slot.dropped)
          suite.testcases.insert(suite.testcases.end(), slot.testcases.begin(),
                                 slot.testcases.end());
    // A problem becomes a testcase of its own, so a file that did not build can still show why in
    // a report that has no rows for it.
    for (const std::string& problem : verdicts[i].problems)
      suite.testcases.push_back(madeTestcase("build", f.file.filename().string(), problem));
    suites.push_back(suite);
  }
  std::ofstream out(o_.junit);
  out << junitFile(suites);
  // A failed write is said but leaves the exit status alone, which run takes from the verdicts.
  if (!out) say(o_.self + ": cannot write " + o_.junit.string(), true);
}

}  // namespace

// Looks the program up in programs.list. A list that cannot be opened gives an empty folder, the
// same as an unknown name.
std::string folderOf(const fs::path& sourceTree, const std::string& program,
                     std::vector<std::string>* all) {
  std::ifstream list(sourceTree / "programs.list");
  std::string found;
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] < 'a' || line[0] > 'z') continue;
    std::istringstream fields(line);
    std::string name, folder;
    fields >> name >> folder;
    if (all) all->push_back(name);
    // The first line with the name decides, but reading goes on so that the caller gets the names
    // from the rest of the list too, for its message.
    if (name == program && found.empty()) found = folder;
  }
  return found;
}

// Asks about the build folder before a Check exists, and a refusal gives status 1. The Check keeps
// a reference to options, which last for the whole call.
int runCheck(const CheckOptions& options) {
  std::string error;
  if (!answered(options.build, &error)) {
    std::cerr << options.self << ": " << error << "\n";
    return 1;
  }
  return Check(options).run();
}

}  // namespace labcheck
