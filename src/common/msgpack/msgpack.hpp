#pragma once
// MessagePack: the one codec of the module. A writer over a byte sink with a sticky error, a reader
// over received bytes that never copies payloads, a generic value, skip_object and the stream decoder
// that cuts a byte stream into whole values.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"

namespace ivra::msgpack {

// Fixed display texts of the codec's errors.
namespace text {
inline constexpr const char* kValueWrite = "error while writing multi-byte MessagePack value";
inline constexpr const char* kWriteWhole = "failed to write whole buffer";
inline constexpr const char* kMarkerRead = "failed to read MessagePack marker";
inline constexpr const char* kDataRead = "failed to read MessagePack data";
inline constexpr const char* kTypeMismatch = "the type decoded isn't match with the expected one";
inline constexpr const char* kOutOfRange = "out of range integral type conversion attempted";
inline constexpr const char* kFillWhole = "failed to fill whole buffer";
inline constexpr const char* kBadSeek = "invalid seek to a negative or overflowing position";
inline constexpr const char* kReservedMarker = "reserved MessagePack marker 0xc1";
inline constexpr const char* kDepthLimit = "MessagePack value nested too deeply";
inline constexpr const char* kInvalidUtf8 = "MessagePack string is not valid UTF-8";
inline constexpr const char* kTooLong = "MessagePack length does not fit in 32 bits";
inline constexpr const char* kValueTooLarge = "MessagePack value larger than the stream allows";
}  // namespace text

struct WriteError {
  enum class Kind : uint8_t {
    ValueWrite,  // a marker or a fixed-width value did not fit
    Io,          // raw bytes did not fit
    TooLong,     // a string, binary, extension, array or map longer than 2^32 - 1
  };
  Kind kind = Kind::ValueWrite;
  const char* text = text::kValueWrite;

  std::string_view message() const { return text; }
  bool operator==(const WriteError&) const = default;
};

// Error of reading. The kinds mirror what the datagram reader reports; `text` is static.
struct ReadError {
  enum class Kind : uint8_t {
    Invalid,         // a structural rule of the format that reads the value
    NumValueRead,    // reading a number
    ValueRead,       // reading any other value
    InvalidChannel,  // a channel above 63
    Io,              // the input ended early or a length overflowed the position
  };
  Kind kind = Kind::ValueRead;
  const char* text = text::kMarkerRead;

  std::string_view message() const { return text; }
  bool operator==(const ReadError& o) const { return kind == o.kind && std::string_view(text) == o.text; }
};

template <class T>
using ReadResult = expected<T, ReadError>;

inline unexpected<ReadError> read_error(ReadError::Kind k, const char* t) { return unexpected(ReadError{k, t}); }

// Writes MessagePack values into a sink. The first failure sticks: later writes do nothing and
// error() reports it.
class Writer {
 public:
  explicit Writer(ByteSink& sink) noexcept : sink_(sink) {}

  Writer& nil() { return marker(0xc0); }
  Writer& boolean(bool b) { return marker(b ? 0xc3 : 0xc2); }
  // Unsigned integer in its shortest form.
  Writer& uint(uint64_t v);
  // Signed integer in the shortest form for its value (non-negative values in the unsigned forms).
  Writer& sint(int64_t v);
  // Always the uint 32 form (0xce and four bytes).
  Writer& uint32_fixed(uint32_t v);
  Writer& f32(float v);
  Writer& f64(double v);
  Writer& str(std::string_view s);
  Writer& bin(ByteView b);
  // The header of a bin of `n` bytes, shortest form; the caller writes the bytes.
  Writer& bin_header(uint32_t n);
  Writer& ext(int8_t type, ByteView data);
  Writer& array_header(uint32_t n);
  Writer& map_header(uint32_t n);
  // Headers for a container of `n` entries; a count above 2^32 - 1 is refused (TooLong).
  Writer& array_header_of(size_t n);
  Writer& map_header_of(size_t n);
  // Raw bytes with no MessagePack framing; a failure is an I/O error.
  Writer& raw(ByteView b);

  bool ok() const noexcept { return !error_.has_value(); }
  const std::optional<WriteError>& error() const noexcept { return error_; }
  expected<void, WriteError> result() const {
    if (error_) return unexpected(*error_);
    return {};
  }
  ByteSink& sink() noexcept { return sink_; }

 private:
  Writer& marker(uint8_t m);
  // Refuses a length that no MessagePack form can carry; false when writing must stop.
  bool length_fits(size_t n);
  Writer& head(const uint8_t* p, size_t n);  // marker with its fixed-width data
  Writer& str_like_header(uint8_t fix_base, uint8_t fix_max, uint8_t m8, uint8_t m16, uint8_t m32, size_t n);
  Writer& str_like(uint8_t fix_base, uint8_t fix_max, uint8_t m8, uint8_t m16, uint8_t m32, ByteView data);

  ByteSink& sink_;
  std::optional<WriteError> error_;
};

// A decoded integer of any MessagePack encoding.
struct Integer {
  bool negative = false;
  uint64_t u = 0;  // when !negative
  int64_t i = 0;   // when negative

  template <class T>
  bool fits() const;
  template <class T>
  T as() const {
    return negative ? static_cast<T>(i) : static_cast<T>(u);
  }
};

// Reads MessagePack values from received bytes. The position may pass the end of the bytes after
// skip() (payloads are passed by moving the position only); every read past the end fails.
class Reader {
 public:
  explicit Reader(ByteView bytes) noexcept : data_(bytes.data()), size_(bytes.size()) {}

