// Fault injection: which failures strace makes at the system call, which the fault shim
// makes in the library, how strace finds the call to fail, and how a fault reads in the
// learner's terms.
//
// strace -e inject=SYSCALL:error=ERRNO:when=N fails the Nth SYSCALL of each traced
// process, counting each process (and each thread) apart from its own start, a forked
// child from the fork, and counting every call: the loader's reads of the libraries and a
// sanitizer runtime's own calls too. So:
//   - a call on a named file is selected with -P FILE, which leaves every call on another
//     object out of the count: the Nth is the program's Nth on that file;
//   - a call on a pipe or socket cannot be named so. A dry run of the same launch under
//     strace -f -y, which writes each call with what its descriptor refers to, gives the
//     calls of each process in order. The program's Nth call is the Nth that is not the
//     loader's (on a library or the loader's cache) nor a runtime's (on a file of /proc or
//     /sys); it is the Kth of its system call in that process, and strace fails that one;
//   - the calls on no descriptor (pipe, socketpair, fork, wait4) are made by the program
//     alone: neither the loader nor the sanitizer runtimes make one before main (their
//     threads come from clone3, which is not in the fork family). N is the program's own.
// strace without -f traces the started process alone: a fault in the parent. A fault in
// the child alone cannot be had from strace, which counts every process alike: it is the
// shim's, which counts the child's calls from the fork as strace does.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.h"
#include "runtree.h"

namespace fs = std::filesystem;

