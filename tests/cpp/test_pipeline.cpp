#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "media/audio/pipeline.hpp"

using namespace ivra;
using namespace ivra::audio;
using namespace std::chrono_literals;

namespace {

// What the test effects report back, shared with the test body.
struct Probe {
  std::atomic<int> processed{0};
  std::atomic<int> alive{0};
  std::atomic<int> dropped_while_running{0};
};

// A custom effect as embedding code would write one: appends its digit to sample 0 (so the order
// of effects can be read off the block) and runs an optional hook inside its processing.
class DigitEffect : public CustomEffect {
 public:
  DigitEffect(int digit, std::shared_ptr<Probe> probe = std::make_shared<Probe>(),
              std::function<void(std::optional<Block>&)> hook = {})
      : digit_(digit), probe_(std::move(probe)), hook_(std::move(hook)) {
    ++probe_->alive;
  }
  ~DigitEffect() override {
    if (running_.load()) ++probe_->dropped_while_running;
    --probe_->alive;
  }
  void process(std::optional<Block>& block) override {
    running_ = true;
    if (hook_) hook_(block);
    if (block) block->samples[0] = block->samples[0] * 10 + static_cast<float>(digit_);
    ++probe_->processed;
    running_ = false;
  }
  nlohmann::json dump() const override { return {{"type", "digit"}, {"digit", digit_}, {"alpha", true}}; }
  void set_digit(int digit) { digit_ = digit; }

 private:
  int digit_;
  std::shared_ptr<Probe> probe_;
  std::function<void(std::optional<Block>&)> hook_;
  std::atomic<bool> running_{false};
};

// Holds one block back, like a look-ahead: hands on the previous block, or none at first.
class DelayEffect : public CustomEffect {
 public:
  void process(std::optional<Block>& block) override { std::swap(held_, block); }
  nlohmann::json dump() const override { return {{"type", "delay"}, {"held", held_.has_value()}}; }

 private:
  std::optional<Block> held_;
};

// Stands in for a built-in kind in the kind checks.
class FakeVad : public Effect {
 public:
  static constexpr EffectType kType = EffectType::Vad;
  EffectType type() const override { return kType; }
  void process(std::optional<Block>& block) override {
    if (block) block->is_silent = true;
  }
  nlohmann::json dump() const override { return {{"type", "vad"}}; }
};

EffectId insert(Pipeline& p, size_t index, std::unique_ptr<Effect> effect) {
  auto id = p.insert(index, std::move(effect));
  EXPECT_TRUE(id.has_value()) << id.error().message();
  return *id;
}

// Runs one block through the pipeline and returns sample 0, or -1 if the pipeline held it back.
float run(Pipeline& p) {
  std::optional<Block> block(Block{});
  auto r = p.process(block);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return block ? block->samples[0] : -1.0f;
}

std::string order(Pipeline& p) {
  std::string ids;
  for (size_t i = 0; i < p.len(); ++i) ids += std::to_string(*p.get_id(i)) + ",";
  return ids;
}

}  // namespace

