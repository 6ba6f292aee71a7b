/*
 * Encodes and decodes MessagePack, value by value or through the generic Value tree. Writing ends
 * in head, for markers with their fixed-width data, and raw, for payloads; both do nothing once
 * error_ is set, so a chain of calls needs one check at its end. Reading moves pos_ over the
 * input, and read_nested peeks at each marker to choose the typed method that consumes it.
 * skip_values walks the same format with a counter instead of recursion, and BytesDecoder keeps
 * that counter and its scan offset between calls to cut a stream into values.
 */
#include "common/msgpack/msgpack.hpp"

#include "common/base/json.hpp"

static_assert(ivra::msgpack::kMaxDepth == ivra::kMaxNesting, "MessagePack values and JSON text nest equally deep");

#include <bit>
#include <cstring>
#include <limits>

namespace ivra::msgpack {
namespace {

using K = ReadError::Kind;

}  // namespace

// ---- Writer ----

Writer& Writer::marker(uint8_t m) { return head(&m, 1); }

// Takes a marker and its data as one block, so both reach the sink in a single put. A failure here
// is reported as ValueWrite, while raw reports Io; callers can tell a lost header from a lost
// payload.
Writer& Writer::head(const uint8_t* p, size_t n) {
  if (error_) return *this;
  if (!sink_.put(p, n)) error_ = WriteError{WriteError::Kind::ValueWrite, text::kValueWrite};
  return *this;
}

Writer& Writer::raw(ByteView b) {
  if (error_) return *this;
  if (!sink_.put(b.data(), b.size())) error_ = WriteError{WriteError::Kind::Io, text::kWriteWhole};
  return *this;
}

// The tests run from the narrowest form up, so the first match is the shortest encoding: 100
// becomes 64, 200 becomes cc c8 and 300 becomes cd 01 2c.
Writer& Writer::uint(uint64_t v) {
  uint8_t b[9];
  if (v < 0x80) {
    b[0] = static_cast<uint8_t>(v);
    return head(b, 1);
  }
  if (v <= 0xff) {
    b[0] = 0xcc;
    b[1] = static_cast<uint8_t>(v);
    return head(b, 2);
  }
  if (v <= 0xffff) {
    b[0] = 0xcd;
    store_be<uint16_t>(b + 1, static_cast<uint16_t>(v));
    return head(b, 3);
  }
  if (v <= 0xffffffff) {
    b[0] = 0xce;
    store_be<uint32_t>(b + 1, static_cast<uint32_t>(v));
    return head(b, 5);
  }
  b[0] = 0xcf;
  store_be<uint64_t>(b + 1, v);
  return head(b, 9);
}

// Negative values go through the same narrowing on the signed side: -32 is the single byte e0, -33
// becomes d0 df and -200 becomes d1 ff 38. The casts keep the two's complement bits, which the
// reader sign-extends again.
Writer& Writer::sint(int64_t v) {
  if (v >= 0) return uint(static_cast<uint64_t>(v));
  uint8_t b[9];
  if (v >= -32) {
    b[0] = static_cast<uint8_t>(static_cast<int8_t>(v));
    return head(b, 1);
  }
  if (v >= std::numeric_limits<int8_t>::min()) {
    b[0] = 0xd0;
    b[1] = static_cast<uint8_t>(static_cast<int8_t>(v));
    return head(b, 2);
  }
  if (v >= std::numeric_limits<int16_t>::min()) {
    b[0] = 0xd1;
    store_be<uint16_t>(b + 1, static_cast<uint16_t>(static_cast<int16_t>(v)));
    return head(b, 3);
  }
  if (v >= std::numeric_limits<int32_t>::min()) {
    b[0] = 0xd2;
    store_be<uint32_t>(b + 1, static_cast<uint32_t>(static_cast<int32_t>(v)));
    return head(b, 5);
  }
  b[0] = 0xd3;
  store_be<uint64_t>(b + 1, static_cast<uint64_t>(v));
  return head(b, 9);
}

// Takes five bytes whatever the value, so the encoded size does not depend on v; 1 is written as
// ce 00 00 00 01.
Writer& Writer::uint32_fixed(uint32_t v) {
  uint8_t b[5] = {0xce};
  store_be<uint32_t>(b + 1, v);
  return head(b, 5);
}

Writer& Writer::f32(float v) {
  uint8_t b[5] = {0xca};
  // The bit pattern is copied rather than converted, so negative zero and NaN bits go out as they
  // are held.
  store_be<uint32_t>(b + 1, std::bit_cast<uint32_t>(v));
  return head(b, 5);
}

Writer& Writer::f64(double v) {
  uint8_t b[9] = {0xcb};
  store_be<uint64_t>(b + 1, std::bit_cast<uint64_t>(v));
  return head(b, 9);
}

bool Writer::length_fits(size_t n) {
  if (n <= 0xffffffff) return true;
  // An earlier error is kept, since the first failure is the one to report. The answer is still
  // false, and the caller stops either way.
  if (!error_) error_ = WriteError{WriteError::Kind::TooLong, text::kTooLong};
  return false;
}

Writer& Writer::array_header_of(size_t n) {
  // On a refused count no header is written, but the error is now set, so the elements a caller
  // goes on to write are dropped as well.
  return length_fits(n) ? array_header(static_cast<uint32_t>(n)) : *this;
}

Writer& Writer::map_header_of(size_t n) { return length_fits(n) ? map_header(static_cast<uint32_t>(n)) : *this; }

// Shared by str and bin. A fix_max of 0 means the family has no form with the length inside the
// marker, so an empty bin is c4 00 while an empty str is a0.
Writer& Writer::str_like_header(uint8_t fix_base, uint8_t fix_max, uint8_t m8, uint8_t m16, uint8_t m32, size_t n) {
  if (!length_fits(n)) return *this;
  uint8_t b[5];
  if (fix_max && n <= fix_max) {
    // The low bits of fix_base that hold the length are zero, so OR acts as addition: a 5-byte
    // string gives a0 | 5 = a5. Length 31 gives bf, and 32 moves on to d9 20.
    b[0] = static_cast<uint8_t>(fix_base | n);
    head(b, 1);
  } else if (n <= 0xff) {
    b[0] = m8;
    b[1] = static_cast<uint8_t>(n);
    head(b, 2);
  } else if (n <= 0xffff) {
    b[0] = m16;
    store_be<uint16_t>(b + 1, static_cast<uint16_t>(n));
    head(b, 3);
  } else {
    b[0] = m32;
    store_be<uint32_t>(b + 1, static_cast<uint32_t>(n));
    head(b, 5);
  }
  return *this;
}

Writer& Writer::str_like(uint8_t fix_base, uint8_t fix_max, uint8_t m8, uint8_t m16, uint8_t m32, ByteView data) {
  if (!length_fits(data.size())) return *this;
  // The result needs no check: if the header fails, error_ is set and raw below writes nothing, so
  // no payload follows a missing header.
  str_like_header(fix_base, fix_max, m8, m16, m32, data.size());
  return raw(data);
}

Writer& Writer::str(std::string_view s) {
  return str_like(0xa0, 31, 0xd9, 0xda, 0xdb, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

Writer& Writer::bin(ByteView b) { return str_like(0, 0, 0xc4, 0xc5, 0xc6, b); }
Writer& Writer::bin_header(uint32_t n) { return str_like_header(0, 0, 0xc4, 0xc5, 0xc6, n); }

Writer& Writer::ext(int8_t type, ByteView data) {
  const size_t n = data.size();
  if (!length_fits(n)) return *this;
  // Six bytes hold the longest header: the marker, a 4-byte length and the type.
  uint8_t b[6];
  size_t h = 0;
  // Payloads of exactly 1, 2, 4, 8 or 16 bytes have markers that imply the length. Any other size,
  // 0 included, carries a length field: 3 bytes of data start with c7 03 and then the type.
  switch (n) {
    case 1: b[h++] = 0xd4; break;
    case 2: b[h++] = 0xd5; break;
    case 4: b[h++] = 0xd6; break;
    case 8: b[h++] = 0xd7; break;
    case 16: b[h++] = 0xd8; break;
    default:
      if (n <= 0xff) {
        b[h++] = 0xc7;
        b[h++] = static_cast<uint8_t>(n);
      } else if (n <= 0xffff) {
        b[h++] = 0xc8;
        store_be<uint16_t>(b + h, static_cast<uint16_t>(n));
        h += 2;
      } else {
        b[h++] = 0xc9;
        store_be<uint32_t>(b + h, static_cast<uint32_t>(n));
        h += 4;
      }
  }
  b[h++] = static_cast<uint8_t>(type);
  head(b, h);
  return raw(data);
}

Writer& Writer::array_header(uint32_t n) {
  uint8_t b[5];
  // Up to 15 entries the count sits in the marker, so 15 gives 9f. Containers have no form with a
  // 1-byte length, so 16 already takes dc 00 10.
  if (n < 16) {
    b[0] = static_cast<uint8_t>(0x90 | n);
    return head(b, 1);
  }
  if (n <= 0xffff) {
    b[0] = 0xdc;
    store_be<uint16_t>(b + 1, static_cast<uint16_t>(n));
    return head(b, 3);
  }
  b[0] = 0xdd;
  store_be<uint32_t>(b + 1, n);
  return head(b, 5);
}

Writer& Writer::map_header(uint32_t n) {
  uint8_t b[5];
  if (n < 16) {
    b[0] = static_cast<uint8_t>(0x80 | n);
    return head(b, 1);
  }
  if (n <= 0xffff) {
    b[0] = 0xde;
    store_be<uint16_t>(b + 1, static_cast<uint16_t>(n));
    return head(b, 3);
  }
  b[0] = 0xdf;
  store_be<uint32_t>(b + 1, n);
  return head(b, 5);
}

// ---- Reader ----

ReadResult<uint8_t> Reader::marker() {
  if (pos_ >= size_) return read_error(K::ValueRead, text::kMarkerRead);
  return data_[pos_++];
}

ReadResult<uint8_t> Reader::peek_marker() const {
  if (pos_ >= size_) return read_error(K::ValueRead, text::kMarkerRead);
  return data_[pos_];
}

ReadResult<uint64_t> Reader::be(size_t n, ReadError::Kind kind, const char* what) {
  // skip can leave pos_ past size_, so that case is tested first; otherwise size_ - pos_ would
  // wrap round and let the read through. On failure pos_ stays where it is.
  if (pos_ > size_ || size_ - pos_ < n) return read_error(kind, what);
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += n;
  return v;
}

// Accepts all the integer encodings, signed or unsigned, and reports failures as NumValueRead. The
// marker is consumed even when it is not an integer or its data is cut short, so a caller who
// wants to try another type must peek first.
ReadResult<Integer> Reader::integer() {
  if (pos_ >= size_) return read_error(K::NumValueRead, text::kMarkerRead);
  const uint8_t m = data_[pos_++];
  Integer out;
  auto data = [&](size_t n) { return be(n, K::NumValueRead, text::kDataRead); };
  // A non-negative number in a signed form ends up with negative false and its value in u, so d0
  // 05 reads the same as the plain byte 05 for fits and as.
  auto set_signed = [&](int64_t v) {
    out.negative = v < 0;
    out.i = v;
    out.u = static_cast<uint64_t>(v);
  };
  if (m <= 0x7f) {
    out.u = m;
    return out;
  }
  if (m >= 0xe0) {
    set_signed(static_cast<int8_t>(m));
    return out;
  }
  switch (m) {
    case 0xcc: case 0xcd: case 0xce: case 0xcf: {
      // The four unsigned markers are consecutive and their widths double, so the shift gives the
      // width: ce is two above cc, hence 1 << 2 = 4 bytes.
      auto v = data(size_t{1} << (m - 0xcc));
      if (!v) return unexpected(v.error());
      out.u = *v;
      return out;
    }
    case 0xd0: {
      auto v = data(1);
      if (!v) return unexpected(v.error());
      // Narrowing to the encoded width first makes the widening to int64_t carry the sign: the
      // byte df becomes -33, not 223. The wider cases below rely on the same step.
      set_signed(static_cast<int8_t>(*v));
      return out;
    }
    case 0xd1: {
      auto v = data(2);
      if (!v) return unexpected(v.error());
      set_signed(static_cast<int16_t>(*v));
      return out;
    }
    case 0xd2: {
      auto v = data(4);
      if (!v) return unexpected(v.error());
      set_signed(static_cast<int32_t>(*v));
      return out;
    }
    case 0xd3: {
      auto v = data(8);
      if (!v) return unexpected(v.error());
      set_signed(static_cast<int64_t>(*v));
      return out;
    }
    default:
      return read_error(K::NumValueRead, text::kTypeMismatch);
  }
}

ReadResult<bool> Reader::boolean() {
  auto m = marker();
  if (!m) return unexpected(m.error());
  if (*m == 0xc2) return false;
  if (*m == 0xc3) return true;
  return read_error(K::ValueRead, text::kTypeMismatch);
}

namespace {
// Length of a container or string header whose marker is `m`: fix range [lo, lo + fix_count),
// then 1-, 2- and 4-byte forms at m8/m16/m32 (m8 == 0 when there is no 1-byte form).
struct HeaderForms {
  uint8_t fix_lo, fix_count, m8, m16, m32;
};

// A length behind a marker; it counts as data of the value.
ReadResult<uint64_t> length_field(Reader& r, size_t n) {
  auto b = r.bytes(n);
  // Replaces the Io error of bytes, so a header cut short is a ValueRead error, while a payload
  // cut short stays Io with kFillWhole.
  if (!b) return read_error(K::ValueRead, text::kDataRead);
  uint64_t v = 0;
  for (uint8_t x : *b) v = (v << 8) | x;
  return v;
}

ReadResult<uint32_t> read_header(Reader& r, const HeaderForms& f) {
  auto m = r.marker();
  if (!m) return unexpected(m.error());
  // The sum is computed as int, so the upper bound cannot wrap in uint8_t. For strings the range
  // is a0 up to but not including c0, and marker a5 yields length 5.
  if (f.fix_count && *m >= f.fix_lo && *m < f.fix_lo + f.fix_count) return static_cast<uint32_t>(*m - f.fix_lo);
  size_t n = 0;
  if (f.m8 && *m == f.m8) n = 1;
  else if (*m == f.m16) n = 2;
  else if (*m == f.m32) n = 4;
  else return read_error(K::ValueRead, text::kTypeMismatch);
  auto v = length_field(r, n);
  if (!v) return unexpected(v.error());
  return static_cast<uint32_t>(*v);
}
}  // namespace

ReadResult<uint32_t> Reader::array_header() {
  return read_header(*this, {0x90, 16, 0, 0xdc, 0xdd});
}
ReadResult<uint32_t> Reader::map_header() {
  return read_header(*this, {0x80, 16, 0, 0xde, 0xdf});
}
ReadResult<uint32_t> Reader::bin_header() {
  return read_header(*this, {0, 0, 0xc4, 0xc5, 0xc6});
}
ReadResult<uint32_t> Reader::str_header() {
  return read_header(*this, {0xa0, 32, 0xd9, 0xda, 0xdb});
}

// The view points into the reader's input, so it is valid only as long as those bytes are. A
// failed call does not move the position; the subtraction is guarded as in be.
ReadResult<ByteView> Reader::bytes(size_t n) {
  if (pos_ > size_ || size_ - pos_ < n) return read_error(K::Io, text::kFillWhole);
  ByteView out{data_ + pos_, n};
  pos_ += n;
  return out;
}

ReadResult<ByteView> Reader::bin() {
  auto n = bin_header();
  if (!n) return unexpected(n.error());
  return bytes(*n);
}

// The text is a view into the input and is not checked for UTF-8. If the payload is short, the
// header has already been consumed.
ReadResult<std::string_view> Reader::str() {
  auto n = str_header();
  if (!n) return unexpected(n.error());
  auto b = bytes(*n);
  if (!b) return unexpected(b.error());
  return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

ReadResult<void> Reader::skip() {
  // The count is local, so after a failure the progress inside a container is lost. A caller that
  // wants to continue with more bytes has to keep its own count and use skip_values.
  uint64_t pending = 1;
  return skip_values(pending);
}

// Nesting costs no stack here, because a container just adds its children to the count. For 92 01
// a1 61 the count goes from 1 to 0, up to 2 for the array, then to 1 after 01 and to 0 after the
// string, whose payload byte is passed with it. No depth limit applies.
ReadResult<void> Reader::skip_values(uint64_t& pending) {
  auto end = [] { return read_error(K::Io, text::kFillWhole); };
  auto advance = [&](uint64_t n) -> bool {
    // Only wrapping of the position is refused. Going beyond size_ is allowed, since a payload may
    // not have arrived yet.
    if (n > std::numeric_limits<size_t>::max() - pos_) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  };
  auto length = [&](size_t width) -> ReadResult<uint64_t> {
    if (pos_ > size_ || size_ - pos_ < width) return end();
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += width;
    return v;
  };
  while (pending > 0) {
    if (pos_ >= size_) return end();
    // Kept so that a marker whose length field is incomplete can be given back below.
    const size_t marker_at = pos_;
    const uint8_t m = data_[pos_++];
    --pending;
    uint64_t passby = 0;   // payload bytes to move past
    uint64_t children = 0;  // values to pass after this one
    size_t len_width = 0;   // width of a length field that follows the marker
    enum { kNone, kPayload, kArray, kMap, kExt } kind = kNone;
    if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) {
    } else if (m >= 0x80 && m <= 0x8f) {
      children = 2u * (m & 0x0f);
    } else if (m >= 0x90 && m <= 0x9f) {
      children = m & 0x0f;
    } else if (m >= 0xa0 && m <= 0xbf) {
      passby = m & 0x1f;
    } else {
      switch (m) {
        case 0xc1: return read_error(K::ValueRead, text::kReservedMarker);
        case 0xc4: case 0xd9: len_width = 1; kind = kPayload; break;
        case 0xc5: case 0xda: len_width = 2; kind = kPayload; break;
        case 0xc6: case 0xdb: len_width = 4; kind = kPayload; break;
        case 0xc7: len_width = 1; kind = kExt; break;
        case 0xc8: len_width = 2; kind = kExt; break;
        case 0xc9: len_width = 4; kind = kExt; break;
        case 0xcc: case 0xd0: passby = 1; break;
        case 0xcd: case 0xd1: passby = 2; break;
        case 0xca: case 0xce: case 0xd2: passby = 4; break;
        case 0xcb: case 0xcf: case 0xd3: passby = 8; break;
        // The fixed extension sizes include the type byte, so d4 with 1 byte of data passes 2.
        case 0xd4: passby = 2; break;
        case 0xd5: passby = 3; break;
        case 0xd6: passby = 5; break;
        case 0xd7: passby = 9; break;
        case 0xd8: passby = 17; break;
        case 0xdc: len_width = 2; kind = kArray; break;
        case 0xdd: len_width = 4; kind = kArray; break;
        case 0xde: len_width = 2; kind = kMap; break;
        case 0xdf: len_width = 4; kind = kMap; break;
        default: break;
      }
    }
    if (len_width) {
      auto n = length(len_width);
      if (!n) {
        // Undoes both the consumed marker and the decrement above. Without the rewind, a resumed
        // scan would take length bytes for markers; without the increment, it would end one value
        // early.
        pos_ = marker_at;  // resume at this value's marker
        ++pending;
        return unexpected(n.error());
      }
      switch (kind) {
        case kPayload: passby = *n; break;
        case kExt: passby = *n + 1; break;
        case kArray: children = *n; break;
        // Each entry is a key and a value. The length has at most 32 bits, so doubling it cannot
        // overflow 64 bits.
        case kMap: children = 2 * *n; break;
        case kNone: break;
      }
    }
    // Unlike the early end above, this failure is not rolled back and cannot be resumed. Its text
    // differs from kFillWhole, which is how BytesDecoder::next tells the two apart.
    if (!advance(passby)) return read_error(K::Io, text::kBadSeek);
    pending += children;
  }
  return {};
}

// ---- Value ----

const Value* Value::find(std::string_view key) const {
  const Map* m = map();
  if (!m) return nullptr;
  const Value* found = nullptr;
  // The loop runs to the end instead of returning at the first match, so a duplicate key resolves
  // to its last entry. Keys that are not strings are passed over.
  for (const auto& e : *m)
    if (auto* s = e.key.string(); s && *s == key) found = &e.value;
  return found;
}

// as_const selects the const overload; without it this function would call itself forever.
Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

bool Value::operator==(const Value& o) const {
  // Integers compare by value whichever alternative holds them.
  auto as_int = [](const Value& x) -> std::optional<Integer> {
    if (auto* p = std::get_if<uint64_t>(&x.v)) return Integer{false, *p, 0};
    if (auto* q = std::get_if<int64_t>(&x.v)) {
      if (*q >= 0) return Integer{false, static_cast<uint64_t>(*q), 0};
      return Integer{true, 0, *q};
    }
    return std::nullopt;
  };
  auto a = as_int(*this), b = as_int(o);
  // If just one side is an integer the values differ, so integer 1 is not equal to float 1.0.
  if (a || b) return a && b && a->negative == b->negative && a->u == b->u && a->i == b->i;
  // Variant comparison needs the same alternative, so a float never equals a double. Maps are
  // vectors, so the same entries in another order compare unequal.
  return v == o.v;
}

namespace {
ReadResult<Value> read_nested(Reader& r, uint32_t depth, uint32_t max_depth);
}

ReadResult<Value> read_value(Reader& r, uint32_t max_depth) { return read_nested(r, 0, max_depth); }

namespace {
// `depth` counts the containers around the value; the outermost value is at depth 0.
ReadResult<Value> read_nested(Reader& r, uint32_t depth, uint32_t max_depth) {
  // Tested before any byte is read. With max_depth 1, [[]] passes because the inner array is at
  // depth 1, but the 1 in [[1]] is at depth 2 and fails.
  if (depth > max_depth) return read_error(K::Invalid, text::kDepthLimit);
  auto pm = r.peek_marker();
  if (!pm) return unexpected(pm.error());
  const uint8_t m = *pm;
  if (m <= 0x7f || m >= 0xe0 || (m >= 0xcc && m <= 0xd3)) {
    auto n = r.integer();
    if (!n) return unexpected(n.error());
    // Chosen by sign and not by encoding, which keeps the rule that Value holds non-negative
    // integers as uint64_t.
    return n->negative ? Value(n->i) : Value(n->u);
  }
  if ((m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf) {
    auto n = r.map_header();
    if (!n) return unexpected(n.error());
    Map out;
    // Never trust a length for a reservation: every entry takes at least two bytes.
    out.reserve(std::min<size_t>(*n, r.rest().size() / 2));
    for (uint32_t i = 0; i < *n; ++i) {
      auto k = read_nested(r, depth + 1, max_depth);
      if (!k) return unexpected(k.error());
      auto v = read_nested(r, depth + 1, max_depth);
      if (!v) return unexpected(v.error());
      // Entries keep their input order, and duplicate keys are all kept; find decides between them
      // later.
      out.push_back({std::move(*k), std::move(*v)});
    }
    return Value(std::move(out));
  }
  if ((m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd) {
    auto n = r.array_header();
    if (!n) return unexpected(n.error());
    Array out;
    // An element takes at least one byte, so the remaining input bounds the reservation. A header
    // that claims 4 billion elements with 5 bytes left reserves 5.
    out.reserve(std::min<size_t>(*n, r.rest().size()));
    for (uint32_t i = 0; i < *n; ++i) {
      auto v = read_nested(r, depth + 1, max_depth);
      if (!v) return unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  if ((m >= 0xa0 && m <= 0xbf) || m == 0xd9 || m == 0xda || m == 0xdb) {
    auto s = r.str();
    if (!s) return unexpected(s.error());
    return Value(std::string(*s));
  }
  (void)r.marker();  // the marker was peeked above
  // The marker is consumed by now, so the cases below read straight from the length or data behind
  // it.
  switch (m) {
    case 0xc0: return Value(Nil{});
    case 0xc2: return Value(false);
    case 0xc3: return Value(true);
    case 0xc4: case 0xc5: case 0xc6: {
      auto n = length_field(r, size_t{1} << (m - 0xc4));
      if (!n) return unexpected(n.error());
      auto b = r.bytes(*n);
      if (!b) return unexpected(b.error());
      return Value(Bytes(b->begin(), b->end()));
    }
    case 0xca: {
      auto b = r.bytes(4);
      if (!b) return read_error(K::ValueRead, text::kDataRead);
      uint32_t x = 0;
      for (uint8_t c : *b) x = (x << 8) | c;
      return Value(std::bit_cast<float>(x));
    }
    case 0xcb: {
      auto b = r.bytes(8);
      if (!b) return read_error(K::ValueRead, text::kDataRead);
      uint64_t x = 0;
      for (uint8_t c : *b) x = (x << 8) | c;
      return Value(std::bit_cast<double>(x));
    }
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: case 0xc7: case 0xc8: case 0xc9: {
      uint64_t n = 0;
      // The two marker groups find the length differently: d4 to d8 imply it, so d6 gives 1 << 2 =
      // 4 bytes, while c7 to c9 have a length field of 1, 2 or 4 bytes. The type byte follows in
      // both.
      if (m >= 0xd4) {
        n = uint64_t{1} << (m - 0xd4);
      } else {
        auto len = length_field(r, size_t{1} << (m - 0xc7));
        if (!len) return unexpected(len.error());
        n = *len;
      }
      auto t = r.bytes(1);
      if (!t) return read_error(K::ValueRead, text::kDataRead);
      auto d = r.bytes(n);
      if (!d) return unexpected(d.error());
      return Value(Ext{static_cast<int8_t>((*t)[0]), Bytes(d->begin(), d->end())});
    }
    default:  // 0xc1
      return read_error(K::ValueRead, text::kReservedMarker);
  }
}
}  // namespace

std::optional<Value> unpack_exact(ByteView bytes, uint32_t max_depth) {
  Reader r(bytes);
  auto v = read_value(r, max_depth);
  // Trailing bytes count as failure, as does empty input, where reading the marker fails. The
  // reason is not passed on; use read_value when the ReadError matters.
  if (!v || r.position() != bytes.size()) return std::nullopt;
  return std::move(*v);
}

void write_value(Writer& w, const Value& v) {
  // Recurses through arrays and maps. After a failed write the walk continues but has no effect,
  // so the outcome is found in w.error(). The chain has no final else: a new alternative in
  // Value::Variant needs its own branch, or it would write nothing.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nil>) w.nil();
        else if constexpr (std::is_same_v<T, bool>) w.boolean(x);
        else if constexpr (std::is_same_v<T, uint64_t>) w.uint(x);
        else if constexpr (std::is_same_v<T, int64_t>) w.sint(x);
        else if constexpr (std::is_same_v<T, float>) w.f32(x);
        else if constexpr (std::is_same_v<T, double>) w.f64(x);
        else if constexpr (std::is_same_v<T, std::string>) w.str(x);
        else if constexpr (std::is_same_v<T, Bytes>) w.bin(x);
        else if constexpr (std::is_same_v<T, Array>) {
          w.array_header_of(x.size());
          for (const auto& e : x) write_value(w, e);
        } else if constexpr (std::is_same_v<T, Map>) {
          w.map_header_of(x.size());
          for (const auto& e : x) {
            write_value(w, e.key);
            write_value(w, e.value);
          }
        } else if constexpr (std::is_same_v<T, Ext>) {
          w.ext(x.type, x.data);
        }
      },
      v.v);
}

Bytes pack(const Value& v) {
  Bytes out;
  ByteSink sink(out);
  Writer w(sink);
  write_value(w, v);
  return out;
}

// ---- BytesDecoder ----

void BytesDecoder::feed(ByteView chunk) {
  // Drop consumed bytes once they make up most of the buffer.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    // Waiting until at least about half the buffer is consumed keeps the bytes moved in proportion
    // to the bytes dropped, instead of shifting the whole tail after each small value.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    // scan_ is never below start_, so this cannot wrap. It may lie beyond the end of buf_ and then
    // still marks the same place in the stream.
    scan_ -= start_;
    start_ = 0;
  }
  buf_.insert(buf_.end(), chunk.begin(), chunk.end());
}

Bytes BytesDecoder::take_buffered() {
  // Copies from start_ and not from scan_, so a value that was partly scanned is handed over
  // whole, from its first marker.
  Bytes rest(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.end());
  buf_.clear();
  start_ = scan_ = 0;
  pending_ = 1;
  return rest;
}

// Returns one value per call, so after a feed the caller repeats it until it gets an empty
// optional; one chunk may complete several values.
ReadResult<std::optional<Bytes>> BytesDecoder::next() {
  if (buffered() == 0) return std::optional<Bytes>{};
  // When scan_ is at or past the end there is nothing new to scan: the bytes still due belong to a
  // payload already passed or to values not yet begun.
  if (scan_ < buf_.size()) {
    Reader r(ByteView{buf_.data() + scan_, buf_.size() - scan_});
    auto s = r.skip_values(pending_);
    // Running out of bytes is the normal state of a stream and is not returned. The kind alone
    // does not identify it, because kBadSeek is also Io, so the text is compared too.
    if (!s && !(s.error().kind == K::Io && std::string_view(s.error().text) == text::kFillWhole)) return unexpected(s.error());
    if (r.position() > std::numeric_limits<size_t>::max() - scan_) return read_error(K::Io, text::kValueTooLarge);
    // The reader began at scan_, so its position is an offset from there.
    scan_ += r.position();
  }
  // The value reaches at least to scan_; past the limit it is refused before its bytes arrive.
  if (scan_ - start_ > max_value_) return read_error(K::Io, text::kValueTooLarge);
  // Both tests are needed. After c4 03 01 no values are pending, but scan_ is 5 with 3 bytes held;
  // after 92 01 the bytes are used up, but one element is still pending.
  if (pending_ > 0 || scan_ > buf_.size()) return std::optional<Bytes>{};
  Bytes out(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.begin() + static_cast<std::ptrdiff_t>(scan_));
  start_ = scan_;
  pending_ = 1;
  // With nothing left over, resetting the offsets here spares the next feed from having to erase
  // the consumed bytes.
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = scan_ = 0;
  }
  return std::optional<Bytes>(std::move(out));
}

}  // namespace ivra::msgpack
