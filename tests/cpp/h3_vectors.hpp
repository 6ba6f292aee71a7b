#pragma once
// HTTP/3 vectors made by aioquic and pylsqpack (gen_h3_vectors.py writes h3_vectors.inc).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/bytes.hpp"

namespace h3_vectors {
using ivra::Bytes;

struct VarIntVector {
  uint64_t value;
  Bytes bytes;
};
// A SETTINGS frame and the settings this client knows in it (identifier, value).
struct SettingsVector {
  Bytes frame;
  std::vector<std::pair<uint64_t, uint64_t>> known;
};
struct StaticVector {
  size_t index;
  std::string_view name, value;
};
struct HuffmanVector {
  Bytes code;
  std::string_view text;
};
// A field section and the fields it carries in order.
struct SectionVector {
  Bytes block;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

#include "h3_vectors.inc"
}  // namespace h3_vectors
