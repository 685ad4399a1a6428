#include "programs/update/drevix_update.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/home_directory.h"
#include "common/name_text.h"
#include "common/readable_size.h"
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
    "usage: DrevixUpdate [-q] [--json] [--dry-run] [--adopt] [-k PUBKEY] [--state DIR] SOURCE FOLDER\n"
    "       DrevixUpdate --help | --version\n";

const char kHelpText[] =
    "usage: DrevixUpdate [OPTION]... SOURCE FOLDER\n"
    "Brings FOLDER to the signed release at SOURCE: a release folder, or a file://,\n"
    "http:// or https:// URL of one.\n"
    "\n"
    "  -k, --key PUBKEY      the minisign public key releases are checked with\n"
    "                        (/etc/drevix/update.pub)\n"
    "      --state DIR       the state folder: the sequence each folder was brought to\n"
    "      --dry-run         print what would change, and change nothing\n"
    "      --adopt           take over a folder no release of the product is known to\n"
    "                        have put there, removing what the release does not hold\n"
    "      --timeout SECONDS the time limit of the manifest and its signature, and the\n"
    "                        base of every other file's (300)\n"
    "      --min-rate BYTES  the rate a file's time limit allows for its size (16384)\n"
    "      --cacert FILE     check HTTPS servers against the certificates in FILE\n"
    "  -q, --quiet           print nothing but failures and warnings\n"
    "      --json            print the outcome, or the failure, as one JSON object\n"
    "  -h, --help            print this help\n"
    "      --version         print the version\n"
    "\n"
    "Exit status: 0 updated, installed or up to date; 2 a usage error; 3 a release\n"
    "that cannot be trusted; 4 an expired or older release; 5 the source failed;\n"
    "6 a full file system; 7 another run holds FOLDER; 8 FOLDER cannot be switched\n"
    "in one step; 9 any other failure; 10 a folder the product did not install;\n"
    "11 a folder of another product. See DrevixUpdate(1).\n";

// The bounds of --timeout (a year) and --min-rate (1 GiB a second).
constexpr uint64_t kMostTimeoutSeconds = 365 * 86400;
constexpr uint64_t kMostMinRate = 1 << 30;

// 1 is no longer given: it was an up-to-date folder's, which is success.
enum Status : int {
  kUpdated = 0,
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
    default: return kFailed;
  }
}

struct Options {
  bool quiet = false, json = false, dryRun = false, adopt = false;
  std::string key = kDefaultKey, state, source, folder;
  FetchOptions fetch;
};

// A failure as --json tells it on standard output, besides the message on
// standard error, so that a script reading the output always reads one
// JSON object.
std::string errorJson(const Error& error) {
  return "{\"error\": {\"code\": " + std::to_string(static_cast<int>(error.code())) +
         ", \"name\": " + jsonString(errorName(error.code())) + ", \"message\": " + jsonString(error.detail()) +
         "}}\n";
}

// Names in messages are quoted where they are made; a message that still
// holds a control character is quoted whole, so that it stays one line
// that nothing can forge.
std::string shownText(const std::string& text) { return isPrintableText(text) ? text : quotedName(text); }

int failed(const Options& options, const Error& error, int status) {
  writeAll(STDERR_FILENO, "DrevixUpdate: " + shownText(error.detail()) + "\n");
  if (options.json) writeAll(STDOUT_FILENO, errorJson(error));
  return status;
}

int usageError(const Options& options, const std::string& cause) {
  writeAll(STDERR_FILENO, "DrevixUpdate: " + cause + "\n" + kUsageText + "Try 'DrevixUpdate --help'\n");
  if (options.json) writeAll(STDOUT_FILENO, errorJson({ErrorCode::kInvalidArgument, cause}));
  return kUsage;
}

