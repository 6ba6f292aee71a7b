"""Runs examples/two_peers.py against local stand-ins of the service: a gateway and a voice server
on 127.0.0.1 with certificates made for this run. Used by ./dev demo."""

from __future__ import annotations

import asyncio
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "examples"))

from devserver.certs import make_certificates  # noqa: E402
from devserver.gateway import Gateway  # noqa: E402
from devserver.voice_server import VoiceServer, VoiceServerConfig  # noqa: E402

import two_peers  # noqa: E402


def main() -> int:
    certificates = make_certificates()
    with VoiceServer(VoiceServerConfig(certificates=certificates)) as server, Gateway(
        certificates=certificates, voice_address=server.address
    ) as gateway:
        # The client trusts the local CA through SSL_CERT_FILE (read when the first pool connects).
        os.environ["SSL_CERT_FILE"] = server.ca_path
        # Tokens as an application server signs them: good for the gateway only, which exchanges
        # them for voice-server tokens.
        tokens = [gateway.token(room_id="demo", user_id=name) for name in ("alice", "bob")]
        out = str(ROOT / "build" / "bob_heard.wav")
        ok = asyncio.run(two_peers.talk(gateway.url, tokens[0], tokens[1], out))
        print(f"gateway exchanged {len(gateway.requests)} tokens")
    print("speech arrived" if ok else "speech did NOT arrive")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
