#include "format/tuple_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "authoring/delta/bzip2_codec.h"
#include "authoring/delta/delta.h"
#include "common/stdio_file.h"
#include "common/unique_fd.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

const Bytes kOld = testing::randomBytes(100, 1);

// An entry's three streams, compressed one after another in a file, behind
// some bytes that belong to none of them; `trailing` more bytes end the
// extra stream's region, which is then not one whole stream.
class Streams {
 public:
  Streams(const std::vector<ControlTuple>& tuples, int64_t difference, int64_t extra, size_t trailing = 0) {
    Bytes file(33, 0x5a);
    for (const Bytes& raw : {encodeControlStream(tuples), testing::randomBytes(static_cast<size_t>(difference), 2),
                             testing::randomBytes(static_cast<size_t>(extra), 3)}) {
      starts_.push_back(file.size());
      EXPECT_EQ(bzip2Compress(raw.data(), raw.size(), file).detail(), "");
    }
    file.insert(file.end(), trailing, 0x5a);
    starts_.push_back(file.size());
    testing::writeFile(dir_.file("patch"), file);
  }

  // Strict: each stream read from its own region, as verify reads them;
  // the old bytes from `old` when given, else kOld.
  Error strict(int64_t newSize, NewSink& sink, std::vector<std::string>& faults, OldContent* old = nullptr) {
    UniqueFd fd(open(dir_.file("patch").c_str(), O_RDONLY | O_CLOEXEC));
    Bzip2Reader control(fd.get(), starts_[0], starts_[1] - starts_[0]);
    Bzip2Reader difference(fd.get(), starts_[1], starts_[2] - starts_[1]);
    Bzip2Reader extra(fd.get(), starts_[2], starts_[3] - starts_[2]);
    TupleRunner runner({control, difference, extra}, newSize, TupleCheck::kStrict);
    OldBytes oldBytes(kOld.data(), static_cast<int64_t>(kOld.size()));
    Error error = runner.run(old ? old : &oldBytes, sink);
    faults = runner.faults();
    return error;
  }

  // Lenient: the three streams taking turns on one file, as the applier
  // reads them.
  Error lenient(int64_t newSize, NewSink& sink) {
    testing::FilePtrForTest file(dir_.file("patch"));
    Bzip2Reader control(file.get(), static_cast<int64_t>(starts_[0]));
    Bzip2Reader difference(file.get(), static_cast<int64_t>(starts_[1]));
    Bzip2Reader extra(file.get(), static_cast<int64_t>(starts_[2]));
    OldBytes old(kOld.data(), static_cast<int64_t>(kOld.size()));
    return TupleRunner({control, difference, extra}, newSize, TupleCheck::kLenient).run(&old, sink);
  }

 private:
  testing::TempDir dir_;
  std::vector<uint64_t> starts_;
};

// Takes the new content a few bytes at a time, as a sink that streams it
// out would.
class PiecesSink final : public NewSink {
 public:
  uint8_t* room(int64_t wanted, int64_t& granted) override {
    granted = std::min<int64_t>(wanted, 7);
    piece_.assign(static_cast<size_t>(granted), 0xee);
    return piece_.data();
  }
  Error commit(int64_t count) override {
    content.insert(content.end(), piece_.begin(), piece_.begin() + count);
    return {};
  }
  Bytes content;

 private:
  Bytes piece_;
};

// Old content that cannot be read, and a sink that cannot write.
class FailingOld final : public OldContent {
 public:
  Error addTo(uint8_t*, int64_t, int64_t) override {
    return {ErrorCode::kOldUnreadable, "cannot read old: Input/output error"};
  }
};

class FailingSink final : public NewSink {
 public:
  uint8_t* room(int64_t wanted, int64_t& granted) override { return discarded_.room(wanted, granted); }
  Error commit(int64_t) override { return {ErrorCode::kCannotWrite, "cannot write new: No space left on device"}; }

 private:
  DiscardedBytes discarded_;
};

struct Case {
  const char* name;
  int64_t newSize;
  std::vector<ControlTuple> tuples;
  int64_t difference, extra;  // bytes in those streams
};

const int64_t kFar = INT64_MAX - 6;
const Case kCases[] = {
    {"one add run and extra bytes", 150, {{100, 50, 0}}, 100, 50},
    {"runs partly outside the old content", 40, {{0, 0, -10}, {20, 0, 75}, {20, 0, 0}}, 40, 0},
    {"negative seeks", 40, {{10, 5, -15}, {20, 5, 0}}, 30, 10},
    {"to the far end and back in one move", 12, {{6, 0, kFar}, {4, 2, 4 - INT64_MAX}}, 10, 2},
    {"to the far end and past it", 12, {{6, 0, kFar}, {4, 2, 1}}, 10, 2},
    {"below the range and back", 12, {{0, 0, INT64_MIN + 1}, {6, 0, INT64_MAX}, {4, 2, 0}}, 10, 2},
    {"a run longer than the sink's pieces across the old end", 30, {{0, 0, 90}, {30, 0, 0}}, 30, 0},
    {"tuples after the new content", 20, {{20, 0, 0}, {0, 0, 0}, {1, 0, 0}}, 21, 0},
    {"bytes left in a stream", 20, {{20, 0, 0}}, 25, 3},
    {"negative extra length", 20, {{10, -1, 0}}, 10, 0},
    {"an add run past the new size", 9, {{10, 0, 0}}, 10, 0},
};

