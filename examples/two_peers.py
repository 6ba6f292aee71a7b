"""Two peers in one room: Alice speaks a sentence, Bob hears it and saves it as a WAV file.

This is the shape of a real voice client:

- join the room through the gateway with a signed token and wait for ``joined()``;
- the speaker pushes captured samples into an ``IvraEncoder`` and sends every popped datagram
  with ``send_datagram``, one 20 ms block at a time;
- the listener reads ``datagrams()``, keeps one ``IvraDecoder`` per remote peer, and pops
  20 ms of audio per tick of its playback clock.

Run it with ``./dev demo``, which starts the local gateway and voice server first, or against
your own servers::

    python examples/two_peers.py --gateway https://gateway.example --token-a ... --token-b ...
"""

from __future__ import annotations

import argparse
import asyncio
import math
import os
import subprocess
import sys
import tempfile
import time
import wave
from array import array
from typing import Any

import ivra_voice

BLOCK_SECONDS = 0.02
OUTPUT_RATE = 48000


def speech(text: str) -> tuple[array[float], int]:
    """A sentence spoken by espeak-ng, as float samples and their rate."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-w", path, text], check=True)
        with wave.open(path) as w:
            rate = w.getframerate()
            pcm = array("h", w.readframes(w.getnframes()))
    return array("f", (s / 32768.0 for s in pcm)), rate


async def speak(room: ivra_voice.IvraRoom, samples: array[float], rate: int) -> int:
    """Sends the samples in real time; returns the number of datagrams sent."""
    encoder = ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig(sample_rate=rate))
    block = int(rate * BLOCK_SECONDS)
    sent = 0
    start = time.monotonic()
    for i, offset in enumerate(range(0, len(samples) + block, block)):
        encoder.push(samples[offset : offset + block] or array("f", bytes(4 * block)))
        while (popped := encoder.pop()) is not None:
            room.send_datagram(popped[0])
            sent += 1
        # Pace like a microphone would.
        await asyncio.sleep(max(0.0, start + (i + 1) * BLOCK_SECONDS - time.monotonic()))
    return sent


async def listen(room: ivra_voice.IvraRoom, seconds: float) -> tuple[array[float], int, dict[str, Any]]:
    """Plays out what arrives for `seconds`; returns the audio, the datagram count and a decoder dump."""
    decoders: dict[int, ivra_voice.IvraDecoder] = {}
    received = 0

    async def receive() -> None:
        nonlocal received
        async for datagram in room.datagrams():
            if datagram is None:
                return
            decoder = decoders.get(datagram.peer_id)
            if decoder is None:
                decoder = decoders[datagram.peer_id] = ivra_voice.IvraDecoder(
                    ivra_voice.IvraAudioDecoderConfig(sample_rate=OUTPUT_RATE)
                )
            decoder.push(datagram.data)
            received += 1

    receiver = asyncio.create_task(receive())
    out = array("f")
    frame = int(OUTPUT_RATE * BLOCK_SECONDS)
    start = time.monotonic()
    ticks = int(seconds / BLOCK_SECONDS)
    for tick in range(ticks):
        await asyncio.sleep(max(0.0, start + (tick + 1) * BLOCK_SECONDS - time.monotonic()))
        if decoders:
            mixed = [0.0] * frame
            for decoder in decoders.values():
                samples, _silent = decoder.pop(frame)
                mixed = [a + b for a, b in zip(mixed, samples)]
            out.extend(mixed)
        else:
            out.extend([0.0] * frame)
    receiver.cancel()
    dump = next(iter(decoders.values())).dump() if decoders else {}
    return out, received, dump


def write_wav(path: str, samples: array[float], rate: int) -> None:
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(array("h", (max(-32768, min(32767, int(s * 32767))) for s in samples)).tobytes())


def rms(samples: array[float]) -> float:
    return math.sqrt(sum(s * s for s in samples) / max(1, len(samples)))


async def talk(gateway: str, token_a: str, token_b: str, wav_path: str, parameters: dict[str, Any] | None = None) -> bool:
    samples, rate = speech("Hello Bob, this is Alice speaking through the voice room.")
    async with ivra_voice.IvraConnectionPool() as pool:
        started = time.monotonic()
        alice = pool.join_room(gateway, token_a, room_name="demo", parameters=parameters)
        bob = pool.join_room(gateway, token_b, room_name="demo", parameters=parameters)
        (alice_id, room_id, _), (bob_id, _, _) = await asyncio.gather(alice.joined(), bob.joined())
        print(f"joined room {room_id!r} in {(time.monotonic() - started) * 1000:.0f} ms: alice={alice_id} bob={bob_id}")

        duration = len(samples) / rate + 0.5
        listening = asyncio.create_task(listen(bob, duration))
        sent = await speak(alice, samples, rate)
        heard, received, dump = await listening
        stats = alice.stats
        rtt = f"{stats.rtt:.2f} ms" if stats else "n/a"
        print(f"alice sent {sent} datagrams, bob received {received}; round-trip time {rtt}")
        if dump:
            print(f"bob's decoder: {dump}")
        write_wav(wav_path, heard, OUTPUT_RATE)
        level = rms(heard)
        print(f"wrote {wav_path}: {len(heard) / OUTPUT_RATE:.1f} s of audio, level {20 * math.log10(level + 1e-12):.1f} dBFS")
        return received >= 0.9 * sent and level > 0.005


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").partition("\n")[0])
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--token-a", required=True)
    parser.add_argument("--token-b", required=True)
    parser.add_argument("--out", default="bob_heard.wav")
    args = parser.parse_args()
    ok = asyncio.run(talk(args.gateway, args.token_a, args.token_b, args.out))
    print("speech arrived" if ok else "speech did NOT arrive")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
