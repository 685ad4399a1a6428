// Checks that the DrevixTool test suites share.
#ifndef DREVIX_PROGRAMS_TOOL_TOOL_TEST_CHECKS_H_
#define DREVIX_PROGRAMS_TOOL_TOOL_TEST_CHECKS_H_

#include <gtest/gtest.h>

#include <string>

#include "testing/test_util.h"

namespace drevix::testing {

// A failure under --json: its message on standard error as always, and on
// standard output one JSON document that says the same, with the code's
// number and name: {"error": {"code": N, "name": "...", "message": "..."}}.
inline void expectJsonFailure(const RunResult& run, int code, const std::string& name) {
  const std::string prefix = "DrevixTool: ";
  ASSERT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
  std::string message = run.err.substr(prefix.size(), run.err.find('\n') - prefix.size());
  ASSERT_EQ(message.find_first_of("\"\\"), std::string::npos) << "the document below spells it raw";
  EXPECT_EQ(run.out, "{\"error\": {\"code\": " + std::to_string(code) + ", \"name\": \"" + name +
                         "\", \"message\": \"" + message + "\"}}\n");
}

}  // namespace drevix::testing

#endif  // DREVIX_PROGRAMS_TOOL_TOOL_TEST_CHECKS_H_