namespace harness {

namespace faults {

namespace {

const std::vector<Family> table = {
    {"open", "open,openat", "", true},
    {"read", "read,readv,recvfrom,recvmsg", "read recv recvfrom", true},
    {"write", "write,writev,sendto,sendmsg", "write send sendto", true},
    {"close", "close", "close", true},
    {"dup2", "dup2,dup3", "dup2 dup3", true},
    {"pipe", "pipe,pipe2", "pipe pipe2", false},
    {"socketpair", "socketpair", "socketpair", false},
    {"fork", "fork,vfork,clone", "fork", false},
    {"waitpid", "wait4,waitid", "waitpid wait wait3 wait4 waitid", false},
    {"fprintf", "",
     "fprintf vfprintf printf fputs puts fwrite fputc putc __fprintf_chk __vfprintf_chk "
     "__printf_chk",
     false},
    {"pthread_create", "", "pthread_create", false},
    {"pthread_join", "", "pthread_join", false},
    {"none", "", "", false},  // the shim loaded, counting, with nothing to fail
};

std::string errorName(int error) {
  const char* name = ::strerrorname_np(error == 0 ? EIO : error);
  return name != nullptr ? name : std::to_string(error);
}

std::string ordinal(int n) {
  const int tens = n % 100, units = n % 10;
  const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                       : units == 1               ? "st"
                       : units == 2               ? "nd"
                       : units == 3               ? "rd"
                                                  : "th";
  return std::to_string(n) + suffix;
}

std::vector<std::string> split(std::string_view list, char by) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in{std::string(list)};
  while (std::getline(in, part, by))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// Whether a call on `object` is the program's own: not the loader's on a library or its
// cache, nor a sanitizer runtime's on a file of /proc or /sys.
bool programsOwn(const std::string& object) {
  const fs::path path = object;
  const std::string name = path.filename().string();
  const bool library = name.ends_with(".so") || name.find(".so.") != std::string::npos;
  return !library && !object.starts_with("/proc/") && !object.starts_with("/sys/");
}

std::string strace() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path candidate = fs::path(dir) / "strace";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The calls of a trace that strace may still be writing: its complete lines, and a last
// line begun if it already names its descriptor's object in full (a call that blocks is
// written up to there when it begins).
std::vector<TracedCall> callsSoFar(const std::string& text) {
  const size_t end = text.rfind('\n');
  std::vector<TracedCall> calls =
      parseTrace(end == std::string::npos ? "" : text.substr(0, end + 1));
  static const std::regex begun(R"(^\d+ +[a-z0-9_]+\(\d+<[^>]*>)");
  const std::string last = end == std::string::npos ? text : text.substr(end + 1);
  if (std::regex_search(last, begun))
    for (TracedCall& call : parseTrace(last)) calls.push_back(std::move(call));
  return calls;
}

// The files of directory `from` made again in `to`, each with its mode. A file that the
// user may not read (a row's unreadable file, as an ordinary user) is made again empty:
// the program, run as the same user, cannot read it either. A FIFO is made a FIFO again.
void copyAsFound(const fs::path& from, const fs::path& to) {
  std::error_code error;
  std::vector<std::pair<fs::path, fs::perms>> folders;  // their modes set last, inside out
  fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path target = to / it->path().lexically_relative(from);
    const fs::file_status status = it->symlink_status(error);
    std::error_code failed;
    if (fs::is_symlink(status)) {
      fs::copy_symlink(it->path(), target, failed);
      continue;
    }
    if (fs::is_directory(status)) {
      fs::create_directory(target, failed);
      folders.emplace_back(target, status.permissions());
      continue;
    }
    if (fs::is_fifo(status)) {
      ::mkfifo(target.c_str(), 0600);
    } else if (fs::is_regular_file(status)) {
      if (!fs::copy_file(it->path(), target, failed)) std::ofstream{target};
    } else {
      continue;  // a socket or a device: no row's directory holds one
    }
    fs::permissions(target, status.permissions(), failed);
  }
  for (auto f = folders.rbegin(); f != folders.rend(); ++f)
    fs::permissions(f->first, f->second, error);
}

// The run's calls under strace, up to the call that `fault` names when that is the
// started process's: the dry run is stopped there, so that a program that sleeps later,
// or waits for a child, does not make it wait too. `started` is set to the pid of the
// process it started.
std::vector<TracedCall> dryRun(const Launch& launch, const std::string& path, const Family& family,
                               const Fault& fault, pid_t& started) {
  std::error_code error;
  const fs::path base = launch.cwd.empty() ? fs::temp_directory_path() : launch.cwd.parent_path();
  std::string pattern = (base / "dry-run-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "no directory for the dry run that finds the call to fail";
    return {};
  }
  const fs::path copy = pattern;
  // The working directory as the run finds it, so that the dry run leaves it as it is.
  if (!launch.cwd.empty()) {
    copyAsFound(launch.cwd, copy);
    fs::permissions(copy, fs::status(launch.cwd, error).permissions(), error);
  }
  const fs::path trace = copy / ".dry-run-trace";
  Launch dry = launch;
  dry.path = strace();
  dry.argv = {"strace", "-D",
              "-f",     "--seccomp-bpf",
              "-y",     "-qq",
              "-o",     trace.string(),
              "-e",     "trace=" + std::string(family.syscalls),
              "--",     path};
  dry.argv.insert(dry.argv.end(), launch.argv.begin() + (launch.argv.empty() ? 0 : 1),
                  launch.argv.end());
  dry.cwd = copy;
  dry.when.fault.reset();
  dry.when.countCalls = false;
  dry.env["ASAN_OPTIONS"] = withoutLeakCheck().at("ASAN_OPTIONS");
  dry.during = nullptr;
  if (fault.process == "parent")
    dry.during = [&](Session& session) {
      const bool reached = waitUntil(
          [&] {
            const std::optional<Point> point =
                injectionPoint(callsSoFar(tree::textOf(trace)), session.pid(), fault);
            return point.has_value() || !processState(session.pid());
          },
          launch.timeout);
      if (reached) ::kill(-session.pid(), SIGKILL);
    };
  const Result r = run(dry);
  started = r.pid;
  const std::vector<TracedCall> calls = callsSoFar(tree::textOf(trace));
  tree::removeTree(copy);
  return calls;
}

}  // namespace

const std::vector<Family>& families() { return table; }

const Family* familyOf(std::string_view function) {
  for (const Family& f : table)
    if (f.function == function) return &f;
  return nullptr;
}

bool atSystemCall(const Conditions& when) {
  if (!when.fault) return false;
  const Fault& f = *when.fault;
  const Family* family = familyOf(f.function);
  if (family == nullptr || family->syscalls.empty() || f.shim) return false;
  if (f.process == "child") return false;  // strace cannot fail one process alone
  if (f.function == "write" && f.shortCount >= 0) return false;  // a write of part
  if (f.function == "waitpid" && f.coreImage) return false;      // a status of its own
  return true;
}

bool usesShim(const Conditions& when) {
  return when.countCalls || (when.fault && !atSystemCall(when));
}

std::vector<std::string> shimSettings(const Conditions& when, const std::string& shim,
                                      const std::string& counts) {
  // A fault that strace injects leaves the shim counting only.
  const Fault f = when.fault && !atSystemCall(when) ? *when.fault : Fault{};
  std::vector<std::string> env{"LD_PRELOAD=" + shim, "FAULT_FUNCTION=" + f.function,
                               "FAULT_CALL=" + std::to_string(f.call)};
  // An error of 0 is none given: the shim then fails with its default, EIO.
  if (f.error != 0) env.push_back("FAULT_ERRNO=" + std::to_string(f.error));
  env.push_back("FAULT_PROCESS=" + f.process);
  env.push_back("FAULT_SHORT=" + std::to_string(f.shortCount));
  if (f.coreImage) env.push_back("FAULT_CORE=1");
  if (!counts.empty()) env.push_back("FAULT_COUNTS=" + counts);
  return env;
}

std::optional<std::string> impossible(const Conditions& when) {
  if (!when.fault) return std::nullopt;
  const Fault& f = *when.fault;
  const Family* family = familyOf(f.function);
  if (family == nullptr) return "no fault can be injected into " + f.function;
  if (!f.file.empty() && !family->onDescriptor)
    return f.function + " acts on no descriptor, so on no file";
  if (!atSystemCall(when)) return std::nullopt;
  if (strace().empty()) return "strace is not installed: it injects this fault";
  for (const Limit& limit : when.limits)
    if (limit.resource == RLIMIT_NPROC)
      return "strace needs processes of its own, which the process limit leaves no room for";
  return std::nullopt;
}

void underStrace(const Launch& launch, std::string& path, std::vector<std::string>& argv,
                 std::vector<std::string>& env) {
  const Fault& f = *launch.when.fault;
  const Family& family = *familyOf(f.function);
  std::string syscalls(family.syscalls);
  int when = f.call;
  std::vector<std::string> command = {"strace", "-D", "-qq", "-o", "/dev/null"};
  if (f.process != "parent") command.insert(command.end(), {"-f", "--seccomp-bpf"});
  if (family.onDescriptor && !f.file.empty()) {
    // Given as the absolute path that strace compares, so that it has nothing to say.
    fs::path file = f.file;
    if (file.is_relative()) file = launch.cwd / file;
    command.insert(command.end(), {"-P", fs::weakly_canonical(file).string()});
  } else if (family.onDescriptor) {
    pid_t started = 0;
    const std::vector<TracedCall> calls = dryRun(launch, path, family, f, started);
    std::string why;
    const std::optional<Point> point = injectionPoint(calls, started, f, &why);
    if (!why.empty()) ADD_FAILURE() << why;
    if (!point) {
      // The run goes on under strace without the fault, for the row's other checks.
      ADD_FAILURE() << "the dry run made no " << ordinal(f.call) << " " << f.function
                    << " of its own in the " << f.process << " process: the fault cannot be placed";
      when = 0;
    } else {
      syscalls = point->syscall;
      when = point->when;
    }
  }
  command.insert(command.end(), {"-e", "trace=" + syscalls});
  if (when > 0)
    command.insert(command.end(), {"-e", "inject=" + syscalls + ":error=" + errorName(f.error) +
                                             ":when=" + std::to_string(when)});
  command.insert(command.end(), {"--", path});
  command.insert(command.end(), argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  argv = command;
  path = strace();
  // LeakSanitizer cannot stop the threads of a traced process: its check at exit is off.
  const std::string leaks = withoutLeakCheck().at("ASAN_OPTIONS");
  bool set = false;
  for (std::string& entry : env)
    if (entry.starts_with("ASAN_OPTIONS=")) {
      entry = "ASAN_OPTIONS=" + leaks;
      set = true;
    }
  if (!set) env.push_back("ASAN_OPTIONS=" + leaks);
}

std::vector<TracedCall> parseTrace(std::string_view trace) {
  // "PID name(FD<object>, ..." or "PID name(args"; a resumed call ("PID <... name
  // resumed>") was counted where it began.
  static const std::regex call(R"(^(\d+) +([a-z0-9_]+)\((?:(\d+)<([^>]*)>)?)");
  std::vector<TracedCall> calls;
  for (const std::string& line : splitLines(trace)) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    calls.push_back({static_cast<pid_t>(std::stol(m[1])), m[2], m[4].matched ? m[4].str() : ""});
  }
  return calls;
}

std::optional<Point> injectionPoint(const std::vector<TracedCall>& calls, pid_t started,
                                    const Fault& fault, std::string* why) {
  const Family* family = familyOf(fault.function);
  if (family == nullptr) return std::nullopt;
  const std::vector<std::string> syscalls = split(family->syscalls, ',');
  auto ours = [&](const TracedCall& c) {
    return std::find(syscalls.begin(), syscalls.end(), c.name) != syscalls.end();
  };
  // The processes in the order of their first call; the started one only, for the parent.
  std::vector<pid_t> processes;
  for (const TracedCall& c : calls)
    if (std::find(processes.begin(), processes.end(), c.pid) == processes.end())
      processes.push_back(c.pid);
  std::optional<Point> found;
  pid_t foundIn = 0;
  for (pid_t pid : processes) {
    if (fault.process == "parent" && pid != started) continue;
    std::map<std::string, int> seen;  // the calls of each system call so far
    int own = 0;                      // the program's own calls so far
    for (const TracedCall& c : calls) {
      if (c.pid != pid || !ours(c)) continue;
      seen[c.name]++;
      if (family->onDescriptor && !programsOwn(c.object)) continue;
      if (++own != fault.call) continue;
      const Point here{c.name, seen[c.name]};
      if (!found) {
        found = here;
        foundIn = pid;
      } else if (found->syscall != here.syscall || found->when != here.when) {
        if (why)
          *why = "the " + ordinal(fault.call) + " " + fault.function + " is the " +
                 ordinal(found->when) + " " + found->syscall + " of process " +
                 std::to_string(foundIn) + " but the " + ordinal(here.when) + " " + here.syscall +
                 " of process " + std::to_string(pid) +
                 ": strace fails the same count in every process, so choose one of them";
      }
      break;
    }
  }
  return found;
}

}  // namespace faults

std::string describe(const Fault& fault) {
  const std::string error = faults::errorName(fault.error);
  const std::string who = fault.process == "parent"  ? "the parent's "
                          : fault.process == "child" ? "the child's "
                                                     : "the ";
  const faults::Family* family = faults::familyOf(fault.function);
  std::string call = fault.function;
  if (family != nullptr && family->function == "fprintf")
    call = "write into a stream (fprintf, fputs, fwrite, printf, ...)";
  if (family != nullptr && family->function == "waitpid") call = "waitpid (or wait)";
  if (family != nullptr && family->function == "read") call = "read (or recv)";
  if (family != nullptr && family->function == "write") call = "write (or send)";
  std::string what = who + faults::ordinal(fault.call) + " " + call;
  if (family != nullptr && family->onDescriptor && !fault.file.empty()) what += " on " + fault.file;
  if (fault.shortCount >= 0)
    return "here " + what + " writes only the first " + std::to_string(fault.shortCount) +
           " bytes it is given (injected)";
  if (fault.coreImage)
    return "here " + what +
           " reports, of a child that a signal ended, that it left a core image (injected)";
  return "here " + what + " fails with " + error + " (injected)";
}

}  // namespace harness
