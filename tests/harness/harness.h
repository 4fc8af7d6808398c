// Test harness: runs a built program the way a user would and captures what it did.
//
// A Launch describes one start of a program: its whole argument vector (argument zero
// included), what its standard input and output are, its PATH, its working directory,
// its resource limits and whether it runs as an unprivileged user. run() starts it in a
// process group of its own, feeds its input, collects standard output, standard error and
// the wait status separately, and kills the whole group when the time limit passes.
// Every run is checked for two faults by the harness itself: a program that outlives its
// time limit, and processes of its group still alive after it ended.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace harness {

// Name of the sanitizer the project was built with: "", "address" or "thread".
inline constexpr std::string_view sanitizer = HARNESS_SANITIZER;
inline constexpr bool sanitized = !sanitizer.empty();

// Where the fourteen programs and the test tools live in the build tree.
std::string program(std::string_view name);
std::string tool(std::string_view name);

// The system's own search path for outside commands such as sort and unzip.
inline constexpr std::string_view systemPath = "/usr/local/bin:/usr/bin:/bin";

enum class Input { Bytes, Closed, Directory, Terminal };
enum class Output { Pipe, File, DevFull, Closed, Terminal };

struct Limit {
  int resource;  // RLIMIT_NOFILE, RLIMIT_NPROC, RLIMIT_AS, ...
  rlim_t value;
};

// A failure the fault shim injects: the Nth call of `function` in the chosen process
// fails with `error` (or, for write, writes only `shortCount` bytes).
struct Fault {
  std::string function;
  int call = 1;
  int error = 0;
  std::string process = "any";  // "any", "parent" (the started process) or "child"
  int shortCount = -1;
};

class Session;

struct Launch {
  std::string path;                    // file to execute
  std::vector<std::string> argv;       // the whole vector, argument zero included
  Input input = Input::Bytes;
  std::string stdinBytes;              // for Input::Bytes
  Output output = Output::Pipe;
  std::optional<std::string> searchPath = std::string(systemPath);  // nullopt: no PATH at all
  std::filesystem::path cwd;           // working directory (must exist)
  std::vector<Limit> limits;
  bool unprivileged = false;           // as root: run as the user "nobody"
  std::optional<Fault> fault;
  std::map<std::string, std::string> env;  // more environment variables; a sanitizer's options given
                                           // here replace those the tests run with
  std::chrono::milliseconds timeout{10000};
  bool ignoreSigpipe = false;          // start with SIGPIPE ignored, as some shells do
  // Runs on a thread of its own while the program runs; see Session.
  std::function<void(Session&)> during;
};

struct Result {
  std::string out;     // standard output (the file's contents for Output::File)
  std::string err;     // standard error
  int status = 0;      // raw wait status
  pid_t pid = 0;       // the started process
  bool timedOut = false;
  bool leftBehind = false;

  bool exited(int code) const;
  bool signalled(int sig) const;
  std::string describe() const;  // "exit 1", "signal 9", for failure messages
};

// What a `during` hook may do while the program runs.
class Session {
 public:
  virtual ~Session() = default;
  virtual pid_t pid() const = 0;
  // Waits until standard output (or the terminal) has shown `text`; false on timeout.
  virtual bool waitForOutput(std::string_view text, std::chrono::milliseconds limit) = 0;
  // Types on the terminal (Input::Terminal only).
  virtual void send(std::string_view bytes) = 0;
  // The output seen so far.
  virtual std::string outputSoFar() = 0;
};

Result run(const Launch& launch);

// Names each row of a parameterised test after its `name` field; for rows combined with a
// program name, after both.
struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const { return row.param.name; }
};
struct ProgramRowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<std::tuple<const char*, Row>>& row) const {
    return std::string(std::get<0>(row.param)) + "_" + std::get<1>(row.param).name;
  }
};

// What the system's own sort prints for `input`, to compare a program's result with.
std::string systemSort(const std::string& input);

// Processes whose parent is `pid`, read from /proc.
std::vector<pid_t> childrenOf(pid_t pid);
// Waits until `pid` has at least one child and returns the first; 0 on timeout.
pid_t waitForChild(pid_t pid, std::chrono::milliseconds limit);

// The system's description of an error number, as perror prints it after "label: ".
std::string describeErrno(int error);
// "label: description\n", exactly what perror(label) prints for `error`.
std::string perrorLine(std::string_view label, int error);

// A fresh directory for each test, removed afterwards; the program runs in work().
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path work() const { return root_ / "work"; }
  // A directory put first on PATH for fake commands.
  std::filesystem::path fakeBin() const { return root_ / "fakebin"; }

  void writeFile(const std::filesystem::path& relative, std::string_view bytes, unsigned mode = 0644);
  std::string readFile(const std::filesystem::path& relative) const;
  bool exists(const std::filesystem::path& relative) const;

  // A Launch of the named program in work(), with argument zero as a user would type it.
  Launch start(std::string_view name, std::vector<std::string> args = {}) const;

  // Installs the fake command under `name` in fakeBin(); returns the log it will write.
  std::filesystem::path installFake(std::string_view name, std::string_view mode = "cat", int status = 0);
  // The fake's log: one "key=value" line per fact it recorded, in the order written.
  std::vector<std::string> fakeLog(std::string_view name) const;
  std::string fakeInput(std::string_view name) const;
  // fakeBin() first, then the system's path.
  std::string pathWithFakes() const;

 private:
  std::filesystem::path root_;
};

}  // namespace harness
