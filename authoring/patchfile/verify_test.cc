/*
 * Builds small patch files in memory, runs verifyPatch over them and compares the fault texts, the
 * entry count and the rebuilt count. An entry starts as Parts, which by default turn kOld into
 * kNew. A test spoils a part before assemble compresses the streams and writes the header, to
 * reach the tuple and rebuild checks, or spoils bytes afterwards, to reach the header and stream
 * checks. verifyFile then puts the patch and the old files on disk and hands back the error apart
 * from the report, because faults found in a patch are results and not a failure to run.
 */
#include "authoring/patchfile/verify.h"

#include <gtest/gtest.h>

#include <functional>

#include "format/codec_descriptor.h"
#include "format/stream_codec.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// Ten old bytes become twelve new ones: index 5 changes from f to X, and KL is appended. The
// numbers in the expected fault texts below, such as byte 11 and newSize 12, follow from these
// lengths, so a change here changes those texts too.
const Bytes kOld = testing::bytesOf("abcdefghij");
const Bytes kNew = testing::bytesOf("abcdeXghijKL");

// An entry's parts before compression; any of them may be made wrong.
struct Parts {
  EntryIdentity identity = testing::identityOf(kOld, kNew, kUnixEpochAsFileTime);
  // One tuple: ten bytes made by adding difference to old content, two copied from extra, no seek
  // after them. 10 + 2 gives the newSize of 12.
  Bytes control = encodeControlStream({{10, 2, 0}});
  // Each byte is new minus old, modulo 256. Only index 5 differs: 88 - 102 is -14, stored as 242.
  Bytes difference = {0, 0, 0, 0, 0, uint8_t('X' - 'f'), 0, 0, 0, 0};
  Bytes extra = testing::bytesOf("KL");
};

// Replaces the control stream alone. The difference and extra bytes stay those of the default
// tuple, so they fit the given tuples only by chance; soundParts makes them fit.
Parts withTuples(const std::vector<ControlTuple>& tuples) {
  Parts parts;
  parts.control = encodeControlStream(tuples);
  return parts;
}

// Parts whose difference and extra bytes are what `tuples` need to turn
// kOld into kNew, so the entry is sound.
Parts soundParts(const std::vector<ControlTuple>& tuples) {
  // The lengths in the tuples must add up to no more than the twelve bytes of kNew, because
  // newPosition indexes it without a check.
  Parts parts = withTuples(tuples);
  parts.difference.clear();
  parts.extra.clear();
  int64_t oldPosition = 0;
  size_t newPosition = 0;
  for (const ControlTuple& t : tuples) {
    for (int64_t i = 0; i < t.addLength; ++i) {
      __int128 at = static_cast<__int128>(oldPosition) + i;  // far seeks must not overflow here
      // Positions outside the old content count as zero bytes, so the new byte is stored
      // unchanged. After a seek of -3, positions -3 to -1 store a, b and c themselves, and the
      // fourth byte is d - a = 3.
      uint8_t oldByte = at >= 0 && at < static_cast<__int128>(kOld.size()) ? kOld[static_cast<size_t>(at)] : 0;
      parts.difference.push_back(static_cast<uint8_t>(kNew[newPosition++] - oldByte));
    }
    for (int64_t i = 0; i < t.extraLength; ++i) parts.extra.push_back(kNew[newPosition++]);
    // The seek counts from the end of the add run: {6, 0, 2} leaves the old position at 6 + 2 = 8.
    // Extra bytes do not move it.
    oldPosition += t.addLength + t.oldSeek;
  }
  return parts;
}