TEST(Pipeline, ErrorsCarryTheirExactTexts) {
  Pipeline p;
  auto bad_insert = p.insert(1, std::make_unique<DigitEffect>(1));
  ASSERT_FALSE(bad_insert.has_value());
  EXPECT_EQ(bad_insert.error().message(), "index 1 out of bounds for index (max: 0)");
  EXPECT_EQ(p.len(), 0u);

  const EffectId id = insert(p, 0, std::make_unique<DigitEffect>(1));
  EXPECT_EQ(p.len(), 1u);
  const EffectId missing = id == 1 ? 2 : id - 1;
  const std::string not_found = "effect with id " + std::to_string(missing) + " not found";

  struct Case {
    const char* what;
    expected<void, PipelineError> result;
    std::string message;
  } cases[] = {
      {"insert past the end", [&]() -> expected<void, PipelineError> { IVRA_TRY(p.insert(2, std::make_unique<DigitEffect>(2))); return {}; }(),
       "index 2 out of bounds for index (max: 1)"},
      {"move past the end", p.move(id, 1), "index 1 out of bounds for new_index (max: 0)"},
      {"move an unknown id (looked up first)", p.move(missing, 7), not_found},
      {"remove an unknown id", p.remove(missing), not_found},
      {"get_id past the end", [&]() -> expected<void, PipelineError> { IVRA_TRY(p.get_id(1)); return {}; }(),
       "index 1 out of bounds for index (max: 1)"},
      {"get_index of an unknown id", [&]() -> expected<void, PipelineError> { IVRA_TRY(p.get_index(missing)); return {}; }(),
       not_found},
      {"update an unknown id", p.update_effect(missing, [](Effect&) {}), not_found},
      {"wrong kind", p.update_effect(id, [](Effect& e) -> expected<void, PipelineError> {
         IVRA_TRY(effect_as<FakeVad>(e));
         return {};
       }),
       "effect is not of type Vad"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(c.result.error().message(), c.message) << c.what;
  }
  EXPECT_TRUE(p.move(id, 0).has_value());
  EXPECT_EQ(p.len(), 1u);

  // The texts of the effect-building errors.
  EXPECT_EQ(PipelineError::lock_poisoned().message(), "lock poisoned");
  EXPECT_EQ(PipelineError::apm_failed("Creation failed").message(), "failed to initialize apm (Creation failed)");
  EXPECT_EQ(PipelineError::apm_failed(std::nullopt).message(), "unknown apm error");
  EXPECT_EQ(PipelineError::vi_failed("no model").message(), "failed to initialize voice isolation (no model)");
  EXPECT_EQ(PipelineError::vi_frame_mismatch(512, 480).message(),
            "voice isolation model expects 512 samples per frame, pipeline delivers 480");
  EXPECT_EQ(PipelineError::wrong_kind(EffectType::Apm).message(), "effect is not of type Apm");
}

TEST(Pipeline, IdsComeFromTheProcessWideGenerator) {
  Pipeline a, b;
  std::vector<EffectId> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(insert(i % 2 ? a : b, 0, std::make_unique<DigitEffect>(1)));
  for (EffectId id : ids) {
    EXPECT_GE(id, 1u);
    EXPECT_LE(id, 0x7fffffffu);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(Pipeline, ProcessesInOrderAndFollowsInsertMoveRemove) {
  Pipeline p;
  EXPECT_EQ(run(p), 0.0f);  // an empty pipeline hands the block through
  const EffectId one = insert(p, 0, std::make_unique<DigitEffect>(1));
  const EffectId two = insert(p, 1, std::make_unique<DigitEffect>(2));
  const EffectId three = insert(p, 1, std::make_unique<DigitEffect>(3));  // between 1 and 2
  EXPECT_EQ(run(p), 132.0f);

  struct Step {
    EffectId id;
    size_t new_index;
    float expected;
  } steps[] = {
      {one, 2, 321.0f},    // to the end, counted after taking it out
      {two, 0, 231.0f},    // to the front
      {two, 0, 231.0f},    // to where it already is
      {three, 1, 231.0f},  // to where it already is
      {two, 1, 321.0f},    // one step back
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(p.move(s.id, s.new_index).has_value());
    EXPECT_EQ(run(p), s.expected);
    EXPECT_EQ(*p.get_index(s.id), s.new_index);
  }
  EXPECT_EQ(order(p), std::to_string(three) + "," + std::to_string(two) + "," + std::to_string(one) + ",");
  ASSERT_TRUE(p.remove(two).has_value());
  EXPECT_EQ(run(p), 31.0f);
  EXPECT_EQ(*p.get_index(one), 1u);
  EXPECT_FALSE(p.get_index(two).has_value());
}

TEST(Pipeline, AnEffectMayHoldBlocksBack) {
  Pipeline p;
  insert(p, 0, std::make_unique<DelayEffect>());
  auto probe = std::make_shared<Probe>();
  insert(p, 1, std::make_unique<DigitEffect>(5, probe));
  std::optional<Block> first(Block{});
  first->samples[0] = 7.0f;
  ASSERT_TRUE(p.process(first).has_value());
  EXPECT_FALSE(first.has_value());
  EXPECT_EQ(probe->processed, 1);  // later effects still run, with no block

  std::optional<Block> none;
  ASSERT_TRUE(p.process(none).has_value());  // a pass without a block releases the held one
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->samples[0], 75.0f);
}

TEST(Pipeline, UpdateEffectReturnsTheOperationsResult) {
  Pipeline p;
  const EffectId digit = insert(p, 0, std::make_unique<DigitEffect>(1));
  const EffectId vad = insert(p, 1, std::make_unique<FakeVad>());

  auto type = p.update_effect(vad, [](Effect& e) { return e.type(); });
  ASSERT_TRUE(type.has_value());
  EXPECT_EQ(*type, EffectType::Vad);
  EXPECT_EQ(*p.update_effect(digit, [](Effect& e) { return e.type(); }), EffectType::Custom);

  auto set = p.update_effect(digit, [](Effect& e) -> expected<void, PipelineError> {
    auto* d = dynamic_cast<DigitEffect*>(&e);
    if (!d) return unexpected(PipelineError::wrong_kind(EffectType::Custom));
    d->set_digit(9);
    return {};
  });
  ASSERT_TRUE(set.has_value());
  std::optional<Block> block(Block{});
  ASSERT_TRUE(p.process(block).has_value());
  EXPECT_EQ(block->samples[0], 9.0f);
  EXPECT_TRUE(block->is_silent);

  ASSERT_TRUE(p.remove(vad).has_value());
  auto gone = p.update_effect(vad, [](Effect& e) { return e.type(); });
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "effect with id " + std::to_string(vad) + " not found");
}

TEST(Pipeline, DumpListsEffectsInOrderWithSortedKeys) {
  Pipeline p;
  EXPECT_EQ(p.dump().dump(), "[]");
  insert(p, 0, std::make_unique<DigitEffect>(4));
  insert(p, 0, std::make_unique<DelayEffect>());
  EXPECT_EQ(p.dump().dump(), R"([{"held":false,"type":"delay"},{"alpha":true,"digit":4,"type":"digit"}])");
}

// Calls made from inside an effect's own processing must neither deadlock nor free the running
// effect.
TEST(Pipeline, ReentryFromInsideAnEffect) {
  Pipeline p;
  auto probe = std::make_shared<Probe>();
  EffectId self = 0;
  std::string dumped, update_error;
  bool removed_ok = false;
  float nested = 0.0f;
  int mode = 0;
  auto hook = [&](std::optional<Block>&) {
    switch (mode) {
      case 1: dumped = p.dump().dump(); break;
      case 2: {
        auto r = p.update_effect(self, [](Effect& e) { return e.type(); });
        update_error = r ? "" : r.error().message();
        break;
      }
      case 3: nested = run(p); break;  // a nested pass skips the running effect
      case 4: removed_ok = p.remove(self).has_value(); break;
    }
  };
  insert(p, 0, std::make_unique<DigitEffect>(1));
  self = insert(p, 1, std::make_unique<DigitEffect>(2, probe, hook));
  insert(p, 2, std::make_unique<DigitEffect>(3));

  mode = 1;
  EXPECT_EQ(run(p), 123.0f);
  EXPECT_EQ(dumped, R"([{"alpha":true,"digit":1,"type":"digit"},{"busy":true},{"alpha":true,"digit":3,"type":"digit"}])");

  mode = 2;
  EXPECT_EQ(run(p), 123.0f);
  EXPECT_EQ(update_error, "effect with id " + std::to_string(self) + " is busy");

  mode = 3;
  EXPECT_EQ(run(p), 123.0f);
  EXPECT_EQ(nested, 13.0f);

  mode = 4;
  EXPECT_EQ(run(p), 123.0f);  // the pass that removed it still ran it to the end
  EXPECT_TRUE(removed_ok);
  EXPECT_EQ(probe->dropped_while_running, 0);
  EXPECT_EQ(probe->alive, 0);  // dropped with the pass's reference
  EXPECT_EQ(p.len(), 2u);
  EXPECT_EQ(run(p), 13.0f);
}

TEST(Pipeline, AFailingEffectPoisonsItsLockUntilRemoved) {
  Pipeline p;
  bool fail = true;
  const EffectId bad = insert(p, 0, std::make_unique<DigitEffect>(1, std::make_shared<Probe>(), [&](std::optional<Block>&) {
                                if (fail) throw std::runtime_error("effect broke");
                              }));
  insert(p, 1, std::make_unique<DigitEffect>(2));
  std::optional<Block> block(Block{});
  EXPECT_THROW((void)p.process(block), std::runtime_error);

  fail = false;
  auto r = p.process(block);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "lock poisoned");
  auto update = p.update_effect(bad, [](Effect& e) { return e.type(); });
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().message(), "lock poisoned");
  EXPECT_EQ(p.dump().dump(), R"([{"alpha":true,"digit":2,"type":"digit"}])");
  EXPECT_EQ(p.len(), 2u);

  ASSERT_TRUE(p.remove(bad).has_value());
  EXPECT_EQ(run(p), 2.0f);

  // An operation failing inside update_effect poisons the same way.
  const EffectId other = *p.get_id(0);
  EXPECT_THROW((void)p.update_effect(other, [](Effect&) -> int { throw std::runtime_error("bad config"); }),
               std::runtime_error);
  std::optional<Block> again(Block{});
  EXPECT_EQ(p.process(again).error().message(), "lock poisoned");
}

