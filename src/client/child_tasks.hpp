#pragma once
// Tasks started as children of one owner on the pool thread, each with a cancellation signal of
// its own bound to its completion: cancel() ends every child that is still running (terminal
// cancellation, delivered at its current wait). A child keeps its signal until it completes, so
// the signal outlives the child's cancellation state whatever order things go in.
//
// The owner calls cancel() when it ends normally. When the pool's thread ends, the context destroys
// the owner's and the children's frames itself, so nothing is emitted then.
#include <asio.hpp>

#include <exception>
#include <memory>
#include <vector>

namespace ivra::client {

class ChildTasks {
 public:
  ChildTasks() = default;
  ChildTasks(const ChildTasks&) = delete;
  ChildTasks& operator=(const ChildTasks&) = delete;

  // Pool thread.
  void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    // Signals whose child has completed are held here alone.
    std::erase_if(signals_, [](const std::shared_ptr<asio::cancellation_signal>& s) { return s.use_count() == 1; });
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto slot = signal->slot();
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, [signal](std::exception_ptr) {}));
    signals_.push_back(std::move(signal));
  }
  // Pool thread: cancels the children that still run; later spawns start new ones.
  void cancel() {
    auto signals = std::move(signals_);
    signals_.clear();
    for (const auto& s : signals) s->emit(asio::cancellation_type::terminal);
  }
  size_t running() const {
    size_t n = 0;
    for (const auto& s : signals_) n += s.use_count() > 1;
    return n;
  }

 private:
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

}  // namespace ivra::client
