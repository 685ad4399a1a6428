// Writes the seed corpora of the fuzz harnesses from the same kind of
// fixtures the tests use: valid entries for the harnesses' fixed old file.
// Usage: make_seeds DIRECTORY   (creates DIRECTORY/<harness>/...)
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <string>

#include <plist/plist.h>

#include <cstdlib>

#include "format/format.h"
#include "fuzz/fuzz_util.h"
#include "probe/bundle/plist_shape.h"
#include "probe/bundle/test_bundles.h"  // with testing/test_util.h
#include "probe/desktop/appstream.h"
#include "probe/desktop/snap_yaml.h"
#include "probe/desktop/test_desktop.h"
#include "testing/patch_fixtures.h"

using drevix::testing::Bytes;

namespace {

// Makes only the last directory of the path, since mkdir does not create parents, so the DIRECTORY
// given to main must exist before the run. The result of mkdir goes unread because the second and
// later seeds of a harness find their directory already there.
void put(const std::string& dir, const std::string& name, const Bytes& bytes) {
  mkdir(dir.c_str(), 0755);
  drevix::testing::writeFile(dir + "/" + name, bytes);
}

// The delta has to come from the same two contents as the entry, in the same order, so both calls
// are kept together here and callers pass each pair once.
Bytes entry(const Bytes& oldContent, const Bytes& newContent) {
  return drevix::testing::entryBytes(oldContent, newContent, drevix::testing::positionalDelta(oldContent, newContent));
}

// The same as a coded entry whose streams are in `codecs`.
Bytes codedEntry(const Bytes& oldContent, const Bytes& newContent, const std::array<drevix::StreamCodec, 3>& codecs) {
  return drevix::testing::codedEntryBytes(oldContent, newContent,
                                          drevix::testing::positionalDelta(oldContent, newContent), codecs);
}

// Coded entries in each codec alone, and in a mix of them.
const std::pair<const char*, std::array<drevix::StreamCodec, 3>> kCodings[] = {
    {"bzip2", {drevix::StreamCodec::kBzip2, drevix::StreamCodec::kBzip2, drevix::StreamCodec::kBzip2}},
    {"lzma2", {drevix::StreamCodec::kLzma2, drevix::StreamCodec::kLzma2, drevix::StreamCodec::kLzma2}},
    {"zstd", {drevix::StreamCodec::kZstd, drevix::StreamCodec::kZstd, drevix::StreamCodec::kZstd}},
    {"brotli", {drevix::StreamCodec::kBrotli, drevix::StreamCodec::kBrotli, drevix::StreamCodec::kBrotli}},
    {"mixed", {drevix::StreamCodec::kLzma2, drevix::StreamCodec::kBrotli, drevix::StreamCodec::kZstd}},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIRECTORY\n");
    return 2;
  }
  std::string root = argv[1];
  // Calling the function the harnesses call, rather than keeping a copy of its bytes, is what ties
  // the seeds to them: if that content changes, the seeds must be written again or their entries
  // no longer belong to the harnesses' old file.
  std::string fixed = drevix::fuzz::fixedOldContent();
  Bytes old(fixed.begin(), fixed.end());
  Bytes newer = old;
  // Flips bits in the bytes at 0, 50, up to 2950. XOR with a nonzero value changes a byte whatever
  // it was, so exactly 60 of the 3000 bytes differ; with the 100 appended below, the new content
  // is 3100 bytes long.
  for (size_t i = 0; i < newer.size(); i += 50) newer[i] ^= 0x21;
  newer.insert(newer.end(), 100, 'z');
  Bytes other = drevix::testing::randomBytes(500, 1);

  Bytes one = drevix::testing::patchFileOf({entry(old, newer)});
  // The entry for the fixed old content stands second, so a lookup has to step over one that does
  // not apply before it gets there.
  Bytes several = drevix::testing::patchFileOf({entry(other, newer), entry(old, newer), entry(newer, other)});
  // Here the fixed content is the new side, so the old file already is what the entry would
  // produce.
  Bytes upToDate = drevix::testing::patchFileOf({entry(other, old)});
  // One set of patch files serves all three: the lookup and tool harnesses, for instance, each
  // take their whole input as a patch file and try it on the fixed old content.
  for (const char* harness : {"lookup", "apply", "tool"}) {
    std::string dir = root + "/" + harness;
    put(dir, "one-entry", one);
    put(dir, "three-entries", several);
    put(dir, "up-to-date", upToDate);
    put(dir, "empty", drevix::patchFileHeader(0));
    for (const auto& [name, codecs] : kCodings) {
      put(dir, std::string("coded-") + name, drevix::testing::patchFileOf({codedEntry(old, newer, codecs)}));
    }
    // As add --codec best writes it.
    drevix::CodecChoice best;
    drevix::parseCodecChoice("best", best);
    Bytes chosen;
    // The identity and the delta must describe the same pair of contents. Unlike the entries
    // above, this one takes its codecs from the parsed choice and not from the table.
    drevix::writeEntry(drevix::testing::identityOf(old, newer, drevix::kUnixEpochAsFileTime),
                       drevix::testing::positionalDelta(old, newer), chosen, best);
    put(dir, "codec-best", drevix::testing::patchFileOf({chosen}));
    // Both kinds in one file, the coded entry answering the old file.
    put(dir, "both-kinds",
        drevix::testing::patchFileOf({entry(other, newer), codedEntry(old, newer, kCodings[4].second),
                                      codedEntry(newer, other, kCodings[1].second)}));
  }

