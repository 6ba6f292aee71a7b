/*
 * Converts the room protocol's records between C++ structs, MessagePack bytes and JSON. The hello
 * readers parse their bytes into one Value tree, take the variant from its one-entry outer map,
 * resolve the body's fields to slots and check these in turn, so the first problem met becomes the
 * RecordError. Calls take another road: read_call turns its tree into JSON text, so bytes, text
 * and ready JSON values all end in call_from_value. Writers append directly to a Writer and must
 * announce the number of entries in a map before writing them. No state is kept between calls.
 */
#include "common/protocol/api.hpp"

#include "common/base/json.hpp"

#include <cmath>
#include <limits>

namespace ivra::api {
namespace {

using msgpack::Value;
using msgpack::Writer;

unexpected<RecordError> fail(std::string m) { return unexpected(RecordError{std::move(m)}); }
unexpected<RecordError> missing(std::string_view field) { return fail("missing field `" + std::string(field) + "`"); }
unexpected<RecordError> invalid(std::string_view what, std::string_view expected) {
  return fail("invalid type: " + std::string(what) + ", expected " + std::string(expected));
}

// The case numbers are positions in the variant inside Value, so reordering its alternatives would
// silently change the error texts. The two integer and the two floating point alternatives share a
// name.
std::string describe(const Value& v) {
  switch (v.v.index()) {
    case 0: return "nil";
    case 1: return "boolean";
    case 2: case 3: return "integer";
    case 4: case 5: return "floating point";
    case 6: return "string";
    case 7: return "byte array";
    case 8: return "sequence";
    case 9: return "map";
    default: return "extension";
  }
}

// The fields of a record written as a map (by name) or as an array (in the order of `names`).
struct Fields {
  // One pointer for each requested name, null when the field was not sent. The pointers lead into
  // the Value given to record_fields, so that tree must outlive this struct.
  std::vector<const Value*> slots;
  const Value* operator[](size_t i) const { return slots[i]; }
};

// Resolves both layouts to the same slots, so callers address a field by its index in `names`. For
// the names address, priority, label the array [7, 1] fills slots 0 and 1 and leaves slot 2 null.
// Absence is no error here: integer() and string() report it for the fields that are required.
// With no names, any map or array passes.
expected<Fields, RecordError> record_fields(const Value& v, std::initializer_list<std::string_view> names) {
  Fields f;
  f.slots.assign(names.size(), nullptr);
  if (const auto* m = v.map()) {
    for (const auto& e : *m) {
      const auto* k = e.key.string();
      if (!k) continue;  // keys we do not know are ignored
      size_t i = 0;
      for (auto n : names) {
        // A repeated key overwrites its slot, so the last entry wins.
        if (*k == n) f.slots[i] = &e.value;
        ++i;
      }
    }
    return f;
  }
  if (const auto* a = v.array()) {
    // Both bounds are needed: a short array leaves the remaining slots null, and the surplus
    // elements of a long one are ignored.
    for (size_t i = 0; i < a->size() && i < names.size(); ++i) f.slots[i] = &(*a)[i];
    return f;
  }
  return invalid(describe(v), "a record");
}

// The variant name and content of an externally tagged enumeration.
expected<std::pair<std::string, const Value*>, RecordError> variant_of(const Value& v) {
  if (const auto* m = v.map()) {
    if (m->size() != 1) return fail("invalid length " + std::to_string(m->size()) + ", expected map with a single key");
    const auto* k = (*m)[0].key.string();
    if (!k) return invalid(describe((*m)[0].key), "a variant name");
    // The name is copied, but the content pointer leads into `v`, so callers keep the parsed Value
    // in a local for as long as they use it.
    return std::pair{*k, &(*m)[0].value};
  }
  // A bare string names a variant without content. It gets a message of its own, so the sender
  // learns that the body is lacking.
  if (const auto* s = v.string()) return invalid("unit variant `" + *s + "`", "a variant with content");
  return invalid(describe(v), "enum");
}

expected<Value, RecordError> parse_value(ByteView bytes) {
  msgpack::Reader r(bytes);
  auto v = msgpack::read_value(r);
  if (!v) return fail(std::string(v.error().message()));
  return std::move(*v);
}

// After integer_as fails, the stored alternative is examined to tell a wrong type from a number
// that does not fit. For int32_t, 3000000000 gives the out of range text, while a string gives
// `invalid type: string`. `field` serves only for the message.
template <class T>
expected<T, RecordError> integer(const Value* v, std::string_view field) {
  if (!v) return missing(field);
  auto n = v->integer_as<T>();
  if (!n) {
    if (std::holds_alternative<uint64_t>(v->v) || std::holds_alternative<int64_t>(v->v))
      return fail("invalid value: integer out of range for field `" + std::string(field) + "`");
    return invalid(describe(*v), "an integer for `" + std::string(field) + "`");
  }
  return *n;
}

// A null pointer means the field is missing. A nil that was sent is present and fails as `invalid
// type: nil`, so a caller that wants to accept nil has to test for it first, as read_hello_room
// does for `room_id`.
expected<std::string, RecordError> string(const Value* v, std::string_view field) {
  if (!v) return missing(field);
  if (const auto* s = v->string()) return *s;
  return invalid(describe(*v), "a string for `" + std::string(field) + "`");
}

// Binary becomes raw bytes, and anything else, nil included, is kept as a Value. This is the
// counterpart of write_user_data, so raw bytes come back as raw bytes.
UserData user_data_from_value(const Value& v) {
  if (const auto* b = v.binary()) return UserData(*b);
  return UserData(v);
}

// Reads a list such as [[5, 3], [9, 1]] in order, keeping repeated peers as separate entries. The
// first bad pair ends the read with its error, so a partial list is not returned.
expected<std::vector<PeerMask>, RecordError> peer_masks(const Value* v, std::string_view field) {
  if (!v) return missing(field);
  const auto* a = v->array();
  if (!a) return invalid(describe(*v), "a sequence for `" + std::string(field) + "`");
  std::vector<PeerMask> out;
  for (const auto& pair : *a) {
    const auto* p = pair.array();
    // Length and type are tested together, before the elements are addressed. An array of three
    // elements is therefore reported as `invalid type: sequence`.
    if (!p || p->size() != 2) return invalid(describe(pair), "a pair of peer id and channel mask");
    auto peer = integer<PeerId>(&(*p)[0], "peer id");
    if (!peer) return unexpected(peer.error());
    auto mask = integer<ChannelMask>(&(*p)[1], "channel mask");
    if (!mask) return unexpected(mask.error());
    out.emplace_back(*peer, *mask);
  }
  return out;
}

void write_peer_masks(Writer& w, const std::vector<PeerMask>& masks) {
  w.array_header_of(masks.size());
  for (auto [peer, mask] : masks) w.array_header(2).uint(peer).uint(mask);
}

void write_strings(Writer& w, const std::vector<std::string>& xs) {
  w.array_header_of(xs.size());
  for (const auto& s : xs) w.str(s);
}

void write_peer_change(Writer& w, const PeerChange& c) {
  // The entry count has to come first, so it is the sum of three flags worth 0 or 1: user data and
  // tags without parameters give 2. It must agree with the three conditions below. A list of tags
  // that is present but empty still counts, as it differs from no tags.
  w.map_header(static_cast<uint32_t>(c.user_data.has_value() + c.tags.has_value() + c.parameters.has_value()));
  // The key is written while the argument is evaluated, so it lands ahead of the value. The same
  // pattern is used for the other keyed values in these writers.
  if (c.user_data) write_user_data(w.str("user_data"), *c.user_data);
  if (c.tags) write_strings(w.str("tags"), *c.tags);
  if (c.parameters) write_json(w.str("parameters"), *c.parameters);
}

// JSON helpers for calls given as text.
expected<const Json*, RecordError> json_field(const Json& obj, std::string_view name, bool required) {
  auto it = obj.find(name);
  // An explicit null in an optional field counts as absent and gives a null pointer without an
  // error. In a required field null is handed on and the caller decides: `"tags": null` changes
  // nothing, while `"message": null` sends nil.
  if (it == obj.end() || (it->is_null() && !required)) {
    if (required) return missing(name);
    return static_cast<const Json*>(nullptr);
  }
  return &*it;
}

std::string json_kind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer: case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// JSON numbers are stored as signed or unsigned depending on how they were made, so both forms are
// tried before giving up. For uint32_t, a signed or unsigned 7 is accepted, -1 and 4294967296 fail
// as out of range, and 1.5 fails as a wrong type.
template <class T>
expected<T, RecordError> json_integer(const Json& j, std::string_view field) {
  if (j.is_number_unsigned() && j.get<uint64_t>() <= std::numeric_limits<T>::max()) return static_cast<T>(j.get<uint64_t>());
  if (j.is_number_integer() && j.get<int64_t>() >= 0 &&
      static_cast<uint64_t>(j.get<int64_t>()) <= std::numeric_limits<T>::max())
    return static_cast<T>(j.get<int64_t>());
  if (j.is_number_integer()) return fail("invalid value: integer out of range for field `" + std::string(field) + "`");
  return invalid(json_kind(j), "an unsigned integer for `" + std::string(field) + "`");
}

}  // namespace

// The table follows the order of the alternatives in Call::v, and both must change together.
// call_from_value compares against the same spellings. The view refers to string literals, so it
// stays valid after the Call is gone.
std::string_view Call::name() const {
  static constexpr std::string_view names[] = {"Ping", "ChangeSelf", "SetChannelMasks", "SendMessage"};
  return names[v.index()];
}

// The value is written bare, with nothing around it to say which alternative it was. A Value that
// itself holds binary is therefore read back as raw bytes. When bytes() is null the variant holds
// a Value, so value() can be dereferenced.
void write_user_data(Writer& w, const UserData& u) {
  if (const auto* b = u.bytes()) w.bin(*b);
  else msgpack::write_value(w, *u.value());
}

// Recurses through containers and keeps the kind of each number, so 1.0 stays a float and does not
// become an integer. Object entries come out sorted by key, whatever the order of insertion.
void write_json(Writer& w, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: w.nil(); break;
    case Json::value_t::boolean: w.boolean(j.get<bool>()); break;
    case Json::value_t::number_integer: w.sint(j.get<int64_t>()); break;
    case Json::value_t::number_unsigned: w.uint(j.get<uint64_t>()); break;
    case Json::value_t::number_float: w.f64(j.get<double>()); break;
    case Json::value_t::string: w.str(j.get_ref<const std::string&>()); break;
    case Json::value_t::binary: w.bin(j.get_binary()); break;
    case Json::value_t::array:
      w.array_header_of(j.size());
      for (const auto& e : j) write_json(w, e);
      break;
    case Json::value_t::object:
      w.map_header_of(j.size());
      for (const auto& [k, e] : j.items()) {
        w.str(k);
        write_json(w, e);
      }
      break;
    // Writing nil keeps the output well formed: a surrounding header has already announced this
    // element.
    case Json::value_t::discarded: w.nil(); break;
  }
}

