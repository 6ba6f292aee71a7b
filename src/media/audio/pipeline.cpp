/*
 * Runs audio blocks through an ordered chain of effects while other threads may edit the chain. A
 * pass copies the slot pointers under the list lock, lets go of it, and then locks one slot at a
 * time. Removal therefore has two stages: the entry leaves the list, then a flag tells passes with
 * an older snapshot to skip the slot. The thread ID stored in a slot lets a call made from within
 * that effect's processing see that it would wait for itself.
 */
#include "media/audio/pipeline.hpp"

#include <algorithm>

#include "common/base/random.hpp"

namespace ivra::audio {

namespace {

// Marks a slot's effect as running on this thread for the lifetime of the marker.
class BusyMark {
 public:
  BusyMark(std::atomic<std::thread::id>& busy, std::thread::id self) : busy_(busy) {
    busy_.store(self, std::memory_order_release);
  }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  // A default-constructed ID belongs to no running thread, so it matches no caller. Clearing it in
  // the destructor also covers an exception thrown by the effect.
  ~BusyMark() { busy_.store(std::thread::id(), std::memory_order_release); }

 private:
  std::atomic<std::thread::id>& busy_;
};

// Yields a const or a mutable iterator depending on the list passed in. Call it with the list lock
// held, and use the iterator before letting go.
template <class Entries>
auto find_entry(Entries& entries, EffectId id) {
  return std::find_if(entries.begin(), entries.end(), [id](const auto& e) { return e.id == id; });
}

}  // namespace

expected<EffectId, PipelineError> Pipeline::insert(size_t index, std::unique_ptr<Effect> effect) {
  // Declared before the guard, so on failure the list lock is released first and the effect's
  // destructor runs outside it.
  auto slot = std::make_shared<Slot>();
  slot->effect = std::move(effect);
  auto guard = list_mutex_.lock();
  if (guard.poisoned()) return unexpected(PipelineError::lock_poisoned());
  if (index > entries_.size()) return unexpected(PipelineError::index_out_of_bounds(index, "index", entries_.size()));
  // Drawn after the checks, so a rejected insert uses up no ID. An index equal to the size
  // appends.
  const EffectId id = next_effect_id();
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index), Entry{id, std::move(slot)});
  return id;
}

expected<void, PipelineError> Pipeline::remove(EffectId id) {
  std::shared_ptr<Slot> slot;
  {
    auto guard = list_mutex_.lock();
    if (guard.poisoned()) return unexpected(PipelineError::lock_poisoned());
    auto it = find_entry(entries_, id);
    if (it == entries_.end()) return unexpected(PipelineError::effect_not_found(id));
    slot = std::move(it->slot);
    entries_.erase(it);
  }
  // Set before waiting for the slot lock: a pass that gets the lock first from here on skips the
  // effect.
  slot->removed.store(true, std::memory_order_release);
  // Removed from inside its own processing: the running pass still uses the effect; it goes with
  // the pass's reference to the slot.
  if (slot->busy_thread.load(std::memory_order_acquire) == std::this_thread::get_id()) return {};
  // Otherwise wait for a pass running it on another thread, then release it at once. A poisoned
  // effect is dropped all the same: taking it out is what heals the pipeline.
  std::unique_ptr<Effect> effect;
  {
    // Only the pointer is moved out under the lock. The effect itself is destroyed on return,
    // after the guard's scope has ended.
    auto guard = slot->mutex.lock();
    effect = std::move(slot->effect);
  }
  return {};
}

expected<void, PipelineError> Pipeline::move(EffectId id, size_t new_index) {
  auto guard = list_mutex_.lock();
  if (guard.poisoned()) return unexpected(PipelineError::lock_poisoned());
  auto it = find_entry(entries_, id);
  if (it == entries_.end()) return unexpected(PipelineError::effect_not_found(id));
  // The list holds at least the entry just found, so size() - 1 cannot wrap.
  if (new_index >= entries_.size())
    return unexpected(PipelineError::index_out_of_bounds(new_index, "new_index", entries_.size() - 1));
  auto target = entries_.begin() + static_cast<std::ptrdiff_t>(new_index);
  // Rotating shifts only the entries between the two positions. With A B C D, moving A to 2 gives
  // B C A D, and moving D to 1 gives A D B C. An equal position changes nothing.
  if (target > it) {
    std::rotate(it, it + 1, target + 1);
  } else if (target < it) {
    std::rotate(target, it, it + 1);
  }
  return {};
}