// A number from 1 to `most` in decimal digits only.
std::optional<uint64_t> parseNumber(const std::string& text, uint64_t most) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  uint64_t number = 0;
  for (char c : text) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (number > (most - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  if (number == 0) return std::nullopt;
  return number;
}

// Parses the command line; a status when the run ends here. Long options
// take their value after "=" or as the next argument; "--" ends options.
std::optional<int> parse(int argc, char** argv, Options& options) {
  // Known first, so that a usage error is told as JSON too.
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) options.json |= std::string(argv[i]) == "--json";
  std::vector<std::string> operands;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (optionsEnd || argument.size() < 2 || argument[0] != '-') {
      operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnd = true;
      continue;
    }
    std::optional<std::string> attached;
    if (size_t equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
      attached = argument.substr(equals + 1);
      argument.resize(equals);
    }
    auto value = [&](std::string& out) {
      if (attached) {
        out = *attached;
        attached.reset();
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool takesValue = true;
    if (argument == "-k" || argument == "--key" || argument == "--state" || argument == "--cacert") {
      std::string& out = argument == "--state"    ? options.state
                         : argument == "--cacert" ? options.fetch.caBundle
                                                  : options.key;
      if (!value(out)) return usageError(options, argument + " needs a value");
    } else if (argument == "--timeout" || argument == "--min-rate") {
      std::string text;
      if (!value(text)) return usageError(options, argument + " needs a value");
      const bool timeout = argument == "--timeout";
      const uint64_t most = timeout ? kMostTimeoutSeconds : kMostMinRate;
      std::optional<uint64_t> number = parseNumber(text, most);
      if (!number) {
        return usageError(options,
                          argument + " needs a number from 1 to " + std::to_string(most) + ", not " + quotedName(text));
      }
      if (timeout) {
        options.fetch.timeLimitMs = *number * 1000;
      } else {
        options.fetch.minBytesPerSecond = *number;
      }
    } else {
      takesValue = false;
      if (argument == "-q" || argument == "--quiet") {
        options.quiet = true;
      } else if (argument == "--json") {
        options.json = true;
      } else if (argument == "--dry-run") {
        options.dryRun = true;
      } else if (argument == "--adopt") {
        options.adopt = true;
      } else if (argument == "-h" || argument == "--help") {
        writeAll(STDOUT_FILENO, kHelpText);
        return kUpdated;
      } else if (argument == "--version") {
        writeAll(STDOUT_FILENO, "DrevixUpdate " DREVIX_VERSION "\n");
        return kUpdated;
      } else {
        return usageError(options, "unknown option " + quotedName(argument));
      }
    }
    if (!takesValue && attached) return usageError(options, argument + " takes no value");
  }
  if (operands.size() != 2) return usageError(options, "SOURCE and FOLDER are needed");
  options.source = operands[0];
  options.folder = operands[1];
  return std::nullopt;
}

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
    const std::string& path = report.manifest.entries[planned.entry].path;
    text += std::string(stepName(planned.step)) + " " + quotedName(path);
    if ((planned.step == PlanStep::kKeep || planned.step == PlanStep::kRebuild) && planned.source != path) {
      text += " from " + quotedName(planned.source);
    }
    text += "\n";
  }
  for (const std::string& path : report.plan.removed) text += "remove " + quotedName(path) + "\n";
  return text;
}

// The state a run reached, or a dry run would reach: the folder updated,
// installed (it was not there), or up to date.
std::string outcomeName(const UpdateReport& report) {
  const bool upToDate = report.outcome == UpdateOutcome::kUpToDate ||
                        (report.outcome == UpdateOutcome::kPlanned && report.plan.upToDate());
  if (upToDate) return "up-to-date";
  return report.firstInstall ? "installed" : "updated";
}

struct Counts {
  size_t kept = 0, rebuilt = 0, fetched = 0;
};