// Lays the parts down as writeEntry does, whatever they hold.
Bytes assemble(const Parts& parts) {
  // Room for the header comes first and is filled last, since the header holds the compressed
  // lengths, known only after the loop.
  Bytes entry(kEntryHeaderSize);
  size_t lengths[3];
  const Bytes* streams[] = {&parts.control, &parts.difference, &parts.extra};
  for (int i = 0; i < 3; ++i) {
    size_t before = entry.size();
    // The compressed bytes are appended to the entry, so its growth is the stream's length. This
    // must be EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(compressStream(StreamCodec::kBzip2, streams[i]->data(), streams[i]->size(), entry).ok());
    lengths[i] = entry.size() - before;
  }
  EntryHeader header;
  header.oldDigest = parts.identity.oldDigest;
  header.newDigest = parts.identity.newDigest;
  header.oldSize = parts.identity.oldSize;
  header.newSize = parts.identity.newSize;
  header.newTime = parts.identity.newTime;
  // The extra stream's length has no field of its own. It is what payloadLength leaves after the
  // other two, so the total must cover all three streams.
  header.controlLength = static_cast<int64_t>(lengths[0]);
  header.differenceLength = static_cast<int64_t>(lengths[1]);
  header.payloadLength = static_cast<int64_t>(lengths[0] + lengths[1] + lengths[2]);
  encodeEntryHeader(header, entry.data());
  return entry;
}

// Eight-byte fields are stored lowest byte first, so the top bit sits in the byte at offset 7. In
// the sign-magnitude length fields that bit is the sign.
void setTopBit(Bytes& entry, size_t fieldOffset) { entry[fieldOffset + 7] |= 0x80; }

// The error text is empty when verifyPatch ran to its end, even if it found faults; those are in
// the report.
struct Checked {
  std::string error;
  VerifyReport report;
};

// Each old file is written as old0, old1 and so on in the order given, and verifyPatch gets the
// paths in that order. The fault texts come back with the folder cut out, so tests can compare
// them whole.
Checked verifyFile(const Bytes& file, const std::vector<Bytes>& olds = {}) {
  testing::TempDir dir;
  testing::writeFile(dir.file("patch"), file);
  std::vector<std::string> paths;
  for (size_t i = 0; i < olds.size(); ++i) {
    paths.push_back(dir.file("old" + std::to_string(i)));
    testing::writeFile(paths.back(), olds[i]);
  }
  Checked checked;
  checked.error = verifyPatch(dir.file("patch"), paths, checked.report).detail();
  // Paths differ from run to run; the tests name old files by their index.
  for (std::string& fault : checked.report.faults) {
    // A fault about an old file begins with its path, while one about an entry has the path
    // further in, as in "rebuilt from old0". The added 1 drops the slash after the folder.
    if (fault.rfind(dir.path(), 0) == 0) fault = fault.substr(dir.path().size() + 1);
    size_t at = fault.find(dir.path());
    if (at != std::string::npos) fault.replace(at, dir.path().size() + 1, "");
  }
  return checked;
}

TEST(Verify, SoundEntriesHaveNoFaults) {
  struct Case {
    const char* name;
    Parts parts;
  };
  // Seeks of 5 and -5 cancel out before the real tuple, and the last tuple does nothing once
  // newSize is reached. Empty tuples are allowed anywhere.
  Parts zeroTuples = soundParts({{0, 0, 5}, {0, 0, -5}, {10, 2, 0}, {0, 0, 0}});
  // The add runs 4 + 6 and the extra runs 1 + 1 yield the same twelve bytes as the single tuple.
  Parts split = soundParts({{4, 0, 0}, {6, 1, 0}, {0, 1, 0}});
  Parts beyondOld = soundParts({{0, 0, -3}, {10, 2, 0}});  // the add run starts before the old content
  Parts pastOld = soundParts({{6, 0, 2}, {4, 2, 0}});      // and here it ends behind it
  // The first tuple moves the old position to 6 + (INT64_MAX - 6), exactly the largest 64-bit
  // value, which is still allowed. The second reads from there on, so its four old bytes all count
  // as zero, and its seek brings the position back to 8.
  Parts farSeeks = soundParts({{6, 0, INT64_MAX - 6}, {4, 2, 4 - INT64_MAX}});
  const Case cases[] = {
      {"one tuple", Parts{}},
      {"tuples that move nothing", zeroTuples},
      {"runs split over tuples", split},
      {"old position below 0", beyondOld},
      {"old position past the end", pastOld},
      {"seeks to the far end and back", farSeeks},
  };
  for (const Case& c : cases) {
    Checked checked = verifyFile(testing::patchFileOf({assemble(c.parts)}), {kOld});
    ASSERT_EQ(checked.error, "") << c.name;
    EXPECT_EQ(checked.report.faults, std::vector<std::string>{}) << c.name;
    EXPECT_EQ(checked.report.entries, 1u) << c.name;
    EXPECT_EQ(checked.report.rebuilt, 1u) << c.name;
  }
}

