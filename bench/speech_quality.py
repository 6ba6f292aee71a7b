"""Speech quality through the real path: PESQ-WB and STOI of speech sent with IvraEncoder through the
local voice server and an impairing UDP relay, played out by IvraDecoder, against the anchor a
minimal client would be (raw libopus through ctypes with the same encoder settings, a fixed 80 ms
playout buffer, FEC from the next packet), in the same run over the same network.

The material is espeak-ng sentences in several voices and recorded human speech (the channel
announcements that Debian's alsa-utils ships), each utterance levelled to -26 dBFS, with pauses
between them. One sender room streams every configuration at once in real time, one 20 ms block
per tick: IvraEncoder with the default voice config, with the music preset, and with VAD and APM
on its pipeline, and the raw-libopus anchors for the voice and the music settings. A receiver room
joins through the relay, which loses and delays the packets from the server to it; it stamps every
datagram with its arrival time. Each stream is then played out on a 20 ms playback clock exactly
as a real-time loop would: the datagrams go into the decoder at their arrival times, one pop per
tick. Playing out afterwards lets one recorded network run be heard at several clock phases.

Delay is mouth to ear: from the capture time of a sample at the sender to the time its decoded
copy is played, found per utterance by cross-correlation. The jitter-buffer columns come from the
decoder's dump and the arrivals: rewinds (a late packet played after its frame was concealed,
each one lengthening the playout by a frame), the delay added between the first and the last
utterance, frames dropped to shorten the buffer, and losses whose next packet had arrived but
that were concealed without its FEC data. A sweep over where the stream's first packet fell
between two pops shows how the anchoring decides whether FEC can act.

    PYTHONPATH=build/dev/python .venv/bin/python bench/speech_quality.py [--quick] [--libopus PATH]

--libopus (or IVRA_LIBOPUS) names the libopus the anchor loads; it must be the build the module
links. The default is the shared copy of the module's own build at build/<tree>/reference/libopus.so
when the build made one, else the one ctypes.util.find_library finds.
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import ctypes.util
import json
import math
import multiprocessing
import os
import pickle
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import wave
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import msgpack
import numpy as np
from pesq import pesq
from pystoi import stoi
from scipy.signal import resample_poly

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import ivra_voice  # noqa: E402
from bench.server_process import Server  # noqa: E402
from devserver.tokens import room_token  # noqa: E402

RATE = 48000
BLOCK = 960  # frames per 20 ms
TICK = 0.02
LEVEL_DBFS = -26.0
ANCHOR_BUFFER = 0.080

SENTENCES = [
    ("en-us", "The birch canoe slid on the smooth planks, and glue the sheet to the dark blue background."),
    ("en-gb+f3", "It is easy to tell the depth of a well. These days a chicken leg is a rare dish."),
    ("en-gb-scotland+m3", "Rice is often served in round bowls, and the juice of lemons makes fine punch."),
    ("en-029+f4", "The box was thrown beside the parked truck. Four hours of steady work faced us."),
]
# Recorded speech shipped by alsa-utils, two announcements per utterance.
RECORDED_DIR = Path("/usr/share/sounds/alsa")
RECORDED = [
    ("Front_Left", "Front_Right"),
    ("Rear_Left", "Rear_Right"),
    ("Side_Left", "Side_Right"),
    ("Front_Center", "Rear_Center"),
]

# name, loss share, burst length, extra delay range in ms, (stall period, stall length) in ms
CONDITIONS = [
    ("clean", 0.0, 1, (0, 0), (0, 0)),
    ("loss 2%", 0.02, 1, (0, 0), (0, 0)),
    ("loss 5%", 0.05, 1, (0, 0), (0, 0)),
    ("loss 10%", 0.10, 1, (0, 0), (0, 0)),
    ("loss 20%", 0.20, 1, (0, 0), (0, 0)),
    ("loss 5% bursts of 3", 0.05, 3, (0, 0), (0, 0)),
    ("jitter 20-60 ms", 0.0, 1, (20, 60), (0, 0)),
    ("stall 100 ms per 6 s", 0.0, 1, (0, 0), (6000, 100)),
]
QUICK_CONDITIONS = ("clean", "loss 5%", "loss 10%", "jitter 20-60 ms", "stall 100 ms per 6 s")

# Phases of the receiver's playback clock after the nominal send tick, in ms; every figure of the
# main table is the mean over them, since a real receiver's clock has any phase.
PHASES_MS = (2.5, 7.5, 12.5, 17.5)
# Margins for the anchoring figure: how long before a pop the stream's first packet arrived, in ms.
SWEEP_MARGINS_MS = (0.5, 1.0, 2.0, 3.0, 5.0, 10.0, 15.0, 19.5)

OPUS_APPLICATION_VOIP, OPUS_APPLICATION_AUDIO = 2048, 2049
OPUS_SIGNAL_VOICE, OPUS_SIGNAL_MUSIC = 3001, 3002
OPUS_SET_BITRATE, OPUS_SET_VBR, OPUS_SET_INBAND_FEC = 4002, 4006, 4012
OPUS_SET_PACKET_LOSS_PERC, OPUS_SET_VBR_CONSTRAINT, OPUS_SET_SIGNAL = 4014, 4020, 4024
INV_SQRT2 = np.float32(0.70710677)


# --- Material ------------------------------------------------------------------------------------


def load_wav(path: Path) -> np.ndarray:
    """A file converted by sox (no dither) to 48 kHz mono float32."""
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "x.wav"
        subprocess.run(["sox", "-D", str(path), "-r", str(RATE), "-c", "1", "-b", "16", str(out)], check=True)
        with wave.open(str(out)) as w:
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm.astype(np.float32) / 32768.0


def active_level(x: np.ndarray) -> float:
    """RMS over the 20 ms frames within 30 dB of the loudest one (a simple active speech level)."""
    frames = x[: len(x) // BLOCK * BLOCK].reshape(-1, BLOCK)
    power = (frames.astype(np.float64) ** 2).mean(axis=1)
    active = power[power > power.max() * 1e-3]
    return float(np.sqrt(active.mean()))


def trim(x: np.ndarray) -> np.ndarray:
    """Drops leading and trailing near-silence (keeping 50 ms)."""
    above = np.nonzero(np.abs(x) > 0.01 * np.abs(x).max())[0]
    pad = RATE // 20
    return x[max(0, above[0] - pad) : above[-1] + pad]


@dataclass
class Utterance:
    name: str
    start: int  # first sample in the signal
    end: int


def material(quick: bool) -> tuple[np.ndarray, list[Utterance]]:
    """The signal (48 kHz mono float32) and where each utterance lies in it."""
    pieces: list[tuple[str, np.ndarray]] = []
    sentences = SENTENCES[:2] if quick else SENTENCES
    recorded = RECORDED[:1] if quick else RECORDED
    with tempfile.TemporaryDirectory() as tmp:
        for voice, text in sentences:
            path = Path(tmp) / "s.wav"
            subprocess.run(["espeak-ng", "-v", voice, "-w", str(path), text], check=True)
            pieces.append((f"espeak {voice}", trim(load_wav(path))))
    for names in recorded:
        if not all((RECORDED_DIR / f"{n}.wav").exists() for n in names):
            sys.exit(f"recorded speech missing in {RECORDED_DIR} (Debian package alsa-utils; ./dev setup installs it)")
        gap = np.zeros(RATE // 5, dtype=np.float32)
        a, b = (trim(load_wav(RECORDED_DIR / f"{n}.wav")) for n in names)
        pieces.append((f"recorded {names[0]}+{names[1]}", np.concatenate([a, gap, b])))
    lead, pause, tail = int(0.4 * RATE), int(0.8 * RATE), int(1.0 * RATE)
    parts, utterances, at = [np.zeros(lead, dtype=np.float32)], [], lead
    target = 10 ** (LEVEL_DBFS / 20)
    for name, x in pieces:
        x = (x * (target / active_level(x))).astype(np.float32)
        utterances.append(Utterance(name, at, at + len(x)))
        parts += [x, np.zeros(pause, dtype=np.float32)]
        at += len(x) + pause
    parts.append(np.zeros(tail, dtype=np.float32))
    signal = np.concatenate(parts)
    signal = np.concatenate([signal, np.zeros(-len(signal) % BLOCK, dtype=np.float32)])
    return signal, utterances


# --- Raw libopus (the anchor) ----------------------------------------------------------------------


def default_libopus() -> str:
    """The module's own libopus where the build put a shared copy of it beside python/
    (build/<tree>/reference/libopus.so), else the system's."""
    beside = Path(ivra_voice.__file__).resolve().parents[2] / "reference" / "libopus.so"
    if beside.exists():
        return str(beside)
    return ctypes.util.find_library("opus") or "libopus.so.0"


