/*
 * Turns indexed patch entries into text, as a line for people or as JSON. Both forms read the same
 * header and share the helpers for the time, the extra stream's length and the codecs, so they
 * differ only in layout and in how they show a value that can't be told. The extra length is not a
 * header field but is worked out from the others. Inconsistent lengths or a bad descriptor give a
 * placeholder instead of failing the listing.
 */
#include "authoring/patchfile/entry_listing.h"

#include <cinttypes>
#include <cstdio>

#include "common/utc_time.h"

namespace drevix {
namespace {

// `layout` must take six values in this order: a 64-bit year, then five unsigned ones. It is not a
// literal here, so compilers can't generally check it against the arguments.
std::string formatCivil(uint64_t newTime, const char* layout) {
  CivilTime t = civilFromUnixSeconds(unixSecondsFromFileTime(newTime));
  char text[64];
  std::snprintf(text, sizeof text, layout, t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

std::string plural(int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string extraText(const EntryHeader& header, const char* missing) {
  std::optional<int64_t> extra = extraLength(header);
  return extra ? std::to_string(*extra) : missing;
}

// A coded entry's codecs; nothing for the first kind, whose are bzip2's.
std::string codingsText(const IndexedEntry& entry) {
  if (!entry.header.coded) return "";
  std::optional<EntryCodings> codings = entryCodings(entry);
  return ", codecs " + (codings ? describeCodings(*codings) : std::string("?"));
}

// There are three outcomes: no key at all for an entry of the first kind, null for a descriptor
// that can't be used, else the list of names in stream order.
std::string codingsJson(const IndexedEntry& entry) {
  if (!entry.header.coded) return "";
  std::optional<EntryCodings> codings = entryCodings(entry);
  if (!codings) return ", \"codecs\": null";
  std::string json = ", \"codecs\": [";
  for (size_t i = 0; i < codings->size(); ++i) {
    json += std::string(i ? ", " : "") + "\"" + codecName((*codings)[i].codec) + "\"";
  }
  return json + "]";
}

}  // namespace

std::string formatNewTime(uint64_t newTime) {
  return formatCivil(newTime, "%04" PRId64 "-%02u-%02u %02u:%02u:%02u UTC");
}

// With payload 1000, control 100 and difference 300 the extra stream has 600 bytes. In a coded
// entry the payload also counts the descriptor, which is taken off too.
std::optional<int64_t> extraLength(const EntryHeader& header) {
  if (header.controlLength < 0 || header.differenceLength < 0 || header.payloadLength < 0) return std::nullopt;
  int64_t rest = header.payloadLength - header.controlLength;  // both non-negative: no overflow
  if (header.coded) rest -= static_cast<int64_t>(kCodecDescriptorSize);
  // `rest` may be negative by now. As differenceLength is not, this one test catches that case too
  // and keeps the result from going below zero.
  if (rest < header.differenceLength) return std::nullopt;
  return rest - header.differenceLength;
}

std::optional<EntryCodings> entryCodings(const IndexedEntry& entry) {
  EntryCodings codings;
  if (!entry.header.coded) return codings;
  // The order matters: a descriptor that was not read is never decoded. A true result from the
  // decoder means failure.
  if (!entry.descriptorRead || decodeCodecDescriptor(entry.descriptor.data(), codings)) return std::nullopt;
  return codings;
}

std::string formatEntryLine(const IndexedEntry& entry) {
  const EntryHeader& h = entry.header;
  return std::to_string(entry.number) + ": " + toHex(h.oldDigest) + " (" + plural(h.oldSize, "byte", "bytes") +
         ") -> " + toHex(h.newDigest) + " (" + plural(h.newSize, "byte", "bytes") + "), " + formatNewTime(h.newTime) +
         ", control " + std::to_string(h.controlLength) + ", difference " + std::to_string(h.differenceLength) +
         ", extra " + extraText(h, "?") + codingsText(entry) + "\n";
}

std::string formatEntryJson(const IndexedEntry& entry) {
  const EntryHeader& h = entry.header;
  return "{\"index\": " + std::to_string(entry.number) + ", \"offset\": " + std::to_string(entry.offset) +
         ", \"oldDigest\": \"" + toHex(h.oldDigest) + "\", \"oldSize\": " + std::to_string(h.oldSize) +
         ", \"newDigest\": \"" + toHex(h.newDigest) + "\", \"newSize\": " + std::to_string(h.newSize) +
         ", \"newTime\": \"" + formatCivil(h.newTime, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02uZ") +
         "\", \"controlLength\": " + std::to_string(h.controlLength) +
         ", \"differenceLength\": " + std::to_string(h.differenceLength) +
         ", \"extraLength\": " + extraText(h, "null") + codingsJson(entry) + "}";
}

std::string formatIndexJson(const PatchIndex& index) {
  // The count is the index's own field, not the number of entries listed. With no entries the list
  // closes on the same line, as `[]`.
  std::string json = "{\"entryCount\": " + std::to_string(index.entryCount) + ", \"entries\": [";
  for (size_t i = 0; i < index.entries.size(); ++i) {
    json += i == 0 ? "\n  " : ",\n  ";
    json += formatEntryJson(index.entries[i]);
  }
  json += index.entries.empty() ? "]}\n" : "\n]}\n";
  return json;
}

}  // namespace drevix