// The whole fault list must be the one text, so a tuple fault must not drag others along. With no
// tuples at all, for example, ten difference bytes and two extra bytes go untaken, yet only the
// early end is reported.
TEST(Verify, TupleFaults) {
  struct Case {
    const char* name;
    Parts parts;
    std::string fault;
  };
  std::vector<Case> cases;
  cases.push_back({"tuples end early", withTuples({{10, 1, 0}}), "the tuples end at byte 11, not at newSize 12"});
  cases.push_back({"no tuples", withTuples({}), "the tuples end at byte 0, not at newSize 12"});
  cases.push_back({"add run past newSize", withTuples({{13, 0, 0}}), "tuple 1: its add run reaches past newSize"});
  cases.push_back({"extra run past newSize", withTuples({{10, 3, 0}}), "tuple 1: its extra run reaches past newSize"});
  cases.push_back({"a later tuple past newSize", withTuples({{10, 2, 0}, {0, 1, 0}}),
                   "tuple 2: its extra run reaches past newSize"});
  cases.push_back({"negative add length", withTuples({{-1, 2, 0}}), "tuple 1 has a negative length"});
  cases.push_back({"negative extra length", withTuples({{10, -2, 0}}), "tuple 1 has a negative length"});
  // The add run and the seek together make 5 + INT64_MAX, just out of range. The largest sum
  // allowed is the one farSeeks uses above.
  cases.push_back({"old position leaves the 64-bit range", withTuples({{5, 0, INT64_MAX}, {5, 2, 0}}),
                   "tuple 1 moves the old position beyond the 64-bit range"});
  // The default tuple is complete and reaches newSize; the single byte behind it starts a second
  // tuple that never ends.
  Parts partial;
  partial.control.push_back(0);
  cases.push_back({"control stream ends inside a tuple", partial, "the control stream ends inside a tuple"});
  Parts shortDifference;
  shortDifference.difference.pop_back();
  cases.push_back(
      {"too few difference bytes", shortDifference, "the tuples take more difference bytes than its stream holds"});
  Parts shortExtra;
  shortExtra.extra.pop_back();
  cases.push_back({"too few extra bytes", shortExtra, "the tuples take more extra bytes than its stream holds"});
  Parts longDifference;
  longDifference.difference.push_back(0);
  cases.push_back(
      {"difference bytes left over", longDifference, "the difference stream holds bytes that no tuple takes"});
  Parts longExtra;
  longExtra.extra.push_back('M');
  cases.push_back({"extra bytes left over", longExtra, "the extra stream holds bytes that no tuple takes"});
  // Ten million bytes that compress to almost nothing: checked without
  // decoding them all.
  Parts bomb;
  // The first ten bytes stay right and the added ones are zero, so the tuples succeed and only the
  // surplus is at fault.
  bomb.difference.resize(10'000'000);
  cases.push_back({"a huge difference stream", bomb, "the difference stream holds bytes that no tuple takes"});

  for (const Case& c : cases) {
    Checked checked = verifyFile(testing::patchFileOf({assemble(c.parts)}), {kOld});
    ASSERT_EQ(checked.error, "") << c.name;
    EXPECT_EQ(checked.report.faults, std::vector<std::string>{"entry 1: " + c.fault}) << c.name;
    EXPECT_EQ(checked.report.rebuilt, 0u) << c.name;
  }
}