void write_hello_room(Writer& w, const HelloRoom& h) {
  // Only empty raw bytes count as absent. A Value is sent even when it is nil or an empty string.
  const bool user_data = !h.user_data.is_empty_bytes();
  // A reader that finds no `parameters` keeps the empty object HelloRoom starts with, so an empty
  // object can be left out without loss.
  const bool params = h.parameters.is_object() && !h.parameters.empty();
  // The token is sent even when empty, hence the 1; a room id and two positions add one each and
  // give 3. Every term must match the condition of its `if` below, or the header announces a wrong
  // number of entries and the rest of the record is misread.
  const uint32_t n = 1 + h.room_id.has_value() + user_data + params + !h.channel_masks.empty() + !h.positions.empty() +
                     !h.platform_identifiers.empty();
  w.map_header(1).str("Room").map_header(n);
  w.str("token").str(h.token);
  if (h.room_id) w.str("room_id").str(*h.room_id);
  if (user_data) write_user_data(w.str("user_data"), h.user_data);
  if (params) write_json(w.str("parameters"), h.parameters);
  if (!h.channel_masks.empty()) write_peer_masks(w.str("channel_masks"), h.channel_masks);
  if (!h.positions.empty()) {
    w.str("positions").array_header_of(h.positions.size());
    for (const auto& p : h.positions) write_position(w, p);
  }
  if (!h.platform_identifiers.empty()) write_strings(w.str("platform_identifiers"), h.platform_identifiers);
}

