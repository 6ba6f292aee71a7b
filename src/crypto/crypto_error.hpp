#pragma once
// The errors of the end-to-end cipher, with their display texts in one place.
#include <cstdint>
#include <string>

namespace ivra::crypto {

struct CryptoError {
  enum class Code : uint8_t {
    InvalidFormat = 0,       // "invalid format"
    UnexpectedEnd = 1,       // "unexpected end of data"
    ApiFailed = 2,           // "ivra api failed with {}": a primitive refused, with its code
    RandomFailed = 3,        // "failed to get randomized value"
    AuthenticationFailed = 4,  // "data authentication failed"
    Replayed = 5,            // "data has been replayed, or is outside of the replay window"
    UnencryptedData = 6,     // "received unecrypted data in an encrypted room"
    EncryptedData = 7,       // "received encrypted data in an unencrypted room"
    MissingMasterKey = 8,    // "missing master key to decrypt data"
    MissingPeerKey = 9,      // "missing peer key to decrypt data"
  };
  Code code = Code::InvalidFormat;
  int64_t detail = 0;  // ApiFailed: the primitive's error code

  std::string message() const;
  bool operator==(const CryptoError&) const = default;
};

inline CryptoError crypto_error(CryptoError::Code c, int64_t detail = 0) { return CryptoError{c, detail}; }

}  // namespace ivra::crypto
