/*
 * Maps each cipher error code to a fixed display text; only ApiFailed also uses the detail number.
 */
#include "crypto/crypto_error.hpp"

namespace ivra::crypto {

std::string CryptoError::message() const {
  using C = Code;
  switch (code) {
    case C::InvalidFormat: return "invalid format";
    case C::UnexpectedEnd: return "unexpected end of data";
    // The signed code is appended in decimal, so a detail of -50 ends the text in "-50".
    case C::ApiFailed: return "ivra api failed with " + std::to_string(detail);
    case C::RandomFailed: return "failed to get randomized value";
    case C::AuthenticationFailed: return "data authentication failed";
    case C::Replayed: return "data has been replayed, or is outside of the replay window";
    case C::UnencryptedData: return "received unecrypted data in an encrypted room";
    case C::EncryptedData: return "received encrypted data in an unencrypted room";
    case C::MissingMasterKey: return "missing master key to decrypt data";
    case C::MissingPeerKey: return "missing peer key to decrypt data";
  }
  // Reached only if the code holds a value outside the enumerators, such as 10 from a cast;
  // without it the function would end with no return value.
  return "invalid format";
}

}  // namespace ivra::crypto
