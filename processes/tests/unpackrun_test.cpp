// unpackrun: its usage line, the argv a fake unzip receives in the same process, the
// real unzip on an archive the test makes, and a missing unzip.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Launch;
using harness::Result;

uint32_t crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : data) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A zip archive whose members are stored uncompressed: local headers with the data, the
// central directory, and its end record.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& members) {
  const uint32_t time = 12u << 11, date = ((2024u - 1980u) << 9) | (1u << 5) | 1u;  // 2024-01-01 12:00
  std::string archive, directory;
  for (const auto& [name, data] : members) {
    const uint32_t offset = static_cast<uint32_t>(archive.size());
    const uint32_t crc = crc32(data), size = static_cast<uint32_t>(data.size());
    const uint32_t nameLength = static_cast<uint32_t>(name.size());
    put32(archive, 0x04034b50);  // local file header
    for (uint32_t v : {10u, 0u, 0u, time, date}) put16(archive, v);  // version, flags, stored
    for (uint32_t v : {crc, size, size}) put32(archive, v);
    put16(archive, nameLength);
    put16(archive, 0);
    archive += name + data;

    put32(directory, 0x02014b50);  // central directory entry
    for (uint32_t v : {20u, 10u, 0u, 0u, time, date}) put16(directory, v);
    for (uint32_t v : {crc, size, size}) put32(directory, v);
    for (uint32_t v : {nameLength, 0u, 0u, 0u, 0u}) put16(directory, v);
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += name;
  }
  const uint32_t directoryOffset = static_cast<uint32_t>(archive.size());
  const uint32_t count = static_cast<uint32_t>(members.size());
  archive += directory;
  put32(archive, 0x06054b50);  // end of central directory
  for (uint32_t v : {0u, 0u, count, count}) put16(archive, v);
  put32(archive, static_cast<uint32_t>(directory.size()));
  put32(archive, directoryOffset);
  put16(archive, 0);
  return archive;
}

const std::string usageLine = "usage : ./unpackrun file_to_unzip \n";

using Unpackrun = harness::ProgramTest;

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

class UnpackrunUsage : public Unpackrun, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UnpackrunUsage, PrintsTheUsageLineAndStartsNothing) {
  installFake("unzip", "none");
  Launch launch = start("unpackrun", GetParam().args);
  launch.searchPath = pathWithFakes();
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, usageLine);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(1)) << r.describe();
  EXPECT_TRUE(fakeLog("unzip").empty()) << "no unzip may start";
}

INSTANTIATE_TEST_SUITE_P(Processes, UnpackrunUsage, ::testing::Values(
  UsageCase{"noArgument", {}},
  UsageCase{"twoArguments", {"a.zip", "b.zip"}},
  UsageCase{"threeArguments", {"a.zip", "b.zip", "c.zip"}}),
  harness::RowName());

// A fake unzip records the argv it received and its pid; its exit status is the run's.
struct HandoffCase {
  const char* name;
  std::string arg;
  std::string received;  // what unzip must see as its one argument
  int status;            // the fake's exit status
};

class UnpackrunHandoff : public Unpackrun, public ::testing::WithParamInterface<HandoffCase> {};

TEST_P(UnpackrunHandoff, UnzipGetsTheNameInTheSameProcess) {
  const HandoffCase& c = GetParam();
  installFake("unzip", "none", c.status);
  Launch launch = start("unpackrun", {c.arg});
  launch.searchPath = pathWithFakes();
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(c.status)) << r.describe();

  const std::vector<std::string> log = fakeLog("unzip");
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "argc=2");
  EXPECT_EQ(log[1], "argv[0]=unzip");
  EXPECT_EQ(log[2], "argv[1]=" + c.received);
  auto has = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
  EXPECT_TRUE(has("pid=" + std::to_string(r.pid))) << "the process keeps its pid across the exec";
  EXPECT_TRUE(has("ppid=" + std::to_string(::getpid())));
  EXPECT_TRUE(has("cwd=" + fs::canonical(work()).string()));
}