// No old file is given, so only what the entry says of itself is judged. Each case damages its own
// copy of one good entry, after assembly, because assemble would write a consistent header.
TEST(Verify, HeaderFaults) {
  Bytes good = assemble(Parts{});
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::vector<std::string> faults;
  };
  // A newSize of 0 is the one case with two faults: the size is reported, the tuples still run,
  // and the first add run of 10 is more than 0. In the last case the sixteen digest bytes at
  // offset 8 are copied over those at 24.
  const Case cases[] = {
      {"oldSize top bit", [](Bytes& e) { setTopBit(e, kOldSizeOffset); }, {"oldSize has its top bit set"}},
      {"newSize top bit", [](Bytes& e) { setTopBit(e, kNewSizeOffset); }, {"newSize has its top bit set"}},
      {"controlLength top bit",
       [](Bytes& e) { setTopBit(e, kControlLengthOffset); },
       {"controlLength has its top bit set"}},
      {"differenceLength top bit",
       [](Bytes& e) { setTopBit(e, kDifferenceLengthOffset); },
       {"differenceLength has its top bit set"}},
      {"lengths beyond payloadLength",
       [](Bytes& e) {
         // Giving controlLength the value of payloadLength leaves no room for the difference
         // stream, whose own length is above zero. The value is decoded and encoded again as
         // sign-magnitude, the form of both fields.
         encodeSignMagnitude64(decodeSignMagnitude64(e.data() + kPayloadLengthOffset), e.data() + kControlLengthOffset);
       },
       {"controlLength and differenceLength add up to more than payloadLength"}},
      {"oldSize 0",
       [](Bytes& e) { encodePlain64(0, e.data() + kOldSizeOffset); },
       {"oldSize is 0; an empty old file cannot be patched"}},
      {"newSize 0",
       [](Bytes& e) { encodePlain64(0, e.data() + kNewSizeOffset); },
       {"newSize is 0; an empty new file is never put in place", "tuple 1: its add run reaches past newSize"}},
      {"same digests",
       [](Bytes& e) { std::copy(e.begin() + 8, e.begin() + 24, e.begin() + 24); },
       {"oldDigest and newDigest are the same"}},
  };
  for (const Case& c : cases) {
    Bytes entry = good;
    c.damage(entry);
    Checked checked = verifyFile(testing::patchFileOf({entry}));
    ASSERT_EQ(checked.error, "") << c.name;
    std::vector<std::string> expected;
    for (const std::string& fault : c.faults) expected.push_back("entry 1: " + fault);
    EXPECT_EQ(checked.report.faults, expected) << c.name;
  }
}

TEST(Verify, FlippedByteInEachStreamNamesTheStream) {
  // Long enough streams that the middle byte is compressed data.
  Parts parts;
  Bytes oldContent = testing::randomBytes(3000, 5), newContent = testing::randomBytes(4000, 6);
  parts.identity = testing::identityOf(oldContent, newContent, kUnixEpochAsFileTime);
  Delta delta = testing::positionalDelta(oldContent, newContent);
  std::vector<ControlTuple> tuples;
  // Thirty add runs of 100 cover the 3000 old bytes, and the extra run of 1000 brings the total to
  // 4000. One tuple would do for the content, but would make a very short control stream.
  for (int64_t i = 0; i < 3000; i += 100) tuples.push_back({100, 0, 0});
  tuples.push_back({0, 1000, 0});
  parts.control = encodeControlStream(tuples);
  parts.difference = delta.difference;
  parts.extra = delta.extra;
  Bytes good = assemble(parts);
  // The undamaged file must pass first, or the faults below would prove nothing. The damaged entry
  // comes second so that the test also sees the right entry number in the fault.
  ASSERT_EQ(verifyFile(testing::patchFileOf({assemble(Parts{}), good}), {oldContent}).report.faults,
            std::vector<std::string>{});

  EntryHeader header = decodeEntryHeader(good.data());
  struct Case {
    const char* stream;
    int64_t start, length;
  };
  const Case cases[] = {
      {"control", 0, header.controlLength},
      {"difference", header.controlLength, header.differenceLength},
      {"extra", header.controlLength + header.differenceLength,
       header.payloadLength - header.controlLength - header.differenceLength},
  };
  for (const Case& c : cases) {
    Bytes damaged = good;
    // Flips one bit halfway through the chosen stream; the offsets in the cases count from the end
    // of the entry header.
    damaged[kEntryHeaderSize + static_cast<size_t>(c.start + c.length / 2)] ^= 0x04;
    Checked checked = verifyFile(testing::patchFileOf({assemble(Parts{}), damaged}), {oldContent});
    ASSERT_EQ(checked.error, "") << c.stream;
    ASSERT_FALSE(checked.report.faults.empty()) << c.stream;
    // Only the beginning of the first fault is compared: the entry, then the stream's name. What
    // follows is the decoder's own wording.
    EXPECT_EQ(checked.report.faults.front().rfind(std::string("entry 2: ") + c.stream + " stream: ", 0), 0u)
        << checked.report.faults.front();
    // The first entry is made for kOld, which is not given here, so it cannot add to the count.
    EXPECT_EQ(checked.report.rebuilt, 0u);
  }
}

