#pragma once
// The reference RNNoise for tests and benchmarks: the same C sources as the linked detector,
// compiled separately into a shared library (IVRA_RNNOISE_REFERENCE, set by CMake) and called
// through its C API, so that the module's wrapper and build can be checked against it.
#include <dlfcn.h>

#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include "media/audio/rnnoise.hpp"

namespace ivra::testing {

class ReferenceRnnoise {
 public:
  ReferenceRnnoise() {
    // RTLD_NODELETE: RNNoise allocates its FFT tables once per process and keeps them in a static;
    // unmapping the library would leave them unreachable, which the leak checker reports.
    handle_ = dlopen(IVRA_RNNOISE_REFERENCE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_) throw std::runtime_error(std::string("cannot load the reference RNNoise: ") + dlerror());
    resolve("rnnoise_create", create_);
    resolve("rnnoise_destroy", destroy_);
    resolve("rnnoise_process_frame", process_);
    state_ = create_(nullptr);
    if (!state_) throw std::runtime_error("rnnoise_create failed");
  }
  ReferenceRnnoise(const ReferenceRnnoise&) = delete;
  ReferenceRnnoise& operator=(const ReferenceRnnoise&) = delete;
  ~ReferenceRnnoise() {
    if (state_) destroy_(state_);
    dlclose(handle_);
  }

  // The voice-activity probability of one 480-sample frame in 16-bit scale.
  float process(std::span<const float, audio::rnnoise::kFrameSize> frame) {
    return process_(state_, out_, frame.data());
  }

 private:
  template <class Fn>
  void resolve(const char* name, Fn& into) {
    void* symbol = dlsym(handle_, name);
    if (!symbol) throw std::runtime_error(std::string("reference RNNoise lacks ") + name);
    std::memcpy(&into, &symbol, sizeof into);
  }

  void* handle_ = nullptr;
  void* (*create_)(void*) = nullptr;
  void (*destroy_)(void*) = nullptr;
  float (*process_)(void*, float*, const float*) = nullptr;
  void* state_ = nullptr;
  float out_[audio::rnnoise::kFrameSize] = {};
};

}  // namespace ivra::testing
