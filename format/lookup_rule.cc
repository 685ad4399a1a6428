/*
 * The linear walk and the prebuilt index both feed entries in ascending order to LookupScan::see,
 * which alone changes an answer, so the two agree.
 */
#include "format/lookup_rule.h"

namespace drevix {

bool LookupScan::see(size_t index, const Digest& oldDigest, const Digest& newDigest) {
  if (settled()) return false;
  if (oldDigest == content_) {
    answer_ = {LookupKind::kFound, index};
    return true;
  }
  if (newDigest == content_) {
    // The scan stays unsettled here: for content A, entries B>A, C>A, A>D answer up to date at 0,
    // then at 1, then found at 2.
    answer_ = {LookupKind::kUpToDate, index};
    return true;
  }
  return false;
}

LookupAnswer lookUp(const std::vector<EntryKey>& entries, const Digest& content) {
  LookupScan scan(content);
  for (size_t i = 0; i < entries.size() && !scan.settled(); ++i)
    scan.see(i, entries[i].oldDigest, entries[i].newDigest);
  return scan.answer();
}

EntryLookup::EntryLookup(const std::vector<EntryKey>& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntryKey& entry = entries[i];
    for (const Digest& content : {entry.oldDigest, entry.newDigest}) {
      // try_emplace keeps a scan already there, so its answer carries over from earlier entries.
      scans_.try_emplace(content.bytes, content).first->second.see(i, entry.oldDigest, entry.newDigest);
      if (entry.newDigest == entry.oldDigest) break;
    }
  }
}

LookupAnswer EntryLookup::operator()(const Digest& content) const {
  auto found = scans_.find(content.bytes);
  return found == scans_.end() ? LookupAnswer{} : found->second.answer();
}

}  // namespace drevix