// A coded entry's descriptor and streams are checked as strictly as the
// first kind's streams: each fault named, the entry counted as not rebuilt.
TEST(Verify, CodedEntryFaults) {
  using C = StreamCodec;
  Bytes oldContent = testing::randomBytes(3000, 5), newContent = testing::randomBytes(4000, 6);
  Delta delta = testing::positionalDelta(oldContent, newContent);
  // The codecs are listed in stream order: control, difference, extra. Both entries must pass
  // undamaged before copies of them are changed.
  const Bytes lzma2 = testing::codedEntryBytes(oldContent, newContent, delta, {C::kLzma2, C::kLzma2, C::kLzma2});
  const Bytes zstd = testing::codedEntryBytes(oldContent, newContent, delta, {C::kZstd, C::kBrotli, C::kZstd});
  ASSERT_EQ(verifyFile(testing::patchFileOf({lzma2}), {oldContent}).report.faults, std::vector<std::string>{});
  ASSERT_EQ(verifyFile(testing::patchFileOf({zstd}), {oldContent}).report.faults, std::vector<std::string>{});
  auto changed = [](Bytes entry, size_t at, uint8_t value) {
    entry[at] = value;
    return entry;
  };
  // The codec descriptor follows the entry header, one record per stream in stream order. The
  // control stream's record starts here and the difference stream's lies kCodecRecordSize further
  // on.
  const size_t record = kEntryHeaderSize;
  // This alters the CRC-32 kept in the difference stream's record and not the stream, so decoding
  // succeeds and only the comparison fails.
  Bytes crcWrong = changed(lzma2, record + kCodecRecordSize + 8, lzma2[record + kCodecRecordSize + 8] ^ 1);
  // Room for the two streams' lengths, not for the descriptor as well.
  Bytes short_ = lzma2;
  EntryHeader header = decodeEntryHeader(lzma2.data());
  int64_t payload = header.controlLength + header.differenceLength + 10;
  encodeSignMagnitude64(payload, short_.data() + kPayloadLengthOffset);
  // The entry is cut to its new payloadLength, so that the file still ends where the entry does
  // and the missing room is the first fault.
  short_.resize(kEntryHeaderSize + static_cast<size_t>(payload));
  struct Case {
    const char* name;
    Bytes entry;
    std::string fault;
  };
  const Case cases[] = {
      {"unknown codec", changed(lzma2, record + kCodecRecordSize, 7),
       "entry 1: the difference stream's codec 7 is unknown"},
      {"settings zstd has not", changed(zstd, record + 2, 1),
       "entry 1: the control stream's codec record has settings its codec has not"},
      {"dictionary too large", changed(lzma2, record + 7, 0x10),
       "entry 1: control stream: lzma2 stream needs a window above 16 MiB"},
      {"no room for the descriptor", short_,
       "entry 1: controlLength, differenceLength and the codec descriptor add up to more than payloadLength"},
      {"bytes that do not match the CRC", crcWrong,
       "entry 1: difference stream: the decoded bytes do not match the stream's CRC-32"},
  };
  for (const Case& c : cases) {
    Checked checked = verifyFile(testing::patchFileOf({c.entry}), {oldContent});
    ASSERT_EQ(checked.error, "") << c.name;
    ASSERT_FALSE(checked.report.faults.empty()) << c.name;
    // Only the first fault is fixed by this test; others may follow it.
    EXPECT_EQ(checked.report.faults.front(), c.fault) << c.name;
    EXPECT_EQ(checked.report.rebuilt, 0u) << c.name;
  }
}