// What verify passes, the applier rebuilds, to the same bytes.
TEST(TupleRunner, WhatTheStrictModePassesTheLenientModeRebuilds) {
  int passed = 0;
  for (const Case& c : kCases) {
    Streams streams(c.tuples, c.difference, c.extra);
    Bytes checked(static_cast<size_t>(c.newSize), 0xee);
    NewBytes into(checked.data());
    std::vector<std::string> faults;
    Error strict = streams.strict(c.newSize, into, faults);
    EXPECT_EQ(strict.ok(), faults.empty()) << c.name;
    if (!faults.empty()) continue;
    ++passed;
    Bytes rebuilt(static_cast<size_t>(c.newSize), 0xdd);
    NewBytes out(rebuilt.data());
    EXPECT_EQ(streams.lenient(c.newSize, out).detail(), "") << c.name;
    EXPECT_EQ(rebuilt, checked) << c.name;
  }
  EXPECT_EQ(passed, 6);
}

// A sink that takes the new content in small pieces gets what a buffer of
// the whole content gets, in either mode.
TEST(TupleRunner, SinksInPiecesGetTheSameContent) {
  for (const Case& c : kCases) {
    Streams streams(c.tuples, c.difference, c.extra);
    Bytes whole(static_cast<size_t>(std::max<int64_t>(c.newSize, 0)), 0xee);
    NewBytes into(whole.data());
    PiecesSink pieces;
    Error wholeError = streams.lenient(c.newSize, into);
    EXPECT_EQ(streams.lenient(c.newSize, pieces).detail(), wholeError.detail()) << c.name;
    if (wholeError.ok()) {
      EXPECT_EQ(pieces.content, whole) << c.name;
    }
    std::vector<std::string> wholeFaults, pieceFaults, digestFaults;
    PiecesSink strictPieces;
    NewBytes strictWhole(whole.data());
    DigestedBytes digested;
    streams.strict(c.newSize, strictWhole, wholeFaults);
    streams.strict(c.newSize, strictPieces, pieceFaults);
    streams.strict(c.newSize, digested, digestFaults);
    EXPECT_EQ(pieceFaults, wholeFaults) << c.name;
    EXPECT_EQ(digestFaults, wholeFaults) << c.name;
    if (wholeFaults.empty()) {
      EXPECT_EQ(digested.finish(), testing::digestOf(whole)) << c.name;
    }
  }
}

// The faults verify reports, in its order: what is left over in a stream,
// the streams' own faults, then the tuples'.
TEST(TupleRunner, StrictModeTellsEveryFault) {
  struct Expected {
    const char* name;
    std::vector<std::string> faults;
  };
  const Expected expected[] = {
      {"to the far end and past it", {"tuple 2 moves the old position beyond the 64-bit range"}},
      {"tuples after the new content", {"tuple 3: its add run reaches past newSize"}},
      {"bytes left in a stream",
       {"the difference stream holds bytes that no tuple takes", "the extra stream holds bytes that no tuple takes"}},
      {"negative extra length", {"tuple 1 has a negative length"}},
      {"an add run past the new size", {"tuple 1: its add run reaches past newSize"}},
  };
  for (const Expected& e : expected) {
    const Case& c = *std::find_if(std::begin(kCases), std::end(kCases),
                                  [&](const Case& k) { return std::string(k.name) == e.name; });
    Streams streams(c.tuples, c.difference, c.extra);
    DiscardedBytes nowhere;
    std::vector<std::string> faults;
    EXPECT_EQ(streams.strict(c.newSize, nowhere, faults).code(), ErrorCode::kPatchDamaged) << c.name;
    EXPECT_EQ(faults, e.faults) << c.name;
  }
}

// An error of the old content or of the sink is none of the entry's: the
// strict run ends with it and tells no fault, not even of a damaged stream,
// which it tells with old content and a sink that work.
TEST(TupleRunner, StrictModeEndsAtAnErrorOfTheOldContentOrTheSink) {
  Streams streams({{100, 50, 0}}, 100, 50, 3);
  std::vector<std::string> faults;
  DiscardedBytes nowhere;
  Error error = streams.strict(150, nowhere, faults);
  EXPECT_EQ(error.code(), ErrorCode::kPatchDamaged);
  EXPECT_EQ(faults, std::vector<std::string>{"extra stream: bytes follow the end of the bzip2 stream"});

  FailingOld unreadable;
  error = streams.strict(150, nowhere, faults, &unreadable);
  EXPECT_EQ(error.code(), ErrorCode::kOldUnreadable);
  EXPECT_EQ(error.detail(), "cannot read old: Input/output error");
  EXPECT_EQ(faults, std::vector<std::string>{});

  FailingSink full;
  error = streams.strict(150, full, faults);
  EXPECT_EQ(error.code(), ErrorCode::kCannotWrite);
  EXPECT_EQ(error.detail(), "cannot write new: No space left on device");
  EXPECT_EQ(faults, std::vector<std::string>{});
}

}  // namespace
}  // namespace drevix