class Opus:
    """libopus through ctypes."""

    def __init__(self, path: str) -> None:
        lib = ctypes.CDLL(path)
        lib.opus_get_version_string.restype = ctypes.c_char_p
        lib.opus_encoder_create.restype = ctypes.c_void_p
        lib.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        lib.opus_encode_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int32]
        lib.opus_encoder_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.opus_decoder_create.restype = ctypes.c_void_p
        lib.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        lib.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.opus_encoder_destroy.argtypes = [ctypes.c_void_p]
        lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
        self.lib, self.path = lib, path
        self.version = lib.opus_get_version_string().decode()


class RawEncoder:
    """A stereo 48 kHz libopus encoder set up as IvraEncoder sets up its own."""

    def __init__(self, opus: Opus, voip: bool, bitrate: int, loss_perc: int = 15) -> None:
        lib = opus.lib
        err = ctypes.c_int(0)
        self.lib = lib
        self.state = lib.opus_encoder_create(RATE, 2, OPUS_APPLICATION_VOIP if voip else OPUS_APPLICATION_AUDIO, ctypes.byref(err))
        if err.value != 0:
            raise RuntimeError(f"opus_encoder_create: {err.value}")

        def ctl(request: int, value: int) -> int:
            return lib.opus_encoder_ctl(self.state, request, ctypes.c_int(value))

        # FEC mode 2 where the library has it, else 1: the same order as the module.
        if ctl(OPUS_SET_INBAND_FEC, 2) != 0 and ctl(OPUS_SET_INBAND_FEC, 1) != 0:
            raise RuntimeError("OPUS_SET_INBAND_FEC refused")
        for request, value in (
            (OPUS_SET_VBR, 0),
            (OPUS_SET_VBR_CONSTRAINT, 0),
            (OPUS_SET_PACKET_LOSS_PERC, loss_perc),
            (OPUS_SET_BITRATE, bitrate),
            (OPUS_SET_SIGNAL, OPUS_SIGNAL_VOICE if voip else OPUS_SIGNAL_MUSIC),
        ):
            if ctl(request, value) != 0:
                raise RuntimeError(f"opus_encoder_ctl({request}) refused")
        self.out = ctypes.create_string_buffer(1270)

    def encode(self, frames: np.ndarray) -> bytes:
        """One 20 ms block of interleaved stereo float32."""
        n = self.lib.opus_encode_float(self.state, frames.ctypes.data, BLOCK, self.out, len(self.out))
        if n < 0:
            raise RuntimeError(f"opus_encode_float: {n}")
        return self.out.raw[:n]

    def close(self) -> None:
        self.lib.opus_encoder_destroy(self.state)


