/*
 * Builds the help and usage texts of the command line tool and returns them as strings; nothing is
 * printed here. One constant table holds, for each command, its usage lines and its longer
 * description, and two more constants hold what concerns all commands and the exit statuses. The
 * functions for a single command look its row up by name and give an empty string when there is
 * none, while those for the whole tool walk the table in order. Both ways send the usage lines
 * through one helper that adds the "usage: " prefix and the indent under it. No state changes
 * between calls, so the functions may be called in any order.
 */
#include "programs/tool/tool_help.h"

#ifndef DREVIX_VERSION
#error "DREVIX_VERSION must be defined by the build"
#endif

namespace drevix {
namespace {

// One row of the table. The members are plain pointers to string literals, so a row owns nothing
// and stays valid for the whole run. Both texts must end with a newline: usageBlock looks for one
// at the end of every usage line, and the descriptions are joined with nothing put between them.
struct CommandText {
  // Matched whole and with case by find, so "Add" or "ad" does not find the row of "add".
  const char* name;
  // "DrevixTool ..." lines; a line that goes on the one before starts
  // with 11 spaces, to stand under the command's name.
  const char* usage;
  // Laid out by hand, since no code indents it: the name fills the first 8 columns and the text
  // starts in the ninth. "release", with 7 letters, leaves just one space; a longer heading such
  // as "add --tree" takes a line of its own. The options are named here and in the usage lines, so
  // a change to one has to be made in both.
  const char* part;  // what the command does and its options, as --help shows it
};

// The order of the rows is the order in which toolUsage and allUsageLines show the commands. A new
// row appears in the full help and can be found by name without any other change here. Names must
// differ, because find stops at the first match and a second row of the same name would show in
// the full help but not in the help for one command. The rows hold only literals, so the table
// needs no code to run at startup before it can be used.
const CommandText kTexts[] = {
    {"add",
     "DrevixTool add [-q] [--json] [-j N] [--cache DIR] [--codec LIST] PATCH OLD...\n"
     "           NEW\n"
     "DrevixTool add [-q] [--json] [-j N] [--shard K/N] [--cache DIR]\n"
     "           [--codec LIST] --tree PATCH OLDDIR... NEWDIR\n",
     "add     Append one entry per OLD, each turning OLD into NEW, in the order\n"
     "        given; PATCH is created when it is missing or empty. Refused, with\n"
     "        nothing written, when PATCH is not a sound patch file, when NEW or\n"
     "        an OLD is empty, when an OLD has the content of NEW or of another\n"
     "        OLD, or when PATCH already has an entry for an OLD. Prints the\n"
     "        list line of each entry added; with --json one JSON document:\n"
     "        {\"patch\", \"entriesAdded\" (list --json's fields), and with --cache\n"
     "        \"entriesFromCache\"}.\n"
     "add --tree\n"
     "        Pair each OLDDIR's files with NEWDIR's by relative path (regular\n"
     "        files only: links and special files are skipped) and append one\n"
     "        entry per old content, in the order of NEWDIR's sorted paths, then\n"
     "        of the OLDDIRs as given; an entry PATCH already has for it is kept.\n"
     "        An old content with several new contents (a file that stays as it\n"
     "        is counts as one), or another than PATCH's entry for it makes, is a\n"
     "        conflict: it gets no entry, PATCH's entries for it are removed, and\n"
     "        DrevixApply answers its files \"no entry\" (status 1). An entry that\n"
     "        would have such files count as up to date is left out (or removed)\n"
     "        too, and so on. Prints, with PATH relative and DIR as given:\n"
     "          added entry N: <list line>, then \"  PATH in OLDDIR[, ...]\" for\n"
     "            each path it serves\n"
     "          conflict: OLD (S bytes) has K new contents, so no entry is made\n"
     "            for it, then \"  PATH in OLDDIR[, ...]: becomes NEW (S bytes)\"\n"
     "            or \": stays as it is\", and \"  entry N of PATCH: makes NEW\n"
     "            (S bytes), removed\"\n"
     "          left out: [entry N of PATCH, ]OLD (S bytes) -> NEW (S bytes)\n"
     "            [, removed]: REASON, then the paths that find no entry\n"
     "          new file: PATH\n"
     "          removed file: PATH in OLDDIR[, ...]\n"
     "          skipped: PATH in DIR (symbolic link, FIFO, socket or device)\n"
     "          PATCH: A entries added, B already there, C removed; D conflicts,\n"
     "            E left out; files: F unchanged, G new, H removed, I skipped\n"
     "        With -q only the conflict and left out blocks, on standard error.\n"
     "        With --json one JSON document: {\"patch\", \"entriesAdded\" (list\n"
     "        fields and \"files\": [{\"path\", \"releases\"}]),\n"
     "        \"entriesAlreadyThere\", \"entriesRemoved\", \"conflicts\"\n"
     "        ([{\"oldDigest\", \"oldSize\", \"files\" (also with \"newDigest\",\n"
     "        \"newSize\"), \"entries\"}]), \"leftOut\" ([{\"oldDigest\", \"oldSize\",\n"
     "        \"newDigest\", \"newSize\", \"reason\", \"entry\", \"files\"}]), \"added\",\n"
     "        \"removed\", \"skipped\", \"unchanged\"}.\n"
     "        -q: no list lines and no progress line. -j N (--jobs N): build at\n"
     "        most N entries at once (default: one per processor). --shard K/N\n"
     "        (--tree): plan every entry but build and write only the K-th of N\n"
     "        parts of them (1 <= K <= N), cut in plan order and balanced by\n"
     "        size; merging the N patch files in order makes the patch file one\n"
     "        run without --shard makes, byte for byte. --cache DIR: take\n"
     "        finished entries from the folder DIR (made when missing) instead\n"
     "        of building them again, and leave the entries built there; runs\n"
     "        on several machines may share it. --codec LIST: the codecs the\n"
     "        entries' streams may be in: bzip2 (the default: entries every\n"
     "        version applies), best (each stream in whichever of bzip2, lzma2,\n"
     "        zstd and brotli makes it smallest; smaller patches for appliers\n"
     "        of this version or later), or a comma-separated list of those\n"
     "        names to choose from (zstd alone applies fastest); entries in\n"
     "        other codecs than bzip2 alone are neither taken from nor left in\n"
     "        --cache. --tree: whole release folders\n"
     "        instead of files; an OLDDIR or NEWDIR that is not a folder is a\n"
     "        usage error.\n"},
    {"merge", "DrevixTool merge [-q] [--json] PATCH SOURCE...\n",
     "merge   Append the entries of each SOURCE patch file to PATCH (created\n"
     "        when missing), in order, skipping those PATCH already has (same old\n"
     "        and new digests). Refused, with nothing written, when a SOURCE is\n"
     "        not a sound patch file or has an entry turning an old content of\n"
     "        PATCH into another new content. Prints the list line of each entry\n"
     "        added, then \"PATCH: N entries added from S files, K already there\"\n"
     "        (-q: nothing; --json: {\"patch\", \"entriesAdded\" (list --json's\n"
     "        fields), \"sources\", \"entriesAlreadyThere\"}).\n"},
    {"remove", "DrevixTool remove [-q] [--json] PATCH INDEX...\n",
     "remove  Remove the entries numbered INDEX (1-based, as list numbers them;\n"
     "        each at most once). The others keep their order. Prints the list\n"
     "        line of each entry removed (-q: nothing; --json: {\"patch\",\n"
     "        \"entriesRemoved\" (list --json's fields, as they were)}).\n"},
    {"list", "DrevixTool list [-q] [--json] PATCH\n",
     "list    Print one line per entry:\n"
     "          N: OLDDIGEST (OLDSIZE bytes) -> NEWDIGEST (NEWSIZE bytes),\n"
     "          YYYY-MM-DD HH:MM:SS UTC, control C, difference D, extra E\n"
     "        all on one line, where C, D and E are the lengths of the three\n"
     "        compressed streams; a coded entry's line ends with \", codecs\n"
     "        X,Y,Z\", its streams' codecs. With --json, one JSON document\n"
     "        instead:\n"
     "          {\"entryCount\": N, \"entries\": [{\"index\": 1, \"offset\": 16,\n"
     "          \"oldDigest\": \"...\", \"oldSize\": 1, \"newDigest\": \"...\",\n"
     "          \"newSize\": 2, \"newTime\": \"YYYY-MM-DDTHH:MM:SSZ\",\n"
     "          \"controlLength\": C, \"differenceLength\": D,\n"
     "          \"extraLength\": E[, \"codecs\": [\"X\", \"Y\", \"Z\"]]}, ...]}\n"
     "        Damage found on the way is told on standard error (status 1).\n"
     "        -q: nothing on standard output; the exit status tells.\n"},
    {"verify",
     "DrevixTool verify [-q] [--json] PATCH [OLD...]\n"
     "DrevixTool verify [-q] [--json] --tree PATCH OLDDIR... NEWDIR\n",
     "verify  Check the file header, entryCount, that the last entry ends the\n"
     "        file, and every entry's three bzip2 streams and its tuples. Given\n"
     "        OLD files, also rebuild in memory the entry made for each and\n"
     "        compare the result with its new digest. Prints one line per fault\n"
     "        (\"file: ...\", \"entry N: ...\" or \"OLD: ...\"), then a summary;\n"
     "        with --json one JSON document: {\"patch\", \"entries\", \"rebuilt\",\n"
     "        \"faults\" (the lines)}.\n"
     "verify --tree\n"
     "        For every file of every OLDDIR whose path NEWDIR has, follow\n"
     "        DrevixApply's lookup by digests and rebuild in memory each entry a\n"
     "        file would take. Prints one line per file that would end up as\n"
     "        anything but NEWDIR's file (\"OLDDIR/PATH: ...\"), then \"PATCH:\n"
     "        N files of R releases, P patched, U up to date, W with no entry, no\n"
     "        faults\" (or \"F faults\"); with --json {\"patch\", \"files\",\n"
     "        \"releases\", \"patched\", \"upToDate\", \"noEntry\", \"faults\"}. Exit\n"
     "        status 0 only when no line was due.\n"
     "        -q: nothing is printed, the exit status tells.\n"},
    {"release",
     "DrevixTool release [-q] [--json] --product ID --name NAME --seq N\n"
     "           [--expires TIME] [--sign SECKEY [--password-file FILE]]\n"
     "           [--from OLDDIR]... [-j N] [--no-bundles] OUTDIR NEWDIR [PATCH...]\n",
     "release Lay out OUTDIR for a plain file server: OUTDIR/manifest, an mtree\n"
     "        listing of NEWDIR's folders, files and links with a header\n"
     "        (product ID, release NAME, sequence N, expiry, each PATCH's size and\n"
     "        SHA-256); OUTDIR/manifest.minisig, its minisign signature with\n"
     "        --sign (trusted comment \"drevix-release product=ID release=NAME\n"
     "        sequence=N\"); the PATCH files under OUTDIR/patches/; and every\n"
     "        file's content under OUTDIR/objects/ab/cdef... by its SHA-256.\n"
     "        Bundles under OUTDIR/bundles/: one that installs NEWDIR into an\n"
     "        empty folder and one per --from OLDDIR (an old release's tree),\n"
     "        each one compressed file a client fetches with one request;\n"
     "        -j N of them are made at once (default: one per processor).\n"
     "        --no-bundles: none, a manifest that clients before bundles read.\n"
     "        TIME is YYYY-MM-DDTHH:MM:SSZ (UTC) or a number of days; without it\n"
     "        the release never expires. A password for SECKEY is asked for on\n"
     "        the terminal or read from FILE's first line (FILE '-': standard\n"
     "        input). Without --sign it warns that clients refuse the release.\n"
     "        A manifest already in OUTDIR is replaced only by a higher sequence\n"
     "        number. Two releases into one OUTDIR take turns\n"
     "        (OUTDIR/.drevix-release.lock): the second waits up to an hour.\n"
     "        Prints one summary line (-q: nothing but warnings;\n"
     "        --json: one JSON document).\n"},
    {"check", "DrevixTool check [-q] [--json] -k PUBKEY RELEASE [FOLDER]\n",
     "check   Verify RELEASE (a release folder, or a manifest with its .minisig\n"
     "        beside it) with the minisign public key PUBKEY (-k, --key), refuse\n"
     "        it when it has expired, check its patch files' sizes and SHA-256,\n"
     "        and with FOLDER compare an installed release with it: one line per\n"
     "        patch file or path that differs, then a summary (-q: nothing, the\n"
     "        exit status tells; --json: one JSON document).\n"},
    {"prune", "DrevixTool prune [-q] [--json] [--yes] [-k PUBKEY] OUTDIR\n",
     "prune   List the objects and patch files of the release folder OUTDIR\n"
     "        that its manifest does not name, with their sizes, and with --yes\n"
     "        remove them; what the manifest names is always kept, and so is a\n"
     "        file changed since the manifest was (a release under way). Refused\n"
     "        when the manifest cannot be read, or with -k PUBKEY (--key) when it\n"
     "        does not verify. Prints \"would remove PATH (SIZE)\" (--yes:\n"
     "        \"removed PATH (SIZE)\") per file, then a summary (-q: nothing;\n"
     "        --json: {\"release\", \"dryRun\", \"files\": [{\"path\", \"size\"}],\n"
     "        \"bytes\", \"objectsKept\", \"patchesKept\", \"newerLeft\"}).\n"},
    {"help", "DrevixTool help [COMMAND]\n",
     "help    Print the usage text, or COMMAND's part of it, as --help does.\n"},
};

// What every command shares, after the parts of the commands.
const char kShared[] =
    "Every command takes -q (--quiet) and --json where it prints a result,\n"
    "--help and --version. An option's value is the next argument or follows\n"
    "'=' (--cache=DIR, -j4); options may stand anywhere among the operands,\n"
    "and '--' ends them. With --json, a failure prints {\"error\": {\"code\": N,\n"
    "\"name\": NAME, \"message\": TEXT}} on standard output, besides the message\n"
    "on standard error; -q is then ignored. A command that reads much shows a\n"
    "progress line when standard error is a terminal, never with -q or\n"
    "--json.\n";

// Shown by toolUsage alone; commandHelp ends with a line that sends the reader there. The numbers
// are plain text that nothing here takes from the code that sets the exit status, so both have to
// be kept in step by hand.
const char kStatuses[] =
    "add, merge and remove write the new PATCH beside it and rename it over\n"
    "PATCH, so a failed run leaves PATCH as it was. Exit status: 0 success (for\n"
    "add --tree also with conflicts);\n"
    "1 failure (a message on standard error) or faults found by verify;\n"
    "2 usage error (with the command's usage lines on standard error);\n"
    "3 release, check, prune: a key, signature or manifest refused (damaged,\n"
    "  hostile or not authentic); 4 check: the manifest expired;\n"
    "5 check: a patch file differs; 6 check: FOLDER differs.\n";

// Gives a pointer into the static table, which the caller must not free and may keep, or null for
// an unknown name. An empty command finds nothing either, since no row has an empty name.
const CommandText* find(const std::string& command) {
  // Taken by reference, as the address returned below has to be that of the row in the table and
  // not of a copy that ends with the loop.
  for (const CommandText& text : kTexts) {
    // The std::string on the left makes this compare the characters; two char pointers would
    // compare addresses.
    if (command == text.name) return &text;
  }
  // Both callers test for this before they read a member of the row.
  return nullptr;
}

// `lines` with "usage: " before the first and room for it before the others.
std::string usageBlock(const std::string& lines, bool first) {
  // Both prefixes are 7 characters wide, so the commands line up. A continuation line already
  // starts with 11 spaces, the length of "DrevixTool ", so its text ends up in column 18, counted
  // from 0, right under the command's name. With `first` false every line gets the spaces, which
  // lets several blocks follow one another under a single "usage: ". Empty `lines` give an empty
  // string.
  std::string out;
  // Each turn copies one line, and `at` is the start of the next one. For help's usage line of 26
  // characters the newline is at 25, `end` becomes 26, the whole line is copied and `at` equals
  // the size, which ends the loop.
  for (size_t at = 0; at < lines.size();) {
    // The + 1 takes the newline along with its line. It also makes the final newline a
    // precondition: without one, find gives npos, npos + 1 wraps to 0, and `at` would go back to
    // the start and the loop never end.
    size_t end = lines.find('\n', at) + 1;
    // The parentheses are needed because + binds tighter than ?:. Without them the rest of the
    // line would belong to the second choice only, and the first line would come out as a bare
    // "usage: ".
    out += (first && at == 0 ? "usage: " : "       ") + lines.substr(at, end - at);
    at = end;
  }
  return out;
}

}  // namespace

// One block for all commands: a single "usage: " at the top and everything else indented under it.
std::string allUsageLines() {
  std::string out;
  for (const CommandText& text : kTexts) {
    // The help row is left out because the line added at the end covers it together with --help
    // and --version. The name is made a std::string so that != compares text, not addresses.
    // out.empty() is true until the first block has been added, so "usage: " goes to whichever row
    // is shown first, even if help were moved to the top of the table.
    if (std::string(text.name) != "help") out += usageBlock(text.usage, out.empty());
  }
  // Passes false because the rows before it have already used the "usage: " prefix.
  return out + usageBlock("DrevixTool help [COMMAND] | --help | --version\n", false);
}

// Only the usage lines, without the description, for a message that has to stay short. For "help"
// it gives that row's own line, not the combined one of allUsageLines.
std::string commandUsage(const std::string& command) {
  const CommandText* text = find(command);
  // An empty result means the command is unknown; no known command gives one, since every row has
  // at least one usage line.
  return text ? usageBlock(text->usage, true) : std::string();
}

// Puts together, in this order, the title, all usage lines, the description of each command, the
// notes common to all commands and the exit statuses, with a blank line between these sections.
std::string toolUsage() {
  // The three pieces are joined by the compiler as neighbouring literals, so DREVIX_VERSION has to
  // be defined as a quoted string. The #ifndef at the top only checks that it is defined, and a
  // bare number would fail to compile here.
  std::string out = "DrevixTool " DREVIX_VERSION ": makes, lists and checks Drevix patch files\n\n";
  // The usage lines already end with a newline, so this second one makes the blank line.
  out += allUsageLines() + "\n";
  // Help is not skipped here, unlike in allUsageLines, so its description closes the list.
  for (const CommandText& text : kTexts) out += text.part;
  // The chain starts with a std::string, which makes every + a string join; two char arrays side
  // by side could not be added.
  return out + "\n" + kShared + "\n" + kStatuses;
}

// The same pieces as toolUsage but for one row, with no title and with a pointer to the full help
// in place of the exit statuses.
std::string commandHelp(const std::string& command) {
  const CommandText* text = find(command);
  // Unknown commands give an empty string, as in commandUsage, so a caller can tell them from
  // known ones by that alone.
  if (!text) return {};
  // The row's usage and description each end with a newline, so every "\n" added between the
  // pieces shows as one blank line.
  return usageBlock(text->usage, true) + "\n" + text->part + "\n" + kShared +
         "\nThe exit statuses are told by 'DrevixTool --help'.\n";
}

}  // namespace drevix
