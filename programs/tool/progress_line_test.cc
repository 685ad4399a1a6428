/*
 * Checks the wording of both progress lines through their static text functions, and the drawing
 * through a pipe that stands in for the terminal. The drawing tests let the line object go out of
 * scope before they drain the pipe, so what its destructor writes is checked too. The last test
 * measures the reading of a real file with the process's own read count.
 */
#include "programs/tool/progress_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "programs/tool/tool_output.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

// Collects what a ProgressLine writes.
class Sink {
 public:
  // Non-blocking, so that drain ends with a failed read once the pipe is empty; the write end is
  // still open then, and a blocking read would wait for ever.
  Sink() { EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0); }
  ~Sink() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  std::string drain() {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    return text;
  }

 private:
  int fds_[2];
};

TEST(ProgressLine, TextShowsOverallPercentAndPhase) {
  EXPECT_EQ(ProgressLine::text(1, 0.0, "sorting"), "DrevixTool: building 1 entry: 0% (sorting)");
  // The percentage is cut, not rounded: 45.6 gives 45.
  EXPECT_EQ(ProgressLine::text(3, 0.456, "matching"), "DrevixTool: building 3 entries: 45% (matching)");
  EXPECT_EQ(ProgressLine::text(2, 7.0, "compressing"), "DrevixTool: building 2 entries: 100% (compressing)");
}

TEST(ProgressLine, RewritesInPlaceOnlyWhenTheTextChangesAndClearsAtTheEnd) {
  Sink sink;
  {
    ProgressLine line(true, 2, sink.fd());
    line.update(0, "sorting", 0.0);
    line.update(0, "sorting", 0.001);  // same text: nothing written
    line.update(1, "matching", 1.0);   // build 1 at 90%, build 0 at 0%: 45% overall
    // Build 0 is now at 1.0 and build 1 at 0.9: (1.0 + 0.9) / 2 gives 95%.
    line.update(0, "compressing", 1.0);
    line.update(1, "emit", 0.2);     // an unknown phase keeps the build where it was
    line.update(1, "sorting", 0.5);  // and the figure never goes back
    line.clear();
    line.clear();  // nothing shown any more: nothing written
  }
  const std::string a = "DrevixTool: building 2 entries: 0% (sorting)";
  const std::string b = "DrevixTool: building 2 entries: 45% (matching)";
  const std::string c = "DrevixTool: building 2 entries: 95% (compressing)";
  const std::string d = "DrevixTool: building 2 entries: 95% (emit)";
  const std::string e = "DrevixTool: building 2 entries: 95% (sorting)";
  // Text d is 7 characters shorter than c, so 7 spaces cover the tail of c, and d is written again
  // to leave the cursor at its end.
  std::string expected = "\r" + a + "\r" + b + "\r" + c + "\r" + d + std::string(c.size() - d.size(), ' ') + "\r" + d +
                         "\r" + e + "\r" + std::string(e.size(), ' ') + "\r";
  EXPECT_EQ(sink.drain(), expected);
}

TEST(ProgressLine, DisabledWritesNothing) {
  Sink sink;
  {
    ProgressLine line(false, 1, sink.fd());
    line.update(0, "sorting", 0.5);
  }
  EXPECT_EQ(sink.drain(), "");
}

TEST(ProgressLine, ReportsFromSeveralThreadsAtOnce) {
  Sink sink;
  {
    ProgressLine line(true, 4, sink.fd());
    std::vector<std::thread> threads;
    for (size_t build = 0; build < 4; ++build) {
      threads.emplace_back([&line, build] {
        for (int step = 0; step <= 100; ++step) line.update(build, "matching", step / 100.0);
      });
    }
    for (std::thread& thread : threads) thread.join();
    line.update(7, "sorting", 0.5);  // no such build: ignored
  }
  std::string text = sink.drain();
  // Matching ends at 0.9 of a build, so four builds at its end average 90%, whatever order the
  // threads ran in.
  const std::string last = "DrevixTool: building 4 entries: 90% (matching)";
  // Too short a text would make the unsigned offset below wrap around; a last text of 46
  // characters needs 2 * 46 + 2 = 94.
  ASSERT_GE(text.size(), 2 * last.size() + 2);
  // The last text shown is the full one, then the line is blanked.
  EXPECT_EQ(text.substr(text.size() - 2 * last.size() - 2), last + "\r" + std::string(last.size(), ' ') + "\r");
}

TEST(ReadProgress, TextShowsTheBytesOfTheTotalAndTheRate) {
  EXPECT_EQ(ReadProgress::text("verifying p", 0, 1000, 0.0), "DrevixTool: verifying p: 0 B of 1.0 kB (0%)");
  // No total, so no percentage; under one second, so no rate.
  EXPECT_EQ(ReadProgress::text("reading new", 512, 0, 0.9), "DrevixTool: reading new: 512 B");
  EXPECT_EQ(ReadProgress::text("x", 69'000'000, 138'000'000, 2.0),
            "DrevixTool: x: 69.0 MB of 138.0 MB (50%), 34.5 MB/s");
  // The total is a reckoning: the line stops at it.
  EXPECT_EQ(ReadProgress::text("x", 2000, 1000, 1.0), "DrevixTool: x: 1.0 kB of 1.0 kB (100%), 1.0 kB/s");
  // Where the system does not tell what was read.
  EXPECT_EQ(ReadProgress::text("x", std::nullopt, 1500, 3.0), "DrevixTool: x (1.5 kB)");
  EXPECT_EQ(ReadProgress::text("x", std::nullopt, 0, 3.0), "DrevixTool: x");
}

TEST(ReadProgress, ShowsEachStepAtOnceAndClearsAtTheEnd) {
  Sink sink;
  {
    // This counter never moves, and a step counts from its value at the start, so 4000 - 4000
    // shows as 0 B on each redraw.
    ReadProgress line(true, sink.fd(), [] { return std::optional<uint64_t>(4000); });
    line.start("reading new", 0);
    // No stop is needed in between: start itself ends the first step and joins its thread.
    line.start("writing rel", 1500);
    line.stop();
    line.stop();  // nothing shown any more: nothing written
  }
  std::string text = sink.drain();
  EXPECT_EQ(testing::checkProgressLine(text, "DrevixTool: reading new: 0 B"), "") << text;
  EXPECT_NE(text.find("\rDrevixTool: writing rel: 0 B of 1.5 kB (0%)"), std::string::npos) << text;
}

TEST(ReadProgress, DisabledWritesNothing) {
  Sink sink;
  {
    ReadProgress line(false, sink.fd());
    // Returns before the counter is read or a thread is started.
    line.start("reading", 10);
  }
  EXPECT_EQ(sink.drain(), "");
}

TEST(ReadProgress, CountsTheBytesThisProcessReads) {
  std::optional<uint64_t> before = bytesReadByThisProcess();
  if (!before) GTEST_SKIP() << "the system does not tell a process's reads";
  testing::TempDir dir;
  testing::writeFile(dir.file("f"), testing::randomBytes(100'000, 1));
  testing::readFile(dir.file("f"));
  std::optional<uint64_t> after = bytesReadByThisProcess();
  ASSERT_TRUE(after);
  EXPECT_GE(*after - *before, 100'000u);
  // Leaves room for other reads in between, yet fails if the file's bytes were counted twice.
  EXPECT_LT(*after - *before, 200'000u);
  // Asking does not count as reading.
  EXPECT_EQ(*bytesReadByThisProcess(), *bytesReadByThisProcess());
}

}  // namespace
}  // namespace drevix
