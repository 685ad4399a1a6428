// Black-box tests of DrevixTool add --tree, verify --tree and merge: exact
// reports in both forms, the entries left in PATCH, and what the real
// DrevixApply then makes of every file of every old release.
#include "programs/tool/commands.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>

#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/patch_file.h"
#include "programs/tool/drevix_tool.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;
using testing::RunResult;

// Both paths come from macros set at build time, so the tests start the real programs as child
// processes and judge them by exit status, output and files. The tool's path has to be absolute,
// because toolIn changes folder before it starts the program.
const std::string kTool = DREVIX_TOOL_PATH;
const std::string kApply = DREVIX_APPLY_PATH;
// Regular files made by makeFolder, and the new files that existingPatch hands to add, get this
// modification time, so whatever a patch file or a report takes from a file's time is the same in
// each run.
constexpr int64_t kNewSeconds = 1234567890;  // 2009-02-13 23:31:30 UTC

// Contents are named by one letter; '0' is the empty content.
std::string textOf(char name) {
  if (name == '0') return "";
  // A letter gives 18 + 200 + 8 + 2 = 228 bytes: the first line, the long run of the letter and
  // the closing line. All lettered contents have this same size, so only the digest tells a report
  // about A from one about B.
  return "release content " + std::string(1, name) + "\n" + std::string(200, name) + "\nend of " + name + "\n";
}

// Hashes the same text that makeFolder writes, so expected reports can be spelled with letters and
// need no digest written out by hand.
std::string hexOf(char name) {
  std::string text = textOf(name);
  return toHex(testing::digestOf(testing::bytesOf(text)));
}

// A folder: each path holds a content letter, "->TARGET" for a symbolic
// link or "|" for a FIFO.
using Folder = std::map<std::string, std::string>;

