/*
 * Turns a command line into one update run and its result into text and an exit status. parse
 * fills Options or ends the run itself; run copies them into UpdateOptions, calls runUpdate and
 * reads everything it prints from the UpdateReport that comes back. Results go to standard output,
 * while progress, warnings and errors go to standard error, so the JSON can be piped on unmixed.
 * Failures arrive as Error values and pass through statusOf, except for a state folder that cannot
 * be chosen, which ends in kFailed directly.
 */
#include "update/drevix_update.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/name_text.h"
#include "common/signal_cleanup.h"
#include "common/terminal_line.h"
#include "common/write_all.h"
#include "update/updater.h"

namespace drevix::update {
namespace {

// Where an installer puts the key that releases are checked with, when
// no -k is given. Never the source's: trust does not come from the source.
constexpr const char* kDefaultKey = "/etc/drevix/update.pub";

const char kUsageText[] =
    "usage: DrevixUpdate [-q] [--json] [--dry-run] [--adopt] [-k PUBKEY] [--state DIR] [--timeout SECONDS]\n"
    "                    [--min-rate BYTES] SOURCE FOLDER\n";

// The bounds of --timeout (a year) and --min-rate (1 GiB a second).
constexpr uint64_t kMostTimeoutSeconds = 365 * 86400;
constexpr uint64_t kMostMinRate = 1 << 30;

// These numbers are the process's exit statuses, which calling scripts test, so existing ones must
// keep their values. A folder that is up to date ends in 1, which a shell's && takes for a
// failure.
enum Status : int {
  kUpdated = 0,
  kUpToDate = 1,
  kUsage = 2,
  kTrustRefused = 3,
  kStaleRefused = 4,
  kSourceFailed = 5,
  kNoSpace = 6,
  kBusy = 7,
  kFolderRefused = 8,
  kFailed = 9,
  kNotTheProducts = 10,
  kOtherProducts = 11,
};

// The one table from the library's errors to this program's statuses.
Status statusOf(const Error& error) {
  switch (error.code()) {
    case ErrorCode::kNotAuthentic:
    case ErrorCode::kReleaseDamaged: return kTrustRefused;
    case ErrorCode::kExpired:
    case ErrorCode::kRolledBack: return kStaleRefused;
    case ErrorCode::kUnreachable:
    case ErrorCode::kNotInSource:
    case ErrorCode::kTooLarge:
    case ErrorCode::kTruncated: return kSourceFailed;
    case ErrorCode::kNoSpace: return kNoSpace;
    case ErrorCode::kBusy: return kBusy;
    case ErrorCode::kFolderRefused: return kFolderRefused;
    case ErrorCode::kFolderNotOurs: return kNotTheProducts;
    case ErrorCode::kOtherProduct: return kOtherProducts;
    // Because of this default, a new ErrorCode compiles without a case of its own and ends as
    // status 9.
    default: return kFailed;
  }
}

// An empty state means that --state was not given; chooseStateFolder is handed it as it is.
struct Options {
  bool quiet = false, json = false, dryRun = false, adopt = false;
  std::string key = kDefaultKey, state, source, folder;
  FetchOptions fetch;
};

int usageError(const std::string& cause) {
  writeAll(STDERR_FILENO, "DrevixUpdate: " + cause + "\n" + kUsageText);
  return kUsage;
}

// A number from 1 to `most` in decimal digits only.
std::optional<uint64_t> parseNumber(const std::string& text, uint64_t most) {
  // Digits alone rule out signs, blanks and hexadecimal, while leading zeros pass: "007" is 7. The
  // largest 64-bit number has 20 digits.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  uint64_t number = 0;
  for (char c : text) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests number * 10 + digit against the bound before computing it, so nothing can overflow.
    // With a bound of 31536000, "31536001" reaches 3153600 with the digit 1 left; (31536000 - 1) /
    // 10 is 3153599, so it is refused. The bound must be at least 9, or the subtraction could
    // wrap.
    if (number > (most - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  if (number == 0) return std::nullopt;
  return number;
}

// Parses the command line; a status when the run ends here.
std::optional<int> parse(int argc, char** argv, Options& options) {
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // Moves i past the value, so the loop does not read it as an argument of its own. The value is
    // taken whatever it looks like: "-k --json" names a key file "--json".
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (argument == "-q") {
      options.quiet = true;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--dry-run") {
      options.dryRun = true;
    } else if (argument == "--adopt") {
      options.adopt = true;
    } else if (argument == "-k" || argument == "--state") {
      // An option given twice keeps its last value.
      if (!value(argument == "-k" ? options.key : options.state)) return usageError(argument + " needs a value");
    } else if (argument == "--timeout" || argument == "--min-rate") {
      std::string text;
      if (!value(text)) return usageError(argument + " needs a value");
      const bool timeout = argument == "--timeout";
      const uint64_t most = timeout ? kMostTimeoutSeconds : kMostMinRate;
      std::optional<uint64_t> number = parseNumber(text, most);
      if (!number) {
        return usageError(argument + " needs a number from 1 to " + std::to_string(most) + ", not " + quotedName(text));
      }
      if (timeout) {
        // The number is 64 bits wide, so even a year, 31536000000 ms, is multiplied without
        // overflow.
        options.fetch.timeLimitMs = *number * 1000;
      } else {
        options.fetch.minBytesPerSecond = *number;
      }
    } else if (argument == "-h" || argument == "--help") {
      writeAll(STDOUT_FILENO, kUsageText);
      // Help ends the run at once with status 0, without looking at later arguments or asking for
      // the operands.
      return kUpdated;
    } else if (argument.size() > 1 && argument[0] == '-') {
      // A lone "-" counts as an operand, but "--" is refused like any unknown option, so a folder
      // whose name starts with a dash has to be given as "./-name".
      return usageError("unknown option " + quotedName(argument));
    } else {
      operands.push_back(argument);
    }
  }
  if (operands.size() != 2) return usageError("SOURCE and FOLDER are needed");
  options.source = operands[0];
  options.folder = operands[1];
  return std::nullopt;
}

// There is no default here, so that a compiler can warn of a step without a name; "?" covers a
// value outside the enumeration.
const char* stepName(PlanStep step) {
  switch (step) {
    case PlanStep::kFolder: return "folder";
    case PlanStep::kLink: return "link";
    case PlanStep::kKeep: return "keep";
    case PlanStep::kRebuild: return "rebuild";
    case PlanStep::kFetch: return "fetch";
  }
  return "?";
}

// What a dry run would do: one line per path that changes.
std::string planText(const UpdateReport& report) {
  std::string text;
  for (const PlannedPath& planned : report.plan.paths) {
    if (planned.same) continue;
    // The plan refers to entries by index, so it can be read only beside the manifest of the same
    // report.
    const std::string& path = report.manifest.entries[planned.entry].path;
    text += std::string(stepName(planned.step)) + " " + quotedName(path);
    // These two steps work from a file named in source. It is shown only when it differs from the
    // target, as for a file kept under a new path.
    if ((planned.step == PlanStep::kKeep || planned.step == PlanStep::kRebuild) && planned.source != path) {
      text += " from " + quotedName(planned.source);
    }
    text += "\n";
  }
  for (const std::string& path : report.plan.removed) text += "remove " + quotedName(path) + "\n";
  return text;
}

std::string outcomeName(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::kUpdated: return "updated";
    case UpdateOutcome::kUpToDate: return "up to date";
    case UpdateOutcome::kPlanned: return "planned";
  }
  return "?";
}

std::string jsonText(const Options& options, const UpdateReport& report) {
  const Manifest& m = report.manifest;
  std::string warnings = "[";
  for (const std::string& warning : report.warnings) {
    // The text starts as "[", one character long, so a longer one already holds a warning and
    // needs a comma first. jsonString supplies the quotes.
    warnings += (warnings.size() > 1 ? ", " : "") + jsonString(warning);
  }
  warnings += "]";
  return "{\"folder\": " + jsonString(options.folder) + ", \"product\": " + jsonString(m.product) +
         ", \"release\": " + jsonString(m.release) + ", \"sequence\": " + std::to_string(m.sequence) +
         ", \"outcome\": " + jsonString(outcomeName(report.outcome)) +
         ", \"kept\": " + std::to_string(report.keptFiles) + ", \"rebuilt\": " + std::to_string(report.rebuiltFiles) +
         ", \"fetched\": " + std::to_string(report.fetchedFiles) +
         ", \"removed\": " + std::to_string(report.plan.removed.size()) +
         ", \"fetchedBytes\": " + std::to_string(report.fetchedBytes) +
         ", \"releaseBytes\": " + std::to_string(report.plan.releaseBytes) + ", \"warnings\": " + warnings + "}\n";
}

std::string summary(const Options& options, const UpdateReport& report) {
  const Manifest& m = report.manifest;
  const std::string release = "release " + quotedName(m.release) + " of " + quotedName(m.product) + " (sequence " +
                              std::to_string(m.sequence) + ")";
  const std::string folder = quotedName(options.folder);
  switch (report.outcome) {
    case UpdateOutcome::kUpToDate: return folder + ": " + release + " is in place already\n";
    case UpdateOutcome::kPlanned:
      // A dry run's figures are the plan's estimates; the text for a finished update takes its
      // fetched bytes from the report's own count.
      return folder + ": " + release + ": would fetch " + std::to_string(report.plan.fetchedBytes) + " of " +
             std::to_string(report.plan.releaseBytes) + " bytes whole, rebuild " +
             std::to_string(report.plan.rebuiltBytes) + " bytes from patch files\n";
    case UpdateOutcome::kUpdated: break;
  }
  const size_t removed = report.plan.removed.size();
  return folder + ": " + (report.firstInstall ? "installed " : "updated to ") + release + "; files: " +
         std::to_string(report.keptFiles) + " kept, " + std::to_string(report.rebuiltFiles) + " rebuilt, " +
         std::to_string(report.fetchedFiles) + " fetched whole; " + std::to_string(removed) +
         (removed == 1 ? " path" : " paths") + " removed; " + std::to_string(report.fetchedBytes) +
         " bytes fetched for a release of " + std::to_string(report.plan.releaseBytes) + " bytes\n";
}

// Names in messages are quoted where they are made; a message that still
// holds a control character is quoted whole, so that it stays one line
// that nothing can forge.
std::string shownDetail(const Error& error) {
  const std::string& detail = error.detail();
  return isPrintableText(detail) ? detail : quotedName(detail);
}

int run(const Options& options) {
  UpdateOptions update;
  update.source = options.source;
  update.folder = options.folder;
  update.publicKeyPath = options.key;
  update.dryRun = options.dryRun;
  update.fetch = options.fetch;
  update.adopt = options.adopt;
  update.now = static_cast<int64_t>(std::time(nullptr));
  // Settled before the progress line and the update start, so a failure here leaves nothing to
  // clear.
  if (Error error = chooseStateFolder(options.state, update.stateFolder)) {
    writeAll(STDERR_FILENO, "DrevixUpdate: " + error.detail() + "\n");
    return kFailed;
  }
  TerminalLine line(STDERR_FILENO);
  // Progress rewrites one line in place, which suits a terminal only; a redirected standard error
  // gets none.
  const bool showProgress = !options.quiet && !options.json && isatty(STDERR_FILENO);
  update.progress = [&](uint64_t fetched, size_t done, size_t total) {
    if (showProgress) {
      line.show("DrevixUpdate: " + std::to_string(done) + " of " + std::to_string(total) + " paths, " +
                std::to_string(fetched) + " bytes fetched");
    }
  };
  UpdateReport report;
  Error error = runUpdate(update, report);
  // Must come before the messages below, or they would land on the remains of the progress line.
  line.clear();
  // Even with -q: someone has to clear what is left.
  for (const std::string& warning : report.warnings) {
    writeAll(STDERR_FILENO, "DrevixUpdate: warning: " + (isPrintableText(warning) ? warning : quotedName(warning)) + "\n");
  }
  // A dry run that an update would refuse shows its plan all the same.
  if (error && !(options.dryRun && report.planMade)) {
    // Nothing has gone to standard output at this point, so a failed run leaves it empty, with
    // --json too.
    writeAll(STDERR_FILENO, "DrevixUpdate: " + shownDetail(error) + "\n");
    return statusOf(error);
  }
  if (options.dryRun && !options.quiet && !options.json) writeAll(STDOUT_FILENO, planText(report));
  // The -q option does not silence --json: given both, the object is still printed.
  if (options.json) {
    writeAll(STDOUT_FILENO, jsonText(options, report));
  } else if (!options.quiet) {
    writeAll(STDOUT_FILENO, summary(options, report));
  }
  // Reached only by a dry run that made its plan and was then refused. The refusal follows the
  // plan and decides the status, so a script learns that the real update would fail.
  if (error) {
    writeAll(STDERR_FILENO, "DrevixUpdate: " + shownDetail(error) + "\n");
    return statusOf(error);
  }
  // A dry run that finds work to do also ends in 0, like a finished update.
  return report.outcome == UpdateOutcome::kUpToDate ? kUpToDate : kUpdated;
}

}  // namespace

int drevixUpdateMain(int argc, char** argv) {
  Options options;
  // Bad usage and --help return here, before any signal handling is installed.
  if (std::optional<int> status = parse(argc, argv, options)) return *status;
  // A run that is stopped leaves the staged tree for the next run to go on
  // with; only the applier's temporary files go.
  installSignalCleanup();
  try {
    return run(options);
  } catch (...) {
    // Catches whatever exception escapes run, so that the process ends with a message and status 9
    // instead of being aborted by std::terminate.
    writeAll(STDERR_FILENO, "DrevixUpdate: out of memory\n");
    return kFailed;
  }
}

}  // namespace drevix::update
