// Programs run under strace (Debian package strace) by black-box tests that
// need a run stopped at a known point while the test changes its files.
#ifndef DREVIX_TESTING_TRACED_RUN_H_
#define DREVIX_TESTING_TRACED_RUN_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace drevix::testing {

inline constexpr const char* kStrace = "/usr/bin/strace";

// Whether strace is there and may trace its child.
bool straceWorks();

// The lines of a text file.
std::vector<std::string> linesOf(const std::string& path);

// Runs `command` (the program first) under strace, which stops it by
// SIGSTOP right after its `nth` call of `call` (only calls naming `path`
// when that is not empty); runs `meanwhile`; lets the program go on.
// Returns its exit status and standard error. `scratch` holds strace's log.
RunResult runStoppedAt(const std::string& scratch, const std::vector<std::string>& command, const std::string& call,
                       int nth, const std::string& path, const std::function<void()>& meanwhile);

// The same, handing `meanwhile` the stopped program's process id (to kill
// it, say).
RunResult runStoppedAt(const std::string& scratch, const std::vector<std::string>& command, const std::string& call,
                       int nth, const std::string& path, const std::function<void(pid_t)>& meanwhile);

}  // namespace drevix::testing

#endif  // DREVIX_TESTING_TRACED_RUN_H_
