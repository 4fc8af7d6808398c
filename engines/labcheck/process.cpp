#include "process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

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

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// This process's memory cgroup: in v2 the unified hierarchy's, in v1 the memory
// controller's; empty where neither is mounted.
fs::path ownMemoryCgroup() {
  std::string v1, v2;
  std::istringstream lines(readText("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) v2 = path;
    if (("," + controllers + ",").find(",memory,") != std::string::npos) v1 = path;
  }
  std::istringstream mounts(readText("/proc/self/mountinfo"));
  fs::path found;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word, type, source, options;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> word && word != "-") {
    }
    fields >> type >> source >> options;
    const std::string& path = type == "cgroup2" ? v2 : v1;
    const bool memory =
        type == "cgroup2" ||
        (type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos);
    if (!memory || path.empty() || path.rfind(root, 0) != 0) continue;
    const fs::path dir = fs::path(point) / fs::path(path.substr(root.size())).relative_path();
    // v2 where its memory controller is on, else v1's memory controller.
    if (type == "cgroup2" &&
        readText(dir / "cgroup.controllers").find("memory") == std::string::npos)
      continue;
    if (type == "cgroup2" || found.empty()) found = dir;
  }
  return found;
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
      ended.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - found->second.start)
              .count();
      started_.erase(found);
      ::kill(-pid, SIGKILL);  // what is left of its group
      endOrphans();
      removeCgroupsOf(pid);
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
    removeCgroupsOf(pid);
  }
  started_.clear();
  endOrphans();
}

void removeCgroupsOf(pid_t testProcess) {
  static const fs::path own = ownMemoryCgroup();
  if (own.empty() || ::geteuid() != 0) return;
  const std::regex made("[a-z][a-z-]*-" + std::to_string(testProcess) + "-[0-9]+");
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(own, error)) {
    if (!entry.is_directory(error) || !std::regex_match(entry.path().filename().string(), made))
      continue;
    for (int i = 0; i < 100; i++) {
      std::istringstream procs(readText(entry.path() / "cgroup.procs"));
      for (pid_t p; procs >> p;) ::kill(p, SIGKILL);
      if (::rmdir(entry.path().c_str()) == 0 || errno != EBUSY) break;
      std::this_thread::sleep_for(10ms);
    }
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