TEST(Verify, FileFaults) {
  Bytes one = assemble(Parts{});
  Parts other;
  // One changed bit gives the second entry an oldDigest of its own, so the pair does not count as
  // a duplicate. No old file is read here, so the digest need not belong to one.
  other.identity.oldDigest.bytes[0] ^= 1;
  Bytes two = assemble(other);
  Bytes countHigh = testing::patchFileOf({one, two});
  encodePlain64(3, countHigh.data() + kEntryCountOffset);
  Bytes cut = testing::patchFileOf({one, two});
  cut.erase(cut.end() - 3, cut.end());
  struct Case {
    const char* name;
    Bytes file;
    uint64_t entries;
    std::vector<std::string> faults;
  };
  // An entry with a fault still counts in report.entries: the file cut short has 2, and the one
  // with a repeated oldDigest has 3. A file without entries is sound.
  const Case cases[] = {
      {"count disagrees", countHigh, 2, {"file: entryCount is 3 but the file holds 2 entries"}},
      {"last entry cut short", cut, 2, {"entry 2: payload runs 3 bytes past the end of the file"}},
      {"same oldDigest twice",
       testing::patchFileOf({one, two, one}),
       3,
       {"entry 3: entry 1 has the same oldDigest, so this one is never used"}},
      {"no entries", testing::patchFileOf({}), 0, {}},
  };
  for (const Case& c : cases) {
    Checked checked = verifyFile(c.file);
    ASSERT_EQ(checked.error, "") << c.name;
    EXPECT_EQ(checked.report.entries, c.entries) << c.name;
    EXPECT_EQ(checked.report.faults, c.faults) << c.name;
  }
}

TEST(Verify, RebuildsTheFirstEntryMadeForEachOldFile) {
  Bytes otherOld = testing::bytesOf("0123456789");
  Parts forOther;
  forOther.identity = testing::identityOf(otherOld, kNew, kUnixEpochAsFileTime);
  // Control and extra stay the defaults, since both old files are ten bytes long; only the
  // difference depends on the old content.
  forOther.difference = Bytes(10);
  for (size_t i = 0; i < 10; ++i) forOther.difference[i] = static_cast<uint8_t>(kNew[i] - otherOld[i]);
  Bytes file = testing::patchFileOf({assemble(Parts{}), assemble(forOther)});

  // The old files are given in the opposite order to their entries, so they must be matched by
  // digest and not by position.
  Checked both = verifyFile(file, {otherOld, kOld});
  EXPECT_EQ(both.report.faults, std::vector<std::string>{});
  EXPECT_EQ(both.report.rebuilt, 2u);

  // kNew is no entry's old content. That is a fault of its own, and the other old file is still
  // rebuilt.
  Checked unknown = verifyFile(file, {kOld, kNew});
  EXPECT_EQ(unknown.report.faults, std::vector<std::string>{"old1: no entry is made for this file"});
  EXPECT_EQ(unknown.report.rebuilt, 1u);
}