// Returns void because the ASSERT macros need that, and a failed ASSERT leaves only this function,
// not the test that called it. It is meant for regular files: utimes follows a symbolic link and
// would change the link's target instead.
void setTime(const std::string& path) {
  timeval times[2] = {{kNewSeconds, 0}, {kNewSeconds, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// Builds one release folder from its map. The root must not exist yet, as the first mkdir has to
// succeed, so a test that needs two variants of a release gives them two names.
void makeFolder(const std::string& root, const Folder& folder) {
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  for (const auto& [path, what] : folder) {
    std::string full = root + "/" + path;
    // Makes each parent folder from the top down: for lib/util.js the one slash gives root/lib,
    // and a path without a slash skips the loop. The result of mkdir is left unchecked on purpose,
    // since icons/b.png finds the icons folder that icons/a.png has already made. If a parent is
    // really missing, writing the file below it is what fails.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      mkdir((root + "/" + path.substr(0, slash)).c_str(), 0755);
    }
    // Calling rfind with position 0 tests for a prefix only. "->keep" becomes a link whose target
    // is the text "keep", which is resolved from the link's own folder; the target need not exist
    // when the link is made, so the order of the map does not matter.
    if (what.rfind("->", 0) == 0) {
      ASSERT_EQ(symlink(what.substr(2).c_str(), full.c_str()), 0);
    } else if (what == "|") {
      ASSERT_EQ(mkfifo(full.c_str(), 0644), 0);
    } else {
      testing::writeFile(full, textOf(what[0]));
      setTime(full);
    }
  }
}

// Runs the tool in `dir`, so that the names it prints are the short ones given.
RunResult toolIn(const std::string& dir, const std::vector<std::string>& args) {
  // The shell takes dir as $0, and the tool's path with its arguments as "$@", so no argument is
  // parsed as shell text and spaces or line ends in names survive. With exec the tool replaces the
  // shell, which makes the exit status and the output the tool's own. If cd fails, the tool is not
  // started.
  std::vector<std::string> all = {"-c", "cd \"$0\" && exec \"$@\"", dir, kTool};
  all.insert(all.end(), args.begin(), args.end());
  return testing::runProgram("/bin/sh", all);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder
  // itself is not expanded again. The text searched for must not be empty: an empty one is found
  // at each position and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string jsonFields(const IndexedEntry& entry) {
  std::string json = formatEntryJson(entry);
  // Drops the first and the last character, the braces, so that a template can write {<fields 1>,
  // "files": [...]} and put more members into the same object. This relies on formatEntryJson
  // ending with the closing brace and no line end.
  return json.substr(1, json.size() - 2);
}

// Fills in an expected report: <X> is content X's digest and size, <#X> its
// digest, <old X> and <new X> its JSON fields; <entry N> and <fields N> are
// the list line and the JSON fields of entry N of `after`, <before N> of
// entry N of `before`; <patch> is the patch file's name.
std::string expand(std::string text, const std::string& patch, const PatchIndex& before, const PatchIndex& after) {
  // For A, <#A> becomes the bare digest and <A> the digest followed by (228 bytes); for 0 the size
  // is (0 bytes). The angle brackets are part of the text searched for, so <A> does not match
  // inside <#A> or <old A>, and <entry 1> does not match inside <entry 10>.
  for (char c : std::string("0ABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
    std::string size = std::to_string(textOf(c).size());
    std::string name(1, c);
    text = replaceAll(text, "<" + name + ">", hexOf(c) + " (" + size + " bytes)");
    text = replaceAll(text, "<#" + name + ">", hexOf(c));
    text = replaceAll(text, "<old " + name + ">", "\"oldDigest\": \"" + hexOf(c) + "\", \"oldSize\": " + size);
    text = replaceAll(text, "<new " + name + ">", "\"newDigest\": \"" + hexOf(c) + "\", \"newSize\": " + size);
  }
  for (const IndexedEntry& entry : after.entries) {
    std::string line = formatEntryLine(entry);
    // The line end of formatEntryLine is cut off, because the templates write their own after the
    // placeholder.
    text = replaceAll(text, "<entry " + std::to_string(entry.number) + ">", line.substr(0, line.size() - 1));
    text = replaceAll(text, "<fields " + std::to_string(entry.number) + ">", jsonFields(entry));
  }
  // Removing entries renumbers the rest, so numbers before and after the run need separate
  // placeholders. In the case that starts with CD AB WC XY and ends with AB XY EG, <before 3> is
  // the entry from W to C, while <fields 3> is the one from E to G.
  for (const IndexedEntry& entry : before.entries) {
    text = replaceAll(text, "<before " + std::to_string(entry.number) + ">", jsonFields(entry));
  }
  return replaceAll(text, "<patch>", patch);
}

// The entries of a patch file as letter pairs: "AB CD".
std::string entryLetters(const PatchIndex& index) {
  std::string text;
  for (const IndexedEntry& entry : index.entries) {
    if (!text.empty()) text += " ";
    // Finds each letter by trying the digest of every known content. A digest that belongs to none
    // adds no letter, so an entry for an unexpected content comes out shorter than two letters and
    // the comparison with the expected pairs fails.
    for (const Digest& digest : {entry.header.oldDigest, entry.header.newDigest}) {
      for (char c : std::string("0ABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
        if (hexOf(c) == toHex(digest)) text += c;
      }
    }
  }
  return text;
}

// One run of add --tree with all that is expected of it. The report, problems and json texts are
// templates for expand, so they hold placeholders in place of digests and entry fields, and the
// same texts serve whatever name the patch file has in that run.
struct TreeCase {
  const char* name;
  // The key "new" must be present, since the checks look it up with at() and the command lines
  // name it last. The other keys have to match the names in olds.
  std::map<std::string, Folder> folders;  // the old releases and "new"
  std::vector<std::string> olds;          // in the order given
  // Two letters, old then new, with exactly one space between pairs, as existingPatch steps
  // through the text three characters at a time. An empty text means that PATCH does not exist
  // before the run.
  std::string existing;                   // PATCH's entries before the run, as letter pairs
  std::string entries;                    // PATCH's entries after it
  // Standard output of a run with neither -q nor --json, problems included.
  std::string report;
  // The conflict and left out lines of the report, word for word. New, removed and skipped files
  // are not among them, so a case with only those expects nothing here.
  std::string problems;  // what -q prints on standard error
  std::string json;
  // DrevixApply must exit with 1 for a file with one of these letters and leave it alone.
  // Unchanged contents belong here too when no entry makes them: R in the first case is the same
  // in all releases, yet no entry knows it.
  std::string noEntry;  // the contents whose files DrevixApply finds no entry for
};

// googletest finds this by the type's namespace and prints a parameter with it. Otherwise a
// failure would show the struct's raw bytes in place of the case's name.
void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

// Two JSON members shared by the cases that start without a patch file, where nothing can be there
// already or be removed. Those cases wrap their first part in std::string, because two character
// pointers cannot be joined with +.
const char* const kNoneOfTheRest =
    "  \"entriesAlreadyThere\": [],\n"
    "  \"entriesRemoved\": [],\n";

const TreeCase kCases[] = {
    {"UnchangedFilesAndChangesInSomeReleases",
     {{"r1", {{"app.js", "A"}, {"lib/util.js", "U"}, {"readme", "R"}}},
      {"r2", {{"app.js", "B"}, {"lib/util.js", "U"}, {"readme", "R"}}},
      {"new", {{"app.js", "B"}, {"lib/util.js", "V"}, {"readme", "R"}}}},
     {"r1", "r2"},
     "",
     "AB UV",
     "added entry <entry 1>\n"
     "  app.js in r1\n"
     "added entry <entry 2>\n"
     "  lib/util.js in r1, r2\n"
     "<patch>: 2 entries added, 0 already there, 0 removed; 0 conflicts, 0 left out; "
     "files: 3 unchanged, 0 new, 0 removed, 0 skipped\n",
     "",
     std::string("{\"patch\": \"<patch>\",\n"
                 "  \"entriesAdded\": [\n"
                 "    {<fields 1>, \"files\": [{\"path\": \"app.js\", \"releases\": [\"r1\"]}]},\n"
                 "    {<fields 2>, \"files\": [{\"path\": \"lib/util.js\", \"releases\": [\"r1\", \"r2\"]}]}\n"
                 "  ],\n") +
         kNoneOfTheRest +
         "  \"conflicts\": [],\n"
         "  \"leftOut\": [],\n"
         "  \"added\": [],\n"
         "  \"removed\": [],\n"
         "  \"skipped\": [],\n"
         "  \"unchanged\": 3}\n",
     "R"},

    {"IdenticalOldFilesThatBecomeDifferentFiles",
     {{"r1", {{"icons/a.png", "I"}, {"icons/b.png", "I"}, {"main", "M"}}},
      {"new", {{"icons/a.png", "J"}, {"icons/b.png", "K"}, {"main", "N"}}}},
     {"r1"},
     "",
     "MN",
     "added entry <entry 1>\n"
     "  main in r1\n"
     "conflict: <I> has 2 new contents, so no entry is made for it\n"
     "  icons/a.png in r1: becomes <J>\n"
     "  icons/b.png in r1: becomes <K>\n"
     "<patch>: 1 entry added, 0 already there, 0 removed; 1 conflict, 0 left out; "
     "files: 0 unchanged, 0 new, 0 removed, 0 skipped\n",
     "conflict: <I> has 2 new contents, so no entry is made for it\n"
     "  icons/a.png in r1: becomes <J>\n"
     "  icons/b.png in r1: becomes <K>\n",
     std::string("{\"patch\": \"<patch>\",\n"
                 "  \"entriesAdded\": [\n"
                 "    {<fields 1>, \"files\": [{\"path\": \"main\", \"releases\": [\"r1\"]}]}\n"
                 "  ],\n") +
         kNoneOfTheRest +
         "  \"conflicts\": [\n"
         "    {<old I>, \"files\": [{\"path\": \"icons/a.png\", \"releases\": [\"r1\"], <new J>}, "
         "{\"path\": \"icons/b.png\", \"releases\": [\"r1\"], <new K>}], \"entries\": []}\n"
         "  ],\n"
         "  \"leftOut\": [],\n"
         "  \"added\": [],\n"
         "  \"removed\": [],\n"
         "  \"skipped\": [],\n"
         "  \"unchanged\": 0}\n",
     "I"},

    {"OneCopyStaysAsItIs",
     {{"r1", {{"a", "I"}, {"b", "I"}, {"c", "Z"}}}, {"new", {{"a", "J"}, {"b", "I"}, {"c", "I"}}}},
     {"r1"},
     "",
     "",
     "conflict: <I> has 2 new contents, so no entry is made for it\n"
     "  a in r1: becomes <J>\n"
     "  b in r1: stays as it is\n"
     "  b in new: stays as it is\n"
     "  c in new: stays as it is\n"
     "left out: <Z> -> <I>: files with <#I> must find no entry, and it would have them count as up to date\n"
     "  c in r1\n"
     "<patch>: 0 entries added, 0 already there, 0 removed; 1 conflict, 1 left out; "
     "files: 1 unchanged, 0 new, 0 removed, 0 skipped\n",
     "conflict: <I> has 2 new contents, so no entry is made for it\n"
     "  a in r1: becomes <J>\n"
     "  b in r1: stays as it is\n"
     "  b in new: stays as it is\n"
     "  c in new: stays as it is\n"
     "left out: <Z> -> <I>: files with <#I> must find no entry, and it would have them count as up to date\n"
     "  c in r1\n",
     std::string("{\"patch\": \"<patch>\",\n"
                 "  \"entriesAdded\": [],\n") +
         kNoneOfTheRest +
         "  \"conflicts\": [\n"
         "    {<old I>, \"files\": [{\"path\": \"a\", \"releases\": [\"r1\"], <new J>}, "
         "{\"path\": \"b\", \"releases\": [\"r1\"], <new I>}, {\"path\": \"b\", \"releases\": [\"new\"], <new I>}, "
         "{\"path\": \"c\", \"releases\": [\"new\"], <new I>}], \"entries\": []}\n"
         "  ],\n"
         "  \"leftOut\": [\n"
         "    {<old Z>, <new I>, \"reason\": \"makesNoEntryContent\", \"entry\": null, "
         "\"files\": [{\"path\": \"c\", \"releases\": [\"r1\"]}]}\n"
         "  ],\n"
         "  \"added\": [],\n"
         "  \"removed\": [],\n"
         "  \"skipped\": [],\n"
         "  \"unchanged\": 1}\n",
     "IZ"},

    // Updaters run again after an interruption: a file already at the new
    // release must stay, or swapped contents would be swapped back.
    {"OldContentsThatAreOtherPathsNewContents",
     {{"r1", {{"x", "A"}, {"y", "B"}, {"z", "C"}}}, {"new", {{"x", "B"}, {"y", "A"}, {"z", "A"}}}},
     {"r1"},
     "",
     "",
     "conflict: <A> has 2 new contents, so no entry is made for it\n"
     "  x in r1: becomes <B>\n"
     "  y in new: stays as it is\n"
     "  z in new: stays as it is\n"
     "conflict: <B> has 2 new contents, so no entry is made for it\n"
     "  y in r1: becomes <A>\n"
     "  x in new: stays as it is\n"
     "left out: <C> -> <A>: files with <#A> must find no entry, and it would have them count as up to date\n"
     "  z in r1\n"
     "<patch>: 0 entries added, 0 already there, 0 removed; 2 conflicts, 1 left out; "
     "files: 0 unchanged, 0 new, 0 removed, 0 skipped\n",
     "conflict: <A> has 2 new contents, so no entry is made for it\n"
     "  x in r1: becomes <B>\n"
     "  y in new: stays as it is\n"
     "  z in new: stays as it is\n"
     "conflict: <B> has 2 new contents, so no entry is made for it\n"
     "  y in r1: becomes <A>\n"
     "  x in new: stays as it is\n"
     "left out: <C> -> <A>: files with <#A> must find no entry, and it would have them count as up to date\n"
     "  z in r1\n",
     std::string("{\"patch\": \"<patch>\",\n"
                 "  \"entriesAdded\": [],\n") +
         kNoneOfTheRest +
         "  \"conflicts\": [\n"
         "    {<old A>, \"files\": [{\"path\": \"x\", \"releases\": [\"r1\"], <new B>}, "
         "{\"path\": \"y\", \"releases\": [\"new\"], <new A>}, "
         "{\"path\": \"z\", \"releases\": [\"new\"], <new A>}], \"entries\": []},\n"
         "    {<old B>, \"files\": [{\"path\": \"y\", \"releases\": [\"r1\"], <new A>}, "
         "{\"path\": \"x\", \"releases\": [\"new\"], <new B>}], \"entries\": []}\n"
         "  ],\n"
         "  \"leftOut\": [\n"
         "    {<old C>, <new A>, \"reason\": \"makesNoEntryContent\", \"entry\": null, "
         "\"files\": [{\"path\": \"z\", \"releases\": [\"r1\"]}]}\n"
         "  ],\n"
         "  \"added\": [],\n"
         "  \"removed\": [],\n"
         "  \"skipped\": [],\n"
         "  \"unchanged\": 0}\n",
     "ABC"},

    // A release where a new file has the old content of another path.
    {"AFileOfTheNewReleaseHasAnOldContent",
     {{"r1", {{"libfoo.so", "L"}}}, {"new", {{"libfoo-compat.so", "L"}, {"libfoo.so", "M"}}}},
     {"r1"},
     "",
     "",
     "conflict: <L> has 2 new contents, so no entry is made for it\n"
     "  libfoo.so in r1: becomes <M>\n"
     "  libfoo-compat.so in new: stays as it is\n"
     "new file: libfoo-compat.so\n"
     "<patch>: 0 entries added, 0 already there, 0 removed; 1 conflict, 0 left out; "
     "files: 0 unchanged, 1 new, 0 removed, 0 skipped\n",
     "conflict: <L> has 2 new contents, so no entry is made for it\n"
     "  libfoo.so in r1: becomes <M>\n"
     "  libfoo-compat.so in new: stays as it is\n",
     std::string("{\"patch\": \"<patch>\",\n"
                 "  \"entriesAdded\": [],\n") +
         kNoneOfTheRest +
         "  \"conflicts\": [\n"
         "    {<old L>, \"files\": [{\"path\": \"libfoo.so\", \"releases\": [\"r1\"], <new M>}, "
         "{\"path\": \"libfoo-compat.so\", \"releases\": [\"new\"], <new L>}], \"entries\": []}\n"
         "  ],\n"
         "  \"leftOut\": [],\n"
         "  \"added\": [\n"
         "    \"libfoo-compat.so\"\n"
         "  ],\n"
         "  \"removed\": [],\n"
         "  \"skipped\": [],\n"
         "  \"unchanged\": 0}\n",
     "L"},

    // The entry that agrees is entry 2 before the run and entry 1 after it.
    {"ExistingEntriesThatAgreeAndConflict",
     {{"r1", {{"a", "A"}, {"c", "C"}, {"e", "E"}}}, {"new", {{"a", "B"}, {"c", "F"}, {"e", "G"}}}},
     {"r1"},
     "CD AB WC XY",
     "AB XY EG",
     "added entry <entry 3>\n"
     "  e in r1\n"
     "conflict: <C> has 2 new contents, so no entry is made for it\n"
     "  c in r1: becomes <F>\n"
     "  entry 1 of <patch>: makes <D>, removed\n"
     "left out: entry 3 of <patch>, <W> -> <C>, removed: files with <#C> must find no entry, "
     "and it would have them count as up to date\n"
     "<patch>: 1 entry added, 1 already there, 2 removed; 1 conflict, 1 left out; "
     "files: 0 unchanged, 0 new, 0 removed, 0 skipped\n",
     "conflict: <C> has 2 new contents, so no entry is made for it\n"
     "  c in r1: becomes <F>\n"
     "  entry 1 of <patch>: makes <D>, removed\n"
     "left out: entry 3 of <patch>, <W> -> <C>, removed: files with <#C> must find no entry, "
     "and it would have them count as up to date\n",
     "{\"patch\": \"<patch>\",\n"
     "  \"entriesAdded\": [\n"
     "    {<fields 3>, \"files\": [{\"path\": \"e\", \"releases\": [\"r1\"]}]}\n"
     "  ],\n"
     "  \"entriesAlreadyThere\": [1],\n"
     "  \"entriesRemoved\": [\n"
     "    {<before 1>},\n"
     "    {<before 3>}\n"
     "  ],\n"
     "  \"conflicts\": [\n"
     "    {<old C>, \"files\": [{\"path\": \"c\", \"releases\": [\"r1\"], <new F>}], "
     "\"entries\": [{\"index\": 1, <new D>}]}\n"
     "  ],\n"
     "  \"leftOut\": [\n"
     "    {<old W>, <new C>, \"reason\": \"makesNoEntryContent\", \"entry\": 3, \"files\": []}\n"
     "  ],\n"
     "  \"added\": [],\n"
     "  \"removed\": [],\n"
     "  \"skipped\": [],\n"
     "  \"unchanged\": 0}\n",
     "C"},

    {"AddedRemovedAndSkippedPaths",
     {{"r1", {{"keep", "K"}, {"gone", "G"}, {"sub/old", "O"}, {"link", "->keep"}, {"pipe", "|"}}},
      {"new", {{"keep", "L"}, {"fresh", "F"}, {"sub/new", "N"}, {"shortcut", "->fresh"}}}},
     {"r1"},
     "",
     "KL",
     "added entry <entry 1>\n"
     "  keep in r1\n"
     "new file: fresh\n"
     "new file: sub/new\n"
     "removed file: gone in r1\n"
     "removed file: sub/old in r1\n"
     "skipped: link in r1 (symbolic link)\n"
     "skipped: pipe in r1 (FIFO)\n"
     "skipped: shortcut in new (symbolic link)\n"
     "<patch>: 1 entry added, 0 already there, 0 removed; 0 conflicts, 0 left out; "
     "files: 0 unchanged, 2 new, 2 removed, 3 skipped\n",
     "",
     std::string("{\"patch\": \"<patch>\",\n"
                 "  \"entriesAdded\": [\n"
                 "    {<fields 1>, \"files\": [{\"path\": \"keep\", \"releases\": [\"r1\"]}]}\n"
                 "  ],\n") +
         kNoneOfTheRest +
         "  \"conflicts\": [],\n"
         "  \"leftOut\": [],\n"
         "  \"added\": [\n"
         "    \"fresh\",\n"
         "    \"sub/new\"\n"
         "  ],\n"
         "  \"removed\": [\n"
         "    {\"path\": \"gone\", \"releases\": [\"r1\"]},\n"
         "    {\"path\": \"sub/old\", \"releases\": [\"r1\"]}\n"
         "  ],\n"
         "  \"skipped\": [\n"
         "    {\"path\": \"link\", \"folder\": \"r1\", \"type\": \"symbolic link\"},\n"
         "    {\"path\": \"pipe\", \"folder\": \"r1\", \"type\": \"FIFO\"},\n"
         "    {\"path\": \"shortcut\", \"folder\": \"new\", \"type\": \"symbolic link\"}\n"
         "  ],\n"
         "  \"unchanged\": 0}\n",
     ""},

    {"SeveralReleasesShareContents",
     {{"r1", {{"a", "A"}, {"b", "B"}}},
      {"r2", {{"a", "A"}, {"b", "C"}, {"c", "B"}}},
      {"r3", {{"a", "D"}, {"b", "C"}}},
      {"new", {{"a", "E"}, {"b", "F"}, {"c", "G"}}}},
     {"r1", "r2", "r3"},
     "",
     "AE DE CF",
     "added entry <entry 1>\n"
     "  a in r1, r2\n"
     "added entry <entry 2>\n"
     "  a in r3\n"
     "added entry <entry 3>\n"
     "  b in r2, r3\n"
     "conflict: <B> has 2 new contents, so no entry is made for it\n"
     "  b in r1: becomes <F>\n"
     "  c in r2: becomes <G>\n"
     "<patch>: 3 entries added, 0 already there, 0 removed; 1 conflict, 0 left out; "
     "files: 0 unchanged, 0 new, 0 removed, 0 skipped\n",
     "conflict: <B> has 2 new contents, so no entry is made for it\n"
     "  b in r1: becomes <F>\n"
     "  c in r2: becomes <G>\n",
     std::string("{\"patch\": \"<patch>\",\n"
                 "  \"entriesAdded\": [\n"
                 "    {<fields 1>, \"files\": [{\"path\": \"a\", \"releases\": [\"r1\", \"r2\"]}]},\n"
                 "    {<fields 2>, \"files\": [{\"path\": \"a\", \"releases\": [\"r3\"]}]},\n"
                 "    {<fields 3>, \"files\": [{\"path\": \"b\", \"releases\": [\"r2\", \"r3\"]}]}\n"
                 "  ],\n") +
         kNoneOfTheRest +
         "  \"conflicts\": [\n"
         "    {<old B>, \"files\": [{\"path\": \"b\", \"releases\": [\"r1\"], <new F>}, "
         "{\"path\": \"c\", \"releases\": [\"r2\"], <new G>}], \"entries\": []}\n"
         "  ],\n"
         "  \"leftOut\": [],\n"
         "  \"added\": [],\n"
         "  \"removed\": [],\n"
         "  \"skipped\": [],\n"
         "  \"unchanged\": 0}\n",
     "B"},

    // The same with PATCH made by a run that did not keep the new release's
    // files as they are: its entry for their content goes.
    {"AnEntryForANewReleaseFileIsRemoved",
     {{"r1", {{"libfoo.so", "L"}}}, {"new", {{"libfoo-compat.so", "L"}, {"libfoo.so", "M"}}}},
     {"r1"},
     "LM",
     "",
     "conflict: <L> has 2 new contents, so no entry is made for it\n"
     "  libfoo.so in r1: becomes <M>\n"
     "  libfoo-compat.so in new: stays as it is\n"
     "  entry 1 of <patch>: makes <M>, removed\n"
     "new file: libfoo-compat.so\n"
     "<patch>: 0 entries added, 0 already there, 1 removed; 1 conflict, 0 left out; "
     "files: 0 unchanged, 1 new, 0 removed, 0 skipped\n",
     "conflict: <L> has 2 new contents, so no entry is made for it\n"
     "  libfoo.so in r1: becomes <M>\n"
     "  libfoo-compat.so in new: stays as it is\n"
     "  entry 1 of <patch>: makes <M>, removed\n",
     "{\"patch\": \"<patch>\",\n"
     "  \"entriesAdded\": [],\n"
     "  \"entriesAlreadyThere\": [],\n"
     "  \"entriesRemoved\": [\n"
     "    {<before 1>}\n"
     "  ],\n"
     "  \"conflicts\": [\n"
     "    {<old L>, \"files\": [{\"path\": \"libfoo.so\", \"releases\": [\"r1\"], <new M>}, "
     "{\"path\": \"libfoo-compat.so\", \"releases\": [\"new\"], <new L>}], "
     "\"entries\": [{\"index\": 1, <new M>}]}\n"
     "  ],\n"
     "  \"leftOut\": [],\n"
     "  \"added\": [\n"
     "    \"libfoo-compat.so\"\n"
     "  ],\n"
     "  \"removed\": [],\n"
     "  \"skipped\": [],\n"
     "  \"unchanged\": 0}\n",
     "L"},

    // A new release with an empty file has it stay: then an empty old file
    // that changes is a conflict, not left out.
    {"EmptyOldFile",
     {{"r1", {{"e", "0"}, {"f", "A"}}}, {"new", {{"e", "B"}, {"f", "C"}}}},
     {"r1"},
     "",
     "AC",
     "added entry <entry 1>\n"
     "  f in r1\n"
     "left out: <0> -> <B>: an empty file cannot be patched\n"
     "  e in r1\n"
     "<patch>: 1 entry added, 0 already there, 0 removed; 0 conflicts, 1 left out; "
     "files: 0 unchanged, 0 new, 0 removed, 0 skipped\n",
     "left out: <0> -> <B>: an empty file cannot be patched\n"
     "  e in r1\n",
     std::string("{\"patch\": \"<patch>\",\n"
                 "  \"entriesAdded\": [\n"
                 "    {<fields 1>, \"files\": [{\"path\": \"f\", \"releases\": [\"r1\"]}]}\n"
                 "  ],\n") +
         kNoneOfTheRest +
         "  \"conflicts\": [],\n"
         "  \"leftOut\": [\n"
         "    {<old 0>, <new B>, \"reason\": \"emptyOld\", \"entry\": null, "
         "\"files\": [{\"path\": \"e\", \"releases\": [\"r1\"]}]}\n"
         "  ],\n"
         "  \"added\": [],\n"
         "  \"removed\": [],\n"
         "  \"skipped\": [],\n"
         "  \"unchanged\": 0}\n",
     "0"},

    {"EmptyNewFile",
     {{"r1", {{"f", "A"}}}, {"new", {{"f", "0"}}}},
     {"r1"},
     "ZA",
     "",
     "left out: <A> -> <0>: an empty file is never put in place\n"
     "  f in r1\n"
     "left out: entry 1 of <patch>, <Z> -> <A>, removed: files with <#A> must find no entry, "
     "and it would have them count as up to date\n"
     "<patch>: 0 entries added, 0 already there, 1 removed; 0 conflicts, 2 left out; "
     "files: 0 unchanged, 0 new, 0 removed, 0 skipped\n",
     "left out: <A> -> <0>: an empty file is never put in place\n"
     "  f in r1\n"
     "left out: entry 1 of <patch>, <Z> -> <A>, removed: files with <#A> must find no entry, "
     "and it would have them count as up to date\n",
     "{\"patch\": \"<patch>\",\n"
     "  \"entriesAdded\": [],\n"
     "  \"entriesAlreadyThere\": [],\n"
     "  \"entriesRemoved\": [\n"
     "    {<before 1>}\n"
     "  ],\n"
     "  \"conflicts\": [],\n"
     "  \"leftOut\": [\n"
     "    {<old A>, <new 0>, \"reason\": \"emptyNew\", \"entry\": null, "
     "\"files\": [{\"path\": \"f\", \"releases\": [\"r1\"]}]},\n"
     "    {<old Z>, <new A>, \"reason\": \"makesNoEntryContent\", \"entry\": 1, \"files\": []}\n"
     "  ],\n"
     "  \"added\": [],\n"
     "  \"removed\": [],\n"
     "  \"skipped\": [],\n"
     "  \"unchanged\": 0}\n",
     "A"},
};

// Runs one TreeCase in a temporary folder of its own. existingPatch makes the starting PATCH,
// addTree runs the command on a copy of it, and the two expect methods then let DrevixApply loose
// on the files of the old releases and of the new one.
class AddTree : public ::testing::TestWithParam<TreeCase> {
 protected:
  // A patch file holding the entries named by letter pairs, made by add.
  Bytes existingPatch(const std::string& pairs) {
    std::string scratch = dir_.file("existing");
    mkdir(scratch.c_str(), 0755);
    // For "CD AB" the loop starts pairs at 0 and 3 and skips the space at 2. The bound i + 1 <
    // size accepts the last pair, which has no space behind it, and gives no round at all for an
    // empty text.
    for (size_t i = 0; i + 1 < pairs.size(); i += 3) {
      // The suffix keeps the two roles of a letter in separate files: in "CD AB WC XY", C is first
      // an old content and later a new one.
      std::string from = scratch + "/" + pairs[i], to = scratch + "/" + pairs[i + 1] + "-new";
      testing::writeFile(from, textOf(pairs[i]));
      testing::writeFile(to, textOf(pairs[i + 1]));
      setTime(to);
      // One add per pair, each to the same patch file, so entries are numbered in the order of the
      // letters. The cases depend on that when they name entry 1 or entry 3.
      RunResult run = testing::runProgram(kTool, {"add", "-q", dir_.file("existing.patch"), from, to});
      EXPECT_EQ(run.status, 0) << run.err;
    }
    // With no pairs add never ran and there is no file to read; the empty result tells addTree to
    // start without PATCH.
    return pairs.empty() ? Bytes{} : testing::readFile(dir_.file("existing.patch"));
  }

  // Each call is given its own patch name but the same starting bytes, so that runs with different
  // options begin alike and their results can be compared. The folder names are relative, which is
  // why the expected reports can say r1 and new.
  RunResult addTree(const TreeCase& c, const std::string& patch, const Bytes& before,
                    std::vector<std::string> options) {
    if (!before.empty()) testing::writeFile(dir_.file(patch), before);
    // Builds, for example, add --json --tree patch.json r1 r2 new: the command first, then the
    // options, then the old releases in the order of the case, which is also the order in which
    // reports list them.
    options.insert(options.begin(), "add");
    options.insert(options.end(), {"--tree", patch});
    options.insert(options.end(), c.olds.begin(), c.olds.end());
    options.push_back("new");
    return toolIn(dir_.path(), options);
  }

  // Every file of every old release whose path the new release has, brought
  // up to date in place by DrevixApply.
  void expectApplied(const TreeCase& c, const std::string& patch) {
    const Folder& next = c.folders.at("new");
    for (const std::string& old : c.olds) {
      for (const auto& [path, what] : c.folders.at(old)) {
        auto newFile = next.find(path);
        // Skips paths that the new release lacks and, by length, links such as "->keep", since
        // contents are a single letter. The FIFO of the cases goes by the first test, as its
        // release pipe has no counterpart in new.
        if (newFile == next.end() || newFile->second.size() != 1 || what.size() != 1) continue;
        std::string work = dir_.file("work");
        testing::writeFile(work, textOf(what[0]));
        // The file is both input and output, as in an update in place, so it has to be written
        // afresh in each round.
        RunResult run = testing::runProgram(kApply, {"-q", work, work, dir_.file(patch)});
        bool noEntry = c.noEntry.find(what[0]) != std::string::npos;
        // Status 0 covers a patched file as well as one that is already up to date. In the first
        // case, app.js of r2 holds B, which the entry from A to B makes, so DrevixApply accepts it
        // without an entry that starts from B.
        EXPECT_EQ(run.status, noEntry ? 1 : 0) << old << "/" << path;
        // A file with no entry must keep its old bytes, even where the new release has others: in
        // a conflict, leaving a file old is the accepted result, and giving it the wrong content
        // is not.
        EXPECT_EQ(testing::readFile(work), testing::bytesOf(textOf(noEntry ? what[0] : newFile->second[0])))
            << old << "/" << path;
      }
    }
  }

  // Every file of the new release, as an update run again would give it to
  // DrevixApply: up to date when some entry makes its content, else no
  // entry; never changed.
  void expectNewFilesStay(const TreeCase& c, const std::string& patch) {
    // What to expect is worked out from the entries really in the patch file, not from the case's
    // table, so this check also covers contents that the table does not mention.
    PatchIndex index;
    ASSERT_EQ(readPatchIndex(dir_.file(patch), index).detail(), "");
    for (const auto& [path, what] : c.folders.at("new")) {
      if (what.size() != 1) continue;
      std::string work = dir_.file("work");
      testing::writeFile(work, textOf(what[0]));
      bool made = false;
      // Only the new side of an entry matters here. In the first case B is made by entry 1, so
      // app.js counts as up to date with status 0; R is made by none, so readme gets the no patch
      // message with status 1.
      for (const IndexedEntry& entry : index.entries) made |= toHex(entry.header.newDigest) == hexOf(what[0]);
      RunResult run = testing::runProgram(kApply, {work, work, dir_.file(patch)});
      EXPECT_EQ(run.err, made ? "DrevixApply: The old file seems to already be up to date.\n"
                              : "DrevixApply: No patch exists for the old file.\n")
          << path;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.status, made ? 0 : 1) << path;
      // Whichever message came, the bytes must be the same as before. An entry that starts from a
      // content of the new release would show up here as a changed file, which is the damage the
      // conflict rule prevents when an update is run twice.
      EXPECT_EQ(testing::readFile(work), testing::bytesOf(textOf(what[0]))) << path;
    }
  }

  testing::TempDir dir_;
};

TEST_P(AddTree, EntriesReportsAndWhatTheApplierMakesOfEveryFile) {
  const TreeCase& c = GetParam();
  // All folders are made before any command runs and are only read afterwards, so the three runs
  // and both verify runs see the same trees.
  for (const auto& [name, folder] : c.folders) makeFolder(dir_.file(name), folder);
  Bytes before = existingPatch(c.existing);
  PatchIndex beforeIndex;
  // Without an earlier patch file the index stays empty, and expand then has no <before N> to fill
  // in; a template that used one would keep the placeholder and fail to match.
  if (!before.empty()) {
    ASSERT_EQ(readPatchIndex(dir_.file("existing.patch"), beforeIndex).detail(), "");
  }

  // The three forms of output, each with its own patch file from the same start. The names differ,
  // so <patch> is expanded separately for each.
  RunResult human = addTree(c, "patch", before, {});
  RunResult json = addTree(c, "patch.json", before, {"--json"});
  RunResult quiet = addTree(c, "patch.quiet", before, {"-q"});
  for (const RunResult* run : {&human, &json, &quiet}) EXPECT_EQ(run->status, 0) << run->err;

  PatchIndex after;
  ASSERT_EQ(readPatchIndex(dir_.file("patch"), after).detail(), "");
  EXPECT_EQ(entryLetters(after), c.entries);
  // Options that change only the output must not change a byte of the patch file.
  EXPECT_EQ(testing::readFile(dir_.file("patch.json")), testing::readFile(dir_.file("patch")));
  EXPECT_EQ(testing::readFile(dir_.file("patch.quiet")), testing::readFile(dir_.file("patch")));

  // In the plain form problems are part of the report on standard output and standard error stays
  // empty. Under -q the report goes away, but its conflict and left out lines move to standard
  // error, so a quiet run still tells what it could not do.
  EXPECT_EQ(human.out, expand(c.report, "patch", beforeIndex, after));
  EXPECT_EQ(human.err, "");
  EXPECT_EQ(json.out, expand(c.json, "patch.json", beforeIndex, after));
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, expand(c.problems, "patch.quiet", beforeIndex, after));

  expectApplied(c, "patch");
  expectNewFilesStay(c, "patch");

  // The check over the same folders finds nothing wrong, nor with the new
  // release given as one more old release, whose files must all stay.
  std::vector<std::string> args = {"verify", "--tree", "patch"};
  args.insert(args.end(), c.olds.begin(), c.olds.end());
  args.push_back("new");
  for (bool newAsOld : {false, true}) {
    // Puts new in front of the last argument: patch r1 new turns into patch r1 new new, where the
    // first new is read as an old release and the second as the target.
    if (newAsOld) args.insert(args.end() - 1, "new");
    RunResult verify = toolIn(dir_.path(), args);
    EXPECT_EQ(verify.err, "");
    const std::string summaryEnd = ", no faults\n";
    // Accepts one line only: the first line end must be the last character. The size is compared
    // first, so the subtraction that finds the start of the ending cannot wrap below zero for a
    // short output.
    EXPECT_TRUE(verify.out.size() > summaryEnd.size() && verify.out.find('\n') == verify.out.size() - 1 &&
                verify.out.compare(verify.out.size() - summaryEnd.size(), summaryEnd.size(), summaryEnd) == 0)
        << verify.out;
    EXPECT_EQ(verify.status, 0);
  }
}

// googletest builds test names from these, so a case's name must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Trees, AddTree, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

class TreeCommands : public ::testing::Test {
 protected:
  // The tests below count on these plans. From r1 to new, A becomes F and B becomes G, while c
  // stays C. From r2 to new, D becomes F, B becomes G and E becomes C. So the two releases share
  // the entry from B to G, and the file that r1 leaves unchanged holds what an entry of r2 makes.
  void SetUp() override {
    makeFolder(dir_.file("r1"), {{"a", "A"}, {"b", "B"}, {"c", "C"}});
    makeFolder(dir_.file("r2"), {{"a", "D"}, {"b", "B"}, {"c", "E"}});
    makeFolder(dir_.file("new"), {{"a", "F"}, {"b", "G"}, {"c", "C"}});
  }

  // Runs in the temporary folder, so the arguments and the names in messages are the short
  // relative ones.
  RunResult tool(const std::vector<std::string>& args) { return toolIn(dir_.path(), args); }
  Bytes file(const std::string& name) { return testing::readFile(dir_.file(name)); }

  testing::TempDir dir_;
};

TEST_F(TreeCommands, UsageErrors) {
  // A regular file where a folder is wanted, for the cases that expect "is not a folder".
  testing::writeFile(dir_.file("plain"), "a file");
  struct Case {
    std::vector<std::string> args;
    std::string cause;
  };
  // The shard values test the edges of the number parser. 4294967296 is one above the largest
  // allowed value. 18446744073709551617 and 18446744073709551618 are 2 to the power of 64 plus 1
  // and plus 2: arithmetic that wraps at 64 bits would read them as 1/2 and accept them. Signs and
  // spaces are listed because the C library's number functions would let them through.
  const Case cases[] = {
      {{"add", "--tree", "p", "new"}, "add takes PATCH OLDDIR... NEWDIR with --tree"},
      {{"verify", "--tree", "p", "r1"}, "verify takes PATCH OLDDIR... NEWDIR with --tree"},
      {{"add", "--tree", "p", "plain", "new"}, "plain is not a folder"},
      {{"add", "--tree", "p", "r1", "missing"}, "missing is not a folder"},
      {{"verify", "--tree", "p", "r1", "plain"}, "plain is not a folder"},
      {{"verify", "--tree", "--yes", "p", "r1", "new"}, "unknown option '--yes' for verify"},
      {{"verify", "--tree", "-j", "2", "p", "r1", "new"}, "unknown option '-j' for verify"},
      {{"remove", "--tree", "p", "1"}, "unknown option '--tree' for remove"},
      {{"list", "--tree", "p"}, "unknown option '--tree' for list"},
      {{"merge", "--tree", "p", "q"}, "unknown option '--tree' for merge"},
      {{"merge", "p"}, "merge takes PATCH SOURCE..."},
      {{"merge", "--yes", "p", "q"}, "unknown option '--yes' for merge"},
      {{"add", "-j", "0", "--tree", "p", "r1", "new"}, "-j needs a number of jobs from 1 to 4096, not '0'"},
      {{"add", "--tree", "--shard", "0/2", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '0/2'"},
      {{"add", "--tree", "--shard", "3/2", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '3/2'"},
      {{"add", "--tree", "--shard", "1/0", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '1/0'"},
      {{"add", "--tree", "--shard", "2", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '2'"},
      {{"add", "--tree", "--shard", "1/", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '1/'"},
      {{"add", "--tree", "--shard", "/2", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '/2'"},
      {{"add", "--tree", "--shard", "1/2/3", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '1/2/3'"},
      {{"add", "--tree", "--shard", "+1/2", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '+1/2'"},
      {{"add", "--tree", "--shard", "1/+2", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '1/+2'"},
      {{"add", "--tree", "--shard", " 1/2", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not ' 1/2'"},
      {{"add", "--tree", "--shard", "1 /2", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '1 /2'"},
      {{"add", "--tree", "--shard", "a/b", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not 'a/b'"},
      {{"add", "--tree", "--shard", "-1/2", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '-1/2'"},
      {{"add", "--tree", "--shard", "1/4294967296", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '1/4294967296'"},
      {{"add", "--tree", "--shard", "18446744073709551617/18446744073709551618", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '18446744073709551617/18446744073709551618'"},
      {{"add", "--tree", "--shard", "", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not ''"},
      {{"add", "--tree", "--shard=0/1", "p", "r1", "new"},
       "--shard needs K/N, whole numbers with 1 <= K <= N <= 4294967295, not '0/1'"},
      {{"add", "--tree", "p", "r1", "new", "--shard"}, "--shard needs a value"},
      {{"add", "--tree", "--shard", "1/2", "--shard=2/2", "p", "r1", "new"}, "--shard is given twice"},
      {{"add", "--shard", "1/2", "p", "r1/a", "new/a"}, "unknown option '--shard' for add"},
      {{"add", "--tree", "p", "r1", "new", "--cache"}, "--cache needs a value"},
      {{"add", "--tree", "--cache", "c", "--cache=d", "p", "r1", "new"}, "--cache is given twice"},
      {{"add", "--cache=", "p", "r1/a", "new/a"}, "--cache needs a folder, not ''"},
      {{"merge", "--cache", "c", "p", "q"}, "unknown option '--cache' for merge"},
      {{"verify", "--tree", "--shard", "1/2", "p", "r1", "new"}, "unknown option '--shard' for verify"},
      // After "--" it is an operand: the plain form of add, which has too few.
      {{"add", "p", "--", "--tree"}, "add takes PATCH OLD... NEW"},
  };
  // The cause, then the command's usage lines (their exact text is the
  // plain commands' test's) and the pointer to its --help.
  for (const Case& c : cases) {
    RunResult run = tool(c.args);
    // The first argument is the command, and its own usage lines must follow the cause, not those
    // of another command.
    const std::string& command = c.args[0];
    EXPECT_EQ(run.err.rfind("DrevixTool: " + c.cause + "\nusage: DrevixTool " + command + " ", 0), 0u) << run.err;
    EXPECT_TRUE(run.err.ends_with("\nTry 'DrevixTool " + command + " --help' for more information.\n")) << run.err;
    EXPECT_EQ(run.out, "");
    // Status 2 is for a command line that is wrong; commands that fail while working exit with 1,
    // as the next test shows.
    EXPECT_EQ(run.status, 2) << c.cause;
  }
  // Nearly all cases name p as the patch file, so none of them got as far as creating it. A usage
  // error has to be found before anything is written.
  EXPECT_FALSE(testing::fileExists(dir_.file("p")));
}

TEST_F(TreeCommands, FailuresLeavePatchAsItWas) {
  // Two entries, A to F and B to G, which is where the 2 in the expected messages comes from.
  ASSERT_EQ(tool({"add", "-q", "--tree", "patch", "r1", "new"}).status, 0);
  Bytes good = file("patch");
  Bytes damaged = good;
  // Overwrites only the count in the file's header, so the entries themselves are intact and the
  // fault is that 5 entries are promised where 2 follow.
  encodePlain64(5, damaged.data() + kEntryCountOffset);
  testing::writeFile(dir_.file("damaged"), damaged);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // merge is tried with the damaged file both as source and as PATCH, since it reads the two in
  // different roles. The messages show names as they were given on the command line.
  const Case cases[] = {
      {{"add", "--tree", "damaged", "r2", "new"}, "damaged is damaged: file: entryCount is 5 but the file holds 2 entries"},
      {{"add", "--tree", "no-folder/patch", "r2", "new"}, "cannot create a file beside no-folder/patch: No such file or directory"},
      {{"verify", "--tree", "missing", "r1", "new"}, "cannot open missing: No such file or directory"},
      {{"merge", "patch", "damaged"}, "damaged is damaged: file: entryCount is 5 but the file holds 2 entries"},
      {{"merge", "patch", "r1/a"}, "r1/a: not a patch file: it does not begin with DREVFILE"},
      {{"merge", "patch", "missing"}, "cannot open missing: No such file or directory"},
      {{"merge", "damaged", "patch"}, "damaged is damaged: file: entryCount is 5 but the file holds 2 entries"},
  };
  for (const Case& c : cases) {
    RunResult run = tool(c.args);
    EXPECT_EQ(run.err, "DrevixTool: " + c.message + "\n") << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1) << c.message;
    // Both files are compared after each failure, so the first command that touches one is the
    // command named in the output.
    EXPECT_EQ(file("patch"), good);
    EXPECT_EQ(file("damaged"), damaged);
  }
}

TEST_F(TreeCommands, JobsDoNotChangeTheResult) {
  // Three releases give four entries, so 5 jobs are more than there is work for, and 1 is the
  // plain sequence that the others are compared with.
  for (std::string jobs : {"1", "2", "5"}) {
    RunResult run = tool({"add", "-q", "-j", jobs, "--tree", "p" + jobs, "r1", "r2", "new"});
    // Joining the two outputs checks with one comparison that both are empty.
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(run.status, 0);
  }
  EXPECT_EQ(file("p2"), file("p1"));
  EXPECT_EQ(file("p5"), file("p1"));
  PatchIndex index;
  ASSERT_EQ(readPatchIndex(dir_.file("p1"), index).detail(), "");
  // The order is by path and, within a path, by release: A and D to F at a, B to G at b, E to C at
  // c. It must not depend on which job finishes first.
  EXPECT_EQ(entryLetters(index), "AF DF BG EC");
}

// add --tree --codec plans the same entries, coded, which verify --tree
// finds sound; bzip2 makes the patch file add --tree always made.
TEST_F(TreeCommands, CodecsChangeTheStreamsNotThePlan) {
  // No --codec here; the next two lines show that naming bzip2 gives the same bytes as leaving the
  // option out.
  ASSERT_EQ(tool({"add", "-q", "--tree", "plain", "r1", "r2", "new"}).status, 0);
  ASSERT_EQ(tool({"add", "-q", "--codec", "bzip2", "--tree", "bzip2", "r1", "r2", "new"}).status, 0);
  EXPECT_EQ(file("bzip2"), file("plain"));
  // Covers the name best, a single codec and a list. The text also serves as the patch file's
  // name, so each codec starts with a new file.
  for (std::string codec : {"best", "zstd", "lzma2,brotli"}) {
    SCOPED_TRACE(codec);
    RunResult run = tool({"add", "-q", "--codec=" + codec, "--tree", codec, "r1", "r2", "new"});
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(run.status, 0);
    PatchIndex index;
    ASSERT_EQ(readPatchIndex(dir_.file(codec), index).detail(), "");
    // The same letters as without a codec. This also makes the loop below meaningful, as it would
    // check nothing if there were no entries.
    EXPECT_EQ(entryLetters(index), "AF DF BG EC");
    for (const IndexedEntry& entry : index.entries) EXPECT_TRUE(entry.header.coded);
    run = tool({"verify", "--tree", codec, "r1", "r2", "new"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }
}

// An empty patch file is made even when there is nothing to add, so that a
// run per release always leaves a file to merge.
TEST_F(TreeCommands, NothingToAddStillMakesThePatchFile) {
  // The new release is compared with itself, so all 3 files are unchanged and nothing is planned.
  RunResult run = tool({"add", "--tree", "patch", "new", "new"});
  EXPECT_EQ(run.out, "patch: 0 entries added, 0 already there, 0 removed; 0 conflicts, 0 left out; "
                     "files: 3 unchanged, 0 new, 0 removed, 0 skipped\n");
  EXPECT_EQ(run.status, 0);
  // The file must be equal to a patch file with no entries, not merely exist, so that merge can
  // take it as a source.
  EXPECT_EQ(file("patch"), testing::patchFileOf({}));
}

// Gives the line that merge should print for an entry copied from a source: its fields come from
// entry `number` of that source, counted from 1, but it is shown with the number it has in the
// result. A number the source lacks makes at() throw, which fails the test.
std::string entryLine(const std::string& patch, const testing::TempDir& dir, uint64_t number, uint64_t shownAs) {
  PatchIndex index;
  EXPECT_EQ(readPatchIndex(dir.file(patch), index).detail(), "");
  IndexedEntry entry = index.entries.at(number - 1);
  entry.number = shownAs;
  return formatEntryLine(entry);
}

// Each old release made into its own patch file, then merged: in order,
// the entries the result already has skipped.
TEST_F(TreeCommands, MergeAppendsInOrderAndSkipsWhatIsThere) {
  ASSERT_EQ(tool({"add", "-q", "--tree", "one.patch", "r1", "new"}).status, 0);  // A>F B>G
  ASSERT_EQ(tool({"add", "-q", "--tree", "two.patch", "r2", "new"}).status, 0);  // D>F B>G E>C
  // Naming one.patch twice checks that entries are compared with those taken earlier in the same
  // run. The sources hold 2 + 3 + 2 = 7 entries: 4 are new, and 3 are there already, B to G from
  // two.patch and both of the second one.patch.
  RunResult run = tool({"merge", "all.patch", "one.patch", "two.patch", "one.patch"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  // Entry 2 of two.patch, B to G, is skipped, so its entries 1 and 3 become 3 and 4 of the result.
  EXPECT_EQ(run.out, entryLine("one.patch", dir_, 1, 1) + entryLine("one.patch", dir_, 2, 2) +
                         entryLine("two.patch", dir_, 1, 3) + entryLine("two.patch", dir_, 3, 4) +
                         "all.patch: 4 entries added from 3 files, 3 already there\n");
  PatchIndex index;
  ASSERT_EQ(readPatchIndex(dir_.file("all.patch"), index).detail(), "");
  // Merging keeps the order of the sources, so D to F comes after B to G. One add --tree over both
  // releases sorts by path and gives AF DF BG EC for the same four entries.
  EXPECT_EQ(entryLetters(index), "AF BG DF EC");

  // The entries are copied whole, byte for byte.
  Bytes one = file("one.patch"), all = file("all.patch");
  // The entries of the first source follow the header directly, so they fill the same range in
  // both files. The headers are left out of the comparison, since each belongs to a file with
  // another number of entries.
  EXPECT_EQ(Bytes(all.begin() + kPatchFileHeaderSize, all.begin() + static_cast<std::ptrdiff_t>(one.size())),
            Bytes(one.begin() + kPatchFileHeaderSize, one.end()));

  // Merging again adds nothing; -q prints nothing.
  Bytes before = file("all.patch");
  run = tool({"merge", "-q", "all.patch", "two.patch"});
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(file("all.patch"), before);

  RunResult verify = tool({"verify", "--tree", "all.patch", "r1", "r2", "new"});
  // Three files in each release make 6. A, B, D, B and E are patched; c of r1 holds C, which has
  // no entry of its own but counts as up to date because the entry from E makes it.
  EXPECT_EQ(verify.out, "all.patch: 6 files of 2 releases, 5 patched, 1 up to date, 0 with no entry, no faults\n");
  EXPECT_EQ(verify.status, 0);

  // With --json, the entries added as list --json shows them.
  run = tool({"merge", "--json", "all.patch", "two.patch"});
  // All three entries of two.patch were found in the result, which is why the list is empty and
  // the count is 3.
  EXPECT_EQ(run.out, "{\"patch\": \"all.patch\", \"entriesAdded\": [], \"sources\": 1, \"entriesAlreadyThere\": 3}\n");
  EXPECT_EQ(run.status, 0);
  run = tool({"merge", "--json", "json.patch", "one.patch", "two.patch"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  std::string listed = tool({"list", "--json", "json.patch"}).out;
  // Cuts the array out of the list output, from its first [ to its last ], brackets included.
  // Comparing with that text holds merge to the same layout and numbering as list.
  std::string entries = listed.substr(listed.find('['), listed.rfind(']') + 1 - listed.find('['));
  EXPECT_EQ(run.out, "{\"patch\": \"json.patch\", \"entriesAdded\": " + entries +
                         ", \"sources\": 2, \"entriesAlreadyThere\": 1}\n");
}

TEST_F(TreeCommands, MergeRefusesConflictsAndWritesNothing) {
  // Differs from new at a alone. Going from r1 to it, A becomes H where new has F, while B becomes
  // G in both, so the resulting patch files agree on B and contradict each other on A.
  makeFolder(dir_.file("other"), {{"a", "H"}, {"b", "G"}, {"c", "C"}});
  ASSERT_EQ(tool({"add", "-q", "--tree", "one.patch", "r1", "new"}).status, 0);    // A>F B>G
  ASSERT_EQ(tool({"add", "-q", "--tree", "two.patch", "r2", "new"}).status, 0);    // D>F B>G E>C
  ASSERT_EQ(tool({"add", "-q", "--tree", "three.patch", "r1", "other"}).status, 0);  // A>H
  ASSERT_EQ(tool({"merge", "-q", "all.patch", "one.patch"}).status, 0);
  Bytes before = file("all.patch");

  // two.patch alone would merge and add two entries. They must not be written either when
  // three.patch turns out to conflict, so all sources have to be checked before PATCH is changed.
  RunResult run = tool({"merge", "all.patch", "two.patch", "three.patch"});
  EXPECT_EQ(run.err, "DrevixTool: entry 1 of three.patch turns " + hexOf('A') + " into " + hexOf('H') +
                         ", but entry 1 of all.patch turns it into " + hexOf('F') + "; nothing was merged\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(file("all.patch"), before);

  // Between two sources, with PATCH missing: it stays missing.
  run = tool({"merge", "new.patch", "three.patch", "two.patch", "one.patch"});
  EXPECT_EQ(run.err, "DrevixTool: entry 1 of one.patch turns " + hexOf('A') + " into " + hexOf('F') +
                         ", but entry 1 of three.patch turns it into " + hexOf('H') + "; nothing was merged\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(testing::fileExists(dir_.file("new.patch")));
}

// Release folders deeper than a path can name: the scan reads them a folder
// at a time, and the build and the check open each file by its whole path.
TEST_F(TreeCommands, FoldersDeeperThanPathMax) {
  // A name of 200 bytes is within the usual limit of 255 for a single name, so only the length of
  // the whole path is out of the ordinary.
  const std::string name(200, 'd');
  // 25 levels of 200 letters and a slash make 5025 bytes, which is more than the 4096 of PATH_MAX
  // on Linux.
  const int levels = 25;
  std::string relative;  // of the file, below each release folder
  for (int level = 0; level < levels; ++level) relative += name + "/";
  relative += "f";
  // Guards the test's own setup: where PATH_MAX is larger, the paths would be ordinary ones and
  // the test would pass without proving anything.
  ASSERT_GT(dir_.file("deep-old/" + relative).size(), size_t{PATH_MAX});
  for (const char* release : {"deep-old", "deep-new"}) {
    ASSERT_NE(testing::makeDeepFolders(dir_.file(release), name, levels), "");
  }
  testing::writeDeepFile(dir_.file("deep-old/" + relative), testing::bytesOf(textOf('A')));
  testing::writeDeepFile(dir_.file("deep-new/" + relative), testing::bytesOf(textOf('B')));

  RunResult run = tool({"add", "--tree", "deep.patch", "deep-old", "deep-new"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  PatchIndex index;
  ASSERT_EQ(readPatchIndex(dir_.file("deep.patch"), index).detail(), "");
  ASSERT_EQ(entryLetters(index), "AB");
  // The entry line brings its own line end, so the file's line can follow directly. The long path
  // is printed in full.
  EXPECT_EQ(run.out, "added entry " + formatEntryLine(index.entries[0]) + "  " + relative + " in deep-old\n" +
                         "deep.patch: 1 entry added, 0 already there, 0 removed; 0 conflicts, 0 left out; "
                         "files: 0 unchanged, 0 new, 0 removed, 0 skipped\n");

  // deep-new is given as an old release as well, so the check reads both deep files: A is patched
  // to B, and B is up to date since the entry makes it.
  run = tool({"verify", "--tree", "deep.patch", "deep-old", "deep-new", "deep-new"});
  EXPECT_EQ(run.out, "deep.patch: 2 files of 2 releases, 1 patched, 1 up to date, 0 with no entry, no faults\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);

  // DrevixApply is given the old file by its name, from inside its folder.
  const std::string walkIn = "cd -P \"$0\" || exit 9; i=0; while [ $i -lt " + std::to_string(levels) +
                             " ]; do cd -P \"$1\" || exit 9; i=$((i+1)); done; shift; exec \"$@\"";
  // The file is called f for both input and output, while the patch file needs its full path
  // because the working folder is now 25 levels down.
  run = testing::runProgram("/bin/sh", {"-c", walkIn, dir_.file("deep-old"), name, kApply, "f", "f",
                                        dir_.file("deep.patch")});
  EXPECT_EQ(run.err, "Patch applied successfully.\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testing::readDeepFile(dir_.file("deep-old/" + relative)), testing::bytesOf(textOf('B')));
}

// Shards made from different old releases can disagree where each alone
// keeps the rule: r2 turns E into C at c, while r3's C must become H at b
// and gets no entry (next keeps C at c). Merged, r2's entry has r3's b count
// as up to date; verify --tree over all releases tells, and add --tree over
// all of them gets it right.
TEST_F(TreeCommands, VerifyTreeFindsWhatAMergeBroke) {
  // r3 has the single file b, whose C must become H. In next, C is also the content of c, so the
  // plan for r3 finds a conflict and its patch file has no entries.
  makeFolder(dir_.file("r3"), {{"b", "C"}});
  makeFolder(dir_.file("next"), {{"a", "F"}, {"b", "H"}, {"c", "C"}});
  for (std::string r : {"r1", "r2", "r3"}) ASSERT_EQ(tool({"add", "-q", "--tree", r + ".patch", r, "next"}).status, 0);
  // Yields A to F, B to H, D to F and E to C, in this order. The last is entry 4, the one the
  // fault below refers to; B to H from r2 is skipped as already there.
  ASSERT_EQ(tool({"merge", "-q", "merged.patch", "r1.patch", "r2.patch", "r3.patch"}).status, 0);

  RunResult run = tool({"verify", "--tree", "merged.patch", "r1", "r2", "r3", "next"});
  // The 7 files are 3 + 3 + 1. Five are patched, c of r1 is rightly up to date with C, and b of r3
  // is the fault: it holds C too, but next has H at that path. A fault is in none of the other
  // three counts, so 5 + 1 + 0 + 1 = 7.
  EXPECT_EQ(run.out, "r3/b: counts as up to date (entry 4 makes its content), but next/b is " + hexOf('H') + " (" +
                         std::to_string(textOf('H').size()) +
                         " bytes)\n"
                         "merged.patch: 7 files of 3 releases, 5 patched, 1 up to date, 0 with no entry, 1 fault\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  // Under -q not even the fault is printed, so the exit status is the only sign of it.
  run = tool({"verify", "-q", "--tree", "merged.patch", "r1", "r2", "r3", "next"});
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(run.status, 1);
  run = tool({"verify", "--json", "--tree", "merged.patch", "r1", "r2", "r3", "next"});
  EXPECT_EQ(run.out,
            "{\"patch\": \"merged.patch\", \"files\": 7, \"releases\": 3, \"patched\": 5, \"upToDate\": 1, "
            "\"noEntry\": 0, \"faults\": [\"r3/b: counts as up to date (entry 4 makes its content), but next/b is " +
                hexOf('H') + " (" + std::to_string(textOf('H').size()) + " bytes)\"]}\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);

  // Planned over all releases at once, C is seen to be a conflict and E to C is left out as well.
  // A, B, D and B are patched; C in r1, E in r2 and C in r3 find no entry, which makes 4 + 3 = 7.
  // Having no entry is no fault here, since the files are left as they are.
  ASSERT_EQ(tool({"add", "-q", "--tree", "whole.patch", "r1", "r2", "r3", "next"}).status, 0);
  run = tool({"verify", "--tree", "whole.patch", "r1", "r2", "r3", "next"});
  EXPECT_EQ(run.out, "whole.patch: 7 files of 3 releases, 4 patched, 0 up to date, 3 with no entry, no faults\n");
  EXPECT_EQ(run.status, 0);
}

// Names may hold any byte but '/' and NUL. In the text reports each shows
// as one token, in the $'...' form where it needs it, so that no name can
// break a line, forge another or reach the terminal; in JSON each byte that
// is not UTF-8 stays apart from the others.
TEST_F(TreeCommands, NamesInReportsStayOneToken) {
  // The text behind the line end has the form of a report line, so printing the name raw would add
  // an entry that does not exist.
  const std::string forged = "a\nadded entry 99: forged";
  // Holds the escape sequence that clears a terminal, and a carriage return, which would let later
  // text overwrite the line.
  const std::string escape = "b\x1b[2J\r";
  // The bytes C2 9B are UTF-8 for U+009B, a control character that some terminals treat like
  // escape and [. The literal is split in two because 2 is a hex digit and would otherwise be read
  // as part of \x9b.
  const std::string c1 = "c\xc2\x9b" "2J\x7f";
  // The byte FF cannot occur in UTF-8. Together with the name ending in FE it checks that two such
  // names stay different in the reports, where a common replacement character would make them look
  // the same.
  const std::string raw = "d\xff";
  // The name $'x' already looks like the quoted form, so it has to be quoted itself or it could
  // not be told from a quoted x. The last name is valid UTF-8 and harmless, and is expected
  // unquoted.
  makeFolder(dir_.file("old"), {{forged, "A"}, {escape, "B"}, {c1, "C"}, {raw, "D"}, {"d\xfe", "E"},
                                {"$'x'", "H"}, {"caf\xc3\xa9", "I"}});
  makeFolder(dir_.file("next"), {{forged, "F"}, {"new\nfile: x", "G"}});

  RunResult run = tool({"add", "--tree", "p", "old", "next"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  PatchIndex index;
  ASSERT_EQ(readPatchIndex(dir_.file("p"), index).detail(), "");
  // Only the forged path is in both folders, so there is one entry, one new file and six removed
  // ones, sorted by their bytes. Bytes in quotes are shown in octal: 1B is 033, C2 9B is 302 233,
  // 7F is 177, and FE and FF are 376 and 377.
  EXPECT_EQ(run.out, expand("added entry <entry 1>\n"
                            "  $'a\\nadded entry 99: forged' in old\n"
                            "new file: $'new\\nfile: x'\n"
                            "removed file: $'$\\'x\\'' in old\n"
                            "removed file: $'b\\033[2J\\r' in old\n"
                            "removed file: caf\xc3\xa9 in old\n"
                            "removed file: $'c\\302\\2332J\\177' in old\n"
                            "removed file: $'d\\376' in old\n"
                            "removed file: $'d\\377' in old\n"
                            "<patch>: 1 entry added, 0 already there, 0 removed; 0 conflicts, 0 left out; "
                            "files: 0 unchanged, 1 new, 6 removed, 0 skipped\n",
                            "p", {}, index));

  // Uses a patch file of its own, since p now holds the entry and a second run there would report
  // it as already there.
  run = tool({"add", "--json", "--tree", "pj", "old", "next"});
  EXPECT_NE(run.out.find("\"added\": [\n    \"new\\nfile: x\"\n  ]"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("{\"path\": \"c\\u009b2J\\u007f\", \"releases\": [\"old\"]}"), std::string::npos) << run.out;
  // JSON text has no place for a raw byte, so FE is written as the lone surrogate U+DCFE, that is
  // DC00 plus the byte. Valid UTF-8 cannot produce that value, so it is not confused with a real
  // character, and FE and FF stay distinct.
  EXPECT_NE(run.out.find("{\"path\": \"d\\udcfe\", \"releases\": [\"old\"]}"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("{\"path\": \"d\\udcff\", \"releases\": [\"old\"]}"), std::string::npos) << run.out;

  // A file of the new release at the forged path, other than the entry makes.
  makeFolder(dir_.file("other"), {{forged, "A"}});
  makeFolder(dir_.file("next2"), {{forged, "G"}});
  run = tool({"verify", "--tree", "p", "other", "next2"});
  EXPECT_EQ(run.out, "$'other/a\\nadded entry 99: forged': entry 1 would make it " + hexOf('F') + " (" +
                         std::to_string(textOf('F').size()) + " bytes), but $'next2/a\\nadded entry 99: forged' is " +
                         hexOf('G') + " (" + std::to_string(textOf('G').size()) + " bytes)\n"
                         "p: 1 file of 1 release, 0 patched, 0 up to date, 0 with no entry, 1 fault\n");
  EXPECT_EQ(run.status, 1);
}

// Every report is the command's result: when standard output cannot take it,
// the command fails and says so, as list and remove do.
TEST_F(TreeCommands, UnwritableOutputFails) {
  if (!testing::fileExists("/dev/full")) GTEST_SKIP() << "there is no /dev/full";
  ASSERT_EQ(tool({"add", "-q", "--tree", "one", "r1", "new"}).status, 0);
  ASSERT_EQ(tool({"add", "-q", "--tree", "two", "r2", "new"}).status, 0);
  testing::RunOptions options;
  // On Linux each write to /dev/full fails with ENOSPC, which gives the reason in the expected
  // message.
  options.stdoutPath = "/dev/full";
  // The first list spells out its type because a range-for cannot deduce one from nested braces
  // alone; the others are then converted to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"add", "--tree", "p1", "r1", "new"},
                                        {"add", "--json", "--tree", "p2", "r1", "new"},
                                        {"verify", "--tree", "one", "r1", "new"},
                                        {"merge", "p3", "one", "two"}}) {
    // The same command line that toolIn builds, repeated here because toolIn takes no RunOptions.
    std::vector<std::string> all = {"-c", "cd \"$0\" && exec \"$@\"", dir_.path(), kTool};
    all.insert(all.end(), args.begin(), args.end());
    RunResult run = testing::runProgram("/bin/sh", all, options);
    EXPECT_EQ(run.err, "DrevixTool: cannot write to standard output: No space left on device\n") << args[0];
    // These commands would succeed with a writable output: one is sound for r1, and one and two do
    // not conflict. The status 1 therefore comes from the lost report alone.
    EXPECT_EQ(run.status, 1) << args[0];
  }
}

// merge and add --tree wait for another edit of PATCH as add and remove do,
// and say so on a terminal.
TEST_F(TreeCommands, EditsWaitTheirTurnAndSaySo) {
  ASSERT_EQ(tool({"add", "-q", "--tree", "one", "r1", "new"}).status, 0);
  const std::string patch = dir_.file("p");
  // The terminal turns the line end into a carriage return and a line feed, hence \r\n. The name
  // is expected without quotes, so the temporary folder's path must not need them.
  const std::string notice = "DrevixTool: waiting for another edit of " + patch + " to finish\r\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"merge", patch, dir_.file("one")},
                                        {"add", "--tree", patch, dir_.file("r2"), dir_.file("new")}}) {
    // Starts each round with a valid empty patch file, since the round before has added entries to
    // it and the lock needs a file to be taken on.
    testing::writeFile(patch, testing::patchFileOf({}));
    // The close-on-exec flag matters: a lock taken with flock lasts until all copies of the
    // descriptor are closed, so a copy kept by the started program would hold the lock after the
    // test has closed its own.
    int lock = open(patch.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    testing::RunOptions options;
    // The notice is given only when standard error is a terminal, so with a plain pipe the text
    // waited for below would not come.
    options.stderrOnTerminal = true;
    // Lets go of the lock only once the notice has been seen, which proves that the command was
    // waiting and could not have finished earlier. A fixed delay would leave that to chance.
    // Setting lock to -1 keeps later output from closing the descriptor again.
    options.onOutput = [&](const RunResult& soFar) {
      if (lock >= 0 && soFar.err.find(notice) != std::string::npos) {
        close(lock);
        lock = -1;
      }
    };
    RunResult run = testing::runProgram(kTool, args, options);
    // Reached with the lock still held only if the run ended without the notice; the check below
    // then reports the failure.
    if (lock >= 0) close(lock);
    // After the progress line, if the build shows one.
    EXPECT_TRUE(run.err.ends_with("\r" + notice) || run.err == notice) << run.err;
    // Having waited, the command must go on and do its work, not give up.
    EXPECT_EQ(run.status, 0) << args[0];
  }
}

}  // namespace
}  // namespace drevix
