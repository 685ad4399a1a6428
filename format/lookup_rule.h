// Which entry of a patch file a file finds, by its content's digest: the
// first entry in file order whose old digest matches wins; when none does,
// the file is up to date if some entry's new digest matches (the last such
// entry is the one named); otherwise there is no entry. An entry whose old
// and new digests both match counts as made for the file.
//
// DrevixApply's lookup, the tree planner and verify all answer by this one
// rule, so what the writing side plans and checks is what the applier does.
#ifndef DREVIX_FORMAT_LOOKUP_RULE_H_
#define DREVIX_FORMAT_LOOKUP_RULE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "digest/md5.h"
#include "format/entry_key.h"

namespace drevix {

enum class LookupKind { kFound, kUpToDate, kNoEntry };

struct LookupAnswer {
  LookupKind kind = LookupKind::kNoEntry;
  size_t entry = 0;  // the entry found (kFound), or the last making the content (kUpToDate)
};

// The rule for one content, fed the entries one at a time in file order, as
// a scan over the headers meets them.
class LookupScan {
 public:
  explicit LookupScan(const Digest& content) : content_(content) {}

  // Takes the entry numbered `index`, which follows every entry taken
  // before; true when it is now the answer.
  bool see(size_t index, const Digest& oldDigest, const Digest& newDigest);

  // True once an entry was found: no later entry changes the answer.
  bool settled() const { return answer_.kind == LookupKind::kFound; }
  const LookupAnswer& answer() const { return answer_; }

 private:
  Digest content_;
  LookupAnswer answer_;
};

// The answer for `content` over `entries` in file order.
LookupAnswer lookUp(const std::vector<EntryKey>& entries, const Digest& content);

// The same answers for many contents over the same entries, each without a
// walk over them: every entry is seen only by the scans of the two contents
// it can answer for, which is all it can change.
class EntryLookup {
 public:
  explicit EntryLookup(const std::vector<EntryKey>& entries);
  LookupAnswer operator()(const Digest& content) const;

 private:
  std::map<std::array<uint8_t, 16>, LookupScan> scans_;
};

}  // namespace drevix

#endif  // DREVIX_FORMAT_LOOKUP_RULE_H_