INSTANTIATE_TEST_SUITE_P(Processes, UnpackrunHandoff, ::testing::Values(
  HandoffCase{"plainName", "archive.zip", "archive.zip", 0},
  HandoffCase{"missingFile", "no such archive.zip", "no such archive.zip", 9},
  HandoffCase{"absolutePath", "/tmp/x/../y.zip", "/tmp/x/../y.zip", 0},
  HandoffCase{"emptyName", "", "", 0},
  HandoffCase{"dashInside", "a-b.zip", "a-b.zip", 0},
  HandoffCase{"alreadyDotted", "./-x.zip", "./-x.zip", 0},
  // A leading "-" would make unzip read the name as options.
  HandoffCase{"leadingDash", "-l", "./-l", 0},
  HandoffCase{"dashAlone", "-", "./-", 0},
  HandoffCase{"doubleDash", "--help", "./--help", 0}),
  harness::RowName());

// The real unzip, run through unpackrun and by itself on the same name: the same output
// and status, and the files it extracts.
class UnpackrunRealUnzip : public Unpackrun {
 protected:
  static Result unzipItself(const fs::path& dir, const std::string& name) {
    Launch launch;
    launch.path = "/usr/bin/env";
    launch.argv = {"env", "unzip", name};
    launch.cwd = dir;
    return harness::run(launch);
  }
};

TEST_F(UnpackrunRealUnzip, ExtractsAnArchive) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"hello.txt", "hello, world\n"}, {"notes.txt", std::string(300, 'n') + "\n"}};
  for (const char* name : {"archive.zip", "-archive.zip"}) {
    SCOPED_TRACE(name);
    const fs::path mine = work() / name, theirs = root() / (std::string("direct") + name);
    fs::create_directories(mine);
    fs::create_directories(theirs);
    const std::string zip = storedZip(members);
    writeFile(fs::path(name) / name, zip);
    writeFile(theirs / name, zip);

    Launch launch = start("unpackrun", {name});
    launch.cwd = mine;
    Result r = harness::run(launch);
    // unzip itself, told the name in the form that keeps it from being read as options.
    Result direct = unzipItself(theirs, name[0] == '-' ? std::string("./") + name : std::string(name));
    EXPECT_TRUE(direct.exited(0)) << direct.describe();
    EXPECT_EQ(r.out, direct.out);
    EXPECT_EQ(r.err, direct.err);
    EXPECT_EQ(r.status, direct.status) << r.describe();
    EXPECT_NE(r.out.find("hello.txt"), std::string::npos) << r.out;
    for (const auto& [file, data] : members) EXPECT_EQ(readFile(mine / file), data) << file;
  }
}

TEST_F(UnpackrunRealUnzip, LeavesAMissingArchiveToUnzip) {
  const fs::path theirs = root() / "direct";
  fs::create_directories(theirs);
  Result r = harness::run(start("unpackrun", {"missing.zip"}));
  Result direct = unzipItself(theirs, "missing.zip");
  EXPECT_FALSE(direct.exited(0)) << "unzip itself fails on a missing archive";
  EXPECT_EQ(r.out, direct.out);
  EXPECT_EQ(r.err, direct.err);
  EXPECT_EQ(r.status, direct.status) << r.describe();
}

// No unzip to start: the report is unpackrun's own.
struct MissingCase {
  const char* name;
  bool presentButNotExecutable;
  int error;
};

class UnpackrunMissing : public Unpackrun, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(UnpackrunMissing, ReportsExecvpError) {
  const MissingCase& c = GetParam();
  if (c.presentButNotExecutable) writeFile(fakeBin() / "unzip", "#!/bin/sh\nexec unzip \"$@\"\n", 0644);
  writeFile("archive.zip", storedZip({{"a.txt", "a\n"}}));
  Launch launch = start("unpackrun", {"archive.zip"});
  launch.searchPath = fakeBin().string();
  Result r = harness::run(launch);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, harness::perrorLine("execvp error", c.error));
  EXPECT_TRUE(r.exited(1)) << r.describe();
  EXPECT_FALSE(exists("a.txt"));
}

INSTANTIATE_TEST_SUITE_P(Processes, UnpackrunMissing, ::testing::Values(
  MissingCase{"notOnPath", false, ENOENT},
  MissingCase{"notExecutable", true, EACCES}),
  harness::RowName());

}  // namespace
