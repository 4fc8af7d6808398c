// Routines shared by the parent-child channel programs chantalk, pairtalk and sortfeed.
//
// They never create, close or shut down a descriptor: which descriptor each one works on,
// and what is closed around each call, is up to the program. A reader of a pipe sees end
// of file only once every descriptor of its writing end is closed, its own copies
// included; a reader of a socket, once its peer socket has shut down its writing
// direction or is closed in every process.
#pragma once

#include <string_view>

// The fixed messages, each written by one write() of exactly its length, newline
// included, without a terminating zero byte.
inline constexpr std::string_view childFirst = "first message from child to parent\n";
inline constexpr std::string_view childSecond = "second message from child to parent\n";
inline constexpr std::string_view parentFirst = "first message from parent to child\n";
inline constexpr std::string_view parentSecond = "second message from parent to child\n";
static_assert(childFirst.size() == 35 && childSecond.size() == 36);
static_assert(parentFirst.size() == 35 && parentSecond.size() == 36);

// The report printed for each chunk that arrives, one format per receiving side.
inline constexpr const char* parentReport = "parent received [%s]\n";
inline constexpr const char* childReport = "child received [%s]\n";

// True when some argument after the program name is exactly "pause".
bool pauseRequested(int argc, char* argv[]);

// Writes `first`, sleeps one second when `usePause` is set, then writes `second`.
// The results of the writes and of the sleep are not examined.
void sendMessages(int fd, std::string_view first, std::string_view second, bool usePause);

// Reads `fd` until end of stream, at most 255 bytes a read, and prints each chunk through
// `format` as soon as it arrives. A failed read is reported as "read" and ends the
// process with status 1.
void drainChannel(int fd, const char* format);
