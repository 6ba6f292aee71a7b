"""Runs examples/two_peers.py against local stand-ins of the service: a voice server (and the
gateway, when available) on 127.0.0.1 with certificates made for this run. Used by ./dev demo."""

from __future__ import annotations

import asyncio
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "examples"))

from devserver.tokens import room_token  # noqa: E402
from devserver.voice_server import VoiceServer  # noqa: E402

import two_peers  # noqa: E402


def main() -> int:
    with VoiceServer() as server:
        # The client trusts the local CA through SSL_CERT_FILE (read when the first pool connects).
        os.environ["SSL_CERT_FILE"] = server.ca_path
        tokens = [room_token(server.address, room_id="demo", user_id=name) for name in ("alice", "bob")]
        out = str(ROOT / "build" / "bob_heard.wav")
        ok = asyncio.run(two_peers.talk(f"https://{server.address}", tokens[0], tokens[1], out))
    print("speech arrived" if ok else "speech did NOT arrive")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