// What a run did, or what a dry run's plan would do.
Counts countsOf(const UpdateReport& report) {
  if (report.outcome != UpdateOutcome::kPlanned) return {report.keptFiles, report.rebuiltFiles, report.fetchedFiles};
  Counts counts;
  for (const PlannedPath& planned : report.plan.paths) {
    counts.kept += planned.step == PlanStep::kKeep;
    counts.rebuilt += planned.step == PlanStep::kRebuild;
    counts.fetched += planned.step == PlanStep::kFetch;
  }
  return counts;
}

std::string jsonText(const Options& options, const UpdateReport& report) {
  const Manifest& m = report.manifest;
  const Counts counts = countsOf(report);
  std::string warnings = "[";
  for (const std::string& warning : report.warnings) {
    warnings += (warnings.size() > 1 ? ", " : "") + jsonString(warning);
  }
  warnings += "]";
  return "{\"folder\": " + jsonString(options.folder) + ", \"product\": " + jsonString(m.product) +
         ", \"release\": " + jsonString(m.release) + ", \"sequence\": " + std::to_string(m.sequence) +
         ", \"outcome\": " + jsonString(outcomeName(report)) +
         ", \"dryRun\": " + (report.outcome == UpdateOutcome::kPlanned ? "true" : "false") +
         ", \"kept\": " + std::to_string(counts.kept) + ", \"rebuilt\": " + std::to_string(counts.rebuilt) +
         ", \"fetched\": " + std::to_string(counts.fetched) +
         ", \"removed\": " + std::to_string(report.plan.removed.size()) +
         ", \"fetchedBytes\": " + std::to_string(report.fetchedBytes) +
         ", \"releaseBytes\": " + std::to_string(report.plan.releaseBytes) +
         ", \"plannedFetchBytes\": " + std::to_string(report.plan.fetchedBytes) +
         ", \"plannedRebuildBytes\": " + std::to_string(report.plan.rebuiltBytes) +
         ", \"bundleBytes\": " + std::to_string(report.bundleBytes) +
         ", \"plannedTransferBytes\": " + std::to_string(report.plannedTransfer) + ", \"warnings\": " + warnings +
         "}\n";
}

std::string summary(const Options& options, const UpdateReport& report) {
  const Manifest& m = report.manifest;
  const std::string release = "release " + quotedName(m.release) + " of " + quotedName(m.product) + " (sequence " +
                              std::to_string(m.sequence) + ")";
  const std::string folder = quotedName(options.folder);
  switch (report.outcome) {
    case UpdateOutcome::kUpToDate: return folder + ": " + release + " is in place already\n";
    case UpdateOutcome::kPlanned:
      if (report.plan.upToDate()) return folder + ": " + release + " is in place already; nothing would change\n";
      if (report.bundleBytes != 0) {
        return folder + ": " + release + ": would fetch one bundle of " + readableSize(report.bundleBytes) +
               " for the " + readableSize(report.plan.fetchedBytes) + " of " + readableSize(report.plan.releaseBytes) +
               " the folder lacks\n";
      }
      return folder + ": " + release + ": would fetch " + readableSize(report.plan.fetchedBytes) + " of " +
             readableSize(report.plan.releaseBytes) + " whole, rebuild " + readableSize(report.plan.rebuiltBytes) +
             " from patch files\n";
    case UpdateOutcome::kUpdated: break;
  }
  const size_t removed = report.plan.removed.size();
  return folder + ": " + (report.firstInstall ? "installed " : "updated to ") + release + "; files: " +
         std::to_string(report.keptFiles) + " kept, " + std::to_string(report.rebuiltFiles) + " rebuilt, " +
         std::to_string(report.fetchedFiles) + " fetched whole; " + std::to_string(removed) +
         (removed == 1 ? " path" : " paths") + " removed; " + readableSize(report.fetchedBytes) +
         " fetched for a release of " + readableSize(report.plan.releaseBytes) + "\n";
}

