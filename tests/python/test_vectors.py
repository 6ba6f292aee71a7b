import importlib.util
import os

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.path.join(HERE, "..", "vectors")


def _generator():
    loader = importlib.util.spec_from_file_location("make_records", os.path.join(VECTORS, "make_records.py"))
    mod = importlib.util.module_from_spec(loader)
    loader.loader.exec_module(mod)
    return mod


def test_committed_record_vectors_are_what_msgpack_packs():
    with open(os.path.join(VECTORS, "records.json")) as f:
        committed = f.read()
    assert committed == _generator().render(), "run tests/vectors/make_records.py and commit records.json"


def test_known_vectors():
    assert msgpack.packb({"Ping": {"id": 5}}).hex() == "81a450696e6781a2696405"
    assert msgpack.packb({"SetChannelMasks": {"masks": [[7, 0x21]], "reset": True}}) == (
        b"\x81\xafSetChannelMasks\x82\xa5masks\x91\x92\x07\x21\xa5reset\xc3"
    )
