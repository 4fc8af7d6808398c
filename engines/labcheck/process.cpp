#include "process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "recipe.h"

extern char** environ;

namespace labcheck {

namespace {

using namespace std::chrono_literals;

sigset_t waitedFor() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  return set;
}

// The children of this process, from /proc (those that came back to it among them).
std::vector<pid_t> childrenOfThis() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// This process's cgroups, one folder in each hierarchy that /proc/self/cgroup names and
// that is mounted here (v2's, and v1's for each group of controllers).
std::vector<fs::path> ownCgroups() {
  std::map<std::string, std::string> pathOf;  // controllers ("" for v2) -> path
  std::istringstream lines(readText("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    pathOf[line.substr(first + 1, second - first - 1)] = line.substr(second + 1);
  }
  std::vector<fs::path> dirs;
  std::istringstream mounts(readText("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    // id parent major:minor root mountpoint options ... - type source superoptions
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word, type, source, options;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> word && word != "-") {
    }
    fields >> type >> source >> options;
    std::string path;
    if (type == "cgroup2" && pathOf.count("") != 0) path = pathOf[""];
    if (type == "cgroup")
      for (const auto& [controllers, at] : pathOf) {
        if (controllers.empty()) continue;
        // The mount's options name the same controllers (or name=...).
        std::istringstream names(controllers);
        bool all = true;
        for (std::string name; std::getline(names, name, ',');)
          all = all && ("," + options + ",").find("," + name + ",") != std::string::npos;
        if (all) path = at;
      }
    if (path.empty() || path.rfind(root, 0) != 0) continue;
    const fs::path dir = fs::path(point) / fs::path(path.substr(root.size())).relative_path();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  return dirs;
}

}  // namespace

std::string Ended::how() const {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           ::strsignal(WTERMSIG(status)) + ")";
  return "wait status " + std::to_string(status);
}

Processes::Processes() {
  const sigset_t set = waitedFor();
  ::sigprocmask(SIG_BLOCK, &set, &before_);
  ::signal(SIGPIPE, SIG_IGN);  // a closed output is seen as a failed write
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

Processes::~Processes() {
  endAll();
  ::sigprocmask(SIG_SETMASK, &before_, nullptr);
}

pid_t Processes::start(const Command& command) {
  // Everything the child needs, made before the fork.
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; e++) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (command.env.count(name) == 0) envText.push_back(entry);
  }
  for (const auto& [name, value] : command.env)
    if (!value.empty()) envText.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = command.argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string output = command.output.string(), cwd = command.cwd.string();
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the check gone, nothing of it goes on
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every signal as a program gets it from a terminal's shell: a check started in the
    // background has SIGINT and SIGQUIT ignored, and ignored signals pass through exec.
    for (int s = 1; s < NSIG; s++)
      if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.empty() ? "/dev/null" : output.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
      ::_exit(127);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      dprintf(2, "cannot work in %s: %s\n", cwd.c_str(), ::strerror(errno));
      ::_exit(127);
    }
    for (const auto& [resource, value] : command.limits) {
      const rlimit limit{value, value};
      ::setrlimit(static_cast<__rlimit_resource>(resource), &limit);
    }
    environ = envp.data();
    ::execvp(argv[0], argv.data());
    dprintf(2, "cannot run %s: %s\n", argv[0], ::strerror(errno));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  const auto now = std::chrono::steady_clock::now();
  started_[pid] = {now, now + command.timeout};
  return pid;
}

