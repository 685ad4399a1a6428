#include "authoring/tree/tree_plan.h"

#include <algorithm>
#include <deque>
#include <map>

namespace drevix {
namespace {

// Every file with one old content, and the new contents they must become.
struct Group {
  Content from;
  std::vector<size_t> mappings;
  std::vector<Content> targets;  // distinct, in the order first met
  std::vector<size_t> newFiles;  // the new release's files with it, which stay

  bool staysAsItIs() const { return targets.size() == 1 && targets[0] == from; }
  // The one entry that would serve these files, if one can be made.
  bool wantsEntry() const { return targets.size() == 1 && !staysAsItIs() && from.size > 0 && targets[0].size > 0; }
};

// An entry of the list DrevixApply would see: PATCH's, then those planned.
struct Slot {
  Content from;
  Content to;
  bool alive = true;
  std::optional<size_t> existing;  // PATCH's entry number - 1
  size_t planned = 0;              // index into the planned entries otherwise
};

class Planner {
 public:
  Planner(const std::vector<TreeMapping>& mappings, const std::vector<Content>& newFiles,
          const std::vector<EntryKey>& existing);
  TreePlan run();

 private:
  Group& groupOf(const Content& from);
  void groupMappings();
  void classify(size_t group);
  void addSlot(const Slot& slot);
  bool hasLiveEntryFor(const Digest& content) const;
  void leaveOutEntriesMaking(const Group& group, std::deque<size_t>& work);
  TreePlan finish();

  const std::vector<TreeMapping>& mappings_;
  const std::vector<Content>& newFiles_;
  TreePlan plan_;
  std::vector<Group> groups_;
  std::map<Digest, size_t> groupOf_;
  std::vector<Slot> slots_;
  std::map<Digest, std::vector<size_t>> slotsByOld_, slotsByNew_;
  std::vector<PlannedEntry> planned_;
};

Planner::Planner(const std::vector<TreeMapping>& mappings, const std::vector<Content>& newFiles,
                 const std::vector<EntryKey>& existing)
    : mappings_(mappings), newFiles_(newFiles) {
  plan_.keep.assign(existing.size(), true);
  for (size_t i = 0; i < existing.size(); ++i) {
    Slot slot;
    slot.from = {existing[i].oldDigest, existing[i].oldSize};
    slot.to = {existing[i].newDigest, existing[i].newSize};
    slot.existing = i;
    addSlot(slot);
  }
}

void Planner::addSlot(const Slot& slot) {
  slotsByOld_[slot.from.digest].push_back(slots_.size());
  slotsByNew_[slot.to.digest].push_back(slots_.size());
  slots_.push_back(slot);
}

Group& Planner::groupOf(const Content& from) {
  auto [it, inserted] = groupOf_.emplace(from.digest, groups_.size());
  if (inserted) groups_.push_back({from, {}, {}, {}});
  return groups_[it->second];
}

void Planner::groupMappings() {
  auto target = [](Group& group, const Content& to) {
    if (std::find(group.targets.begin(), group.targets.end(), to) == group.targets.end()) group.targets.push_back(to);
  };
  for (size_t i = 0; i < mappings_.size(); ++i) {
    const TreeMapping& mapping = mappings_[i];
    if (mapping.from == mapping.to) ++plan_.unchanged;
    Group& group = groupOf(mapping.from);
    group.mappings.push_back(i);
    target(group, mapping.to);
  }
  // The new release as one more old release in which every file stays.
  for (size_t i = 0; i < newFiles_.size(); ++i) {
    Group& group = groupOf(newFiles_[i]);
    group.newFiles.push_back(i);
    target(group, newFiles_[i]);
  }
}

// PATCH's entries for a content agree with the trees only when every one of
// them makes the one new content the trees want: the others are never used
// while the first stays, but would be once it goes.
void Planner::classify(size_t index) {
  const Group& group = groups_[index];
  auto found = slotsByOld_.find(group.from.digest);
  if (found != slotsByOld_.end()) {
    const std::vector<size_t>& ours = found->second;
    bool agree = group.wantsEntry() && std::all_of(ours.begin(), ours.end(), [&](size_t s) {
                   return slots_[s].to == group.targets[0];
                 });
    if (agree) {
      for (size_t s : ours) plan_.alreadyThere.push_back(*slots_[s].existing);
      return;
    }
    TreeConflict conflict{group.from, group.mappings, {}, group.newFiles};
    for (size_t s : ours) {
      slots_[s].alive = false;
      conflict.entries.push_back(*slots_[s].existing);
    }
    plan_.conflicts.push_back(std::move(conflict));
    return;
  }
  if (group.targets.size() > 1) {
    plan_.conflicts.push_back({group.from, group.mappings, {}, group.newFiles});
  } else if (group.staysAsItIs()) {
    // Nothing to make: the file is up to date when some entry makes its content.
  } else if (group.from.size == 0) {
    plan_.leftOut.push_back({group.from, group.targets[0], LeaveOutReason::kEmptyOld, group.mappings, {}});
  } else if (group.targets[0].size == 0) {
    plan_.leftOut.push_back({group.from, group.targets[0], LeaveOutReason::kEmptyNew, group.mappings, {}});
  } else {
    Slot slot;
    slot.from = group.from;
    slot.to = group.targets[0];
    slot.planned = planned_.size();
    planned_.push_back({group.from, group.targets[0], group.mappings});
    addSlot(slot);
  }
}

bool Planner::hasLiveEntryFor(const Digest& content) const {
  auto found = slotsByOld_.find(content);
  if (found == slotsByOld_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](size_t s) { return slots_[s].alive; });
}

// Files of `group` find no entry, and must not: an entry making their content
// would have them count as up to date. Each entry left out here leaves its
// own old content without an entry in turn.
void Planner::leaveOutEntriesMaking(const Group& group, std::deque<size_t>& work) {
  auto makers = slotsByNew_.find(group.from.digest);
  if (makers == slotsByNew_.end()) return;
  for (size_t s : makers->second) {
    Slot& slot = slots_[s];
    if (!slot.alive) continue;
    slot.alive = false;
    LeftOut left{slot.from, slot.to, LeaveOutReason::kMakesNoEntryContent, {}, slot.existing};
    auto owner = groupOf_.find(slot.from.digest);
    if (owner != groupOf_.end()) {
      left.mappings = groups_[owner->second].mappings;
      work.push_back(owner->second);
    }
    plan_.leftOut.push_back(std::move(left));
  }
}

TreePlan Planner::run() {
  groupMappings();
  for (size_t i = 0; i < groups_.size(); ++i) classify(i);
  // Every entry left is the only new content of its old content, so only the
  // "up to date" answer can still go wrong; taking entries out can only make
  // more contents find no entry, so this ends.
  std::deque<size_t> work;
  for (size_t i = 0; i < groups_.size(); ++i) work.push_back(i);
  while (!work.empty()) {
    const Group& group = groups_[work.front()];
    work.pop_front();
    if (group.staysAsItIs() || hasLiveEntryFor(group.from.digest)) continue;
    leaveOutEntriesMaking(group, work);
  }
  return finish();
}

TreePlan Planner::finish() {
  std::vector<bool> plannedAlive(planned_.size(), false);
  for (const Slot& slot : slots_) {
    if (slot.existing) {
      plan_.keep[*slot.existing] = slot.alive;
    } else {
      plannedAlive[slot.planned] = slot.alive;
    }
  }
  for (size_t i = 0; i < planned_.size(); ++i) {
    if (plannedAlive[i]) plan_.entries.push_back(std::move(planned_[i]));
  }
  std::erase_if(plan_.alreadyThere, [&](size_t e) { return !plan_.keep[e]; });
  std::sort(plan_.alreadyThere.begin(), plan_.alreadyThere.end());
  return std::move(plan_);
}

}  // namespace

