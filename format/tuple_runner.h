// Running an entry's control tuples over its three streams: the one reading
// of what an entry means. The applier rebuilds new content with it; verify
// checks entries with it in a strict mode, which also reports what the
// applier lets go. So whatever verify passes, the applier applies.
//
// The old content is read at any position through OldContent and the new
// content goes front to back into a NewSink, so that neither has to be held
// in memory whole by the runner.
#ifndef DREVIX_FORMAT_TUPLE_RUNNER_H_
#define DREVIX_FORMAT_TUPLE_RUNNER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "drevix/errors.h"
#include "format/format.h"
#include "format/stream_codec.h"

namespace drevix {

// The old content of an entry, read at any position.
class OldContent {
 public:
  virtual ~OldContent() = default;
  // Adds, modulo 256, to each of the `length` bytes at `out` the old byte at
  // `position` plus its index, where the old content has one; elsewhere the
  // byte stays as it is. `position` may be anywhere in the signed range.
  virtual Error addTo(uint8_t* out, int64_t length, int64_t position) = 0;
};

// Old content held in memory.
class OldBytes final : public OldContent {
 public:
  OldBytes(const uint8_t* bytes, int64_t size) : bytes_(bytes), size_(size) {}
  Error addTo(uint8_t* out, int64_t length, int64_t position) override;

 private:
  const uint8_t* bytes_;
  int64_t size_;
};

// Where the new content goes, front to back.
class NewSink {
 public:
  virtual ~NewSink() = default;
  // Room for the next new bytes: at least 1 and at most `wanted` (which is
  // above 0), as `granted` tells.
  virtual uint8_t* room(int64_t wanted, int64_t& granted) = 0;
  // The first `count` bytes of the last room are the next new bytes.
  virtual Error commit(int64_t count) = 0;
};

// Into a buffer with room for the whole new content, in place.
class NewBytes final : public NewSink {
 public:
  explicit NewBytes(uint8_t* out) : next_(out) {}
  uint8_t* room(int64_t wanted, int64_t& granted) override;
  Error commit(int64_t count) override;

 private:
  uint8_t* next_;
};

// Nowhere: for a check of the entry alone.
class DiscardedBytes final : public NewSink {
 public:
  uint8_t* room(int64_t wanted, int64_t& granted) override;
  Error commit(int64_t) override { return {}; }

 private:
  std::vector<uint8_t> scratch_;
};

// Into a digest, a piece at a time: for a check of what the entry
// rebuilds, in the memory of one piece whatever the content's size.
class DigestedBytes final : public NewSink {
 public:
  uint8_t* room(int64_t wanted, int64_t& granted) override;
  Error commit(int64_t count) override;
  // The digest of every byte committed; call once, at the end.
  Digest finish() { return md5_.finish(); }

 private:
  std::vector<uint8_t> piece_;
  Md5 md5_;
};

enum class TupleCheck {
  kLenient,  // the applier's: stop as soon as the new content is complete
  kStrict,   // verify's: also every tuple and stream byte behind it, and the streams whole
};

// An entry's three streams, each read from its own start.
struct EntryStreams {
  StreamReader& control;
  StreamReader& difference;
  StreamReader& extra;
};

class TupleRunner {
 public:
  TupleRunner(const EntryStreams& streams, int64_t newSize, TupleCheck check)
      : streams_(streams), newSize_(newSize), check_(check) {}

  // Runs the tuples, adding old bytes from `old` (when null, the difference
  // bytes are left as they are) and handing the new content to `sink`.
  // Returns success, or the first fault: kPatchDamaged with what is wrong,
  // kNoMemory when a stream's decoding ran out of memory, or an error of
  // `old` or `sink`. Such an error is no fault of the entry: it ends the run
  // at once, in strict mode too, and faults() stays empty.
  Error run(OldContent* old, NewSink& sink);

  // In strict mode, every fault found, in the order verify reports them:
  // bytes left over in a stream, the streams' own faults, then the tuples'.
  // A run that fails with none failed in `old` or `sink`.
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  Error runTuples();
  Error runTuple(const ControlTuple& tuple, uint64_t number);
  Error take(StreamReader& stream, int64_t length, bool addOld, const char* what);
  Error streamFault(const StreamReader& stream, const char* what);
  Error fault(const std::string& text);
  void checkStreams(bool tuplesHold);
  uint64_t controlLimit() const;
  bool strict() const { return check_ == TupleCheck::kStrict; }

  EntryStreams streams_;
  int64_t newSize_;
  TupleCheck check_;
  OldContent* old_ = nullptr;
  NewSink* sink_ = nullptr;
  bool outsideError_ = false;  // old_ or sink_ failed
  int64_t newPosition_ = 0;
  int64_t oldPosition_ = 0;
  std::string tupleFault_;
  std::vector<std::string> faults_;
};

}  // namespace drevix

#endif  // DREVIX_FORMAT_TUPLE_RUNNER_H_
