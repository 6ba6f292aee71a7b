#pragma once
// Decoding of the HPACK/QPACK Huffman code (RFC 7541 Appendix B). Header blocks from the server
// may use it; this client's encoder never does.
#include <optional>
#include <string>

#include "common/base/bytes.hpp"

namespace ivra::h3 {

// Decodes a whole Huffman-coded string literal. Nothing when the code is broken: a code for the
// end-of-string symbol, or final bits that are not padding of at most seven one-bits.
std::optional<std::string> huffman_decode(ByteView in);

}  // namespace ivra::h3