void write_call(Writer& w, const Call& c) {
  // The tag comes from the same alternative that the visit below writes out, so name and body
  // agree.
  w.map_header(1).str(c.name());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Ping>) {
          w.map_header(1).str("id").uint(x.id);
        } else if constexpr (std::is_same_v<T, PeerChange>) {
          write_peer_change(w, x);
        } else if constexpr (std::is_same_v<T, SetChannelMasks>) {
          // Both fields are written even when the list is empty or the flag is false, because
          // call_from_value requires them. The same holds for `peer_ids` and `message` below.
          w.map_header(2);
          write_peer_masks(w.str("masks"), x.masks);
          w.str("reset").boolean(x.reset);
        } else {
          // Exactly as many numbers as announced must follow before the next key, otherwise
          // `message` would be taken for a peer id.
          w.map_header(2).str("peer_ids").array_header_of(x.peer_ids.size());
          for (PeerId p : x.peer_ids) w.uint(p);
          write_user_data(w.str("message"), x.message);
        }
      },
      c.v);
}

void write_uni_hello(Writer& w, const HelloSocket& s) {
  w.map_header(1).str("Socket").map_header(3);
  // The address is unsigned and the other two are signed, so negative priorities and labels
  // survive here. DatagramHeader::serialize refuses them.
  w.str("address").uint(s.address.raw());
  w.str("priority").sint(s.priority);
  w.str("label").sint(s.label);
}

