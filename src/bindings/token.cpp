// IvraTokenGenerator: access key creation and room token signing for servers.
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "bindings/convert.hpp"
#include "bindings/error.hpp"
#include "bindings/module.hpp"
#include "common/base/base64.hpp"
#include "common/protocol/token.hpp"

namespace ivra::py_bindings {
namespace {

// A failure of the generator's access key: "invalid access key: {}".
struct GeneratorError {
  // Kept whole, so that message() can put the prefix in front of the original text.
  token::TokenError error;
  std::string message() const { return "invalid access key: " + error.message(); }
};

// Holds the access key text together with the id and signing key parsed from it. Nothing changes
// them after construction, so the three always describe the same key.
class TokenGenerator {
 public:
  // Does not check that the text and the parsed key belong together; from_access_key, which
  // derives one from the other, is the place that ensures it.
  TokenGenerator(std::string access_key, token::AccessKey parsed)
      : access_key_(std::move(access_key)), key_id_(std::move(parsed.key_id)), key_(std::move(parsed.key)) {}

  static TokenGenerator from_access_key(std::string text) {
    // Parsing has to come before the return statement, which moves `text` away.
    auto parsed = token::AccessKey::parse(text);
    // raise must not return: the next statement dereferences `parsed`, which holds no key on
    // failure.
    if (!parsed) raise(GeneratorError{parsed.error()});
    return TokenGenerator(std::move(text), std::move(*parsed));
  }

  static TokenGenerator generate() {
    auto text = token::AccessKey::create();
    // A failing random source is not a fault of any key: its text is reported unchanged.
    if (!text) raise(text.error());
    // A new key takes the same path as one supplied by the user, so parsing stays in one place and
    // access_key() returns text that from_access_key accepts again.
    return from_access_key(std::move(*text));
  }

  std::string sign(std::string_view payload) const {
    // The payload bytes are passed on as a view, without a copy and without being parsed as JSON.
    return token::Token::sign(key_id_, key_, ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }

  const std::string& access_key() const { return access_key_; }
  const std::string& key_id() const { return key_id_; }
  std::string public_key() const {
    // Derived from the signing key on every call instead of being stored, so reading the property
    // can fail and raise.
    auto key = key_.public_key();
    if (!key) raise(GeneratorError{key.error()});
    // An Ed25519 public key has 32 bytes: ten groups of three give 40 characters and the remaining
    // two bytes give 3, hence 43 without padding.
    return base64::encode_url(*key);
  }

 private:
  std::string access_key_;
  std::string key_id_;
  token::SigningKey key_;
};

// The UTF-8 text of a str argument. Any other type is a TypeError, a str that has no UTF-8 form
// (a lone surrogate) a ValueError, each naming the argument.
std::string str_argument(py::handle value, const char* function, const char* name) {
  // Prefix for both errors, for example "sign() argument 'payload' must be str, not bytes".
  const std::string what = std::string(function) + "() argument '" + name + "'";
  // The bindings take a py::handle so that this check decides. With a std::string parameter,
  // pybind11 would also accept bytes and would word its own error for other types.
  if (!PyUnicode_Check(value.ptr())) throw py::type_error(what + " must be str, not " + Py_TYPE(value.ptr())->tp_name);
  return utf8_text(value, what);
}

constexpr const char* kClassDoc = R"doc(IVRA token generator for creating authentication tokens.

A generator is created from an existing access key (``from_access_key``) or generates a new one
(``generate``). It signs room tokens (JWT, EdDSA over Ed25519) with the key; the service verifies
them with the registered public key (``public_key``) and key id (``key_id``).

Warning: access keys are sensitive credentials. Never embed an access key in client code or ship
it to users; generate tokens on a secure server only.)doc";

}  // namespace

void bind_token(py::module_& m) {
  // No constructor is bound, so a generator comes from one of the two static methods and holds a
  // parsed key. is_final makes Python refuse subclasses.
  py::class_<TokenGenerator>(m, "IvraTokenGenerator", kClassDoc, py::is_final())
      .def_static(
          "from_access_key",
          [](py::handle access_key) {
            return TokenGenerator::from_access_key(str_argument(access_key, "from_access_key", "access_key"));
          },
          py::arg("access_key"),
          "from_access_key(access_key)\n--\n\n"
          "Create a new token generator from an existing access key.\n\n"
          "access_key: The access key text (44 characters of base64).\n"
          "Raises IvraError(\"invalid access key: ...\") if the key is malformed.")
      .def_static("generate", &TokenGenerator::generate,
                  "generate()\n--\n\n"
                  "Create a new token generator with a freshly generated access key.\n\n"
                  "The key comes from the operating system's secure random source; store its\n"
                  "access_key as a secret.")
      .def(
          "sign",
          [](const TokenGenerator& self, py::handle payload) {
            // sign takes a string_view into the temporary string made here. That string lives
            // until the end of the full expression, so it outlasts the call; the view must not be
            // stored.
            return self.sign(str_argument(payload, "sign", "payload"));
          },
          py::arg("payload"),
          "sign(self, payload)\n--\n\n"
          "Sign a token payload and return the complete JWT.\n\n"
          "payload: The claims as JSON text, e.g. '{\"uid\": \"alice\", \"rid\": \"lobby\"}'. It is\n"
          "signed as given: nothing is checked or added (no issue or expiry time).")
      .def_property_readonly("access_key", &TokenGenerator::access_key, "Get the access key string.")
      .def_property_readonly("key_id", &TokenGenerator::key_id,
                             "Get the key ID.\n\nThe 12-character id that tokens carry in their \"kid\" header.")
      .def_property_readonly("public_key", &TokenGenerator::public_key,
                             "Get the public key as a Base64-encoded string.\n\n"
                             "URL-safe base64 without padding (43 characters). It must be registered with\n"
                             "the service that verifies the tokens.");
}

}  // namespace ivra::py_bindings
