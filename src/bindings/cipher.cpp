// IvraCipher and IvraCryptoPeerStatus: the password, its master key and the binding of a cipher
// to the one room it serves.
#include "bindings/cipher.hpp"

#include <mutex>
#include <optional>

#include "bindings/convert.hpp"
#include "bindings/error.hpp"

namespace ivra::py_bindings {
namespace {

using client::CipherState;
using crypto::CipherImpl;
using crypto::MasterKey;

// The password argument of `function`: None, a str (its UTF-8 bytes) or a bytes-like object (its
// bytes in order, also when the buffer is strided).
std::optional<Bytes> password_bytes(const py::object& password, const char* function) {
  // None is the one input that gives nullopt, which means no password at all. An empty str or
  // buffer gives an engaged, empty Bytes instead, and the callers derive a key from that like from
  // any other password.
  if (password.is_none()) return std::nullopt;
  if (PyUnicode_Check(password.ptr())) {
    // The encoded bytes object is not wiped: the interpreter may share it (one-byte bytes
    // objects are cached).
    const py::bytes encoded = utf8_bytes(password, std::string(function) + "() argument 'password'");
    const char* data = PyBytes_AS_STRING(encoded.ptr());
    // The length comes from the bytes object, not from a terminator, so a password containing NUL
    // characters is kept whole.
    return Bytes(data, data + PyBytes_GET_SIZE(encoded.ptr()));
  }
  if (PyObject_CheckBuffer(password.ptr())) {
    Py_buffer view{};
    // The strided, read-only request accepts immutable exporters as well as slices with gaps. For
    // memoryview(b"abcdef")[::2] view.len is 3, and the contiguous copy below holds "ace".
    if (PyObject_GetBuffer(password.ptr(), &view, PyBUF_STRIDED_RO) != 0) throw py::error_already_set();
    Bytes bytes(static_cast<size_t>(view.len));
    // The result is kept rather than thrown on at once, because the view must be released on both
    // paths; the exporter stays locked until then.
    const int copied = PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C');
    PyBuffer_Release(&view);
    if (copied != 0) throw py::error_already_set();
    return bytes;
  }
  throw py::type_error("password must be str or bytes");
}

// Derives the master key of a password without the GIL (600000 iterations); the password bytes
// are wiped afterwards.
std::shared_ptr<const MasterKey> derive(std::optional<Bytes> password) {
  if (!password) return nullptr;
  // The conversion to Bytes is finished by now, so nothing below touches a Python object. The
  // destructor takes the GIL back on return and also when the derivation throws.
  py::gil_scoped_release release;
  auto key = std::make_shared<const MasterKey>(MasterKey::generate(*password));
  crypto::wipe(password->data(), password->size());
  return key;
}

// IvraCipher: the password's master key and, once given to a room, the room's cipher state.
class PyCipher {
 public:
  // A null master is valid and stands for a cipher without a password.
  explicit PyCipher(std::shared_ptr<const MasterKey> master) : master_(std::move(master)) {}

  void set_password(const py::object& password) {
    // Reading the Python object needs the GIL, so this comes before the block that releases it. A
    // wrong type or invalid text therefore raises before any state changes.
    std::optional<Bytes> bytes = password_bytes(password, "set_password");
    // Carries a failure out of the block below: raising a Python exception needs the GIL, which is
    // back only after that block ends.
    std::optional<std::string> error;
    {
      // The GIL is released before lock_ is taken, and the destructors undo this in reverse: lock_
      // goes first, then the GIL is awaited. bind() waits for lock_ while holding the GIL, so code
      // that runs under lock_ here must not acquire the GIL, or the two would deadlock.
      py::gil_scoped_release release;
      std::lock_guard lock(lock_);
      std::shared_ptr<const MasterKey> master;
      if (bytes) {
        master = std::make_shared<const MasterKey>(MasterKey::generate(*bytes));
        crypto::wipe(bytes->data(), bytes->size());
      }
      // A cipher already in a room must switch its live state too. master is passed on here before
      // it is moved into master_; after the move it would be null, which is also what None as
      // password gives.
      if (bound_) {
        auto r = bound_->run([&](CipherImpl& c) { return c.change_master_key(master); });
        if (!r) error = r.error();
      }
      master_ = std::move(master);
    }
    if (error) raise_text(*error);
  }

  // Takes the GIL and lock_ in the same order as set_password. A call made during a password
  // change waits for the whole derivation, but other Python threads keep running meanwhile.
  crypto::PeerStatus peer_status(uint32_t peer) {
    py::gil_scoped_release release;
    std::lock_guard lock(lock_);
    return bound_ ? bound_->peer_status(peer) : crypto::PeerStatus::Unknown;
  }