void write_bidi_hello_response(Writer& w, const BidiHelloResponse& r) {
  // An accepted hello still carries an empty map, since variant_of insists on a name with content.
  // `message` is not sent in that case.
  if (r.ok) w.map_header(1).str("Ok").map_header(0);
  else w.map_header(1).str("Rejected").map_header(1).str("message").str(r.message);
}

expected<BidiHelloResponse, RecordError> read_bidi_hello_response(ByteView bytes) {
  auto v = parse_value(bytes);
  if (!v) return unexpected(v.error());
  auto var = variant_of(*v);
  if (!var) return unexpected(var.error());
  if (var->first == "Ok") {
    // No fields are looked up, but the content must still be a map or an array: {"Ok": {}} passes
    // and {"Ok": nil} fails. Entries inside it are ignored.
    if (auto f = record_fields(*var->second, {}); !f) return unexpected(f.error());
    return BidiHelloResponse{true, {}};
  }
  if (var->first == "Rejected") {
    auto f = record_fields(*var->second, {"message"});
    if (!f) return unexpected(f.error());
    auto m = string((*f)[0], "message");
    if (!m) return unexpected(m.error());
    return BidiHelloResponse{false, *m};
  }
  return fail("unknown variant `" + var->first + "`, expected `Ok` or `Rejected`");
}

expected<HelloSocket, RecordError> read_uni_hello(ByteView bytes) {
  auto v = parse_value(bytes);
  if (!v) return unexpected(v.error());
  auto var = variant_of(*v);
  if (!var) return unexpected(var.error());
  if (var->first != "Socket") return fail("unknown variant `" + var->first + "`, expected `Socket`");
  auto f = record_fields(*var->second, {"address", "priority", "label"});
  if (!f) return unexpected(f.error());
  auto addr = integer<uint64_t>((*f)[0], "address");
  if (!addr) return unexpected(addr.error());
  // The limit lies within the range of uint64_t, so the integer check alone is not enough. kLimit
  // itself is the first value refused. DatagramHeader::deserialize applies the same test.
  if (*addr >= SocketAddress::kLimit) return fail("invalid value: socket address out of range");
  auto prio = integer<int32_t>((*f)[1], "priority");
  if (!prio) return unexpected(prio.error());
  auto label = integer<int32_t>((*f)[2], "label");
  if (!label) return unexpected(label.error());
  return HelloSocket{SocketAddress{*addr}, *prio, *label};
}