TEST(Verify, RebuildFaults) {
  struct Case {
    const char* name;
    Parts parts;
    std::vector<std::string> faults;
  };
  std::vector<Case> cases;
  Parts wrongNew;
  wrongNew.identity.newDigest.bytes[3] ^= 0x20;
  cases.push_back({"content does not match newDigest",
                   wrongNew,
                   {"entry 1: rebuilt from old0, the content does not match newDigest"}});
  Parts wrongSize;
  wrongSize.identity.oldSize = 11;
  cases.push_back({"oldSize differs from the old file", wrongSize, {"entry 1: oldSize is 11 but old0 holds 10 bytes"}});
  Parts huge;
  // The size 2^62 is positive and so valid in the header, but cannot be rebuilt. The tuples are
  // checked all the same, which gives the second fault, at byte 12.
  huge.identity.newSize = int64_t{1} << 62;
  cases.push_back({"newSize too large for memory",
                   huge,
                   {"entry 1: newSize 4611686018427387904 is more than can be held in memory to rebuild it",
                    "entry 1: the tuples end at byte 12, not at newSize 4611686018427387904"}});
  for (const Case& c : cases) {
    Checked checked = verifyFile(testing::patchFileOf({assemble(c.parts)}), {kOld});
    ASSERT_EQ(checked.error, "") << c.name;
    EXPECT_EQ(checked.report.faults, c.faults) << c.name;
    EXPECT_EQ(checked.report.rebuilt, 0u) << c.name;
  }
  // Without the old file only what the entry says of itself is checked.
  EXPECT_EQ(verifyFile(testing::patchFileOf({assemble(wrongNew)})).report.faults, std::vector<std::string>{});
}

// Whatever byte of a patch file is damaged, and however, the check runs to
// its end and finds a fault or an entry that still rebuilds exactly.
TEST(Verify, ADamagedByteAnywhereIsHandled) {
  Bytes good = testing::patchFileOf({assemble(Parts{})});
  for (size_t at = 0; at < good.size(); ++at) {
    // Four values per byte: all bits clear, the top bit alone, all bits set, and the lowest bit
    // flipped. One that equals the present byte is skipped, as it would damage nothing.
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0x80}, uint8_t{0xff}, static_cast<uint8_t>(good[at] ^ 1)}) {
      if (good[at] == value) continue;
      Bytes damaged = good;
      damaged[at] = value;
      Checked checked = verifyFile(damaged, {kOld});
      if (!checked.error.empty()) {
        EXPECT_LT(at, kPatchFileHeaderSize) << "only a damaged file header makes it no patch file";
        continue;
      }
      // An exact rebuild is accepted because a changed byte need not affect the content. What must
      // not happen is silence: no fault and nothing rebuilt.
      bool rebuiltExactly = checked.report.faults.empty() && checked.report.rebuilt == 1;
      EXPECT_TRUE(rebuiltExactly || !checked.report.faults.empty()) << "byte " << at << " set to " << int(value);
    }
  }
}

// These cases return an Error from verifyPatch instead of adding faults to the report. They call
// it directly, since verifyFile keeps only the text and drops the code checked here.
TEST(Verify, FailsWhenItCannotRun) {
  testing::TempDir dir;
  testing::writeFile(dir.file("patch"), testing::patchFileOf({assemble(Parts{})}));
  testing::writeFile(dir.file("text"), "not a patch file at all");
  struct Case {
    std::string patch;
    std::vector<std::string> olds;
    ErrorCode code;
    std::string detail;
  };
  const Case cases[] = {
      {dir.file("patch"), {dir.file("missing")}, ErrorCode::kOldUnreadable,
       "cannot open " + dir.file("missing") + ": No such file or directory"},
      {dir.file("text"), {}, ErrorCode::kPatchDamaged,
       dir.file("text") + ": not a patch file: it does not begin with DREVFILE"},
      {dir.file("none"), {}, ErrorCode::kPatchUnreadable,
       "cannot open " + dir.file("none") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    VerifyReport report;
    Error error = verifyPatch(c.patch, c.olds, report);
    EXPECT_EQ(error.code(), c.code) << c.detail;
    EXPECT_EQ(error.detail(), c.detail);
  }
}

}  // namespace
}  // namespace drevix
