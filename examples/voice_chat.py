"""Talk to the other people in a room: microphone -> encoder (echo cancellation fed by what is
played, voice activity detection) -> room; room -> one decoder per peer -> mix -> speaker.

    python examples/voice_chat.py --gateway https://gateway.example --token TOKEN
    python examples/voice_chat.py --gateway ... --token ... --input talk.wav --output heard.wav --duration 10

Audio devices go through `sounddevice` (PortAudio; `pip install sounddevice`). `--input FILE.wav`
and `--output FILE.wav` replace the microphone and the speaker (48 kHz or any rate sox can make;
mono or stereo, 16-bit); a file is read at the pace a microphone would deliver it. Every second a
line per peer shows its level and what its jitter buffer did. Ctrl-C leaves the room cleanly.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import math
import signal
import sys
import time
import wave
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

import ivra_voice

# A block of float32 samples, as the devices, the WAV files and the codec exchange them.
Samples = npt.NDArray[np.float32]

RATE = 48000
BLOCK = 960  # 20 ms at 48 kHz, mono
BLOCK_SECONDS = BLOCK / RATE
# The echo canceller's guess of the time between a block being played and its echo being captured.
PLAYBACK_DELAY_MS = 40


# -- audio ends: files or devices ---------------------------------------------------------------


class FileInput:
    """A WAV file as a microphone: mono blocks of 20 ms, then silence."""

    def __init__(self, path: str) -> None:
        with wave.open(path) as w:
            if w.getsampwidth() != 2 or w.getframerate() != RATE:
                raise SystemExit(f"{path}: needs 16-bit samples at {RATE} Hz (convert with sox -D)")
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768
            channels = w.getnchannels()
        self.samples = np.reshape(pcm, (-1, channels)).mean(axis=1).astype(np.float32)
        self.offset = 0
        self.start: float | None = None

    async def read(self) -> Samples:
        # Paced like a microphone: one block per 20 ms.
        if self.start is None:
            self.start = time.monotonic()
        due = self.start + (self.offset // BLOCK) * BLOCK_SECONDS
        await asyncio.sleep(max(0.0, due - time.monotonic()))
        block = self.samples[self.offset : self.offset + BLOCK]
        self.offset += BLOCK
        return np.pad(block, (0, BLOCK - len(block))) if len(block) < BLOCK else block

    def close(self) -> None:
        pass


class FileOutput:
    """A WAV file as a speaker: 16-bit mono at 48 kHz."""

    def __init__(self, path: str) -> None:
        self.wav = wave.open(path, "wb")
        self.wav.setnchannels(1)
        self.wav.setsampwidth(2)
        self.wav.setframerate(RATE)

    def write(self, block: Samples) -> None:
        self.wav.writeframes((block.clip(-1.0, 1.0) * 32767).astype("<i2").tobytes())

    def close(self) -> None:
        self.wav.close()


class DeviceInput:
    """The default microphone through sounddevice; its callback thread hands blocks to the loop."""

    def __init__(self) -> None:
        # Only needed when a device is used. It has no type information: its streams are Any here.
        import sounddevice  # type: ignore[import-untyped, unused-ignore]

        loop = asyncio.get_running_loop()
        self.blocks: asyncio.Queue[Samples] = asyncio.Queue(maxsize=50)

        def captured(data: Any, frames: int, _time: Any, _status: Any) -> None:
            block = data[:, 0].copy()
            loop.call_soon_threadsafe(self._offer, block)

        self.stream: Any = sounddevice.InputStream(samplerate=RATE, channels=1, dtype="float32", blocksize=BLOCK, callback=captured)
        self.stream.start()

    def _offer(self, block: Samples) -> None:
        if self.blocks.full():
            self.blocks.get_nowait()  # the oldest goes: capture must not fall behind
        self.blocks.put_nowait(block)

    async def read(self) -> Samples:
        return await self.blocks.get()

    def close(self) -> None:
        self.stream.stop()
        self.stream.close()


class DeviceOutput:
    """The default speaker through sounddevice."""

    def __init__(self) -> None:
        import sounddevice  # type: ignore[import-untyped, unused-ignore]

        self.stream: Any = sounddevice.OutputStream(samplerate=RATE, channels=1, dtype="float32", blocksize=BLOCK)
        self.stream.start()

    def write(self, block: Samples) -> None:
        self.stream.write(block[:, np.newaxis])

    def close(self) -> None:
        self.stream.stop()
        self.stream.close()


# -- the chat ----------------------------------------------------------------------------------


@dataclass
class Peer:
    decoder: ivra_voice.IvraDecoder
    block: Samples = field(default_factory=lambda: np.zeros(BLOCK, dtype=np.float32))
    level_sum: float = 0.0
    level_blocks: int = 0


class Chat:
    def __init__(self, room: ivra_voice.IvraRoom, args: argparse.Namespace) -> None:
        self.room = room
        self.args = args
        self.peers: dict[int, Peer] = {}
        self.others: set[int] = set()
        self.encoder = ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig(sample_rate=RATE, stereo=False))
        pipeline = self.encoder.pipeline
        # Echo cancellation learns from what the speaker plays (update_apm_playback below).
        self.apm = pipeline.insert_apm(
            0, RATE, False, ivra_voice.IvraApmConfig(echo_canceller=True, high_pass_filter=True)
        )
        self.vad = None
        if not args.no_vad:
            try:
                self.vad = pipeline.insert_vad(1, ivra_voice.IvraVadConfig())
            except ivra_voice.IvraError as e:
                print(f"voice activity detection is off: {e}", file=sys.stderr)
        self.decoder_config = ivra_voice.IvraAudioDecoderConfig(sample_rate=RATE, stereo=False)
        self.sent = 0

    async def receive(self) -> None:
        """Voice datagrams into the decoder of their sender."""
        stream = self.room.datagrams()
        while (datagram := await stream.__anext__()) is not None:
            peer = self.peers.get(datagram.peer_id)
            if peer is None:
                peer = self.peers[datagram.peer_id] = Peer(ivra_voice.IvraDecoder(self.decoder_config))
            peer.decoder.push(datagram.data)

    async def events(self) -> None:
        """Who is in the room."""
        stream = self.room.rpcs()
        while (rpc := await stream.__anext__()) is not None:
            name, fields = next(iter(rpc.items()))
            if name == "PeerJoined":
                self.others.add(fields["peer_id"])
                print(f"peer {fields['peer_id']} joined", flush=True)
            elif name == "PeerLeft":
                self.others.discard(fields["peer_id"])
                print(f"peer {fields['peer_id']} left", flush=True)
            elif name == "RoomStatusChanged":
                print(f"room {fields['status']} {fields['message']}".rstrip(), flush=True)

    async def talk(self, source: Any) -> None:
        """Captured blocks through the encoder into the room."""
        while True:
            block = await source.read()
            self.encoder.push(block)
            while (popped := self.encoder.pop()) is not None:
                self.room.send_datagram(popped[0])
                self.sent += 1

    async def listen(self, sink: Any) -> None:
        """Every 20 ms: one block from every peer's decoder, mixed, played, and shown to the echo
        canceller as what the speaker played."""
        start = time.monotonic()
        ticks = 0
        mix = np.zeros(BLOCK, dtype=np.float32)
        while True:
            mix[:] = 0
            for peer in self.peers.values():
                _written, silent = peer.decoder.pop_into(peer.block)
                if not silent:
                    mix += peer.block
                peer.level_sum += float(np.mean(np.square(peer.block)))
                peer.level_blocks += 1
            mix.clip(-1.0, 1.0, out=mix)
            sink.write(mix)
            self.encoder.pipeline.update_apm_playback(self.apm, mix, PLAYBACK_DELAY_MS)
            ticks += 1
            if ticks % 50 == 0:
                self.report()
            await asyncio.sleep(max(0.0, start + ticks * BLOCK_SECONDS - time.monotonic()))

    def report(self) -> None:
        for peer_id, peer in sorted(self.peers.items()):
            rms = math.sqrt(peer.level_sum / max(1, peer.level_blocks))
            level = 20 * math.log10(rms) if rms > 0 else -120.0
            stats = peer.decoder.dump()["decoder"]["jitter_buffer"]
            print(
                f"peer {peer_id}: level {level:6.1f} dBFS, packets {stats.get('packets_processed', 0)}, "
                f"lost {stats.get('audio_lost', 0)} (fec {stats.get('audio_lost_fec', 0)}), "
                f"late {stats.get('packets_too_late', 0)}",
                flush=True,
            )
            peer.level_sum, peer.level_blocks = 0.0, 0


async def run(args: argparse.Namespace) -> int:
    source = FileInput(args.input) if args.input else DeviceInput()
    sink = FileOutput(args.output) if args.output else DeviceOutput()
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room(args.gateway, args.token, room_name=args.room)
        chat = Chat(room, args)
        tasks = [asyncio.ensure_future(chat.events()), asyncio.ensure_future(chat.receive())]
        try:
            own, room_id, _ = await asyncio.wait_for(room.joined(), 15)
            print(f"joined room {room_id} as peer {own}", flush=True)
            if args.wait_for_peer:
                while not chat.others:
                    await asyncio.sleep(0.02)
            tasks += [asyncio.ensure_future(chat.listen(sink)), asyncio.ensure_future(chat.talk(source))]
            stop = asyncio.Event()
            loop = asyncio.get_running_loop()
            for sig in (signal.SIGINT, signal.SIGTERM):
                loop.add_signal_handler(sig, stop.set)
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(stop.wait(), args.duration)
            print(f"leaving; sent {chat.sent} datagrams", flush=True)
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            room.close()
            source.close()
            sink.close()
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description="Voice chat in an IVRA room.")
    parser.add_argument("--gateway", required=True, help="gateway URL (a bare host gets https://)")
    parser.add_argument("--token", required=True, help="room token")
    parser.add_argument("--room", help="room to join when the token allows several")
    parser.add_argument("--input", metavar="FILE.wav", help="read this file instead of the microphone")
    parser.add_argument("--output", metavar="FILE.wav", help="write what is heard here instead of the speaker")
    parser.add_argument("--duration", type=float, help="leave after this many seconds (default: until Ctrl-C)")
    parser.add_argument("--wait-for-peer", action="store_true", help="start talking once someone else is in the room")
    parser.add_argument("--no-vad", action="store_true", help="send every block, also when nobody speaks")
    return asyncio.run(run(parser.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