void Processes::endOrphans() {
  // What came back to the check: children it did not start. They may start others while
  // they are killed, so look again until none is left (or give up after a while).
  for (int round = 0; round < 200; round++) {
    std::vector<pid_t> found;
    for (pid_t child : childrenOfThis())
      if (started_.count(child) == 0) {
        ::kill(child, SIGKILL);
        found.push_back(child);
      }
    // Reaped by their pids: the ends of the processes the check started are kept for next().
    for (pid_t child : found) ::waitpid(child, nullptr, 0);
    if (found.empty()) return;
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<Ended> Processes::next() {
  if (!pending_.empty() && signal_ == 0) {
    const Ended first = pending_.front();
    pending_.erase(pending_.begin());
    return first;
  }
  const sigset_t set = waitedFor();
  while (!started_.empty() && signal_ == 0) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG | WUNTRACED);
    if (pid > 0) {
      auto found = started_.find(pid);
      if (found == started_.end()) continue;  // one that came back, reaped
      if (WIFSTOPPED(status)) {
        // Nothing will wake it: the program it tests stopped it. SIGKILL ends it stopped.
        found->second.stopped = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        continue;
      }
      Ended ended{pid, status, found->second.timedOut, found->second.stopped};
      started_.erase(found);
      ::kill(-pid, SIGKILL);  // what is left of its group
      endOrphans();
      removeLeftoversOf(pid);
      return ended;
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& [p, s] : started_)
      if (!s.timedOut && now > s.deadline) {
        s.timedOut = true;
        ::kill(-p, SIGKILL);
        ::kill(p, SIGKILL);
      }
    const timespec wait{0, 50'000'000};
    const int got = ::sigtimedwait(&set, nullptr, &wait);
    if (got == SIGINT || got == SIGTERM || got == SIGHUP) signal_ = got;
  }
  return std::nullopt;
}

std::optional<Ended> Processes::run(const Command& command) {
  const pid_t pid = start(command);
  if (pid == 0) return std::nullopt;
  // Other processes may run beside it: their ends are kept for later callers of next().
  std::optional<Ended> ended;
  std::vector<Ended> others;
  while (auto e = next()) {
    if (e->pid == pid) {
      ended = e;
      break;
    }
    others.push_back(*e);
  }
  pending_.insert(pending_.end(), others.begin(), others.end());
  return ended;
}

void Processes::endAll() {
  for (const auto& [pid, s] : started_) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  for (const auto& [pid, s] : started_) {
    ::waitpid(pid, nullptr, 0);
    endOrphans();
    removeLeftoversOf(pid);
  }
  started_.clear();
  endOrphans();
}

void removeLeftoversOf(pid_t testProcess) {
  // Cgroups, below each of this process's own (the test process's too): their processes
  // killed, then the cgroups removed, deepest first.
  static const std::vector<fs::path> own = ownCgroups();
  const std::regex made("[a-z][a-z-]*-" + std::to_string(testProcess) + "-[0-9]+");
  std::error_code error;
  for (const fs::path& hierarchy : own) {
    if (::access(hierarchy.c_str(), W_OK) != 0) continue;
    for (const auto& entry : fs::directory_iterator(hierarchy, error)) {
      if (!entry.is_directory(error) || !std::regex_match(entry.path().filename().string(), made))
        continue;
      std::vector<fs::path> nested;
      for (const auto& inner : fs::recursive_directory_iterator(entry.path(), error))
        if (inner.is_directory(error)) nested.push_back(inner.path());
      nested.insert(nested.begin(), entry.path());
      for (auto dir = nested.rbegin(); dir != nested.rend(); ++dir)
        for (int i = 0; i < 100; i++) {
          std::istringstream procs(readText(*dir / "cgroup.procs"));
          for (pid_t p; procs >> p;) ::kill(p, SIGKILL);
          if (::rmdir(dir->c_str()) == 0 || errno != EBUSY) break;
          std::this_thread::sleep_for(10ms);
        }
    }
  }
  // The folders and files it made in the shared temporary directory, named after it.
  const std::regex ownFiles("demo-[a-z]+-" + std::to_string(testProcess) + "-.*");
  for (const auto& entry : fs::directory_iterator("/tmp", error))
    if (std::regex_match(entry.path().filename().string(), ownFiles)) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) == 0 && info.st_uid == ::geteuid())
        removeTree(entry.path());
    }
}

void removeTree(const fs::path& dir) {
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(
           dir, fs::directory_options::skip_permission_denied, ignored))
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(dir, ignored);
}

}  // namespace labcheck