expected<HelloRoom, RecordError> read_hello_room(ByteView bytes) {
  auto v = parse_value(bytes);
  if (!v) return unexpected(v.error());
  auto var = variant_of(*v);
  if (!var) return unexpected(var.error());
  if (var->first != "Room") return fail("unknown variant `" + var->first + "`, expected `Room`");
  // The order of these names is part of the format for records sent as arrays, and it fixes the
  // indices used below, from 0 for `token` to 6 for `platform_identifiers`. Put a new field at the
  // end, or arrays from existing senders will fill the wrong slots.
  auto f = record_fields(*var->second, {"token", "room_id", "user_data", "parameters", "channel_masks", "positions",
                                        "platform_identifiers"});
  if (!f) return unexpected(f.error());
  HelloRoom h;
  auto token = string((*f)[0], "token");
  if (!token) return unexpected(token.error());
  h.token = *token;
  // Nil stands for absent here, so an array can skip the room id and still give later fields, as
  // in ["t", nil, data]. In the lists and in `parameters` nil is a type error, and in `user_data`
  // it is kept as a value.
  if ((*f)[1] && !(*f)[1]->is_nil()) {
    auto room = string((*f)[1], "room_id");
    if (!room) return unexpected(room.error());
    h.room_id = *room;
  }
  if ((*f)[2]) h.user_data = user_data_from_value(*(*f)[2]);
  if ((*f)[3]) {
    // This test comes first because value_to_json would also convert a list or a number. The
    // conversion can still fail inside a map, for instance on a boolean key.
    if (!(*f)[3]->map()) return invalid(describe(*(*f)[3]), "a map for `parameters`");
    auto j = value_to_json(*(*f)[3]);
    if (!j) return fail(j.error());
    h.parameters = std::move(*j);
  }
  if ((*f)[4]) {
    auto m = peer_masks((*f)[4], "channel_masks");
    if (!m) return unexpected(m.error());
    h.channel_masks = std::move(*m);
  }
  if ((*f)[5]) {
    const auto* a = (*f)[5]->array();
    if (!a) return invalid(describe(*(*f)[5]), "a sequence for `positions`");
    for (const auto& pv : *a) {
      // read_position works on a Reader while the element is already a parsed Value, so the
      // element is packed again and read from that buffer. `packed` has to stay alive while `r` is
      // in use.
      Bytes packed = msgpack::pack(pv);
      msgpack::Reader r(packed);
      auto p = read_position(r);
      if (!p) return fail(std::string(p.error().message()));
      h.positions.push_back(*p);
    }
  }
  if ((*f)[6]) {
    const auto* a = (*f)[6]->array();
    if (!a) return invalid(describe(*(*f)[6]), "a sequence for `platform_identifiers`");
    for (const auto& s : *a) {
      auto str = string(&s, "platform_identifiers");
      if (!str) return unexpected(str.error());
      h.platform_identifiers.push_back(*str);
    }
  }
  return h;
}

expected<Call, RecordError> read_call(ByteView bytes) {
  auto v = parse_value(bytes);
  if (!v) return unexpected(v.error());
  // Going through JSON gives calls sent as bytes the same checks and messages as calls sent as
  // text. The price is that JSON's limits apply: a binary message of the bytes 1 and 2 arrives as
  // the array [1, 2], and integer map keys arrive as strings.
  auto j = value_to_json(*v);
  if (!j) return fail(j.error());
  // A string that is not UTF-8 has no JSON text: the printer throws on it.
  std::string text;
  try {
    text = j->dump();
  } catch (const Json::type_error&) {
    return fail(msgpack::text::kInvalidUtf8);
  }
  return call_from_json(text);
}

expected<Call, RecordError> call_from_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  return call_from_value(*parsed);
}