  // Reconstruction input: header, two bytes of old length, old, payload.
  Bytes small(old.begin(), old.begin() + 300);
  Bytes smallNew = small;
  // Everything from offset 10 on moves by 20 bytes, giving 320 bytes in which the old content no
  // longer lines up by position.
  smallNew.insert(smallNew.begin() + 10, 20, 'n');
  // The first pair is spelled out because the type of the list is deduced from it; the second, a
  // bare brace list, takes that type.
  for (auto [name, target] : {std::pair<const char*, Bytes*>{"insert", &smallNew}, {"extra-only", &other}}) {
    Bytes bytes = entry(small, *target);
    Bytes input(bytes.begin(), bytes.begin() + drevix::kEntryHeaderSize);
    // Low byte first, as the harness reads it: 300 is 0x012c, so 0x2c and then 0x01. Two bytes
    // limit the old content to 65535.
    input.push_back(static_cast<uint8_t>(small.size() & 0xff));
    input.push_back(static_cast<uint8_t>(small.size() >> 8));
    input.insert(input.end(), small.begin(), small.end());
    input.insert(input.end(), bytes.begin() + drevix::kEntryHeaderSize, bytes.end());
    put(root + "/reconstruct", name, input);
    for (const auto& [codecName, codecs] : kCodings) {
      Bytes coded = codedEntry(small, *target, codecs);
      // The input above with the coded entry's header and payload.
      size_t oldPart = 2 + small.size();
      // Sized for the three copies below, which fill it without a gap: the header, then 2 + 300 =
      // 302 bytes of old part, then the rest of the coded entry.
      Bytes codedInput(coded.size() + oldPart);
      std::copy_n(coded.begin(), drevix::kEntryHeaderSize, codedInput.begin());
      std::copy_n(input.begin() + drevix::kEntryHeaderSize, oldPart, codedInput.begin() + drevix::kEntryHeaderSize);
      // The payload starts after the header and the old part, at 88 + 302 = 390.
      std::copy(coded.begin() + drevix::kEntryHeaderSize, coded.end(),
                codedInput.begin() + static_cast<std::ptrdiff_t>(drevix::kEntryHeaderSize + oldPart));
      put(root + "/reconstruct", std::string(name) + "-" + codecName, codedInput);
    }
  }

