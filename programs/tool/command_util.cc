/*
 * Turns errors into command outcomes with their exit statuses, and gives the commands shared
 * helpers for numbers, folder operands, public keys and JSON. Failures from an Error pass through
 * failed, which takes the status from statusOf; usage errors bypass it with a fixed status 2.
 * parseCount and addCapped keep to their limits without overflowing on the way.
 */
#include "programs/tool/command_util.h"

#include "authoring/patchfile/entry_listing.h"
#include "authoring/tree/release_tree.h"
#include "programs/tool/tool_output.h"
#include "common/cores.h"
#include "common/name_text.h"
#include "common/regular_file.h"
#include "release/folder_scan.h"

namespace drevix {

int statusOf(ErrorCode code) {
  switch (code) {
    case ErrorCode::kReleaseDamaged:
    case ErrorCode::kNotAuthentic: return 3;
    case ErrorCode::kExpired: return 4;
    default: return 1;
  }
}

CommandOutcome failed(ErrorCode code, const std::string& cause) {
  CommandOutcome outcome{statusOf(code), {cause}, false};
  outcome.code = code;
  return outcome;
}

CommandOutcome failed(const Error& error) { return failed(error.code(), error.detail()); }

CommandOutcome usageFailure(const std::string& cause) {
  CommandOutcome outcome{2, {cause}, true};
  outcome.code = ErrorCode::kInvalidArgument;
  return outcome;
}

// The given status counts only if the report was written out; otherwise the outcome is the output
// error's, and `reported` is not set here.
CommandOutcome printed(const std::string& report, int status) {
  if (Error error = printOut(report)) return failed(error);
  CommandOutcome outcome{status, {}, false};
  outcome.reported = true;
  return outcome;
}

std::string counted(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

uint64_t parseCount(const std::string& text, uint64_t max) {
  // UINT64_MAX has 20 digits. Leading zeros count towards the length.
  if (text.empty() || text.size() > 20) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests value * 10 + digit > max without computing it. With max 100, "100" passes as 10 > 10
    // is false, while "101" fails as 10 > 99 / 10 = 9.
    if (value > (max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

unsigned defaultJobs() { return usableCores(); }

// Needs at least two operands; with just PATCH and NEWDIR, `olds` ends up empty.
Error folderOperands(const CommandOptions& options, std::vector<std::string>& olds, std::string& next) {
  olds.assign(options.operands.begin() + 1, options.operands.end() - 1);
  next = options.operands.back();
  for (size_t i = 1; i < options.operands.size(); ++i) {
    if (!isFolder(options.operands[i])) return {ErrorCode::kInvalidArgument, options.operands[i] + " is not a folder"};
  }
  return {};
}

CommandOutcome readPublicKeyFile(const std::string& path, MinisignPublicKey& key) {
  std::string text;
  Error error = readWholeFile(path, kMaxKeyFileBytes, "public key", text, ErrorCode::kReleaseDamaged);
  if (!error) error = parsePublicKey(text, key);
  if (error.code() == ErrorCode::kReleaseDamaged) return failed(error.code(), path + " is refused: " + error.detail());
  if (error) return failed(error);
  return {};
}

// The subtraction cannot wrap, whereas testing a + b afterwards would come too late.
uint64_t addCapped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

uint64_t entryLength(const IndexedEntry& entry) {
  return kEntryHeaderSize + static_cast<uint64_t>(entry.header.payloadLength);
}

// `name` and `more` go in unescaped, so they must already be fit for JSON. No entries give "[]" on
// one line.
std::string entriesJson(const std::string& patch, const char* name, const std::vector<IndexedEntry>& entries,
                        const std::string& more) {
  std::string json = "{\"patch\": " + jsonString(patch) + ", \"" + name + "\": [";
  for (size_t i = 0; i < entries.size(); ++i) json += (i == 0 ? "\n  " : ",\n  ") + formatEntryJson(entries[i]);
  return json + (entries.empty() ? "]" : "\n]") + more + "}\n";
}

std::string stringsJson(const std::vector<std::string>& texts) {
  std::string json = "[";
  for (size_t i = 0; i < texts.size(); ++i) json += (i ? ", " : "") + jsonString(texts[i]);
  return json + "]";
}

}  // namespace drevix