  // Check and creation happen under one lock, so two concurrent joins cannot both bind the cipher.
  // bound_ is assigned only after creation succeeded; a failed attempt leaves the cipher unbound
  // and it can be tried again. The state is shared with the caller, which is how a later
  // set_password reaches the room.
  std::shared_ptr<CipherState> bind() {
    std::lock_guard lock(lock_);
    if (bound_) raise(ModuleError{ModuleError::Kind::CipherAlreadyBound, {}});
    auto cipher = CipherImpl::create(master_);
    if (!cipher) raise(cipher.error());
    bound_ = std::make_shared<CipherState>(std::move(*cipher));
    return bound_;
  }

 private:
  // Guards master_ and bound_.
  std::mutex lock_;
  std::shared_ptr<const MasterKey> master_;
  // Null until bind() succeeds and not reset afterwards, so a cipher stays tied to its first room
  // even after that room is gone.
  std::shared_ptr<CipherState> bound_;
};

// Unscoped, so that the Python members compare equal to their int values.
enum PeerStatusValue : int { kMismatch = -1, kUnknown = 0, kUnencrypted = 1, kEncrypted = 2 };

constexpr const char* kCipherDoc = R"doc(IvraCipher(password=None)
--

End-to-end encryption cipher for IVRA rooms.

Password-based end-to-end encryption for voice datagrams, messages and peer user data: the
server only forwards what the peers sealed. All peers must use the same password to communicate
securely; ``peer_status`` tells for each peer whether they do.

A cipher instance serves one room: pass it to ``IvraConnectionPool.join_room(cipher=...)``.
Attaching it to a second room raises an error.

Args:
    password: The room password as str or bytes; None leaves encryption off until
        ``set_password`` is called.
)doc";

}  // namespace

bool is_cipher(const py::handle& o) { return py::isinstance<PyCipher>(o); }

// Expects an object that passed is_cipher: the cast throws for other types and for None, which has
// no PyCipher to refer to.
std::shared_ptr<CipherState> bind_cipher_to_room(const py::object& cipher) { return cipher.cast<PyCipher&>().bind(); }

void bind_cipher(py::module_& m) {
  py::class_<PyCipher>(m, "IvraCipher", kCipherDoc)
      .def(py::init([](const py::object& password) {
             return std::make_unique<PyCipher>(derive(password_bytes(password, "IvraCipher")));
           }),
           py::arg("password") = py::none(),
           "__init__(self, password=None)\n--\n\nCreate a cipher; with a password the key is derived at once.")
      .def("set_password", &PyCipher::set_password, py::arg("password"),
           "set_password(self, password)\n--\n\n"
           "Change the encryption password.\n\n"
           "Takes effect immediately for all later data. In a room, the own user data is sealed again\n"
           "with a new key and sent again, so that the peers pick up the new key.\n\n"
           "Args:\n    password: The new password as str or bytes, or None to turn encryption off")
      .def(
          "peer_status", [](PyCipher& self, uint32_t peer) { return static_cast<PeerStatusValue>(self.peer_status(peer)); },
          py::arg("peer_id"),
          "peer_status(self, peer_id)\n--\n\n"
          "Get the encryption status of a peer.\n\n"
          "Returns IvraCryptoPeerStatus.Unknown while the cipher is not in a room or the peer has not\n"
          "sent its user data yet.\n\n"
          "Args:\n    peer_id: The peer's ID");

  // peer_status casts the native status to PeerStatusValue by number, so the values of the two
  // enums must stay equal.
  py::enum_<PeerStatusValue> status(m, "IvraCryptoPeerStatus",
                                    "Encryption status of a peer in an encrypted room.\n\n"
                                    "Tells whether communication with a specific peer is secure.");
  status.value("PasswordMismatch", kMismatch, "Peer is using a different password")
      .value("Unknown", kUnknown, "Encryption status not yet determined")
      .value("Unencrypted", kUnencrypted, "Peer is not using encryption")
      .value("Encrypted", kEncrypted, "Peer is using the same password (secure)");
  // "IvraCryptoPeerStatus.Encrypted" rather than the default "<IvraCryptoPeerStatus.Encrypted: 2>".
  status.attr("__repr__") = py::cpp_function(
      [](const py::object& self) { return py::str("IvraCryptoPeerStatus.{}").format(self.attr("name")); },
      py::name("__repr__"), py::is_method(status));
}

}  // namespace ivra::py_bindings
