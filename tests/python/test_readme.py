"""The README's Python examples run as written: each block is executed, and every name it uses
from ivra_voice exists, so that the examples cannot drift from the module. The encryption example
also runs against the local voice server."""

import asyncio
import re
from pathlib import Path

import pytest

import ivra_voice
from devserver.tokens import room_token

README = Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)


def test_the_readme_has_examples():
    assert len(BLOCKS) >= 3


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_example_runs(code):
    exec(compile(code, str(README), "exec"), {"__name__": "readme_example"})
    for cls, attr in re.findall(r"ivra_voice\.(Ivra\w+)(?:\.(\w+))?", code):
        assert hasattr(ivra_voice, cls), cls
        if attr:
            assert hasattr(getattr(ivra_voice, cls), attr), f"{cls}.{attr}"
    # Methods called on the objects the examples make.
    for method in re.findall(r"\b(?:room|decoder|pool|generator)\.(\w+)\(", code):
        assert any(hasattr(getattr(ivra_voice, c), method) for c in dir(ivra_voice) if c.startswith("Ivra")), method


async def test_encryption_example_prints_each_peers_status(voice_server, trust_dev_ca, capsys):
    """Two peers with the same password, one already in the room when the other joins: each
    prints the other one as encrypted, although neither's user data changes after its join."""
    (code,) = [code for code in BLOCKS if "IvraCipher(" in code]
    names = {"__name__": "readme_example"}
    exec(compile(code, str(README), "exec"), names)
    join_encrypted = names["join_encrypted"]
    loop = asyncio.get_running_loop()
    async with ivra_voice.IvraConnectionPool() as pool:
        peers = []
        for index, user in enumerate(("alice", "bob")):
            token = room_token(voice_server.address, room_id="readme", user_id=user)
            peers.append(asyncio.create_task(join_encrypted(pool, "gateway.invalid", token)))
            await asyncio.to_thread(voice_server.wait_joined, index, 10.0)
        ids = [voice_server.wait_joined(index).peer_id for index in range(2)]
        want = {f"{peer_id} IvraCryptoPeerStatus.Encrypted" for peer_id in ids}
        printed = []
        deadline = loop.time() + 10
        while not want <= set(printed) and loop.time() < deadline:
            await asyncio.sleep(0.02)
            printed += capsys.readouterr().out.splitlines()
        for peer in peers:
            peer.cancel()
        await asyncio.gather(*peers, return_exceptions=True)
    assert want <= set(printed), printed
    assert len(printed) == 2, printed
