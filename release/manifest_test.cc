// Manifests: what we write is what libarchive writes and reads, what we
// read back is what we wrote, and every hostile spelling is refused.
#include "release/manifest.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "release/mtree_text.h"

namespace drevix {
namespace {

// Size, digest and link keep their defaults, since a folder's line carries type and mode alone.
ManifestEntry folder(const std::string& path, uint32_t mode = 0755) {
  ManifestEntry entry;
  entry.path = path;
  entry.type = EntryType::kFolder;
  entry.mode = mode;
  return entry;
}

// The type is left at the struct's default, which is kFile. Size and digest both come from
// `content`, so they cannot disagree: file("bin/app", "app", 04755) gets size 3 and the digest of
// those three bytes.
ManifestEntry file(const std::string& path, const std::string& content, uint32_t mode = 0644) {
  ManifestEntry entry;
  entry.path = path;
  entry.mode = mode;
  entry.size = content.size();
  entry.sha256 = sha256Of(content);
  return entry;
}

// The mode stays 0 because a link's line has no mode word. The target is stored as given and need
// not name a listed entry.
ManifestEntry link(const std::string& path, const std::string& target) {
  ManifestEntry entry;
  entry.path = path;
  entry.type = EntryType::kLink;
  entry.link = target;
  return entry;
}

// Names with every kind of byte mtree escapes; given out of order on purpose.
Manifest sample() {
  Manifest manifest;
  manifest.format = kManifestFormat2;
  manifest.product = "org.example app";
  manifest.release = "2.0 #1";
  // The largest value a uint64_t holds, so a reader that went through a signed or narrower type
  // would show up here.
  manifest.sequence = 18446744073709551615u;
  // This is 2027-01-15T08:00:00Z: 20833 whole days since the epoch and 28800 seconds. The text
  // holds it as a date, so reading it back tests the conversion in both directions.
  manifest.expires = 1800000000;
  // "b.patch" stands before "a patch=\\", so the writer has to sort. The second name needs escapes
  // for the space, the equals sign and the backslash, and its size 0 must be accepted.
  manifest.patches = {{"b.patch", 12, sha256Of("b")}, {"a patch=\\", 0, sha256Of("")}};
  // The pieces of "b2" cut it whole: 0+3 is 3, where the second begins, and 3+2 is 5, the bundle's
  // size. "a1" has no old tree, so it is written as the install bundle, and its unpacked size of 0
  // is allowed. Bundles must be sorted too: "a1" comes out first.
  manifest.bundles = {{"b2", sha256Of("old tree"), 5, 7, {{0, 3, sha256Of("p1")}, {3, 2, sha256Of("p2")}}},
                      {"a1", std::nullopt, 1, 0, {{0, 1, sha256Of("q")}}}};
  manifest.entries = {
      file("odd name\n\xff#=\\", "x"),
      folder("."),
      folder("bin"),
      file("bin/app", "app", 04755),
      link("bin/run", "../odd name\n\xff#=\\"),
      file("empty", ""),
      file("bin-x", "y", 0600),
      file("caf\xc3\xa9", "z"),
      folder("bin/sub", 0700),
  };
  return manifest;
}

// Compares by text because formatManifest sorts patches, bundles and entries: a manifest just read
// and an unsorted sample() then compare equal. Only what the format writes is compared, so two
// format 1 manifests that differ in their bundles would pass as the same.
void expectSame(const Manifest& a, const Manifest& b) { EXPECT_EQ(formatManifest(a), formatManifest(b)); }

TEST(Manifest, ReadsBackWhatItWritesInByteOrder) {
  std::string text = formatManifest(sample());
  Manifest read;
  Error error = parseManifest(text, read);
  ASSERT_FALSE(error) << error.detail();
  EXPECT_EQ(read.product, "org.example app");
  EXPECT_EQ(read.release, "2.0 #1");
  EXPECT_EQ(read.sequence, 18446744073709551615u);
  // An ASSERT, not an EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(read.expires);
  EXPECT_EQ(*read.expires, 1800000000);
  // The order is by bytes of the whole path, not folder by folder. '-' is 0x2d and '/' is 0x2f, so
  // "bin-x" sorts between "bin" and "bin/app", and a folder's children need not follow it
  // directly. Code that walks the entries must not assume they do.
  std::vector<std::string> paths;
  for (const ManifestEntry& entry : read.entries) paths.push_back(entry.path);
  EXPECT_EQ(paths, (std::vector<std::string>{".", "bin", "bin-x", "bin/app", "bin/run", "bin/sub", "caf\xc3\xa9",
                                             "empty", "odd name\n\xff#=\\"}));
  // Index 4 is "bin/run" in the sorted order above. Its target begins with "..", which is refused
  // in an entry's path but kept untouched in a link's target.
  EXPECT_EQ(read.entries[4].link, "../odd name\n\xff#=\\");
  EXPECT_EQ(read.entries[3].mode, 04755u);
  EXPECT_EQ(read.patches[0].name, "a patch=\\");
  ASSERT_EQ(read.bundles.size(), 2u);
  EXPECT_EQ(read.bundles[0].name, "a1");
  EXPECT_FALSE(read.bundles[0].from);
  // An optional equals a plain digest only when it holds a value, so this also proves that `from`
  // was set.
  EXPECT_EQ(read.bundles[1].from, sha256Of("old tree"));
  EXPECT_EQ(read.bundles[1].unpacked, 7u);
  ASSERT_EQ(read.bundles[1].pieces.size(), 2u);
  EXPECT_EQ(read.bundles[1].pieces[1].offset, 3u);
  EXPECT_EQ(read.bundles[1].pieces[1].sha256, sha256Of("p2"));
  expectSame(read, sample());
  // Product and release are encoded here as in the manifest, a space as \040 and '#' as \043.
  // Without that, a space inside a name would look like the start of the next field. An escape has
  // exactly three octal digits, so "\0431" reads as '#' followed by "1".
  EXPECT_EQ(trustedComment(read),
            "drevix-release product=org.example\\040app release=2.0\\040\\0431 sequence=18446744073709551615");
}

TEST(Manifest, TextIsTheDocumentedForm) {
  // Format and expiry are left at their defaults, which must come out as "drevix-release 1" and
  // "expires never".
  Manifest manifest;
  manifest.product = "p";
  manifest.release = "1";
  manifest.sequence = 2;
  // The expected text spells out the SHA-256 of "abc" here and of the empty file below as
  // literals, so the digests are checked against fixed values and not against sha256Of itself.
  manifest.patches = {{"x.patch", 3, sha256Of("abc")}};
  manifest.entries = {folder("."), file("a b", ""), link("l", "a b")};
  EXPECT_EQ(formatManifest(manifest),
            "#mtree\n# drevix-release 1\n# product p\n# release 1\n# sequence 2\n# expires never\n"
            "# patch x.patch 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
            ". type=dir mode=755\n"
            "./a\\040b type=file mode=644 size=0 "
            "sha256digest=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "./l type=link link=a\\040b\n# end\n");
}

// libarchive's reader is the one bsdtar uses: it must find every path,
// type, mode, size, target and digest we wrote.
TEST(ManifestWithLibarchive, ItsReaderReadsWhatWeWrite) {
  // Both formats are run because libarchive must skip the bundle, piece and compressed-index
  // comment lines of format 2 just as it skips the fields of format 1.
  for (unsigned format : {kManifestFormat, kManifestFormat2}) {
    SCOPED_TRACE(format);
    Manifest manifest = sample();
    manifest.format = format;
    manifest.compressedIndex = CompressedIndexRecord{7, sha256Of("index")};
    std::string text = formatManifest(manifest);
    // The expectations come from our own reading of the text, not from sample(): libarchive
    // returns entries in the order of the text, and sample() is unsorted.
    Manifest ours;
    ASSERT_FALSE(parseManifest(text, ours));
    archive* reader = archive_read_new();
    ASSERT_EQ(archive_read_support_format_mtree(reader), ARCHIVE_OK);
    ASSERT_EQ(archive_read_open_memory(reader, text.data(), text.size()), ARCHIVE_OK);
    archive_entry* entry = nullptr;
    size_t index = 0;
    // The loop ends on any status other than ARCHIVE_OK, a warning or an error as well as the end
    // of the listing. The count after the loop tells these apart: a listing given up early leaves
    // `index` short. `entry` belongs to the reader, so it is not freed here.
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
      // Stops the test before it indexes past our entries if libarchive finds more than we do.
      ASSERT_LT(index, ours.entries.size());
      const ManifestEntry& expected = ours.entries[index++];
      std::string path = archive_entry_pathname(entry);
      // The text writes paths with a leading "./", which our reader strips and libarchive keeps.
      // The release folder is "." in both.
      EXPECT_EQ(path, expected.path == "." ? "." : "./" + expected.path);
      switch (expected.type) {
        case EntryType::kFolder: EXPECT_EQ(archive_entry_filetype(entry), AE_IFDIR) << path; break;
        case EntryType::kLink:
          EXPECT_EQ(archive_entry_filetype(entry), AE_IFLNK) << path;
          EXPECT_EQ(std::string(archive_entry_symlink(entry)), expected.link);
          break;
        default:
          EXPECT_EQ(archive_entry_filetype(entry), AE_IFREG) << path;
          EXPECT_EQ(static_cast<uint64_t>(archive_entry_size(entry)), expected.size) << path;
          const unsigned char* digest = archive_entry_digest(entry, ARCHIVE_ENTRY_DIGEST_SHA256);
          ASSERT_NE(digest, nullptr) << path;
          // libarchive hands out the digest as 32 raw bytes. Comparing in hex makes a mismatch
          // readable in the test's output.
          EXPECT_EQ(sha256Hex(*reinterpret_cast<const Sha256*>(digest)), sha256Hex(expected.sha256)) << path;
      }
      // Links are left out because their lines state no mode: whatever libarchive reports for one
      // was not written by us.
      if (expected.type != EntryType::kLink) {
        EXPECT_EQ(archive_entry_perm(entry), expected.mode) << path;
      }
    }
    EXPECT_EQ(index, ours.entries.size());
    archive_read_free(reader);
  }
}

// Every byte a name may hold, written by libarchive's mtree writer, is
// spelled as we spell it.
TEST(ManifestWithLibarchive, NamesAreEncodedAsItsWriterEncodesThem) {
  archive* writer = archive_write_new();
  ASSERT_EQ(archive_write_set_format_mtree(writer), ARCHIVE_OK);
  // Turns every keyword off and then `type` back on, so that a line is little more than the name
  // and "type=file". The parsing below needs only the part before the first space.
  ASSERT_EQ(archive_write_set_options(writer, "!all,type"), ARCHIVE_OK);
  std::vector<char> buffer(1 << 20);
  // libarchive updates this count as it writes, so it is the full length only after
  // archive_write_close.
  size_t used = 0;
  ASSERT_EQ(archive_write_open_memory(writer, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  std::string expected;
  // Byte 0 is left out because the path is passed as a C string, and '/' because it would split
  // the name in two. That leaves 254 names.
  for (int byte = 1; byte < 256; ++byte) {
    if (byte == '/') continue;
    // The leading "n" keeps each name an ordinary one: the byte '.' alone would make "./.", which
    // is the folder itself.
    std::string name = "n" + std::string(1, static_cast<char>(byte));
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, ("./" + name).c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
    archive_entry_free(entry);
    expected += "./" + mtreeEncode(name) + "\n";
    // Checks our own round trip for the same name, so that encode and decode cannot drift apart
    // while encode still matches libarchive.
    ASSERT_EQ(mtreeDecode(mtreeEncode(name)), name);
  }
  ASSERT_EQ(archive_write_close(writer), ARCHIVE_OK);
  archive_write_free(writer);
  std::string written(buffer.data(), used);
  std::string names;
  for (size_t at = 0; at < written.size();) {
    size_t end = written.find('\n', at);
    std::string line = written.substr(at, end - at);
    at = end + 1;
    // Drops what is not a file: blank lines, the "#mtree" header, lines of mtree commands such as
    // "/set", the ".." that leaves a folder, and the line of "." itself. File lines begin with
    // "./", so none of them is caught here.
    if (line.empty() || line[0] == '#' || line[0] == '/' || line == ".." || line.rfind(". ", 0) == 0) continue;
    // The first space ends the name, because a space inside a name is written as \040.
    names += line.substr(0, line.find(' ')) + "\n";
  }
  // The writer lists a folder's entries in its own order: compare as sets.
  std::vector<std::string> a, b;
  for (const std::string* text : {&names, &expected}) {
    // The pointer tells which text is being split: libarchive's names go to `a`, ours to `b`.
    std::vector<std::string>& list = text == &names ? a : b;
    for (size_t at = 0; at < text->size(); at = text->find('\n', at) + 1)
      list.push_back(text->substr(at, text->find('\n', at) - at));
    std::sort(list.begin(), list.end());
  }
  EXPECT_EQ(a, b);
}

// One change to a sound manifest and the error it must cause. `name` only labels a failure.
struct Refusal {
  const char* name;
  std::string from;  // replaced in the base manifest ("" to append to the body)
  std::string to;
  // The whole of error.detail(), compared exactly. Rewording a message or shifting a line of the
  // base therefore means updating the cases.
  std::string detail;
};

// Each case's change of `base` is refused with its line and reason, and
// leaves nothing read.
template <size_t N>
void expectRefusals(const std::string& base, const Refusal (&cases)[N]) {
  // Each case starts again from a fresh copy of `base`, so changes do not add up.
  for (const Refusal& c : cases) {
    std::string text = base;
    // Only the first occurrence is replaced, so `from` must be long enough to hit the intended
    // line. The next line fails a case whose `from` is not in the base, which would otherwise
    // parse the untouched text.
    size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, c.from.size(), c.to);
    Manifest read;
    // A value put in beforehand shows that parseManifest clears its output when it fails. With a
    // fresh Manifest the check for emptiness below would pass even if the parser never touched it.
    read.product = "left over";
    Error error = parseManifest(text, read);
    EXPECT_EQ(error.code(), ErrorCode::kReleaseDamaged) << c.name;
    EXPECT_EQ(error.detail(), c.detail) << c.name;
    EXPECT_TRUE(read.entries.empty() && read.bundles.empty() && read.product.empty()) << c.name;
  }
}

TEST(ManifestRefusals, HostileManifestsAreRefusedWithTheLineAndReason) {
  const std::string base =
      "#mtree\n# drevix-release 1\n# product p\n# release 1\n# sequence 2\n# expires never\n"
      "# patch x.patch 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
      ". type=dir mode=755\n"
      "./d type=dir mode=755\n"
      "./d/f type=file mode=644 size=0 sha256digest=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
      "./l type=link link=d\n"
      "# end\n";
  // If the base itself were refused, cases could fail or pass for a reason that is not their own.
  Manifest read;
  ASSERT_FALSE(parseManifest(base, read)) << "the base of the cases must be sound";
  const std::string digest = " sha256digest=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // Several cases sit right at a limit. 9223372036854775808 is 2^63, one more than a size may be,
  // and 2023 has no 29 February, so the calendar is checked and not just the shape of the date.
  // "\\146" decodes to 'f' but is refused, because a name has one spelling only. "cut mid-line"
  // has no line number: the missing last newline is found for the text as a whole.
  const Refusal cases[] = {
      {"dot dot", "./d/f type", "./d/../f type", "line 10: a '..' in the path"},
      {"absolute", "./d/f type", "/etc/f type", "line 10: an absolute path"},
      {"no ./", "./d/f type", "d/f type", "line 10: a path that does not begin with ./"},
      {"empty name", "./d/f type", "./d//f type", "line 10: an empty name in the path"},
      {"listed twice", "./l type", "./d/f type=file mode=644 size=0" + digest + "\n./l type",
       "line 11: a path listed twice"},
      {"under a link", "# end", "./l/x type=dir mode=755\n# end", "line 12: a path under a symbolic link"},
      {"under a file", "./l type", "./d/f/x type=dir mode=755\n./l type", "line 11: a path under a file"},
      {"folder not listed", "./d type=dir mode=755\n", "", "line 9: a path whose folder is not listed before it"},
      {"out of order", "./d type=dir mode=755\n", "./e type=dir mode=755\n./d type=dir mode=755\n",
       "line 10: a path out of byte order"},
      {"size too large", "size=0", "size=9223372036854775808",
       "line 10: a size that is not a number up to 9223372036854775807"},
      {"size leading zero", "size=0", "size=00", "line 10: a size that is not a number up to 9223372036854775807"},
      {"mode too large", "./d type=dir mode=755", "./d type=dir mode=10000",
       "line 9: a mode that is not an octal number up to 7777"},
      {"upper case digest", "sha256digest=e3b0", "sha256digest=E3b0",
       "line 10: a sha256digest that is not 64 lowercase hex digits"},
      {"unknown keyword", "link=d", "link=d uid=0",
       "line 11: keywords other than type=dir mode=, type=file mode= size= sha256digest= or type=link link="},
      {"nul escape", "./d/f type", "./d/f\\000 type", "line 10: a name that is not encoded as mtree encodes it"},
      {"raw byte", "./d/f type", "./d/f\t type", "line 10: a name that is not encoded as mtree encodes it"},
      {"other escape", "./d/f type", "./d/\\146 type", "line 10: a name that is not encoded as mtree encodes it"},
      {"truncated", "# end\n", "", "line 11: the manifest ends before its # end line (truncated)"},
      {"cut mid-line", "# end\n", "# en", "the manifest does not end with a whole line (truncated)"},
      {"after end", "# end\n", "# end\n./z type=dir mode=755\n", "line 13: a line after # end"},
      {"blank line after end", "# end\n", "# end\n\n", "line 13: a line after # end"},
      {"format", "# drevix-release 1", "# drevix-release 3",
       "line 2: manifest format 3, not 1 or 2, the ones this program reads"},
      {"not a manifest", "#mtree", "#mtre", "line 1: not a release manifest (no #mtree line)"},
      {"sequence zero", "# sequence 2", "# sequence 0", "line 5: no sequence number from 1 to 18446744073709551615"},
      {"sequence overflow", "# sequence 2", "# sequence 18446744073709551616",
       "line 5: no sequence number from 1 to 18446744073709551615"},
      {"expiry", "# expires never", "# expires 2023-02-29T00:00:00Z",
       "line 6: an expiry that is not YYYY-MM-DDTHH:MM:SSZ"},
      {"patch path", "# patch x.patch", "# patch ../x.patch",
       "line 7: a patch file name that is not a plain file name"},
      {"patch twice", "# patch x.patch 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n",
       "# patch x.patch 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
       "# patch x.patch 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n",
       "line 8: a patch file listed twice"},
      {"root not first", ". type=dir mode=755\n", "", "line 8: the first entry is not . type=dir"},
  };
  expectRefusals(base, cases);
}

TEST(ManifestRefusals, MalformedBundleLinesAreRefusedWithTheLineAndReason) {
  // One digest serves for the patch, the old tree and the pieces. Parsing checks only the form of
  // a digest, as there are no files here to compare it with.
  const std::string h = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string base =
      "#mtree\n# drevix-release 2\n# product p\n# release 1\n# sequence 2\n# expires never\n"
      "# patch x.patch 3 " +
      h +
      "\n"
      "# bundle a install 5 9\n"
      "# piece 0 3 " +
      h +
      "\n"
      "# piece 3 2 " +
      h +
      "\n"
      "# bundle b " +
      h +
      " 1 0\n"
      "# piece 0 1 " +
      h +
      "\n"
      ". type=dir mode=755\n"
      "# end\n";
  Manifest read;
  ASSERT_FALSE(parseManifest(base, read)) << "the base of the cases must be sound";
  // Shows that the base is the writer's own spelling, with bundles in order and each followed by
  // its pieces.
  ASSERT_EQ(formatManifest(read), base);
  const Refusal cases[] = {
      {"words", "# bundle a install 5 9", "# bundle a install 5",
       "line 8: a bundle line that is not NAME FROM SIZE UNPACKED"},
      {"name", "# bundle a ", "# bundle ../a ", "line 8: a bundle file name that is not a plain file name"},
      {"from", "# bundle a install", "# bundle a installed",
       "line 8: a bundle made from neither install nor 64 lowercase hex digits"},
      {"size zero", "# bundle b " + h + " 1 0", "# bundle b " + h + " 0 0",
       "line 11: a bundle size that is not a number from 1 to 9223372036854775807"},
      {"unpacked", "install 5 9", "install 5 -9",
       "line 8: an unpacked bundle size that is not a number up to 9223372036854775807"},
      {"out of order", "# bundle b ", "# bundle 0 ", "line 11: a bundle out of byte order"},
      {"twice", "# bundle b ", "# bundle a ", "line 11: a bundle listed twice"},
      {"same tree", "# bundle b " + h, "# bundle b install", "line 11: two bundles made from the same tree"},
      {"gap", "# piece 3 2", "# piece 4 1", "line 10: a piece that does not begin where the one before ends"},
      {"past the end", "# piece 3 2", "# piece 3 3", "line 10: a piece past the end of its bundle"},
      {"empty piece", "# piece 3 2", "# piece 3 0", "line 10: a piece size that is not a number from 1 to 67108864"},
      {"too large", "install 5 9\n# piece 0 3", "install 99999999 9\n# piece 0 67108865",
       "line 9: a piece size that is not a number from 1 to 67108864"},
      {"digest", "# piece 3 2 b", "# piece 3 2 B", "line 10: a piece SHA-256 that is not 64 lowercase hex digits"},
      {"not cut whole", "# piece 3 2 " + h + "\n", "", "line 10: the pieces of the bundle before do not cut it whole"},
      {"last not cut whole", "# piece 0 1 " + h + "\n", "",
       "line 12: the pieces of the bundle before do not cut it whole"},
      {"piece first", "# bundle a install 5 9\n", "",
       "line 8: a piece line before any bundle line"},
      {"patch after", ". type=dir", "# patch y.patch 3 " + h + "\n. type=dir",
       "line 13: a patch line after the bundles"},
      {"after entries", "# end", "# bundle c install 1 1\n# end", "line 14: a bundle line after the entries"},
  };
  expectRefusals(base, cases);
}

// Format 1 is what clients before bundles read: it has no line of the
// bundles or of the compressed copies, and format 2 has them in their place.
TEST(ManifestFormats, EachFormatHasTheLinesItKnowsOnly) {
  const std::string h = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Ends just before the format number, so a case adds its digit between `head` and `fields`, and
  // the digit can be found again at text[head.size()].
  const std::string head = "#mtree\n# drevix-release ";
  const std::string fields = "\n# product p\n# release 1\n# sequence 2\n# expires never\n# patch x.patch 3 " + h + "\n";
  const std::string bundle = "# bundle a install 5 9\n# piece 0 5 " + h + "\n";
  const std::string index = "# compressed-index 7 " + h + "\n";
  const std::string body = ". type=dir mode=755\n# end\n";
  struct Case {
    const char* name;
    std::string text;
    std::string detail;  // empty: read
  };
  // The same misplaced bundle is reported differently by format: in format 1 the line is unknown
  // wherever it stands, in format 2 it is only out of place. "01" is refused although its value is
  // 1, because the format has one spelling too.
  const Case cases[] = {
      {"format 1, plain", head + "1" + fields + body, ""},
      {"format 2, plain", head + "2" + fields + body, ""},
      {"format 2, all", head + "2" + fields + bundle + index + body, ""},
      {"format 1, bundle", head + "1" + fields + bundle + body, "line 8: a bundle line in a format 1 manifest"},
      {"format 1, piece", head + "1" + fields + "# piece 0 5 " + h + "\n" + body,
       "line 8: a piece line in a format 1 manifest"},
      {"format 1, index", head + "1" + fields + index + body, "line 8: a compressed-index line in a format 1 manifest"},
      {"format 1, bundle after the entries", head + "1" + fields + ". type=dir mode=755\n" + bundle + "# end\n",
       "line 9: a bundle line in a format 1 manifest"},
      {"format 2, index before the bundle", head + "2" + fields + index + bundle + body,
       "line 9: a bundle line after the compressed-index line"},
      {"format 2, bundle after the entries", head + "2" + fields + ". type=dir mode=755\n" + bundle + "# end\n",
       "line 9: a bundle line after the entries"},
      {"format 0", head + "0" + fields + body, "line 2: manifest format 0, not 1 or 2, the ones this program reads"},
      {"format 01", head + "01" + fields + body, "line 2: manifest format 01, not 1 or 2, the ones this program reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest read;
    Error error = parseManifest(c.text, read);
    // An Error that reports success has an empty detail, so one comparison covers both the cases
    // that are read and those that are refused.
    EXPECT_EQ(error.detail(), c.detail);
    if (!c.detail.empty()) {
      EXPECT_EQ(error.code(), ErrorCode::kReleaseDamaged);
      continue;
    }
    EXPECT_EQ(read.format, c.text[head.size()] == '1' ? kManifestFormat : kManifestFormat2);
    // The text must come back byte for byte, which also shows that nothing was dropped in reading,
    // the compressed index included.
    EXPECT_EQ(formatManifest(read), c.text);
  }
}

// The format 1 text of a release with bundles and compressed copies is
// the text of before them: the header says 1 and no new line is there.
TEST(ManifestFormats, FormatOneLeavesOutTheBundlesAndTheIndex) {
  Manifest manifest = sample();
  manifest.compressedIndex = CompressedIndexRecord{7, sha256Of("index")};
  // `plain` still holds the bundles and the index and differs only in its format, so it is the
  // writer that has to leave them out.
  Manifest plain = manifest;
  plain.format = kManifestFormat;
  const std::string text = formatManifest(plain);
  // `bare` has them removed but stays format 2. The two texts should then differ in the format
  // digit alone.
  Manifest bare = manifest;
  bare.bundles.clear();
  bare.compressedIndex.reset();
  std::string second = formatManifest(bare);
  // "#mtree\n" is 7 bytes and "# drevix-release " is 17, so the digit is at index 24 and the
  // header's two lines end after 26. This check guards the fixed index used next.
  ASSERT_EQ(second.substr(0, 26), "#mtree\n# drevix-release 2\n");
  second[24] = '1';
  EXPECT_EQ(text, second);
  // The leading newline ties each word to the start of a line, so the same letters inside a name
  // would not count.
  for (const char* word : {"\n# bundle ", "\n# piece ", "\n# compressed-index "}) {
    EXPECT_EQ(text.find(word), std::string::npos) << word;
  }
  Manifest read;
  ASSERT_FALSE(parseManifest(text, read));
  EXPECT_EQ(read.format, kManifestFormat);
  EXPECT_TRUE(read.bundles.empty());
  EXPECT_FALSE(read.compressedIndex);
}

TEST(ManifestRefusals, OversizedManifestIsRefusedBeforeReading) {
  Manifest read;
  Error error = parseManifest(std::string(kMaxManifestBytes + 1, '\n'), read);
  EXPECT_EQ(error.detail(), "larger than 67108864 bytes");
}

}  // namespace
}  // namespace drevix