// Bodies must be objects here; the array layout accepted by record_fields is not. Unknown keys in
// a body are ignored, while an unknown variant name is an error.
expected<Call, RecordError> call_from_value(const Json& j) {
  if (j.is_string()) return invalid("unit variant `" + j.get<std::string>() + "`", "a variant with content");
  if (!j.is_object()) return invalid(json_kind(j), "enum Call");
  // This also covers the empty object, which has no first entry for begin() to point at: `{}`
  // gives `invalid length 0`.
  if (j.size() != 1) return fail("invalid length " + std::to_string(j.size()) + ", expected map with a single key");
  const std::string name = j.begin().key();
  const Json& body = j.begin().value();
  // Each variant runs this before json_field. find() on something other than an object finds
  // nothing, so without the check a body of the wrong type would be reported as a missing field.
  auto object = [&](std::string_view what) -> expected<void, RecordError> {
    if (!body.is_object()) return invalid(json_kind(body), std::string("struct variant Call::") + std::string(what));
    return {};
  };
  if (name == "Ping") {
    if (auto o = object("Ping"); !o) return unexpected(o.error());
    auto id = json_field(body, "id", true);
    if (!id) return unexpected(id.error());
    auto n = json_integer<uint64_t>(**id, "id");
    if (!n) return unexpected(n.error());
    return Call{Ping{*n}};
  }
  if (name == "ChangeSelf") {
    if (auto o = object("ChangeSelf"); !o) return unexpected(o.error());
    PeerChange c;
    // All three fields are optional, so an empty body is accepted and gives a PeerChange with
    // nothing set.
    auto ud = json_field(body, "user_data", false);
    if (!ud) return unexpected(ud.error());
    // The result is held as a Value and not as raw bytes: [1, 2] stays an array of two integers.
    if (*ud) c.user_data = UserData(json_to_value(**ud));
    auto tags = json_field(body, "tags", false);
    if (!tags) return unexpected(tags.error());
    if (*tags) {
      if (!(*tags)->is_array()) return invalid(json_kind(**tags), "a sequence for `tags`");
      // Set before the loop so that `[]` becomes a list that is present but empty, which
      // write_peer_change sends, unlike a missing `tags`.
      c.tags.emplace();
      for (const auto& t : **tags) {
        if (!t.is_string()) return invalid(json_kind(t), "a string for `tags`");
        c.tags->push_back(t.get<std::string>());
      }
    }
    auto params = json_field(body, "parameters", false);
    if (!params) return unexpected(params.error());
    if (*params) {
      if (!(*params)->is_object()) return invalid(json_kind(**params), "a map for `parameters`");
      c.parameters = **params;
    }
    return Call{std::move(c)};
  }
  if (name == "SetChannelMasks") {
    if (auto o = object("SetChannelMasks"); !o) return unexpected(o.error());
    auto masks = json_field(body, "masks", true);
    if (!masks) return unexpected(masks.error());
    if (!(*masks)->is_array()) return invalid(json_kind(**masks), "a sequence for `masks`");
    SetChannelMasks s;
    for (const auto& pair : **masks) {
      // The size must be known before pair[0] and pair[1] are used, because indexing a const JSON
      // array past its end is undefined.
      if (!pair.is_array() || pair.size() != 2) return invalid(json_kind(pair), "a pair of peer id and channel mask");
      auto peer = json_integer<PeerId>(pair[0], "peer id");
      if (!peer) return unexpected(peer.error());
      auto mask = json_integer<ChannelMask>(pair[1], "channel mask");
      if (!mask) return unexpected(mask.error());
      s.masks.emplace_back(*peer, *mask);
    }
    // There is no default, although the struct starts with false: a call without `reset` is
    // refused.
    auto reset = json_field(body, "reset", true);
    if (!reset) return unexpected(reset.error());
    if (!(*reset)->is_boolean()) return invalid(json_kind(**reset), "a boolean for `reset`");
    s.reset = (*reset)->get<bool>();
    return Call{std::move(s)};
  }
  if (name == "SendMessage") {
    if (auto o = object("SendMessage"); !o) return unexpected(o.error());
    SendMessage m;
    auto ids = json_field(body, "peer_ids", true);
    if (!ids) return unexpected(ids.error());
    if (!(*ids)->is_array()) return invalid(json_kind(**ids), "a sequence for `peer_ids`");
    for (const auto& p : **ids) {
      auto peer = json_integer<PeerId>(p, "peer_ids");
      if (!peer) return unexpected(peer.error());
      m.peer_ids.push_back(*peer);
    }
    // The key is required but null is a legal message and becomes nil.
    auto msg = json_field(body, "message", true);
    if (!msg) return unexpected(msg.error());
    m.message = UserData(json_to_value(**msg));
    return Call{std::move(m)};
  }
  return fail("unknown variant `" + name + "`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage`");
}