  size_t position() const noexcept { return pos_; }
  size_t size() const noexcept { return size_; }
  bool at_end() const noexcept { return pos_ >= size_; }
  // The bytes from the position to the end (empty when the position is past the end).
  ByteView rest() const noexcept { return pos_ >= size_ ? ByteView{} : ByteView{data_ + pos_, size_ - pos_}; }

  ReadResult<uint8_t> marker();
  ReadResult<uint8_t> peek_marker() const;
  ReadResult<Integer> integer();
  // Any integer encoding whose value fits T (else "out of range integral type conversion attempted").
  template <class T>
  ReadResult<T> integer_as() {
    auto v = integer();
    if (!v) return unexpected(v.error());
    if (!v->fits<T>()) return read_error(ReadError::Kind::NumValueRead, text::kOutOfRange);
    return v->as<T>();
  }
  ReadResult<bool> boolean();
  ReadResult<uint32_t> array_header();
  ReadResult<uint32_t> map_header();
  ReadResult<uint32_t> bin_header();
  ReadResult<uint32_t> str_header();
  // The next n bytes, not copied; "failed to fill whole buffer" when fewer remain.
  ReadResult<ByteView> bytes(size_t n);
  ReadResult<ByteView> bin();
  ReadResult<std::string_view> str();
  // Advances over exactly one value without building it.
  ReadResult<void> skip();
  // Advances over `pending` values, counting them down (an array or map adds its elements). When
  // the bytes end where a marker or a length is to be read, it stops at the start of that value
  // with the value still counted, so that a caller holding more bytes later can resume there.
  ReadResult<void> skip_values(uint64_t& pending);

 private:
  ReadResult<uint64_t> be(size_t n, ReadError::Kind kind, const char* what);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A generic MessagePack value.
struct Value;
using Array = std::vector<Value>;
struct MapEntry;
using Map = std::vector<MapEntry>;
struct Ext {
  int8_t type = 0;
  Bytes data;
  bool operator==(const Ext&) const = default;
};
struct Nil {
  bool operator==(const Nil&) const = default;
};

struct Value {
  // Non-negative integers are held as uint64_t, negative ones as int64_t.
  using Variant = std::variant<Nil, bool, uint64_t, int64_t, float, double, std::string, Bytes, Array, Map, Ext>;
  Variant v;

  Value() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  Value(T&& x) : v(std::forward<T>(x)) {}
  // Non-negative values are stored unsigned. (Defined below, once MapEntry is complete.)
  static Value integer(int64_t x);

  bool is_nil() const { return std::holds_alternative<Nil>(v); }
  const Map* map() const { return std::get_if<Map>(&v); }
  Map* map() { return std::get_if<Map>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  const Bytes* binary() const { return std::get_if<Bytes>(&v); }
  // The integer, when the value is one that fits T.
  template <class T>
  std::optional<T> integer_as() const;
  // The value under a string key of a map (the last such entry), or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  bool operator==(const Value& o) const;
};

struct MapEntry {
  Value key;
  Value value;
  bool operator==(const MapEntry&) const = default;
};

inline Value Value::integer(int64_t x) { return x < 0 ? Value(x) : Value(static_cast<uint64_t>(x)); }

inline constexpr uint32_t kMaxDepth = 1024;  // the same limit as JSON text (ivra::kMaxNesting)

// Reads one whole value; a value inside more than `max_depth` containers fails.
ReadResult<Value> read_value(Reader& r, uint32_t max_depth = kMaxDepth);
// Reads `bytes` as exactly one value with nothing after it.
std::optional<Value> unpack_exact(ByteView bytes, uint32_t max_depth = kMaxDepth);
void write_value(Writer& w, const Value& v);
Bytes pack(const Value& v);

// Cuts a byte stream into whole MessagePack values. Values are self-delimiting, so the stream has
// no length prefixes and no separators. The scan of a value in progress resumes where the last
// call stopped, so a value arriving in many small pieces costs time linear in its size.
class BytesDecoder {
 public:
  // A value longer than `max_value` bytes ends the stream (kValueTooLarge) as soon as its length
  // is known to pass the limit, before its bytes are held.
  explicit BytesDecoder(size_t max_value = std::numeric_limits<size_t>::max()) noexcept : max_value_(max_value) {}

  void feed(ByteView chunk);
  // The bytes of the next complete value, nothing while it is incomplete, or the error that ends
  // the stream.
  ReadResult<std::optional<Bytes>> next();
  size_t buffered() const noexcept { return buf_.size() - start_; }
  // The bytes after the last value taken, for a stream whose remaining bytes go to another
  // reader; the decoder starts over empty.
  Bytes take_buffered();

 private:
  Bytes buf_;
  size_t start_ = 0;    // where the value in progress begins
  size_t scan_ = 0;     // how far its values are passed (past the end of buf_ inside a payload)
  uint64_t pending_ = 1;  // values of it still to pass from scan_
  size_t max_value_;
};

template <class T>
bool Integer::fits() const {
  if constexpr (std::is_signed_v<T>) {
    if (negative) return i >= static_cast<int64_t>(std::numeric_limits<T>::min());
    return u <= static_cast<uint64_t>(std::numeric_limits<T>::max());
  } else {
    return !negative && u <= std::numeric_limits<T>::max();
  }
}

template <class T>
std::optional<T> Value::integer_as() const {
  Integer n;
  if (auto* p = std::get_if<uint64_t>(&v)) {
    n.u = *p;
  } else if (auto* q = std::get_if<int64_t>(&v)) {
    n.negative = *q < 0;
    n.i = *q;
    n.u = static_cast<uint64_t>(*q);
  } else {
    return std::nullopt;
  }
  if (!n.fits<T>()) return std::nullopt;
  return n.as<T>();
}

}  // namespace ivra::msgpack