class RawDecoder:
    def __init__(self, opus: Opus) -> None:
        err = ctypes.c_int(0)
        self.lib = opus.lib
        self.state = self.lib.opus_decoder_create(RATE, 2, ctypes.byref(err))
        if err.value != 0:
            raise RuntimeError(f"opus_decoder_create: {err.value}")
        self.pcm = np.zeros(2 * BLOCK, dtype=np.float32)

    def decode(self, packet: bytes | None, fec: bool) -> np.ndarray:
        n = self.lib.opus_decode_float(self.state, packet, len(packet) if packet else 0, self.pcm.ctypes.data, BLOCK, int(fec))
        if n != BLOCK:
            raise RuntimeError(f"opus_decode_float: {n}")
        return self.pcm.copy()

    def close(self) -> None:
        self.lib.opus_decoder_destroy(self.state)


def audio_datagram(seq: int, time_point: int, payload: bytes, ssrc: int) -> bytes:
    """A voice datagram as the module writes one: prefix, kind 1, peer 0 (the room fills it in),
    channel 0 at the origin, then the audio map with 32-bit sequence, time point and stream ID."""
    body = b"\x84" + b"\x01\xce" + struct.pack(">I", seq) + b"\x02\xce" + struct.pack(">I", time_point)
    body += b"\x04" + msgpack.packb(payload, use_bin_type=True) + b"\x05\xce" + struct.pack(">I", ssrc)
    return b"\x00\x01\x00\x91\x90" + body


def parse_audio(datagram: bytes) -> tuple[int, int, int, bytes] | None:
    """(ssrc, sequence, time point, payload) of an audio datagram, else None."""
    if len(datagram) < 2 or datagram[0] != 0 or datagram[1] != 1:
        return None
    unpacker = msgpack.Unpacker(raw=True, strict_map_key=False)
    unpacker.feed(datagram[2:])
    unpacker.unpack()  # peer ID
    unpacker.unpack()  # positions
    audio = unpacker.unpack()
    return audio[5], audio[1], audio[2], audio[4]


# --- Streams -------------------------------------------------------------------------------------


def ours_voice() -> ivra_voice.IvraEncoder:
    return ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig(sample_rate=RATE))


def ours_music() -> ivra_voice.IvraEncoder:
    return ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig.music_stereo(RATE))


def ours_vad_apm() -> ivra_voice.IvraEncoder:
    """The default voice config with what a voice chat switches on: echo cancellation, high-pass
    filter, moderate noise suppression and the second gain controller, then the VAD."""
    encoder = ours_voice()
    apm = ivra_voice.IvraApmConfig(
        echo_canceller=True,
        high_pass_filter=True,
        noise_suppression_level=ivra_voice.IvraNoiseSuppressionLevel.Moderate,
        gain_controller_version=ivra_voice.IvraGainControllerVersion.V2,
    )
    encoder.pipeline.insert_apm(0, RATE, False, apm)
    encoder.pipeline.insert_vad(1, ivra_voice.IvraVadConfig())
    return encoder


