"""Room rules of the dev voice server, without I/O: reading calls, reading and stamping media
datagram headers, channel-mask filtering and the user data peers see.

The voice server (`voice_server`) keeps the room membership and does the sending; everything here
takes values or bytes and returns values or bytes, so it is easy to check on its own.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import msgpack
from aioquic.buffer import encode_uint_var

# A channel mask that lets every channel through (bit c stands for channel c, 0 to 63).
ALL_CHANNELS = (1 << 64) - 1
MAX_PEER_ID = (1 << 32) - 1
# A media header holds at most this many positions, one per channel.
MAX_POSITIONS = 12
# Datagram kinds the server relays: 0 is a media header alone, 1 is audio.
MEDIA_KINDS = (0, 1)

# The fields of each call the server understands, in record order (a call's content may be a map
# or an array of these values), and which of them must be present.
CALL_FIELDS: dict[str, tuple[tuple[str, ...], tuple[str, ...]]] = {
    "Ping": (("id",), ("id",)),
    "ChangeSelf": (("user_data", "tags", "parameters"), ()),
    "SetChannelMasks": (("masks", "reset"), ("masks", "reset")),
    "SendMessage": (("peer_ids", "message"), ("peer_ids", "message")),
}


class InvalidCall(ValueError):
    """A call the server cannot accept: not a one-entry map, or a known call of the wrong shape."""


def pack(value: Any) -> bytes:
    """MessagePack with str as str and bytes as bin, the convention of the room protocol."""
    return msgpack.packb(value, use_bin_type=True)


def _is_uint(value: Any, limit: int) -> bool:
    # msgpack decodes true/false as bool, which Python counts as int.
    return type(value) is int and 0 <= value <= limit


def parse_call(value: Any) -> tuple[str, Any]:
    """The call's name and content. A known call's content comes back as a dict of its fields
    (checked); an unknown call's content is returned as it is. Raises `InvalidCall`."""
    if not isinstance(value, dict) or len(value) != 1:
        raise InvalidCall("a call must be a map with exactly one entry")
    name, content = next(iter(value.items()))
    if not isinstance(name, str):
        raise InvalidCall(f"call name {name!r} is not a string")
    if name not in CALL_FIELDS:
        return name, content
    names, required = CALL_FIELDS[name]
    if isinstance(content, dict):
        fields = {k: v for k, v in content.items() if k in names}
    elif isinstance(content, list) and len(content) <= len(names):
        fields = dict(zip(names, content))
    else:
        raise InvalidCall(f"{name}: content must be a map or an array of its fields")
    # An optional field holding nil is absent, in either form.
    fields = {k: v for k, v in fields.items() if v is not None or k in required}
    for key in required:
        if key not in fields:
            raise InvalidCall(f"{name}: missing field `{key}`")
    _check_fields(name, fields)
    return name, fields


def _check_fields(name: str, fields: dict[str, Any]) -> None:
    if name == "Ping" and not _is_uint(fields["id"], (1 << 64) - 1):
        raise InvalidCall("Ping: `id` must be an unsigned integer")
    elif name == "ChangeSelf":
        tags = fields.get("tags")
        if tags is not None and not (isinstance(tags, list) and all(isinstance(t, str) for t in tags)):
            raise InvalidCall("ChangeSelf: `tags` must be a list of strings")
        parameters = fields.get("parameters")
        if parameters is not None and not (
            isinstance(parameters, dict) and all(isinstance(k, str) for k in parameters)
        ):
            raise InvalidCall("ChangeSelf: `parameters` must be a map with string keys")
    elif name == "SetChannelMasks":
        masks = fields["masks"]
        if not isinstance(masks, list) or not all(
            isinstance(pair, list)
            and len(pair) == 2
            and _is_uint(pair[0], MAX_PEER_ID)
            and _is_uint(pair[1], ALL_CHANNELS)
            for pair in masks
        ):
            raise InvalidCall("SetChannelMasks: `masks` must be a list of [peer id, mask] pairs")
        if not isinstance(fields["reset"], bool):
            raise InvalidCall("SetChannelMasks: `reset` must be a boolean")
    elif name == "SendMessage":
        peer_ids = fields["peer_ids"]
        if not isinstance(peer_ids, list) or not all(_is_uint(p, MAX_PEER_ID) for p in peer_ids):
            raise InvalidCall("SendMessage: `peer_ids` must be a list of peer ids")


def user_data_bytes(value: Any) -> bytes:
    """User data or a message payload as the bytes the other peers receive: raw bytes as they
    are, any other value (the untagged MessagePack form) packed."""
    return bytes(value) if isinstance(value, (bytes, bytearray)) else pack(value)


def apply_channel_masks(masks: dict[int, int], pairs: list[list[int]], reset: bool) -> None:
    """Update one receiver's masks (peer ID -> mask, peer 0 the default) with a SetChannelMasks."""
    if reset:
        masks.clear()
    for peer_id, mask in pairs:
        masks[peer_id] = mask


def hello_channel_masks(pairs: Any) -> dict[int, int]:
    """The masks a hello's "channel_masks" announce; entries of the wrong shape are ignored."""
    masks: dict[int, int] = {}
    if isinstance(pairs, list):
        for pair in pairs:
            if isinstance(pair, list) and len(pair) == 2 and _is_uint(pair[0], MAX_PEER_ID) and _is_uint(
                pair[1], ALL_CHANNELS
            ):
                masks[pair[0]] = pair[1]
    return masks


