#include "media/audio/rnnoise.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "common/base/log.hpp"

namespace ivra::audio {

namespace {

// The library's public C API.
struct Api {
  void* (*create)(void* model) = nullptr;  // DenoiseState* rnnoise_create(RNNModel*)
  void (*destroy)(void* state) = nullptr;
  float (*process_frame)(void* state, float* out, const float* in) = nullptr;
  int (*get_frame_size)() = nullptr;
};

// Process-wide by design: the library is opened once and never closed.
struct Loader {
  std::mutex mutex;                      // guards directories, api, from
  std::vector<std::string> directories;  // added by the embedding layer, in order
  Api api;
  std::string from;
  std::atomic<const Api*> ready{nullptr};  // set once the library is loaded
};

Loader& loader() {
  static Loader instance;
  return instance;
}

std::string dl_error_text() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

// Looks up a symbol into a function pointer of the right type; false when it is missing.
template <class Fn>
bool resolve(void* handle, const char* name, Fn& into) {
  void* symbol = dlsym(handle, name);
  if (!symbol) return false;
  static_assert(sizeof(Fn) == sizeof(void*));
  std::memcpy(&into, &symbol, sizeof(into));
  return true;
}

// Opens one candidate; on failure records why in `attempts` and returns nothing.
std::optional<Api> try_open(const std::string& path, std::vector<std::string>& attempts) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    attempts.push_back(dl_error_text());
    return std::nullopt;
  }
  Api api;
  const char* missing = nullptr;
  if (!resolve(handle, "rnnoise_create", api.create)) missing = "rnnoise_create";
  else if (!resolve(handle, "rnnoise_destroy", api.destroy)) missing = "rnnoise_destroy";
  else if (!resolve(handle, "rnnoise_process_frame", api.process_frame)) missing = "rnnoise_process_frame";
  else if (!resolve(handle, "rnnoise_get_frame_size", api.get_frame_size)) missing = "rnnoise_get_frame_size";
  if (missing) {
    attempts.push_back(path + ": symbol " + missing + " not found");
    dlclose(handle);
    return std::nullopt;
  }
  // Blocks are cut into 10 ms frames at 48000 Hz; a build with another frame size cannot serve.
  if (const int frame = api.get_frame_size(); frame != static_cast<int>(rnnoise::kFrameSize)) {
    attempts.push_back(path + ": frame size " + std::to_string(frame) + ", expected " +
                       std::to_string(rnnoise::kFrameSize));
    dlclose(handle);
    return std::nullopt;
  }
  // The handle stays open for the life of the process.
  return api;
}

const Api& api() {
  // Only reached through an RnnoiseState, which exists only after a successful load.
  return *loader().ready.load(std::memory_order_acquire);
}

}  // namespace

std::string RnnoiseLoadError::message() const {
  std::string text = "failed to load the RNNoise library for voice activity detection (tried: ";
  for (size_t i = 0; i < attempts.size(); ++i) {
    if (i) text += "; ";
    text += attempts[i];
  }
  text += "); the ivra_voice package ships librnnoise.so beside the module (reinstall it), or set ";
  text += rnnoise::kEnvironmentOverride;
  text += " to the path of librnnoise.so";
  return text;
}

namespace rnnoise {

void add_search_directory(std::string directory) {
  if (directory.empty()) return;
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  if (std::find(l.directories.begin(), l.directories.end(), directory) == l.directories.end())
    l.directories.push_back(std::move(directory));
}

expected<void, RnnoiseLoadError> load() {
  Loader& l = loader();
  if (l.ready.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(l.mutex);
  if (l.ready.load(std::memory_order_relaxed)) return {};

  // 1. The environment override, 2. the added directories, 3. the system's library path.
  std::vector<std::pair<std::string, std::string>> candidates;  // (what to open, label)
  std::vector<std::string> attempts;
  const char* override_path = std::getenv(kEnvironmentOverride);
  if (override_path && *override_path)
    candidates.emplace_back(override_path, kEnvironmentOverride);
  else
    attempts.push_back(std::string(kEnvironmentOverride) + " is not set");
  for (const std::string& dir : l.directories) {
    std::string path = dir;
    if (path.back() != '/') path += '/';
    candidates.emplace_back(path + kLibraryName, "");
  }
  candidates.emplace_back(kLibraryName, "");
  candidates.emplace_back(std::string(kLibraryName) + ".0", "");

  for (const auto& [path, label] : candidates) {
    auto api = try_open(path, attempts);
    if (!api) {
      if (!label.empty()) {
        attempts.back() = label + "=" + attempts.back();
        IVRA_WARN("cannot load " + path + " named by " + label + "; looking further");
      }
      continue;
    }
    l.api = *api;
    l.from = path;
    l.ready.store(&l.api, std::memory_order_release);
    IVRA_DEBUG("rnnoise library loaded from " + path);
    return {};
  }
  return unexpected(RnnoiseLoadError{std::move(attempts)});
}

bool loaded() { return loader().ready.load(std::memory_order_acquire) != nullptr; }

std::string loaded_from() {
  Loader& l = loader();
  std::lock_guard lock(l.mutex);
  return l.ready.load(std::memory_order_relaxed) ? l.from : std::string();
}

}  // namespace rnnoise

expected<RnnoiseState, RnnoiseLoadError> RnnoiseState::create() {
  if (auto r = rnnoise::load(); !r) return unexpected(std::move(r).error());
  void* state = api().create(nullptr);  // the library's built-in model
  if (!state) throw std::bad_alloc();
  return RnnoiseState(state);
}

RnnoiseState::RnnoiseState(RnnoiseState&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), denoised_(other.denoised_) {}

RnnoiseState& RnnoiseState::operator=(RnnoiseState&& other) noexcept {
  if (this != &other) {
    if (state_) api().destroy(state_);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

RnnoiseState::~RnnoiseState() {
  if (state_) api().destroy(state_);
}

float RnnoiseState::process(std::span<const float, rnnoise::kFrameSize> frame) {
  return api().process_frame(state_, denoised_.data(), frame.data());
}

}  // namespace ivra::audio
