/*
 * Round trips through the object codec, the compressed index and the manifest, followed by near
 * misses that must end in kReleaseDamaged. Streams and their output live in memory files, so the
 * codec works on real descriptors without a folder on disk. The index and manifest tests mostly
 * cut and rejoin the text the formatter wrote, so their string offsets depend on the exact line
 * layout and must move with it.
 */
#include "release/compressed_objects.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "common/unique_fd.h"
#include "common/write_all.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

UniqueFd memoryFile(const std::string& bytes) {
  UniqueFd fd(memfd_create("test", MFD_CLOEXEC));
  EXPECT_TRUE(fd && writeAllAt(fd.get(), 0, bytes.data(), bytes.size()));
  return fd;
}

// Seeks to the end for the length, then reads with pread from offset 0, so it does not matter
// where earlier writes left the file offset.
std::string contentOf(int fd) {
  std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

TEST(ObjectCodec, DecompressesToExactlyTheSizeGivenAndNoFurther) {
  std::string text;
  // Only 97 function names repeat over the 20000 lines, so the text shrinks to less than the tenth
  // checked below, while the running number keeps the lines distinct.
  for (int i = 0; i < 20000; ++i) {
    text += "function f" + std::to_string(i % 97) + "() { return " + std::to_string(i) + "; }\n";
  }
  std::string compressed;
  ASSERT_TRUE(compressObject(ObjectCodec::kBrotli, text, compressed).ok());
  EXPECT_LT(compressed.size(), text.size() / 10);
  UniqueFd from = memoryFile(compressed);
  // `size` is what the caller claims the content holds: a stream that yields one byte more or less
  // must fail, as must one with bytes behind it.
  struct Case {
    const char* what;
    std::string input;
    uint64_t size;
    bool ok;
  } cases[] = {
      {"the content", compressed, text.size(), true},
      {"a size below the stream's", compressed, text.size() - 1, false},
      {"a size past the stream's", compressed, text.size() + 1, false},
      {"a stream cut short", compressed.substr(0, compressed.size() / 2), text.size(), false},
      {"bytes after the stream", compressed + "x", text.size(), false},
      {"no stream at all", std::string(1000, 'z'), text.size(), false},
  };
  for (const Case& c : cases) {
    UniqueFd in = memoryFile(c.input);
    UniqueFd out(memfd_create("out", MFD_CLOEXEC));
    Error error = decompressObject(ObjectCodec::kBrotli, in.get(), c.size, out.get(), "in", "out");
    EXPECT_EQ(error.ok(), c.ok) << c.what << ": " << error.detail();
    EXPECT_EQ(error.code(), c.ok ? ErrorCode::kOk : ErrorCode::kReleaseDamaged) << c.what;
    // Holds for the failing cases too: a refused stream may leave part of its content behind, but
    // no more than the size given.
    EXPECT_LE(contentOf(out.get()).size(), c.size) << c.what;
    if (c.ok) {
      EXPECT_EQ(contentOf(out.get()), text) << c.what;
    }
  }
  // A small stream of a gigabyte is stopped at the size it is given.
  std::string bomb;
  // The content is 64 << 20 zero bytes, 64 MiB, against a limit of 4096 below, so a size checked
  // only after writing everything would fail the last expectation.
  ASSERT_TRUE(compressObject(ObjectCodec::kBrotli, std::string(64 << 20, '\0'), bomb).ok());
  UniqueFd in = memoryFile(bomb);
  UniqueFd out(memfd_create("out", MFD_CLOEXEC));
  EXPECT_EQ(decompressObject(ObjectCodec::kBrotli, in.get(), 4096, out.get(), "in", "out").code(),
            ErrorCode::kReleaseDamaged);
  EXPECT_LE(contentOf(out.get()).size(), 4096u);
}

TEST(CompressedIndex, ReadsBackWhatItWritesAndRefusesAnythingElse) {
  CompressedIndex index;
  index[sha256Of("a")] = {100, 40, sha256Of("a compressed")};
  index[sha256Of("b")] = {2000, 300, sha256Of("b compressed")};
  const std::string text = formatCompressedIndex(index);
  CompressedIndex read;
  ASSERT_TRUE(parseCompressedIndex(text, read).ok());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[sha256Of("b")].compressedSize, 300u);
  EXPECT_EQ(read[sha256Of("b")].compressed, sha256Of("b compressed"));
  // The first content line with its newline: it starts one past the first newline and is as long
  // as the distance between the first two.
  const std::string line = text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n'));
  // In turn: another version number, a last line without its newline, the first digest again after
  // a later one, an unknown codec, a size with a leading zero and a size with a sign. The 65
  // characters kept in the last two are the 64 hex digits and a space.
  for (const std::string& bad : {
           std::string("drevix-compressed 2\n"),
           text.substr(0, text.size() - 1),
           text + line,
           "drevix-compressed 1\n" + line.substr(0, line.size() - 4) + " xz\n",
           "drevix-compressed 1\n" + line.substr(0, 65) + "01 2 " + line.substr(line.size() - 68),
           "drevix-compressed 1\n" + line.substr(0, 65) + "-1 2 " + line.substr(line.size() - 68),
       }) {
    EXPECT_EQ(parseCompressedIndex(bad, read).code(), ErrorCode::kReleaseDamaged) << bad;
    // The good parse above left two contents in `read`, so the first round shows that a failure
    // empties the result.
    EXPECT_TRUE(read.empty());
  }
}

// The manifest names the index in one line after the patch lines, once.
TEST(CompressedIndex, TheManifestNamesItInOneLine) {
  Manifest manifest;
  // formatManifest writes the index line for format 2 only, and parseManifest refuses it in format
  // 1.
  manifest.format = kManifestFormat2;
  manifest.product = "org.example.app";
  manifest.release = "1.0";
  manifest.sequence = 1;
  ManifestEntry top;
  top.path = ".";
  top.type = EntryType::kFolder;
  top.mode = 0755;
  manifest.entries.push_back(top);
  manifest.patches.push_back({"a.patch", 10, sha256Of("patch")});
  manifest.compressedIndex = CompressedIndexRecord{1234, sha256Of("index")};
  const std::string text = formatManifest(manifest);
  const std::string line = "# compressed-index 1234 " + sha256Hex(sha256Of("index")) + "\n";
  ASSERT_NE(text.find("# patch a.patch 10 " + sha256Hex(sha256Of("patch")) + "\n" + line), std::string::npos) << text;
  Manifest read;
  ASSERT_TRUE(parseManifest(text, read).ok());
  ASSERT_TRUE(read.compressedIndex);
  EXPECT_EQ(read.compressedIndex->size, 1234u);
  EXPECT_EQ(read.compressedIndex->sha256, sha256Of("index"));
  const size_t at = text.find(line);
  const std::string patchLine = text.substr(text.find("# patch"), text.find(line) - text.find("# patch"));
  // In turn: the line twice, a size that is no number, the line ahead of the patch line, and the
  // line after the entries.
  for (const std::string& bad : {
           text.substr(0, at) + line + line + text.substr(at + line.size()),
           text.substr(0, at) + "# compressed-index 12x " + sha256Hex(sha256Of("index")) + "\n" +
               text.substr(at + line.size()),
           text.substr(0, at - patchLine.size()) + line + patchLine + text.substr(at + line.size()),
           text.substr(0, at) + text.substr(at + line.size(), text.find("# end") - at - line.size()) + line + "# end\n",
       }) {
    EXPECT_EQ(parseManifest(bad, read).code(), ErrorCode::kReleaseDamaged) << bad;
  }
}

}  // namespace
}  // namespace drevix
