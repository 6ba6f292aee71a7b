"""The local voice server as a process of its own, steered through its control channel (see
devserver/README.md), for the end-to-end benchmarks: the server's CPU is not the client's."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


class Server:
    """`python -m devserver.voice_server --port 0 --control [extra args]` and its control channel."""

    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-m", "devserver.voice_server", "--port", "0", "--control", *args],
            cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        self.info = json.loads(self.process.stdout.readline())

    def command(self, line: str | bytes) -> dict:
        """One command; a large one may be given as its encoded line (newline included), so that
        sending it allocates nothing here."""
        if isinstance(line, bytes):
            self.process.stdin.flush()
            self.process.stdin.buffer.write(line)
        else:
            self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        reply = json.loads(self.process.stdout.readline())
        if not reply.get("ok"):
            raise RuntimeError(reply)
        return reply

    def session_of_peer(self, peer_id: int) -> dict:
        """The session record (as JSON) of the peer."""
        for s in self.command("sessions")["sessions"]:
            if s.get("peer_id") == peer_id:
                return s
        raise RuntimeError(f"no session for peer {peer_id}")

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait(timeout=10)