TreePlan planTree(const std::vector<TreeMapping>& mappings, const std::vector<Content>& newFiles,
                  const std::vector<EntryKey>& existing) {
  return Planner(mappings, newFiles, existing).run();
}

TreePlan planTree(const std::vector<TreeMapping>& mappings, const std::vector<Content>& newFiles,
                  const PatchIndex& existing) {
  return planTree(mappings, newFiles, keysOf(existing));
}

std::vector<EntryKey> entriesAfter(const TreePlan& plan, const std::vector<EntryKey>& existing) {
  std::vector<EntryKey> entries;
  for (size_t i = 0; i < existing.size(); ++i) {
    if (i >= plan.keep.size() || plan.keep[i]) entries.push_back(existing[i]);
  }
  for (const PlannedEntry& entry : plan.entries) {
    entries.push_back({entry.from.digest, entry.to.digest, entry.from.size, entry.to.size});
  }
  return entries;
}

std::vector<RuleBreak> checkTreeRule(const std::vector<TreeMapping>& mappings,
                                     const std::vector<EntryKey>& entries) {
  EntryLookup lookup(entries);
  std::vector<RuleBreak> breaks;
  for (size_t i = 0; i < mappings.size(); ++i) {
    const TreeMapping& mapping = mappings[i];
    LookupAnswer answer = lookup(mapping.from.digest);
    bool holds = answer.kind == LookupKind::kNoEntry ||
                 (answer.kind == LookupKind::kFound && entries[answer.entry].newDigest == mapping.to.digest) ||
                 (answer.kind == LookupKind::kUpToDate && mapping.from == mapping.to);
    if (!holds) breaks.push_back({i, answer});
  }
  return breaks;
}

}  // namespace drevix
