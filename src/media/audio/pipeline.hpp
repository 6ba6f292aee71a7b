#pragma once
// An ordered chain of effects that every block of an encoder or decoder passes through. Any thread
// may insert, remove, reorder and reconfigure effects while the owner processes audio.
//
// Locking: one list lock, held only for short list operations and snapshots, and one lock per
// effect, held while that effect processes a block, is dumped or is reconfigured. The list lock is
// always taken first and released before an effect lock is taken, so a reconfiguration waits at
// most for one block. Each slot records the thread running its effect, so that calls made from
// inside an effect (custom effects may call back into the pipeline) never wait for themselves.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/expected.hpp"
#include "media/audio/block.hpp"
#include "media/audio/effect.hpp"
#include "media/audio/pipeline_error.hpp"
#include "media/audio/poison_mutex.hpp"

namespace ivra::audio {

namespace detail {
template <class T>
struct is_pipeline_expected : std::false_type {};
template <class T>
struct is_pipeline_expected<expected<T, PipelineError>> : std::true_type {};
}  // namespace detail

class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Inserts an effect (built by the caller, before any lock is taken) at `index` (0..=len) and
  // returns its new id from the process-wide generator. On failure the effect is dropped and the
  // list is unchanged.
  expected<EffectId, PipelineError> insert(size_t index, std::unique_ptr<Effect> effect);

  // Takes the effect out of the chain and drops it once no pass is running it. Called from inside
  // that effect's own processing, the running pass finishes first and the effect is dropped with it.
  expected<void, PipelineError> remove(EffectId id);

  // Moves the effect to `new_index` (0..len-1), counted after taking it out.
  expected<void, PipelineError> move(EffectId id, size_t new_index);

  expected<EffectId, PipelineError> get_id(size_t index) const;
  expected<size_t, PipelineError> get_index(EffectId id) const;
  size_t len() const;  // 0 when the list lock is poisoned

  // Runs `op(Effect&)` on the effect under its lock (waiting for a pass running it) and returns
  // op's result: a value, or an expected<T, PipelineError> whose error passes through. Effect
  // kinds check the kind with effect_as<T>(effect) inside `op`.
  template <class Op>
  auto update_effect(EffectId id, Op&& op);

  // One pass over a snapshot of the chain: each effect in order changes the block in place, or
  // holds it back (the block becomes empty) or hands on an earlier one. Effects inserted or
  // removed during the pass do not take part in it.
  expected<void, PipelineError> process(std::optional<Block>& block);

  // The chain as a JSON array of the effects' dump objects; {"busy": true} for an effect whose
  // processing is calling this. An empty array when the list lock is poisoned.
  nlohmann::json dump() const;

 private:
  struct Slot {
    PoisonMutex mutex;              // guards effect
    std::unique_ptr<Effect> effect;  // empty after removal
    std::atomic<bool> removed{false};
    std::atomic<std::thread::id> busy_thread{};  // the thread running effect, if any
  };
  struct Entry {
    EffectId id;
    std::shared_ptr<Slot> slot;
  };

  expected<std::shared_ptr<Slot>, PipelineError> find_slot(EffectId id) const;
  expected<std::vector<std::shared_ptr<Slot>>, PipelineError> snapshot() const;

  mutable PoisonMutex list_mutex_;  // guards entries_
  std::vector<Entry> entries_;
};

template <class Op>
auto Pipeline::update_effect(EffectId id, Op&& op) {
  using R = std::invoke_result_t<Op&, Effect&>;
  using Result = std::conditional_t<detail::is_pipeline_expected<R>::value, R, expected<R, PipelineError>>;
  auto slot = find_slot(id);
  if (!slot) return Result(unexpected(std::move(slot).error()));
  Slot& s = **slot;
  if (s.busy_thread.load(std::memory_order_acquire) == std::this_thread::get_id())
    return Result(unexpected(PipelineError::effect_busy(id)));
  auto guard = s.mutex.lock();
  if (guard.poisoned()) return Result(unexpected(PipelineError::lock_poisoned()));
  if (!s.effect || s.removed.load(std::memory_order_acquire))
    return Result(unexpected(PipelineError::effect_not_found(id)));
  if constexpr (detail::is_pipeline_expected<R>::value) {
    return op(*s.effect);
  } else if constexpr (std::is_void_v<R>) {
    op(*s.effect);
    return Result();
  } else {
    return Result(op(*s.effect));
  }
}

}  // namespace ivra::audio