expected<EffectId, PipelineError> Pipeline::get_id(size_t index) const {
  auto guard = list_mutex_.lock();
  if (guard.poisoned()) return unexpected(PipelineError::lock_poisoned());
  if (index >= entries_.size()) return unexpected(PipelineError::index_out_of_bounds(index, "index", entries_.size()));
  return entries_[index].id;
}

expected<size_t, PipelineError> Pipeline::get_index(EffectId id) const {
  auto guard = list_mutex_.lock();
  if (guard.poisoned()) return unexpected(PipelineError::lock_poisoned());
  auto it = find_entry(entries_, id);
  if (it == entries_.end()) return unexpected(PipelineError::effect_not_found(id));
  return static_cast<size_t>(it - entries_.begin());
}

size_t Pipeline::len() const {
  auto guard = list_mutex_.lock();
  return guard.poisoned() ? 0 : entries_.size();
}

expected<std::shared_ptr<Pipeline::Slot>, PipelineError> Pipeline::find_slot(EffectId id) const {
  auto guard = list_mutex_.lock();
  if (guard.poisoned()) return unexpected(PipelineError::lock_poisoned());
  auto it = find_entry(entries_, id);
  if (it == entries_.end()) return unexpected(PipelineError::effect_not_found(id));
  return it->slot;
}

// The shared pointers keep each slot alive for the caller even if its entry is erased meanwhile.
expected<std::vector<std::shared_ptr<Pipeline::Slot>>, PipelineError> Pipeline::snapshot() const {
  auto guard = list_mutex_.lock();
  if (guard.poisoned()) return unexpected(PipelineError::lock_poisoned());
  std::vector<std::shared_ptr<Slot>> slots;
  slots.reserve(entries_.size());
  for (const auto& e : entries_) slots.push_back(e.slot);
  return slots;
}

expected<void, PipelineError> Pipeline::process(std::optional<Block>& block) {
  auto slots = snapshot();
  if (!slots) return unexpected(std::move(slots).error());
  const auto self = std::this_thread::get_id();
  for (const auto& slot : *slots) {
    // A pass started from inside this effect's own processing skips it instead of waiting for
    // itself.
    if (slot->busy_thread.load(std::memory_order_acquire) == self) continue;
    auto guard = slot->mutex.lock();
    // Ends the pass early; the block keeps what the effects before this one did to it.
    if (guard.poisoned()) return unexpected(PipelineError::lock_poisoned());
    // Checked under the slot lock, because a removal may have happened between the snapshot and
    // this point.
    if (slot->removed.load(std::memory_order_acquire) || !slot->effect) continue;
    // Declared after the guard, so it is cleared before the lock is released. The other way round,
    // it could wipe the mark of the next thread to enter.
    BusyMark mark(slot->busy_thread, self);
    slot->effect->process(block);
  }
  return {};
}

nlohmann::json Pipeline::dump() const {
  auto out = nlohmann::json::array();
  auto slots = snapshot();
  if (!slots) return out;
  const auto self = std::this_thread::get_id();
  for (const auto& slot : *slots) {
    if (slot->busy_thread.load(std::memory_order_acquire) == self) {
      out.push_back({{"busy", true}});
      continue;
    }
    auto guard = slot->mutex.lock();
    // Skipped effects leave no placeholder, so array positions can differ from chain indices.
    if (guard.poisoned() || slot->removed.load(std::memory_order_acquire) || !slot->effect) continue;
    out.push_back(slot->effect->dump());
  }
  return out;
}

}  // namespace ivra::audio