def passes_masks(masks: dict[int, int], sender: int, channels: int) -> bool:
    """Whether a receiver with `masks` gets a datagram of `sender` on `channels`: its mask for the
    sender, else its default (peer 0), else every channel, must share a bit with them."""
    mask = masks.get(sender, masks.get(0, ALL_CHANNELS))
    return mask & channels != 0


@dataclass(frozen=True)
class MediaHeader:
    """What the relay needs from a media datagram (kind 0 or 1)."""

    # Length of the HTTP datagram prefix (the quarter stream ID) at the start.
    prefix_length: int
    kind: int
    # The peer ID in the header (0: not stamped by the sender) and the offset just after it.
    peer_id: int
    peer_id_end: int
    # The channels the positions name; a header without positions counts as channel 0.
    channels: int


def read_media_header(data: bytes) -> MediaHeader | None:
    """The media header of a whole datagram (prefix included), or None when the datagram is not
    a media datagram or its header cannot be read. The body after the header is not examined."""
    if not data:
        return None
    prefix_length = 1 << (data[0] >> 6)
    if len(data) <= prefix_length or data[prefix_length] not in MEDIA_KINDS:
        return None
    kind = data[prefix_length]
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(data[prefix_length + 1 :])
    try:
        peer_id = unpacker.unpack()
        peer_id_end = prefix_length + 1 + unpacker.tell()
        positions = unpacker.unpack()
    except Exception:  # out of data or malformed: msgpack raises several types
        return None
    if not _is_uint(peer_id, MAX_PEER_ID) or not isinstance(positions, list) or len(positions) > MAX_POSITIONS:
        return None
    channels = 0
    for entry in positions:
        if not isinstance(entry, list) or len(entry) > 4 or not all(type(v) is int for v in entry):
            return None
        channel = entry[0] if entry else 0
        if not 0 <= channel <= 63:
            return None
        channels |= 1 << channel
    return MediaHeader(prefix_length, kind, peer_id, peer_id_end, channels or 1)


def relay_body(data: bytes, header: MediaHeader, sender: int) -> bytes:
    """The datagram without its prefix, with the sender's peer ID stamped into the header when
    the sender left it 0; everything after the peer ID is kept byte for byte."""
    if header.peer_id != 0:
        return data[header.prefix_length :]
    return bytes([header.kind]) + pack(sender) + data[header.peer_id_end :]


def datagram_prefix(session_stream_id: int) -> bytes:
    """The HTTP datagram prefix of a WebTransport session: its quarter stream ID."""
    return encode_uint_var(session_stream_id // 4)


# -- peer sockets ---------------------------------------------------------------------------------
# A socket address packs a reply flag, a peer ID (32 bits) and a port (20 bits) into 53 bits:
# (bit offset in the value, bit offset in the address, width) of each run.
_PEER_RUNS = ((0, 1, 4), (4, 8, 4), (8, 24, 8), (16, 37, 16))
_PORT_RUNS = ((0, 5, 3), (3, 12, 12), (15, 32, 5))
SOCKET_ADDRESS_LIMIT = 1 << 53
# The datagram kind of unreliable socket messages.
SOCKET_KIND = 2


def _gather(value: int, runs: tuple[tuple[int, int, int], ...]) -> int:
    return sum(((value >> to) & ((1 << width) - 1)) << frm for frm, to, width in runs)


def _scatter(value: int, runs: tuple[tuple[int, int, int], ...]) -> int:
    return sum(((value >> frm) & ((1 << width) - 1)) << to for frm, to, width in runs)


def socket_address(peer_id: int, port: int, reply: bool) -> int:
    return _scatter(peer_id, _PEER_RUNS) | _scatter(port, _PORT_RUNS) | int(reply)


def address_peer(address: int) -> int:
    return _gather(address, _PEER_RUNS)


def address_port(address: int) -> int:
    return _gather(address, _PORT_RUNS)


def restamp_address(address: int, sender: int) -> int:
    """The address as the receiving peer must see it: the peer ID names the sender; port and reply
    flag stay."""
    return socket_address(sender, address_port(address), bool(address & 1))


def read_socket_hello(value: Any) -> tuple[int, int, int] | None:
    """(address, priority, label) of a {"Socket": {...}} hello (map or array form), or None."""
    if not isinstance(value, dict) or len(value) != 1 or "Socket" not in value:
        return None
    content = value["Socket"]
    names = ("address", "priority", "label")
    if isinstance(content, (list, tuple)):
        content = dict(zip(names, content))
    if not isinstance(content, dict):
        return None
    address, priority, label = (content.get(n) for n in names)
    if not _is_uint(address, SOCKET_ADDRESS_LIMIT - 1):
        return None
    if any(type(v) is not int or not -(1 << 31) <= v < (1 << 31) for v in (priority, label)):
        return None
    return address, priority, label


def socket_hello(address: int, priority: int, label: int) -> bytes:
    return pack({"Socket": {"address": address, "priority": priority, "label": label}})


def restamp_socket_datagram(body: bytes, sender: int) -> tuple[int, bytes] | None:
    """A socket datagram without its prefix: (addressed peer, the body to forward with the address
    naming the sender), or None when it is not a readable socket datagram."""
    if not body or body[0] != SOCKET_KIND:
        return None
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(body[1:])
    try:
        address, priority, label = unpacker.unpack(), unpacker.unpack(), unpacker.unpack()
    except Exception:
        return None
    if not _is_uint(address, SOCKET_ADDRESS_LIMIT - 1) or not all(_is_uint(v, (1 << 31) - 1) for v in (priority, label)):
        return None
    payload = body[1 + unpacker.tell() :]
    head = bytes([SOCKET_KIND]) + pack(restamp_address(address, sender)) + pack(priority) + pack(label)
    return address_peer(address), head + payload