// The progress line: paths placed of all, once they are being placed; the
// bytes fetched, of what the plan fetches once it tells; and the rate.
std::string progressText(const UpdateProgress& now, double seconds) {
  std::string text = "DrevixUpdate: ";
  if (now.totalPaths != 0) {
    text += std::to_string(now.donePaths) + " of " + std::to_string(now.totalPaths) + " paths, ";
  }
  text += readableSize(now.fetchedBytes);
  if (now.plannedBytes != 0) {
    const uint64_t shown = std::min(now.fetchedBytes, now.plannedBytes);
    const int percent = static_cast<int>(static_cast<double>(shown) * 100.0 / static_cast<double>(now.plannedBytes));
    text += " of " + readableSize(now.plannedBytes) + " (" + std::to_string(percent) + "%)";
  }
  text += " fetched";
  if (seconds >= 1.0) {
    text += ", " + readableSize(static_cast<uint64_t>(static_cast<double>(now.fetchedBytes) / seconds)) + "/s";
  }
  return text;
}

// What the program reads of its environment: libcurl reads the proxy
// variables itself, but not the CA bundle's.
void readEnvironment(Options& options) {
  const char* bundle = getenv("CURL_CA_BUNDLE");
  if (options.fetch.caBundle.empty() && bundle != nullptr) options.fetch.caBundle = bundle;
  options.fetch.userAgent = "DrevixUpdate/" DREVIX_VERSION;
}

int run(Options& options) {
  readEnvironment(options);
  UpdateOptions update;
  update.source = options.source;
  update.folder = options.folder;
  update.publicKeyPath = options.key;
  update.dryRun = options.dryRun;
  update.fetch = options.fetch;
  update.adopt = options.adopt;
  update.now = static_cast<int64_t>(std::time(nullptr));
  // The state folder's default is this user's: the library is told whose.
  const std::string home = options.state.empty() ? homeDirectory() : std::string();
  if (Error error =
          chooseStateFolder(options.state, geteuid() == 0, getenv("XDG_STATE_HOME"), home, update.stateFolder)) {
    return failed(options, error, kFailed);
  }
  TerminalLine line(STDERR_FILENO);
  if (!options.quiet && !options.json && isatty(STDERR_FILENO)) {
    const auto began = std::chrono::steady_clock::now();
    auto shown = began - std::chrono::seconds(1);
    update.progress = [&line, began, shown, lastDone = size_t{0}](const UpdateProgress& now) mutable {
      // A fetch reports each piece that arrives: the line is redrawn a few
      // times a second, and at once when a path is done.
      const auto at = std::chrono::steady_clock::now();
      if (at - shown < std::chrono::milliseconds(200) && now.donePaths == lastDone) return;
      shown = at;
      lastDone = now.donePaths;
      line.show(progressText(now, std::chrono::duration<double>(at - began).count()));
    };
  }
  UpdateReport report;
  Error error = runUpdate(update, report);
  line.clear();
  // Even with -q: someone has to clear what is left.
  for (const std::string& warning : report.warnings) {
    writeAll(STDERR_FILENO, "DrevixUpdate: warning: " + shownText(warning) + "\n");
  }
  // A dry run that an update would refuse shows its plan all the same.
  const bool planShown = !error || (options.dryRun && report.planMade);
  if (planShown && !options.json) {
    if (options.dryRun && !options.quiet) writeAll(STDOUT_FILENO, planText(report));
    if (!options.quiet) writeAll(STDOUT_FILENO, summary(options, report));
  }
  if (error) return failed(options, error, statusOf(error));
  if (options.json) writeAll(STDOUT_FILENO, jsonText(options, report));
  return kUpdated;
}

}  // namespace

int drevixUpdateMain(int argc, char** argv) {
  Options options;
  if (std::optional<int> status = parse(argc, argv, options)) return *status;
  // A run that is stopped leaves the staged tree for the next run to go on
  // with; only the applier's temporary files go.
  installSignalCleanup();
  try {
    return run(options);
  } catch (...) {
    return failed(options, {ErrorCode::kNoMemory, "out of memory"}, kFailed);
  }
}

}  // namespace drevix::update