// Removal from another thread waits for a pass that is running the effect, then drops it at once.
TEST(PipelineConcurrency, RemoveWaitsForTheRunningPass) {
  Pipeline p;
  auto probe = std::make_shared<Probe>();
  std::atomic<bool> entered{false};
  const EffectId id = insert(p, 0, std::make_unique<DigitEffect>(1, probe, [&](std::optional<Block>&) {
                               entered = true;
                               std::this_thread::sleep_for(50ms);
                             }));
  std::thread owner([&] { run(p); });
  while (!entered) std::this_thread::yield();
  ASSERT_TRUE(p.remove(id).has_value());
  EXPECT_EQ(probe->processed, 1);  // the pass finished with the effect first
  EXPECT_EQ(probe->alive, 0);      // and removal released it
  EXPECT_EQ(probe->dropped_while_running, 0);
  owner.join();
}

// An owner processes audio while other threads change the chain: nothing may crash, no effect may
// be dropped while it runs, and every effect is released in the end.
TEST(PipelineConcurrency, ChangesFromOtherThreadsWhileProcessing) {
  auto p = std::make_shared<Pipeline>();
  auto probe = std::make_shared<Probe>();
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};

  std::thread owner([&] {
    while (!stop) {
      std::optional<Block> block(Block{});
      auto r = p->process(block);
      ASSERT_TRUE(r.has_value());
      ++passes;
    }
  });
  // The chain changes under the editors' feet too, so a looked-up id may be gone already.
  auto id_at = [&](size_t index) -> EffectId {
    auto id = p->get_id(index);
    return id ? *id : 0;
  };
  auto editor = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (passes == 0) std::this_thread::yield();
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(50us);  // let the owner run passes in between
      const size_t len = p->len();
      const size_t index = len ? rng() % len : 0;
      switch (rng() % 6) {
        case 0:
        case 1: {
          auto slow = [](std::optional<Block>&) { std::this_thread::sleep_for(20us); };
          (void)p->insert(rng() % (len + 1), std::make_unique<DigitEffect>(1, probe, slow));
          break;
        }
        case 2: (void)p->remove(id_at(index)); break;
        case 3: (void)p->move(id_at(index), rng() % (len + 1)); break;
        case 4: (void)p->dump(); break;
        case 5: (void)p->update_effect(id_at(index), [](Effect& e) { return e.type(); }); break;
      }
    }
  };
  std::thread a(editor, 1), b(editor, 2);
  a.join();
  b.join();
  // Drain what is left while the owner keeps running.
  while (p->len()) (void)p->remove(id_at(0));
  stop = true;
  owner.join();
  EXPECT_GT(passes, 0);
  EXPECT_GT(probe->processed, 0);
  EXPECT_EQ(probe->dropped_while_running, 0);
  EXPECT_EQ(probe->alive, 0);
}
