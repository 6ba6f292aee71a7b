// The voice isolation model archive, embedded in the library's read-only data. The build passes
// the archive's path (IVRA_VI_MODEL_PATH): the archive that setup fetched and checked, repacked
// by cmake/pack_vi_model.py so that it compresses better; the runtime takes either form.
#include <cstdint>
#include <span>

#include "media/audio/voice_isolation.hpp"

#ifndef IVRA_VI_MODEL_PATH
#error "IVRA_VI_MODEL_PATH must name the model archive"
#endif

// Hidden symbols: the archive is reachable only through vi_model_archive().
__asm__(
    ".pushsection .rodata.ivra_vi_model,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl ivra_vi_model_begin\n"
    ".hidden ivra_vi_model_begin\n"
    "ivra_vi_model_begin:\n"
    ".incbin \"" IVRA_VI_MODEL_PATH "\"\n"
    ".globl ivra_vi_model_end\n"
    ".hidden ivra_vi_model_end\n"
    "ivra_vi_model_end:\n"
    ".popsection\n");

extern "C" const uint8_t ivra_vi_model_begin[];
extern "C" const uint8_t ivra_vi_model_end[];

namespace ivra::audio {

std::span<const uint8_t> vi_model_archive() {
  return {ivra_vi_model_begin, static_cast<size_t>(ivra_vi_model_end - ivra_vi_model_begin)};
}

}  // namespace ivra::audio