// Packs the call with write_call and converts the result, so the JSON has the shape that is sent.
// Binary becomes a list of numbers. A call with no JSON form, such as one whose message holds an
// extension value, gives JSON null and no error.
Json call_to_json(const Call& c) {
  Bytes packed;
  ByteSink sink(packed);
  Writer w(sink);
  write_call(w, c);
  auto v = msgpack::unpack_exact(packed);
  auto j = v ? value_to_json(*v) : expected<Json, std::string>(unexpected(std::string("unreadable call")));
  return j ? *j : Json();
}

namespace {

// `depth` counts the JSON containers around `v`. Binary becomes an array, so its bytes sit one
// level deeper than the value did: a value that MessagePack accepts can be too deep as JSON text.
expected<Json, std::string> value_to_json_at(const Value& v, uint32_t depth) {
  // The outermost value has depth 0. A number or an empty array inside kMaxNesting containers
  // still passes, but one level further in is refused, which also bounds the recursion.
  if (depth > kMaxNesting) return unexpected(std::string(kJsonTooDeep));
  return std::visit(
      [&](const auto& x) -> expected<Json, std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, msgpack::Nil>) return Json(nullptr);
        else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>)
          return Json(x);
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(x)) return Json(nullptr);  // JSON has no NaN or infinities
          // Widening is exact, so a float holding 0.1 comes out as 0.10000000149011612.
          return Json(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, std::string>) return Json(x);
        else if constexpr (std::is_same_v<T, Bytes>) {
          // The bytes are added without a recursive call, so their extra level is tested here.
          // Empty binary gives an array without elements and needs no further level.
          if (!x.empty() && depth + 1 > kMaxNesting) return unexpected(std::string(kJsonTooDeep));
          Json a = Json::array();
          for (uint8_t b : x) a.push_back(b);
          return a;
        } else if constexpr (std::is_same_v<T, msgpack::Array>) {
          Json a = Json::array();
          for (const auto& e : x) {
            auto j = value_to_json_at(e, depth + 1);
            if (!j) return j;
            a.push_back(std::move(*j));
          }
          return a;
        } else if constexpr (std::is_same_v<T, msgpack::Map>) {
          Json o = Json::object();
          for (const auto& e : x) {
            std::string key;
            if (const auto* s = e.key.string()) key = *s;
            else if (const auto* u = std::get_if<uint64_t>(&e.key.v)) key = std::to_string(*u);
            else if (const auto* i = std::get_if<int64_t>(&e.key.v)) key = std::to_string(*i);
            else return unexpected(std::string("key must be a string"));
            auto j = value_to_json_at(e.value, depth + 1);
            if (!j) return j;
            // Different keys can end in the same name: the integer 1 and the string "1" both
            // become "1", and the later entry replaces the earlier one.
            o[key] = std::move(*j);
          }
          return o;
        } else {
          return unexpected(std::string("MessagePack extension values have no JSON form"));
        }
      },
      v.v);
}

}  // namespace

expected<Json, std::string> value_to_json(const Value& v) { return value_to_json_at(v, 0); }

// Has no error path, since each JSON type maps to some Value. It does not undo value_to_json: an
// array made from binary stays an array, and a key made from an integer stays a string.
Value json_to_value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return Value(msgpack::Nil{});
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value::integer(j.get<int64_t>());
    case Json::value_t::number_unsigned: return Value(j.get<uint64_t>());
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string: return Value(j.get<std::string>());
    case Json::value_t::binary: return Value(Bytes(j.get_binary().begin(), j.get_binary().end()));
    case Json::value_t::array: {
      msgpack::Array a;
      for (const auto& e : j) a.push_back(json_to_value(e));
      return Value(std::move(a));
    }
    case Json::value_t::object: {
      msgpack::Map m;
      for (const auto& [k, e] : j.items()) m.push_back({Value(k), json_to_value(e)});
      return Value(std::move(m));
    }
    // Leaves the switch for the nil below, the same result write_json gives.
    case Json::value_t::discarded: break;
  }
  return Value(msgpack::Nil{});
}

}  // namespace ivra::api