  // Information dictionaries, as text and in binary form.
  const std::string xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  const std::pair<const char*, std::string> texts[] = {
      {"string-version", xmlHead + "<dict><key>CFBundleVersion</key><string>1.2.3</string>"
                                   "<key>CFBundleIdentifier</key><string>com.example.app</string></dict></plist>\n"},
      {"integer-version", xmlHead + "<dict><key>CFBundleVersion</key><integer>42</integer></dict></plist>\n"},
      {"real-version", xmlHead + "<dict><key>CFBundleVersion</key><real>1.5</real></dict></plist>\n"},
      {"array-root", xmlHead + "<array><string>1.0</string></array></plist>\n"},
      {"byte-order-mark", "\xEF\xBB\xBF" + xmlHead + "<dict><key>CFBundleVersion</key><string>2</string></dict></plist>\n"},
  };
  for (const auto& [name, text] : texts) put(root + "/plist", name, Bytes(text.begin(), text.end()));
  plist_t dict = plist_new_dict();
  // The dictionary takes over the nodes set in it, so freeing it at the end frees them too.
  plist_dict_set_item(dict, "CFBundleVersion", plist_new_string("3.1"));
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("com.example.binary"));
  char* binary = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &binary, &length);
  // Copies the buffer that plist_to_bin allocated, so this must come before the free.
  put(root + "/plist", "binary", Bytes(binary, binary + length));
  std::free(binary);
  plist_free(dict);
  // Nested beyond the depth the reader takes, and sharing objects into more
  // than it expands: each must be refused, never parsed.
  const size_t deep = drevix::probe::kMaxPlistDepth + 100;
  put(root + "/plist", "nested-xml", drevix::testing::bytesOf(drevix::probe::testing::nestedXmlPlist(deep)));
  put(root + "/plist", "nested-binary", drevix::probe::testing::nestedBinaryPlist(deep));
  put(root + "/plist", "shared-binary", drevix::probe::testing::sharingBinaryPlist(30, 2));

  // The Linux desktop's files: the real ones of the fixture trees, and the
  // broken kinds the tests give the registry.
  using drevix::probe::testing::entryText;
  using drevix::testing::bytesOf;
  const std::string data = drevix::probe::testing::testdataPath();
  auto fixture = [&](const std::string& path) { return drevix::testing::readFile(data + "/" + path); };
  for (const char* name : {"org.gnome.Mines", "vim", "htop", "galculator", "debian-xterm"}) {
    put(root + "/desktop_entry", name, fixture(std::string("usr/share/applications/") + name + ".desktop"));
  }
  put(root + "/desktop_entry", "snap", fixture("snapd/desktop/applications/firefox_firefox.desktop"));
  put(root + "/desktop_entry", "flatpak", fixture("flatpak/exports/share/applications/org.gnome.Mines.desktop"));
  // The quoted path in Exec holds a space, so the program can only be told from its arguments by
  // the quotes.
  put(root + "/desktop_entry", "appimage",
      bytesOf(entryText({"Type=Application", "Name=Tool 2.5.1", "X-AppImage-Old-Name=Tool", "X-AppImage-Version=2.5.1",
                         "TryExec=/opt/Tool.AppImage", "Exec=\"/opt/My Tool.AppImage\" %U", "Hidden=true"})));
  // The file itself holds \s, \t and \\, the format's escapes for a space, a tab and a backslash.
  // The byte 0xe9 is Latin-1 and not valid UTF-8 where it stands, and the quote in Exec never
  // closes, as the one after the backslash is escaped.
  put(root + "/desktop_entry", "escapes-and-latin1",
      bytesOf(entryText({"Name=\\sA\\tB\\\\", "Name[de]=Caf\xe9", "Exec=\"unclosed \\\" quote"})));
  put(root + "/metainfo", "org.gnome.Mines", fixture("usr/share/metainfo/org.gnome.Mines.appdata.xml"));
  put(root + "/metainfo", "galculator", fixture("usr/share/metainfo/galculator.appdata.xml"));
  // The root is a bare release list without a component. Version order and time order disagree:
  // 4.2 is dated 500 seconds into 1970, while 4.1 is from 2024, at 08:00 UTC once its offset is
  // taken off.
  put(root + "/metainfo", "releases-file",
      bytesOf("<releases><release version=\"4.2\" timestamp=\"500\"/>"
              "<release version=\"4.1\" date=\"2024-01-01T10:00:00+02:00\"/></releases>"));
  // The ID comes ahead of the nesting, and no element after it is ever closed.
  std::string nested = "<component><id>deep</id>";
  for (size_t i = 0; i < 2 * drevix::probe::kMaxMetainfoDepth; ++i) nested += "<a>";
  put(root + "/metainfo", "nested", bytesOf(nested));
  put(root + "/snap_yaml", "firefox", fixture("snap/firefox/3836/meta/snap.yaml"));
  // The brackets are never closed, so the version line falls inside the open flow sequence.
  put(root + "/snap_yaml", "nested",
      bytesOf("name: deep\nspec: " + std::string(2 * drevix::probe::kMaxSnapYamlFlowDepth, '[') + "\nversion: 1\n"));
  // The whole document is one flow mapping, and the quotes make the version a string instead of a
  // number.
  put(root + "/snap_yaml", "flow", bytesOf("{name: a, version: '4', apps: {a: {plugs: [x, y]}}}"));
  put(root + "/dpkg_status", "bookworm", fixture("var/lib/dpkg/status"));
  // The first stanza is a removed package with only its configuration left, the second an
  // installed one on hold. The text ends without a newline, so the last version is ended by the
  // end of the input. In Debian's form 1:40.1-1+b1 has epoch 1, upstream version 40.1 and revision
  // 1+b1.
  put(root + "/dpkg_status", "states",
      bytesOf("Package: gnome-mines\nStatus: deinstall ok config-files\nArchitecture: i386\nVersion: 1:40.0-1\n\n"
              "Package: gnome-mines\nStatus: hold ok triggers-pending\nArchitecture: amd64\nVersion: 1:40.1-1+b1"));
  return 0;
}