@dataclass
class Stream:
    """One sending configuration: either an IvraEncoder or a raw-libopus anchor."""

    name: str
    stereo: bool  # the caller's samples (and the played-out copy) are stereo
    make_ours: object = None  # callable returning an IvraEncoder
    anchor: tuple[bool, int] | None = None  # (voip, bitrate) of a raw anchor
    compare_to: str = ""  # the anchor this configuration is compared with
    ssrc: int = 0
    encoder: object = None
    sent: int = 0

    def start(self, opus: Opus, ssrc: int) -> None:
        if self.anchor is not None:
            self.encoder = RawEncoder(opus, *self.anchor)
            self.ssrc = ssrc
            self.seq, self.time_point = 1000, 90000
        else:
            self.encoder = self.make_ours()
        self.sent = 0

    def block(self, mono: np.ndarray) -> list[bytes]:
        """The datagrams for one 20 ms block of the signal."""
        if self.anchor is not None:
            # The module's mono ingress: both channels carry the sample times 1/sqrt(2).
            frames = np.repeat(mono if self.stereo else mono * INV_SQRT2, 2).astype(np.float32)
            payload = self.encoder.encode(frames)
            out = [audio_datagram(self.seq, self.time_point, payload, self.ssrc)]
            self.seq, self.time_point = self.seq + 1, self.time_point + 1800
            return out
        self.encoder.push(np.repeat(mono, 2) if self.stereo else mono)
        out = []
        while (popped := self.encoder.pop()) is not None:
            if not self.ssrc and (audio := parse_audio(popped[0])):
                self.ssrc = audio[0]
            out.append(popped[0])
        return out


def make_streams() -> list[Stream]:
    return [
        Stream("voice (default)", False, ours_voice, compare_to="anchor voice"),
        Stream("music preset", True, ours_music, compare_to="anchor music"),
        Stream("voice + APM + VAD", False, ours_vad_apm, compare_to="anchor voice"),
        Stream("anchor voice", False, anchor=(True, 32000)),
        Stream("anchor music", True, anchor=(False, 128000)),
    ]


# --- The network run -----------------------------------------------------------------------------


