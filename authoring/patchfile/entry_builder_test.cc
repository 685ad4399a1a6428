/*
 * Tests that patch entries built from an old and a new content rebuild the new one, and that input
 * unfit for an entry is refused with the expected code and message. Contents come from seeded
 * generators, go through buildEntry, buildEntryFromFile or the threaded buildEntries and
 * buildEntryPairs, and the finished entry is fed to the applier's own reconstruction, or to
 * bspatch, and compared with the new content. Where a digest may be taken from an earlier reading,
 * a made-up marker digest stands in for it, so the entry header shows which source was used.
 * Builds on worker threads leave their entries in an EntrySpill, from which they are read back for
 * comparison.
 */
#include "authoring/patchfile/entry_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <mutex>
#include <set>

#include "applier/reconstruct.h"
#include "common/file_stamp.h"
#include "common/stdio_file.h"
#include "authoring/patchfile/bsdiff_container.h"
#include "authoring/patchfile/file_content.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// One old and new content to build an entry from. buildEntry refuses an empty old content and an
// equal pair, so a pair in the shared list must be neither; the name marks the failing pair in
// test messages.
struct Pair {
  const char* name;
  Bytes oldContent;
  Bytes newContent;
};

// Old and new contents related the way releases of one file are.
std::vector<Pair> generatedPairs() {
  // Fixed seeds make the contents the same on every run, so a failure can be repeated.
  Bytes base = testing::randomBytes(300'000, 1);
  Bytes edited = base;
  // Flips bits in 73 single bytes, at 1000, 5099, 9198 and so on. XOR with a nonzero value changes
  // the byte whatever it held, so no edit is lost by chance.
  for (size_t i = 1000; i < edited.size(); i += 4099) edited[i] ^= 0x5a;
  Bytes inserted = base;
  Bytes insertion = testing::randomBytes(5000, 2);
  // From offset 120,000 on, new bytes match old ones 5,000 earlier: the matcher has to find a
  // shifted match, not only one at equal offsets.
  inserted.insert(inserted.begin() + 120'000, insertion.begin(), insertion.end());
  Bytes deleted = base;
  // Drops 40,000 bytes, leaving 260,000: after the cut the match goes on 40,000 bytes further
  // along in the old content.
  deleted.erase(deleted.begin() + 50'000, deleted.begin() + 90'000);
  // The second half comes first, so the old content must be read from 150,000 to its end and then
  // again from 0: the position in it has to move backwards.
  Bytes moved(base.begin() + 150'000, base.end());
  moved.insert(moved.end(), base.begin(), base.begin() + 150'000);
  Bytes text;
  // 4,000 lines of 7 bytes, whose digit comes round every 10 lines: the text repeats every 70
  // bytes, so nearly every piece of it matches in many places.
  for (int i = 0; i < 4000; ++i) text.insert(text.end(), {'l', 'i', 'n', 'e', ' ', uint8_t('0' + i % 10), '\n'});
  Bytes textEdited = text;
  // Offset 777 is 111 times 7, the first byte of a line, so an 'l' becomes an 'X', a byte found
  // nowhere in the old text.
  textEdited[777] = 'X';
  // Past the old end the applier adds nothing, so zeros there look like
  // the match running on.
  Bytes zerosAfter = base;
  zerosAfter.resize(base.size() + 4096, 0);
  return {
      {"scattered byte changes", base, edited},
      {"an insertion", base, inserted},
      {"a deletion", base, deleted},
      {"halves swapped", base, moved},
      {"unrelated contents", testing::randomBytes(20'000, 3), testing::randomBytes(30'000, 4)},
      {"repetitive text", text, textEdited},
      {"one byte each", {'a'}, {'b'}},
      {"new content much shorter", base, Bytes(base.begin() + 10, base.begin() + 20)},
      {"zeros after the old end", base, zerosAfter},
  };
}

// A held new file made without touching the disk. Only path, content, digest and time are filled
// in; size stays 0 and the stamps all zero, so builds given it must take the size from the
// content. The path "NEW" is what error messages then show.
NewFile newFileOf(const Bytes& content, uint64_t newTime = kUnixEpochAsFileTime) {
  NewFile newFile;
  newFile.path = "NEW";
  newFile.content = content;
  newFile.digest = testing::digestOf(content);
  newFile.newTime = newTime;
  return newFile;
}

// What the applier's reconstruction makes of an entry.
Bytes reconstructed(const Bytes& entry, const Bytes& oldContent) {
  testing::TempDir dir;
  testing::writeFile(dir.file("entry"), entry);
  // The applier reads the streams from an open file, so the entry goes through a temporary one.
  // The checks here are EXPECT because ASSERT can be used only in functions returning void.
  FilePtr file = openFile(dir.file("entry").c_str(), "rb");
  EXPECT_TRUE(file);
  // The header is handed over separately, from memory, so the file has to stand at the first byte
  // of the payload.
  EXPECT_EQ(std::fseek(file.get(), kEntryHeaderSize, SEEK_SET), 0);
  Bytes out(static_cast<size_t>(decodeEntryHeader(entry.data()).newSize));
  EXPECT_EQ(reconstructNewData(file.get(), entry.data(), oldContent.data(), out.data()), kReconstructOk);
  return out;
}

// An entry as the spill holds it.
Bytes spilled(const EntrySpill& spill, const BuildResult& result) {
  AddedEntry added = spill.added(result.entry);
  Bytes entry(static_cast<size_t>(added.length));
  EXPECT_EQ(readAt(added.fd, added.offset, entry.data(), entry.size(), ErrorCode::kPatchUnreadable).detail(), "");
  // Checked first so that comparing the header below cannot run past the end of a short entry.
  if (entry.size() < kEntryHeaderSize) {
    ADD_FAILURE() << "not an entry: " << entry.size() << " bytes";
  } else {
    // The header kept in the result must be the same bytes as the one at the start of the stored
    // entry, since callers may read either.
    EXPECT_TRUE(std::equal(result.entry.header.begin(), result.entry.header.end(), entry.begin()));
  }
  return entry;
}

TEST(BuildEntry, EveryEntryRebuildsItsNewContent) {
  for (const Pair& pair : generatedPairs()) {
    // A fresh buffer for each pair: buildEntry appends, and the checks below expect the header at
    // offset 0.
    Bytes entry;
    // One second after the Unix epoch in units of 100 nanoseconds: 116444736000000000 plus
    // 10,000,000. It differs from the default of newFileOf, so a header that ignored newTime would
    // be noticed.
    NewFile newFile = newFileOf(pair.newContent, 116444736010000000ull);
    ASSERT_EQ(buildEntry("OLD", pair.oldContent, newFile, {}, entry).detail(), "")
        << pair.name;
    EntryHeader header = decodeEntryHeader(entry.data());
    EXPECT_EQ(header.oldDigest, testing::digestOf(pair.oldContent)) << pair.name;
    EXPECT_EQ(header.newDigest, testing::digestOf(pair.newContent)) << pair.name;
    EXPECT_EQ(header.oldSize, static_cast<int64_t>(pair.oldContent.size())) << pair.name;
    EXPECT_EQ(header.newSize, static_cast<int64_t>(pair.newContent.size())) << pair.name;
    EXPECT_EQ(header.newTime, 116444736010000000ull) << pair.name;
    // The header's payload length counts what follows the header, not the whole entry; a reader
    // finds the end of the entry by it.
    EXPECT_EQ(header.payloadLength, static_cast<int64_t>(entry.size() - kEntryHeaderSize)) << pair.name;
    EXPECT_EQ(reconstructed(entry, pair.oldContent), pair.newContent) << pair.name;
    EXPECT_EQ(testing::addRunOutsideOld(entry), "") << pair.name;
  }
}

// Checks the streams with a program independent of this applier: the entry is turned into a bsdiff
// patch and bspatch must make the new content from it. A mistake shared by the builder and the
// applier would pass the reconstruction test but not this one.
TEST(BuildEntry, StreamsAreAppliedExactlyByBspatch) {
  if (std::string(BSPATCH_PATH).empty()) GTEST_SKIP() << "bspatch is not installed";
  testing::TempDir dir;
  for (const Pair& pair : generatedPairs()) {
    Bytes entry, patch;
    ASSERT_EQ(buildEntry("OLD", pair.oldContent, newFileOf(pair.newContent), {}, entry).detail(), "") << pair.name;
    ASSERT_EQ(bsdiffFromEntry(entry, patch).detail(), "") << pair.name;
    testing::writeFile(dir.file("old"), pair.oldContent);
    testing::writeFile(dir.file("patch"), patch);
    // The arguments follow bspatch's own order: old file, file to write, patch.
    testing::RunResult run = testing::runProgram(BSPATCH_PATH, {dir.file("old"), dir.file("new"), dir.file("patch")});
    ASSERT_EQ(run.status, 0) << pair.name << ": " << run.err;
    EXPECT_EQ(testing::readFile(dir.file("new")), pair.newContent) << pair.name;
  }
}

TEST(BuildEntry, RefusesOldContentThatCannotBePatched) {
  Bytes content = testing::bytesOf("release 2");
  struct Case {
    Bytes oldContent;
    ErrorCode code;
    std::string error;
  };
  // Both refusals are made against a new file holding the same "release 2" text. "NEW" in the
  // second message is the path newFileOf sets, "OLD" the name passed to buildEntry.
  const Case cases[] = {
      {{}, ErrorCode::kOldUnreadable, "OLD is empty; an empty file cannot be patched"},
      {content, ErrorCode::kRefused, "OLD has the same content as NEW"},
  };
  for (const Case& c : cases) {
    Bytes entry;
    Error error = buildEntry("OLD", c.oldContent, newFileOf(content), {}, entry);
    EXPECT_EQ(error.code(), c.code) << c.error;
    EXPECT_EQ(error.detail(), c.error);
    // As entries are appended to the caller's buffer, a refused build must leave nothing in it
    // that could be taken for part of an entry.
    EXPECT_TRUE(entry.empty());
  }
}

// The first field of statm is the total size of the process's address space in pages, the same
// measure RLIMIT_AS limits.
size_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Without the sorted old content the entry would be all extra bytes, as large
// as the new content: the build must fail and say why, not pass that off as
// an entry.
TEST(BuildEntry, FailsWhenTheOldContentCannotBeSorted) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
  // 32 MiB of old content asks for 128 MiB to sort it, while the child below is allowed only 64
  // MiB more than it already uses. That leaves room for smaller allocations but not for the suffix
  // array.
  constexpr size_t kOldSize = size_t{32} << 20;  // its suffix array needs four times that
  Bytes oldContent = testing::randomBytes(kOldSize, 7);
  NewFile newFile = newFileOf(testing::randomBytes(4000, 8));
  // The limit is set in a child process so that it does not bind the tests that follow. The
  // contents are made before the fork, so they are already counted in the address space the child
  // measures.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlim_t room = addressSpaceInUse() + 2 * kOldSize;
    rlimit limit{room, room};
    // The child leaves by _exit throughout, so that it neither runs the parent's exit handlers nor
    // writes out buffered test output a second time. Its exit code tells the parent what went
    // wrong.
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    Bytes entry;
    std::string error = buildEntry("OLD", oldContent, newFile, {}, entry).detail();
    if (error.empty()) _exit(11);
    // The && binds tighter than the conditional: 0 needs both the exact message and an untouched
    // buffer, anything else gives 12.
    _exit(error == "OLD: not enough memory to sort the old content" && entry.empty() ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: built an entry, 12: another error";
}

TEST(BuildEntry, ReportsCompressingAfterTheMatcherPhases) {
  std::vector<std::string> phases;
  Bytes entry;
  ProgressFn progress = [&phases](const char* phase, double) {
    // Keeps one name for a run of calls in the same phase, however many fractions are reported.
    // The name is copied into a string and compared by its text, so nothing depends on how long
    // the pointer stays valid.
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  };
  NewFile newFile = newFileOf(testing::randomBytes(5000, 2));
  ASSERT_EQ(buildEntry("OLD", testing::randomBytes(5000, 1), newFile, progress, entry).detail(), "");
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "compressing");
}

TEST(LoadNewFile, ReadsContentDigestAndModificationTime) {
  testing::TempDir dir;
  Bytes content = testing::bytesOf("release 5");
  testing::writeFile(dir.file("new"), content);
  // The first time is the access time, the second the modification time. They differ widely, so
  // taking the wrong one would show.
  timeval times[2] = {{1, 0}, {1234567890, 999999}};
  ASSERT_EQ(utimes(dir.file("new").c_str(), times), 0);
  NewFile newFile;
  ASSERT_EQ(loadNewFile(dir.file("new"), newFile).detail(), "");
  EXPECT_EQ(newFile.path, dir.file("new"));
  EXPECT_EQ(newFile.content, content);
  EXPECT_EQ(newFile.digest, testing::digestOf(content));
  // Whole seconds only: the fraction is dropped.
  EXPECT_EQ(newFile.newTime, 116444736000000000ull + 1234567890ull * 10000000ull);
}

// A digest from an earlier reading is taken only while the file still has
// the stamp it kept then: a marker digest shows which one the build used.
TEST(KnownDigest, TakenOnlyForTheFileAsItWasRead) {
  testing::TempDir dir;
  Bytes oldContent = testing::randomBytes(50'000, 11), newContent = oldContent;
  // One changed byte is enough to keep the pair from being refused as equal content.
  newContent[25'000] ^= 1;
  testing::writeFile(dir.file("old"), oldContent);
  testing::writeFile(dir.file("new"), newContent);
  Digest marker;
  // No real content here has this digest, so finding it in a result proves the known digest was
  // taken, and finding the true one proves the content was digested.
  marker.bytes.fill(0x5a);
  auto stampNow = [&](const std::string& path) {
    struct stat status;
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    return stampOf(status);
  };
  auto sameStamp = [&](const std::string& path) { return stampNow(path); };
  auto noStamp = [](const std::string&) { return FileStamp{}; };
  auto anotherFilesStamp = [&](const std::string& path) {
    FileStamp stamp = stampNow(path);
    // Only the inode differs; size and times still match. A comparison that left the inode out
    // would wrongly take the digest.
    stamp.inode += 1;
    return stamp;
  };
  const struct {
    const char* name;
    std::function<FileStamp(const std::string&)> stampOfPath;
    bool taken;
  } cases[] = {
      {"the same stamp", sameStamp, true},
      {"no stamp", noStamp, false},
      {"another file's stamp", anotherFilesStamp, false},
  };
  for (const auto& c : cases) {
    KnownDigest knownNew{marker, c.stampOfPath(dir.file("new"))};
    NewFile newFile;
    ASSERT_EQ(loadNewFile(dir.file("new"), newFile, kStreamedNewSize, &knownNew).detail(), "");
    EXPECT_EQ(newFile.digest, c.taken ? marker : testing::digestOf(newContent)) << c.name;
    // Puts the true digest back before the old file's turn. Where the stamp matched, the new file
    // carries the marker, and the old one is about to get it too: both sides of the entry would
    // bear the same digest.
    newFile.digest = testing::digestOf(newContent);
    KnownDigest knownOld{marker, c.stampOfPath(dir.file("old"))};
    std::vector<uint8_t> entry;
    ASSERT_EQ(buildEntryFromFile(dir.file("old"), newFile, nullptr, entry, &knownOld).detail(), "") << c.name;
    EXPECT_EQ(decodeEntryHeader(entry.data()).oldDigest, c.taken ? marker : testing::digestOf(oldContent)) << c.name;
  }
  // Rewritten since: the stamp moved, so the content is digested again.
  KnownDigest known{marker, stampNow(dir.file("old"))};
  // The rewritten content has the same length, so the size cannot give the change away.
  Bytes rewritten = oldContent;
  rewritten[0] ^= 1;
  // Leaves the access time alone and sets a fixed modification time, so the stamp moves even if
  // the clock is too coarse to separate the two writes. It must come after the write, which would
  // set the time anew.
  struct timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
  testing::writeFile(dir.file("old"), rewritten);
  ASSERT_EQ(utimensat(AT_FDCWD, dir.file("old").c_str(), later, 0), 0);
  NewFile newFile;
  ASSERT_EQ(loadNewFile(dir.file("new"), newFile).detail(), "");
  std::vector<uint8_t> entry;
  ASSERT_EQ(buildEntryFromFile(dir.file("old"), newFile, nullptr, entry, &known).detail(), "");
  EXPECT_EQ(decodeEntryHeader(entry.data()).oldDigest, testing::digestOf(rewritten));
}

// A streamed new file: the streamed delta of a close pair, and the whole
// build an unrelated pair falls back to, take the digests as a build of a
// held content does; a marker digest shows which digest each used.
TEST(KnownDigest, TakenByStreamedBuildsAndTheirFallback) {
  testing::TempDir dir;
  // The close pair differs in 1 byte of 200,000 and gets the streamed delta; the unrelated one
  // shares nothing useful and falls back to reading both files whole.
  Bytes oldContent = testing::randomBytes(200'000, 12), close = oldContent;
  close[100'000] ^= 1;
  Bytes unrelated = testing::randomBytes(200'000, 13);
  testing::writeFile(dir.file("old"), oldContent);
  testing::writeFile(dir.file("close"), close);
  testing::writeFile(dir.file("unrelated"), unrelated);
  Digest marker, newMarker;
  marker.bytes.fill(0x5a);
  // Two different markers, so that an old digest put in the new one's place, or the reverse,
  // cannot pass.
  newMarker.bytes.fill(0xa5);
  struct stat status;
  ASSERT_EQ(stat(dir.file("old").c_str(), &status), 0);
  const FileStamp oldStamp = stampOf(status);
  const struct {
    const char* name;
    const char* newName;
    bool oldKnown;      // the OLD's stamp is the one its digest was made with
    bool newKnown;      // the streamed NEW kept its stamp through its digest
    const char* error;  // or "" and the digests the entry must name
  } cases[] = {
      {"close, old known", "close", true, true, ""},
      {"close, old not known", "close", false, true, ""},
      {"unrelated, both known", "unrelated", true, true, ""},
      {"unrelated, old not known", "unrelated", false, true, ""},
      {"unrelated, new not known", "unrelated", true, false, " changed while the entries were built"},
  };
  for (const auto& c : cases) {
    NewFile newFile;
    // Every size is at least 0, so even these small files are streamed and their content is not
    // kept.
    ASSERT_EQ(loadNewFile(dir.file(c.newName), newFile, /*streamedFrom=*/0).detail(), "") << c.name;
    ASSERT_TRUE(newFile.content.empty()) << c.name;
    const Digest realNew = newFile.digest;
    bool unrelatedPair = std::string(c.newName) == "unrelated";
    // Only the fallback reads the new file whole and could take its digest.
    if (unrelatedPair) newFile.digest = newMarker;
    // Without this stamp the fallback may not take newFile.digest and digests the file itself. The
    // result differs from the marker set above, so the build reports the new file as changed. This
    // shows that the digest is really compared.
    if (!c.newKnown) newFile.digestedAs = {};
    KnownDigest knownOld{marker, c.oldKnown ? oldStamp : FileStamp{}};
    std::vector<uint8_t> entry;
    std::string error = buildEntryFromFile(dir.file("old"), newFile, nullptr, entry, &knownOld).detail();
    if (*c.error != '\0') {
      EXPECT_EQ(error, dir.file(c.newName) + c.error) << c.name;
      // A refused build leaves no header to decode.
      continue;
    }
    ASSERT_EQ(error, "") << c.name;
    EntryHeader header = decodeEntryHeader(entry.data());
    EXPECT_EQ(header.oldDigest, c.oldKnown ? marker : testing::digestOf(oldContent)) << c.name;
    // The close pair kept its real digest, the unrelated one was given the marker; in both cases
    // the header must name what newFile held when the build began.
    EXPECT_EQ(header.newDigest, unrelatedPair ? newMarker : realNew) << c.name;
  }
}

TEST(LoadNewFile, RefusesAnEmptyOrMissingFile) {
  testing::TempDir dir;
  testing::writeFile(dir.file("empty"), Bytes{});
  NewFile newFile;
  Error error = loadNewFile(dir.file("empty"), newFile);
  EXPECT_EQ(error.code(), ErrorCode::kNewUnreadable);
  EXPECT_EQ(error.detail(), dir.file("empty") + " is empty; an empty file is never put in place");
  error = loadNewFile(dir.file("missing"), newFile);
  EXPECT_EQ(error.code(), ErrorCode::kNewUnreadable);
  EXPECT_EQ(error.detail(), "cannot open " + dir.file("missing") + ": No such file or directory");
}

// A streamed new file left undigested is digested later, beside an old file
// or alone, and only while it is the file that was loaded.
TEST(LoadNewFile, StreamedFileDigestedLaterBesideAnOldOne) {
  testing::TempDir dir;
  Bytes newContent = testing::randomBytes(300'000, 12), oldContent = testing::randomBytes(200'000, 13);
  testing::writeFile(dir.file("new"), newContent);
  testing::writeFile(dir.file("old"), oldContent);
  for (bool beside : {true, false}) {
    NewFile newFile;
    ASSERT_EQ(loadNewFile(dir.file("new"), newFile, /*streamedFrom=*/1, nullptr, /*digestNow=*/false).detail(), "");
    EXPECT_FALSE(newFile.digested);
    EXPECT_TRUE(newFile.content.empty());
    FileToDigest old;
    old.path = dir.file("old");
    uint64_t size = 0;
    // digestNewFile expects the file beside it to be open and checked already. The size read here
    // is separate from old.size, which the digest fills in.
    ASSERT_EQ(openForReading(old.path, ErrorCode::kOldUnreadable, old.fd, size).detail(), "");
    // With the old file both are digested in one call; with null only the new one. The results for
    // the new file must be the same either way.
    ASSERT_EQ(digestNewFile(newFile, beside ? &old : nullptr).detail(), "") << beside;
    EXPECT_TRUE(newFile.digested);
    EXPECT_EQ(newFile.digest, testing::digestOf(newContent)) << beside;
    EXPECT_EQ(newFile.size, newContent.size());
    // A later reading of the unchanged file may take the digest.
    EXPECT_NE(newFile.digestedAs, FileStamp{});
    if (beside) {
      EXPECT_EQ(old.digest, testing::digestOf(oldContent));
      EXPECT_EQ(old.size, oldContent.size());
      // A nonzero stamp means the old file stayed the same throughout its reading, so its digest
      // can serve as a KnownDigest for a later build.
      EXPECT_NE(old.steady, FileStamp{});
    }
  }
  NewFile newFile;
  ASSERT_EQ(loadNewFile(dir.file("new"), newFile, /*streamedFrom=*/1, nullptr, /*digestNow=*/false).detail(), "");
  // Grows the file from 300,000 to 300,001 bytes between loading and digesting.
  newContent.push_back(1);
  testing::writeFile(dir.file("new"), newContent);
  EXPECT_EQ(digestNewFile(newFile).detail(), dir.file("new") + " changed while the entries were built");
  // The flag stays false after the refusal, so a caller cannot mistake the empty digest for that
  // of the file.
  EXPECT_FALSE(newFile.digested);
}

TEST(BuildEntries, ResultsComeInTheOrderGivenWhateverTheNumberOfJobs) {
  testing::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    // Each file has its own seed and a size from 20,000 to 24,000 bytes, so results in the wrong
    // places cannot compare equal.
    Bytes content = testing::randomBytes(20'000 + 1000 * static_cast<size_t>(i), 10 + static_cast<uint64_t>(i));
    paths.push_back(dir.file("old" + std::to_string(i)));
    testing::writeFile(paths.back(), content);
  }
  // Puts a failing build in the middle, at index 2, moving the later files up by one. Its error
  // must stay in its own place and not stop or shift the others.
  paths.insert(paths.begin() + 2, dir.file("missing"));
  NewFile newFile = newFileOf(testing::randomBytes(25'000, 99));

  EntrySpill spill;
  ASSERT_EQ(spill.create(dir.file("patch")).detail(), "");
  // The run with one job is checked against the files themselves and then serves as the reference
  // for the parallel runs. All runs share one spill, so its entries must stay readable while later
  // ones are added.
  std::vector<BuildResult> serial = buildEntries(paths, newFile, 1, spill, {});
  ASSERT_EQ(serial.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i == 2) {
      EXPECT_EQ(serial[i].error.detail(), "cannot open " + paths[i] + ": No such file or directory");
      continue;
    }
    Bytes oldContent = testing::readFile(paths[i]);
    ASSERT_EQ(serial[i].error.detail(), "") << i;
    EXPECT_EQ(decodeEntryHeader(serial[i].entry.header.data()).oldDigest, testing::digestOf(oldContent));
    EXPECT_EQ(reconstructed(spilled(spill, serial[i]), oldContent), newFile.content) << i;
  }
  // Two and three jobs make the 6 builds queue for a thread; 64 are more than there is work for.
  for (unsigned jobs : {2u, 3u, 64u}) {
    std::mutex mutex;
    std::set<size_t> finished;
    std::vector<BuildResult> parallel =
        buildEntries(paths, newFile, jobs, spill, [&](size_t build, const char* phase, double fraction) {
          // Worker threads may call this at the same time, and the set is not made for that.
          std::lock_guard<std::mutex> lock(mutex);
          EXPECT_LT(build, paths.size());
          if (std::string(phase) == "compressing" && fraction == 1.0) finished.insert(build);
        });
    ASSERT_EQ(parallel.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(parallel[i].error.detail(), serial[i].error.detail()) << jobs << " jobs, build " << i;
      if (i != 2) {
        // Compares the whole entry byte by byte: the number of jobs must not change what a build
        // makes.
        EXPECT_EQ(spilled(spill, parallel[i]), spilled(spill, serial[i])) << jobs << " jobs, build " << i;
      }
    }
    // Index 2 is absent because its old file could not be opened, so it never got as far as
    // compressing.
    EXPECT_EQ(finished, (std::set<size_t>{0, 1, 3, 4, 5})) << jobs;
  }
  EXPECT_TRUE(buildEntries({}, newFile, 4, spill, {}).empty());
}

// Pairs with their own new files, started largest first but reported in the
// order given.
TEST(BuildEntryPairs, EachPairItsOwnNewFileResultsInOrder) {
  testing::TempDir dir;
  std::vector<BuildPair> pairs;
  std::vector<Bytes> olds, news;
  for (int i = 0; i < 4; ++i) {
    // Sizes of 10,000, 30,000, 50,000 and 10,000 bytes: the heaviest pair is the third, so the
    // order of starting differs from the order in which results must come.
    olds.push_back(testing::randomBytes(10'000 + 20'000 * static_cast<size_t>(i % 3), 20 + static_cast<uint64_t>(i)));
    news.push_back(olds.back());
    news.back()[100] ^= 1;
    std::string name = std::to_string(i);
    testing::writeFile(dir.file("old" + name), olds.back());
    testing::writeFile(dir.file("new" + name), news.back());
    pairs.push_back({dir.file("old" + name), dir.file("new" + name), olds.back().size() + news.back().size()});
  }
  // Two pairs that must fail, one for a missing new file and one for a file paired with itself.
  // Their weights of 1 and 2 are far below the others' 20,000 and more, so they are started last.
  pairs.push_back({dir.file("old0"), dir.file("missing"), 1});
  pairs.push_back({dir.file("old1"), dir.file("old1"), 2});
  for (unsigned jobs : {1u, 3u}) {
    EntrySpill spill;
    ASSERT_EQ(spill.create(dir.file("patch")).detail(), "");
    std::vector<BuildResult> results = buildEntryPairs(pairs, jobs, spill, {});
    ASSERT_EQ(results.size(), pairs.size());
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_EQ(results[i].error.detail(), "") << i;
      EXPECT_EQ(reconstructed(spilled(spill, results[i]), olds[i]), news[i]) << i;
    }
    EXPECT_EQ(results[4].error.detail(), "cannot open " + dir.file("missing") + ": No such file or directory");
    EXPECT_EQ(results[5].error.detail(), dir.file("old1") + " has the same content as " + dir.file("old1"));
  }
}

// A large new file is not held in memory; a close pair gets a streamed
// delta, any other the matcher's, and both rebuild the new file.
TEST(BuildEntryFromFile, StreamedNewFilesRebuildWhateverThePair) {
  testing::TempDir dir;
  for (const Pair& pair : generatedPairs()) {
    // Such pairs are refused, not built; one added to the shared list would otherwise fail the
    // checks below.
    if (pair.oldContent.empty() || pair.oldContent == pair.newContent) continue;
    testing::writeFile(dir.file("old"), pair.oldContent);
    testing::writeFile(dir.file("new"), pair.newContent);
    NewFile newFile;
    // From 1 byte on everything is streamed, including the pair of one byte each, so all pairs
    // take the streamed way first.
    ASSERT_EQ(loadNewFile(dir.file("new"), newFile, /*streamedFrom=*/1).detail(), "") << pair.name;
    EXPECT_TRUE(newFile.content.empty());
    EXPECT_EQ(newFile.size, pair.newContent.size());
    EXPECT_EQ(newFile.digest, testing::digestOf(pair.newContent));
    Bytes entry;
    ASSERT_EQ(buildEntryFromFile(dir.file("old"), newFile, {}, entry).detail(), "") << pair.name;
    EntryHeader header = decodeEntryHeader(entry.data());
    EXPECT_EQ(header.oldDigest, testing::digestOf(pair.oldContent)) << pair.name;
    // The digest was made when the file was loaded, and the build reads the file again; both must
    // speak of the same content.
    EXPECT_EQ(header.newDigest, newFile.digest) << pair.name;
    EXPECT_EQ(header.newTime, newFile.newTime) << pair.name;
    EXPECT_EQ(reconstructed(entry, pair.oldContent), pair.newContent) << pair.name;
    EXPECT_EQ(testing::addRunOutsideOld(entry), "") << pair.name;
  }
}

TEST(BuildEntryFromFile, StreamedBuildsRefuseWhatTheOthersRefuse) {
  testing::TempDir dir;
  Bytes content = testing::randomBytes(100'000, 20);
  testing::writeFile(dir.file("new"), content);
  testing::writeFile(dir.file("same"), content);
  testing::writeFile(dir.file("empty"), Bytes{});
  NewFile newFile;
  ASSERT_EQ(loadNewFile(dir.file("new"), newFile, 1).detail(), "");
  Bytes entry;
  // With a streamed new file there is no content in memory to compare with, yet the refusal must
  // have the same code and wording as for a held one.
  Error error = buildEntryFromFile(dir.file("same"), newFile, {}, entry);
  EXPECT_EQ(error.code(), ErrorCode::kRefused);
  EXPECT_EQ(error.detail(), dir.file("same") + " has the same content as " + dir.file("new"));
  error = buildEntryFromFile(dir.file("empty"), newFile, {}, entry);
  EXPECT_EQ(error.code(), ErrorCode::kOldUnreadable);
  EXPECT_EQ(error.detail(), dir.file("empty") + " is empty; an empty file cannot be patched");
  // The new file was digested when loaded; one rewritten since must not be
  // read again as if it were the same.
  Bytes changed = content;
  // The length stays at 100,000, so size alone cannot reveal the change. The old file now differs
  // from the new one, so a delta could be made, but its header would name the digest of the
  // earlier content. The build must stop with kChanged instead.
  changed[5] ^= 1;
  testing::writeFile(dir.file("new"), changed);
  error = buildEntryFromFile(dir.file("same"), newFile, {}, entry);
  EXPECT_EQ(error.code(), ErrorCode::kChanged);
  EXPECT_EQ(error.detail(), dir.file("new") + " changed while the entries were built");
}

}  // namespace
}  // namespace drevix
