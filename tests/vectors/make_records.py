"""Writes records.json: room protocol records as packed by the independent `msgpack` package.

The C++ tests read the file and check that our writer produces the same bytes and our reader
understands them; tests/python/test_vectors.py checks that the committed file is what this
script makes, so the two never drift apart.
"""
import json
import os
import sys

import msgpack


def pos(channel, x, y, z):
    return {"x": {"bits": x}, "y": {"bits": y}, "z": {"bits": z}, "channel": channel}


CALLS = [
    {"Ping": {"id": 5}},
    {"Ping": {"id": 2**64 - 1}},
    {"SetChannelMasks": {"masks": [[7, 0x21]], "reset": True}},
    {"SetChannelMasks": {"masks": [[0, 2**64 - 1], [4000000000, 1]], "reset": False}},
    {"SendMessage": {"peer_ids": [1, 2, 300], "message": "hello"}},
    {"SendMessage": {"peer_ids": [], "message": {"f": 1.5, "kind": "chat", "l": [None, True], "n": -70000}}},
    {"ChangeSelf": {}},
    {"ChangeSelf": {"user_data": {"name": "alice"}, "tags": ["a", "b"], "parameters": {"k": 1}}},
    {"ChangeSelf": {"tags": []}},
]

# (description, hello fields in writing order, user_data given as raw bytes?)
HELLOS = [
    ("token only", {"token": "t"}),
    ("value user data", {"token": "t", "user_data": {}}),
    ("everything", {
        "token": "abc.def.ghi",
        "room_id": "lobby",
        "user_data": b"\x01\x02\x03",
        "parameters": {"a": [1, 2], "b": {"c": None}},
        "channel_masks": [[0, 3]],
        "positions": [pos(1, 16, 0, 0), pos(63, -24, 2**31 - 1, -(2**31))],
        "platform_identifiers": ["zelkp-2.0.1", "linux-x86_64"],
    }),
]


def to_jsonable(v):
    if isinstance(v, bytes):
        return {"$bytes": list(v)}
    if isinstance(v, dict):
        return {k: to_jsonable(x) for k, x in v.items()}
    if isinstance(v, list):
        return [to_jsonable(x) for x in v]
    return v


def build():
    out = {"calls": [], "hellos": [], "responses": [], "uni_hellos": []}
    for c in CALLS:
        out["calls"].append({"json": c, "msgpack": msgpack.packb(c).hex()})
    for name, h in HELLOS:
        out["hellos"].append({"name": name, "fields": to_jsonable(h), "msgpack": msgpack.packb({"Room": h}).hex()})
    for r in [{"Ok": {}}, {"Rejected": {"message": "room is full"}}]:
        out["responses"].append({"json": r, "msgpack": msgpack.packb(r).hex()})
    for s in [{"Socket": {"address": 34, "priority": 3, "label": 7}},
              {"Socket": {"address": 2**53 - 1, "priority": -1, "label": 2**31 - 1}}]:
        out["uni_hellos"].append({"json": s, "msgpack": msgpack.packb(s).hex()})
    return out


def render():
    return json.dumps(build(), indent=1, sort_keys=False) + "\n"


if __name__ == "__main__":
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "records.json")
    with open(path, "w") as f:
        f.write(render())
    sys.exit(0)