class Relay:
    """bench/impair_proxy.py as a process of its own."""

    def __init__(self, server_port: int) -> None:
        self.process = subprocess.Popen(
            [sys.executable, str(ROOT / "bench" / "impair_proxy.py"), "--server", f"127.0.0.1:{server_port}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        self.port = json.loads(self.process.stdout.readline())["port"]

    def command(self, line: str) -> dict:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        reply = json.loads(self.process.stdout.readline())
        if not reply.get("ok"):
            raise RuntimeError(reply)
        return reply

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait(timeout=10)


@dataclass
class Recording:
    """What one network run produced."""

    t_start: float  # capture time of the signal's first sample (perf_counter)
    arrivals: dict[str, list[tuple[float, bytes]]]  # per stream: (arrival time, datagram)
    relay: dict = field(default_factory=dict)
    late_ticks: int = 0  # sender ticks that ran more than 5 ms late


async def network_run(server: Server, relay: Relay, condition, signal: np.ndarray, opus: Opus, seed: int, run_no: int) -> Recording:
    name, loss, burst, delay, stall = condition
    streams = make_streams()
    for i, s in enumerate(streams):
        s.start(opus, ssrc=0x51000000 + i)
    address = server.info["address"]
    arrivals: list[tuple[float, bytes]] = []
    async with ivra_voice.IvraConnectionPool() as pool:
        sender = pool.join_room(f"https://{address}", room_token(address, room_id=f"q{run_no}", user_id="speaker"))
        relayed = f"localhost:{relay.port}"
        receiver = pool.join_room(f"https://{relayed}", room_token(relayed, room_id=f"q{run_no}", user_id="listener"))
        await asyncio.wait_for(asyncio.gather(sender.joined(), receiver.joined()), 10)
        relay.command(f"impair {loss} {burst} {delay[0]} {delay[1]} {seed} {stall[0]} {stall[1]}")
        stream = receiver.datagrams()

        async def receive() -> None:
            async for datagram in stream:
                if datagram is None:
                    return
                arrivals.append((time.perf_counter(), datagram.data))

        receiving = asyncio.ensure_future(receive())
        await asyncio.sleep(0.2)
        blocks = len(signal) // BLOCK
        t_start = time.perf_counter() + 0.05
        late = 0
        for k in range(blocks):
            # Block k is complete once its last sample has been captured.
            due = t_start + (k + 1) * TICK
            wait = due - time.perf_counter()
            if wait > 0:
                await asyncio.sleep(wait)
            elif wait < -0.005:
                late += 1
            mono = signal[k * BLOCK : (k + 1) * BLOCK]
            for s in streams:
                for d in s.block(mono):
                    sender.send_datagram(d)
                    s.sent += 1
        await asyncio.sleep(0.3 + (delay[1] + stall[1]) / 1000)
        relay_stats = relay.command("stats")
        relay.command("clear")
        receiving.cancel()
        try:
            await receiving
        except asyncio.CancelledError:
            pass
    by_ssrc = {s.ssrc: s.name for s in streams}
    per_stream: dict[str, list[tuple[float, bytes]]] = {s.name: [] for s in streams}
    for t, d in arrivals:
        audio = parse_audio(d)
        if audio and audio[0] in by_ssrc:
            per_stream[by_ssrc[audio[0]]].append((t, d))
    for s in streams:
        if s.anchor is not None:
            s.encoder.close()
    return Recording(t_start, per_stream, relay_stats, late)


# --- Playout -------------------------------------------------------------------------------------


def play_ours(arrivals: list[tuple[float, bytes]], p_start: float, pops: int, stereo: bool) -> tuple[np.ndarray, dict]:
    """IvraDecoder fed at the arrival times and popped once per tick from p_start; mono output
    (the left channel for a stereo stream)."""
    decoder = ivra_voice.IvraDecoder(ivra_voice.IvraAudioDecoderConfig(sample_rate=RATE, stereo=stereo))
    width = 2 * BLOCK if stereo else BLOCK
    out = np.zeros(pops * width, dtype=np.float32)
    i = 0
    for n in range(pops):
        now = p_start + n * TICK
        while i < len(arrivals) and arrivals[i][0] <= now:
            decoder.push(arrivals[i][1])
            i += 1
        decoder.pop_into(out[n * width : (n + 1) * width])
    return (out[::2] if stereo else out), decoder.dump()["decoder"]["jitter_buffer"]


def play_anchor(opus: Opus, arrivals: list[tuple[float, bytes]], p_start: float, pops: int, stereo: bool) -> tuple[np.ndarray, dict]:
    """The minimal client: the first packet's frame plays at the first tick 80 ms after it arrived,
    every later frame one tick later; a missing frame is decoded from the next packet's FEC data
    when that has arrived, else concealed; late packets are dropped."""
    decoder = RawDecoder(opus)
    out = np.zeros(pops * BLOCK, dtype=np.float32)
    packets: dict[int, tuple[float, bytes]] = {}
    for t, d in arrivals:
        _, _, tp, payload = parse_audio(d)
        packets.setdefault((tp - 90000) // 1800, (t, payload))
    stats = {"played": 0, "fec": 0, "concealed": 0}
    if not packets:
        return out, stats
    t0, first = min((t, i) for i, (t, _) in packets.items())
    m0 = math.ceil((t0 + ANCHOR_BUFFER - p_start) / TICK - 1e-9)
    last = max(packets)
    for m in range(max(0, m0), pops):
        frame = first + (m - m0)
        if frame > last:
            break
        now = p_start + m * TICK
        here = packets.get(frame)
        after = packets.get(frame + 1)
        if here and here[0] <= now:
            pcm = decoder.decode(here[1], False)
            stats["played"] += 1
        elif after and after[0] <= now:
            pcm = decoder.decode(after[1], True)
            stats["fec"] += 1
        else:
            pcm = decoder.decode(None, False)
            stats["concealed"] += 1
        left, right = pcm[0::2], pcm[1::2]
        out[m * BLOCK : (m + 1) * BLOCK] = left if stereo else (left + right) * INV_SQRT2
    decoder.close()
    return out, stats


# --- Scoring -------------------------------------------------------------------------------------


@dataclass
class Score:
    pesq: float
    stoi: float
    level_db: float
    delay_ms: float


def to16k(x: np.ndarray) -> np.ndarray:
    return resample_poly(x.astype(np.float64), 1, 3)


def score_utterance(signal: np.ndarray, u: Utterance, out: np.ndarray, offset: float) -> Score:
    """Finds the utterance in the output (delay 0..600 ms) and scores the aligned copy. `offset` is
    the playback clock's start minus the capture clock's start, in seconds."""
    pad = RATE // 10
    ref = signal[u.start - pad : u.end + pad]
    lo = int(round(-offset * RATE))
    hi = lo + int(0.6 * RATE)
    seg_start = u.start - pad + lo
    seg = out[max(0, seg_start) : u.end + pad + hi]
    if seg_start < 0:
        seg = np.concatenate([np.zeros(-seg_start, dtype=np.float32), seg])
    n = 1 << int(math.ceil(math.log2(len(seg) + len(ref))))
    xc = np.fft.irfft(np.fft.rfft(seg, n) * np.conj(np.fft.rfft(ref, n)), n)[: hi - lo + 1]
    shift = int(np.argmax(xc))
    deg = seg[shift : shift + len(ref)]
    if len(deg) < len(ref):
        deg = np.concatenate([deg, np.zeros(len(ref) - len(deg), dtype=np.float32)])
    lag = lo + shift
    r16, d16 = to16k(ref), to16k(deg)
    try:
        p = float(pesq(16000, r16, d16, "wb"))
    except Exception:  # noqa: BLE001 - no utterance found in a broken output
        p = float("nan")
    s = float(stoi(r16, d16, 16000, extended=False))
    level = 20 * math.log10(max(1e-9, float(np.sqrt(np.mean(deg.astype(np.float64) ** 2)))) / float(np.sqrt(np.mean(ref.astype(np.float64) ** 2))))
    return Score(p, s, level, (offset + lag / RATE) * 1000)


@dataclass
class Result:
    scores: list[Score]  # per utterance and phase
    first_delay: list[float]  # per phase: delay of the first and the last utterance
    last_delay: list[float]
    jitter: list[dict]  # per phase: decoder statistics (ours) or the anchor's counts

    def mean(self, attr: str) -> float:
        values = [getattr(s, attr) for s in self.scores if not math.isnan(getattr(s, attr))]
        return statistics.fmean(values) if values else float("nan")


def material_mean(r: Result, utterances: list[Utterance], prefix: str) -> float:
    """Mean PESQ over the utterances whose name starts with `prefix` (scores run utterance by
    utterance within each phase)."""
    values = [x.pesq for i, x in enumerate(r.scores) if utterances[i % len(utterances)].name.startswith(prefix) and not math.isnan(x.pesq)]
    return statistics.fmean(values) if values else float("nan")


def recoverable_losses(arrivals: list[tuple[float, bytes]]) -> int:
    """Frames that never arrived although the packet after them did: what FEC could restore."""
    frames = set()
    for _, d in arrivals:
        frames.add(parse_audio(d)[2] // 1800)
    if not frames:
        return 0
    return sum(1 for f in range(min(frames), max(frames)) if f not in frames and f + 1 in frames)


def evaluate(opus: Opus, stream: Stream, rec: Recording, signal: np.ndarray, utterances: list[Utterance], phases_ms, with_scores: bool = True, margin: bool = False) -> Result:
    """Plays the stream out with the playback clock at each phase: after the sender's tick, or
    with `margin`, so that the first pop after the stream's first packet comes that long after it."""
    pops = len(signal) // BLOCK + 40
    result = Result([], [], [], [])
    arrivals = rec.arrivals[stream.name]
    for phase in phases_ms:
        if margin:
            first = arrivals[0][0] + phase / 1000
            p_start = first - math.ceil((first - rec.t_start) / TICK) * TICK
        else:
            p_start = rec.t_start + phase / 1000
        if stream.anchor is not None:
            out, stats = play_anchor(opus, arrivals, p_start, pops, stream.stereo)
        else:
            out, stats = play_ours(arrivals, p_start, pops, stream.stereo)
        result.jitter.append(stats)
        if not with_scores:
            continue
        scores = [score_utterance(signal, u, out, p_start - rec.t_start) for u in utterances]
        result.scores += scores
        result.first_delay.append(scores[0].delay_ms)
        result.last_delay.append(scores[-1].delay_ms)
    return result


# The state of a worker process that plays out and scores.
_worker: dict = {}


def start_worker(libopus: str, recordings: dict, signal: np.ndarray, utterances: list[Utterance]) -> None:
    _worker.update(opus=Opus(libopus), recordings=recordings, signal=signal, utterances=utterances)


def run_job(job: tuple) -> Result:
    condition, stream, phases, with_scores, margin = job
    w = _worker
    return evaluate(w["opus"], make_streams()[stream], w["recordings"][condition], w["signal"], w["utterances"], phases, with_scores, margin)


# --- Encoder CPU ---------------------------------------------------------------------------------


def encoder_cpu(opus: Opus, signal: np.ndarray, rounds: int) -> dict[str, float]:
    """CPU per 20 ms block (push + pop of every block), as a share of one core, interleaved rounds."""
    blocks = [signal[k * BLOCK : (k + 1) * BLOCK] for k in range(len(signal) // BLOCK)]
    makers = {
        "raw libopus (voice settings)": None,
        "IvraEncoder, no effects": ours_voice,
        "IvraEncoder + APM + VAD": ours_vad_apm,
    }
    shares: dict[str, list[float]] = {name: [] for name in makers}
    for _ in range(rounds):
        for name, make in makers.items():
            if make is None:
                raw = RawEncoder(opus, True, 32000)
                stereo = [np.repeat(b * INV_SQRT2, 2).astype(np.float32) for b in blocks]
                t0 = time.process_time()
                for frames in stereo:
                    raw.encode(frames)
                spent = time.process_time() - t0
                raw.close()
            else:
                encoder = make()
                t0 = time.process_time()
                for b in blocks:
                    encoder.push(b)
                    while encoder.pop() is not None:
                        pass
                spent = time.process_time() - t0
            shares[name].append(spent / len(blocks) / TICK * 100)
    return {name: statistics.median(v) for name, v in shares.items()}


# --- Report --------------------------------------------------------------------------------------


def fmt(x: float, form: str = ".2f") -> str:
    return "   n/a" if math.isnan(x) else format(x, form)


async def run(args: argparse.Namespace) -> int:
    libopus = args.libopus or os.environ.get("IVRA_LIBOPUS") or default_libopus()
    opus = Opus(libopus)
    print(f"anchor libopus: {libopus} ({opus.version})")
    signal, utterances = material(args.quick)
    print(f"material: {len(utterances)} utterances, {len(signal) / RATE:.1f} s per run: " + ", ".join(u.name for u in utterances))
    conditions = [c for c in CONDITIONS if not args.quick or c[0] in QUICK_CONDITIONS]
    phases = PHASES_MS[::2] if args.quick else PHASES_MS

    if args.replay:
        # The network runs of an earlier invocation, played out by this build.
        with open(args.replay, "rb") as f:
            recordings = pickle.load(f)
        conditions = [c for c in conditions if c[0] in recordings]
    else:
        recordings = {}
        server = Server()
        os.environ["SSL_CERT_FILE"] = server.info["ca_path"]
        relay = Relay(server.info["port"])
        try:
            for run_no, condition in enumerate(conditions):
                started = time.perf_counter()
                rec = recordings[condition[0]] = await network_run(server, relay, condition, signal, opus, args.seed + run_no, run_no)
                relay_line = f"relay passed {rec.relay['passed']} lost {rec.relay['lost']} packets"
                print(f"  {condition[0]}: {relay_line}; sender ticks late > 5 ms: {rec.late_ticks}; {time.perf_counter() - started:.0f} s", flush=True)
        finally:
            relay.close()
            server.close()
        if args.record:
            with open(args.record, "wb") as f:
                pickle.dump(recordings, f)
    # Playing out and scoring is plain CPU work: spread it over worker processes.
    jobs: dict[tuple, tuple] = {}
    for condition in conditions:
        for i, s in enumerate(make_streams()):
            jobs[(condition[0], s.name)] = (condition[0], i, phases, True, False)
        if condition[0] == "loss 10%":
            for phase in SWEEP_MARGINS_MS:
                jobs[("sweep", phase)] = (condition[0], 0, (phase,), not args.quick, True)
    with ProcessPoolExecutor(args.jobs, mp_context=multiprocessing.get_context("spawn"), initializer=start_worker,
                             initargs=(opus.path, recordings, signal, utterances)) as pool:
        done = dict(zip(jobs, pool.map(run_job, jobs.values())))
    results: dict[tuple[str, str], Result] = {k: v for k, v in done.items() if k[0] != "sweep"}
    sweep: list[tuple[float, Result, int]] = []
    if "loss 10%" in recordings and any(k[0] == "sweep" for k in done):
        recoverable = recoverable_losses(recordings["loss 10%"].arrivals[make_streams()[0].name])
        sweep = [(k[1], r, recoverable) for k, r in done.items() if k[0] == "sweep"]

    print()
    print("PESQ-WB (P.862.2) and STOI of the played-out speech, mean over utterances and playback-clock phases")
    print(f"{'condition':<20} {'configuration':<18} {'PESQ':>5} {'STOI':>5} {'level':>6} {'delay':>6} | {'dPESQ':>6} {'dSTOI':>6} {'delay/anchor':>12} | {'rewnd':>5} {'added':>6} {'short':>5} {'FECmiss':>7}")
    print(f"{'':<20} {'':<18} {'':>5} {'':>5} {'dB':>6} {'ms':>6} | {'':>6} {'':>6} {'':>12} | {'frm':>5} {'ms':>6} {'frm':>5} {'':>7}")
    for condition in conditions:
        cname = condition[0]
        for s in make_streams():
            r = results[(cname, s.name)]
            delay = statistics.fmean(x.delay_ms for x in r.scores)
            line = f"{cname:<20} {s.name:<18} {fmt(r.mean('pesq')):>5} {fmt(r.mean('stoi'), '.3f'):>5} {fmt(r.mean('level_db'), '+.1f'):>6} {delay:>6.0f} |"
            if s.compare_to:
                a = results[(cname, s.compare_to)]
                a_delay = statistics.fmean(x.delay_ms for x in a.scores)
                line += f" {r.mean('pesq') - a.mean('pesq'):>+6.2f} {r.mean('stoi') - a.mean('stoi'):>+6.3f} {delay / a_delay:>12.2f} |"
                twice = statistics.fmean(j["rewinds"] for j in r.jitter)
                added = statistics.fmean(l - f for f, l in zip(r.first_delay, r.last_delay))
                no_fec = recoverable_losses(recordings[cname].arrivals[s.name]) - statistics.fmean(j["audio_lost_fec"] for j in r.jitter)
                shortened = statistics.fmean(j["audio_voice_accelerated"] + j["audio_silence_accelerated"] for j in r.jitter)
                line += f" {twice:>5.1f} {added:>+6.0f} {shortened:>5.1f} {no_fec:>7.1f}"
            else:
                fec = statistics.fmean(j["fec"] for j in r.jitter)
                conceal = statistics.fmean(j["concealed"] for j in r.jitter)
                line += f" {'':>6} {'':>6} {'':>12} | anchor: {fec:.1f} FEC, {conceal:.1f} concealed"
            print(line)
    print("rewnd: late packets played after their frame was concealed (or after silence); added: delay of the")
    print("last utterance minus the first; short: frames the buffer dropped to shorten itself; FECmiss: lost")
    print("frames whose next packet arrived but whose FEC data was not used (below 0 where FEC also restored late")
    print("frames). dPESQ/dSTOI: configuration minus its anchor.")

    # PESQ-WB depends on the material: espeak's formant voices score well below recorded speech
    # through the same codec, so the default configuration and its anchor are also shown per kind.
    kinds = [("espeak", "synthetic"), ("recorded", "recorded")]
    print()
    print("PESQ-WB by material, default voice config and its anchor (mean over that material's utterances)")
    print(f"{'condition':<20} " + " ".join(f"{label + ' ' + who:>18}" for _, label in kinds for who in ("voice", "anchor")))
    for condition in conditions:
        cells = []
        for prefix, _ in kinds:
            for name in ("voice (default)", "anchor voice"):
                cells.append(fmt(material_mean(results[(condition[0], name)], utterances, prefix)))
        print(f"{condition[0]:<20} " + " ".join(f"{c:>18}" for c in cells))

    if sweep:
        print()
        print("Anchoring at 10 % loss, default voice config: how long before a pop the first packet arrived")
        print(f"{'margin':>9} {'recoverable':>11} {'FEC used':>8} {'rewnd':>5} {'PESQ':>5}")
        for phase, r, recoverable in sweep:
            j = r.jitter[0]
            print(f"{phase:>6.1f} ms {recoverable:>11d} {j['audio_lost_fec']:>8d} {j['rewinds']:>5d} {fmt(r.mean('pesq')):>5}")

    print()
    cpu = encoder_cpu(opus, signal, rounds=1 if args.quick else 3)
    print("Encoder CPU per 20 ms block, share of one core per stream (median of interleaved rounds):")
    for name, share in cpu.items():
        print(f"  {name:<30} {share:6.2f} %")

    print()
    print("Goals (default voice config):")
    voice = {c[0]: results[(c[0], "voice (default)")] for c in conditions}
    for cname, goal in (("clean", 3.6), ("loss 5%", 3.2), ("loss 10%", 2.9)):
        if cname in voice:
            got = voice[cname].mean("pesq")
            print(f"  PESQ-WB {cname:<9} >= {goal}: {got:.2f} {'met' if got >= goal else 'NOT met'}")
    worst = min(
        (results[(c[0], s.name)].mean("pesq") - results[(c[0], s.compare_to)].mean("pesq"), c[0], s.name)
        for c in conditions for s in make_streams() if s.compare_to
    )
    print(f"  at most 0.1 below the anchor anywhere: worst {worst[0]:+.2f} ({worst[2]}, {worst[1]}) {'met' if worst[0] >= -0.1 else 'NOT met'}")
    over = [
        (c[0], s.name) for c in conditions for s in make_streams() if s.compare_to
        and statistics.fmean(x.delay_ms for x in results[(c[0], s.name)].scores) > statistics.fmean(x.delay_ms for x in results[(c[0], s.compare_to)].scores)
    ]
    print(f"  delay no more than the anchor's: {'met' if not over else 'NOT met in ' + ', '.join(f'{s} / {c}' for c, s in over)}")
    share = cpu["IvraEncoder + APM + VAD"]
    print(f"  encoder with APM + VAD <= 10 % of a core: {share:.2f} % {'met' if share <= 10 else 'NOT met'}")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer utterances, conditions and phases")
    parser.add_argument("--libopus", help="the libopus the anchor loads (default: $IVRA_LIBOPUS, else the build's reference/libopus.so, else the system's)")
    parser.add_argument("--seed", type=int, default=26, help="seed of the relay's loss and delay (default 26)")
    parser.add_argument("--jobs", type=int, default=3, help="worker processes that play out and score (default 3)")
    parser.add_argument("--record", metavar="FILE", help="also save the network runs to FILE")
    parser.add_argument("--replay", metavar="FILE", help="play out the network runs saved in FILE instead of running them (same --quick)")
    return asyncio.run(run(parser.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
