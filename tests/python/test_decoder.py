"""IvraDecoder, IvraAudioDecoderConfig and IvraPosition."""

import array
import base64
import inspect
import json
import math
import random
import struct
import threading

import msgpack
import numpy as np
import pytest

import ivra_voice
from ivra_voice import IvraAudioDecoderConfig, IvraDecoder, IvraError, IvraPipeline, IvraPosition

FRAME_TICKS = 1800
# A one-byte Opus packet (CELT, 20 ms, no frame data): decodes as a quiet frame.
EMPTY_OPUS = b"\xf8"


def position_entry(channel, x=0, y=0, z=0):
    """The compact array of a position: channel and raw coordinates, trailing zeros left out."""
    values = [channel, x, y, z]
    while values and values[-1] == 0:
        values.pop()
    return values


def datagram(peer=0, positions=((0,),), seq=None, time_point=0, payload=EMPTY_OPUS, ssrc=1, eos=False, kind=None):
    """Datagram bytes built by hand: prefix, kind, media header (MessagePack), audio map."""
    header = msgpack.packb(peer) + msgpack.packb([position_entry(*p) for p in positions])
    if seq is None:
        return b"\x00" + bytes([0 if kind is None else kind]) + header
    entries = [b"\x01\xce" + struct.pack(">I", seq), b"\x02\xce" + struct.pack(">I", time_point)]
    if eos:
        entries.append(b"\x03\xc3")
    entries.append(b"\x04" + msgpack.packb(payload, use_bin_type=True))
    entries.append(b"\x05\xce" + struct.pack(">I", ssrc))
    return b"\x00\x01" + header + bytes([0x80 | len(entries)]) + b"".join(entries)


def frame(i, ssrc=1, start=0xFFFFF000, **kw):
    """Datagram of frame i of a stream; the 90 kHz clock wraps a few frames in."""
    return datagram(seq=i + 1, time_point=(start + i * FRAME_TICKS) % 2**32, ssrc=ssrc, **kw)


def decoder(sample_rate=48000, stereo=False):
    return IvraDecoder(IvraAudioDecoderConfig(sample_rate, stereo))


def test_hand_built_datagram_matches_the_wire_vector():
    vector = "00 01 00 91 90 84 01 CE 00 00 00 01 02 CE 00 00 07 08 04 C4 03 AA BB CC 05 CE 00 00 00 07"
    assert datagram(seq=1, time_point=1800, payload=b"\xaa\xbb\xcc", ssrc=7) == bytes.fromhex(vector)


def test_config_defaults_and_properties():
    config = IvraAudioDecoderConfig()
    assert (config.sample_rate, config.stereo) == (48000, False)
    config.sample_rate = 44100
    config.stereo = True
    assert (config.sample_rate, config.stereo) == (44100, True)
    assert IvraAudioDecoderConfig(stereo=True, sample_rate=16000).sample_rate == 16000
    with pytest.raises(TypeError):
        IvraAudioDecoderConfig(sample_rate=-1)
    with pytest.raises(TypeError):
        IvraAudioDecoderConfig(sample_rate=2**32)
    assert IvraAudioDecoderConfig.sample_rate.__doc__ == "Output sample rate in Hz"
    assert IvraAudioDecoderConfig.stereo.__doc__ == "Whether output should be stereo"
    assert str(inspect.signature(IvraAudioDecoderConfig)) == "(sample_rate=48000, stereo=False, complexity=None)"

    d = decoder(44100, True)
    assert (d.sample_rate, d.stereo) == (44100, True)


def test_complexity_option():
    config = IvraAudioDecoderConfig()
    assert config.complexity is None
    config.complexity = 6
    assert IvraAudioDecoderConfig(complexity=6).complexity == config.complexity == 6
    assert IvraDecoder(config).pop(960) == ([0.0] * 960, True)
    config.complexity = None
    IvraDecoder(config)
    for bad in (-1, 11):
        with pytest.raises(IvraError) as info:
            IvraDecoder(IvraAudioDecoderConfig(complexity=bad))
        assert info.value.args == ("opus_decoder_ctl(OPUS_SET_COMPLEXITY): invalid argument",)
    assert IvraAudioDecoderConfig.complexity.__doc__.startswith("Opus decoder complexity 0..10, or None for the library default")


def test_class_surface():
    assert IvraDecoder.__doc__.startswith("IVRA audio decoder for decoding Opus packets into audio samples.")
    assert IvraPosition.__doc__ == "A 3D position on a channel, as carried in a datagram header."
    for cls in (IvraDecoder, IvraAudioDecoderConfig, IvraPosition):
        assert cls.__module__ == "ivra_voice"
    assert str(inspect.signature(IvraDecoder)) == "(config)"
    signatures = {"push": "(datagram)", "pop": "(num_samples)", "position": "(channel)", "dump": "()"}
    d = decoder()
    for name, signature in signatures.items():
        assert str(inspect.signature(getattr(d, name))) == signature
    assert "total number of samples (frames * 2)" in IvraDecoder.pop.__doc__
    docs = {
        "peer_id": "Peer ID of the most recently pushed datagram, 0 before the first push.",
        "ssrc_id": "Stream ID of the most recently pushed datagram, distinguishing successive streams of a peer.",
        "is_silent": "Returns whether the decoder is currently outputting silence.",
        "active_channels": "Bitmask of the channels the most recently pushed datagram was transmitted on.",
        "positions": "3D positions transmitted with the most recently pushed datagram, one per active channel.",
    }
    for name, doc in docs.items():
        assert getattr(IvraDecoder, name).__doc__ == doc
    with pytest.raises(TypeError):
        IvraPosition()
    with pytest.raises(TypeError):
        IvraDecoder()


def test_fresh_decoder():
    d = decoder()
    assert (d.peer_id, d.ssrc_id, d.active_channels, d.positions, d.is_silent) == (0, 0, 0, [], True)
    samples, silent = d.pop(960)
    assert samples == [0.0] * 960 and silent is True
    assert all(type(s) is float for s in samples)
    assert d.pop(0) == ([], True)
    with pytest.raises(TypeError):
        d.pop(-1)
    with pytest.raises(TypeError):
        d.pop(1.5)
    assert isinstance(d.pipeline, IvraPipeline)
    assert d.pipeline.effect_count == 0


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "failed to decode packet; h3 frame id must be zero"),
        (b"\x01\x01\x00\x90", "failed to decode packet; h3 frame id must be zero"),
        (b"\x00", "failed to decode packet; failed to read MessagePack marker"),
        (b"\x00\x02\x22\x00\x00payload", "failed to decode packet; not a media datagram"),
        (datagram() + b"\x00", "failed to decode packet; trailing bytes"),
        (datagram(positions=[(c,) for c in range(13)]), "failed to decode packet; too many channels"),
        (datagram(positions=[(64,)]), "failed to decode packet; invalid channel"),
    ],
)
def test_push_rejects_unreadable_datagrams(data, message):
    d = decoder()
    d.push(datagram(peer=5))
    with pytest.raises(IvraError) as info:
        d.push(data)
    assert info.value.args == (message,)
    assert (d.peer_id, d.active_channels) == (5, 1)


def test_push_takes_bytes_like_objects_only():
    d = decoder()
    assert d.push(bytearray(datagram())) is True
    assert d.push(memoryview(datagram(peer=2))) is False
    assert d.peer_id == 2
    for bad in ("\x00\x00\x00\x90", 0, None, [0, 0, 0, 0x90]):
        with pytest.raises(TypeError):
            d.push(bad)
    # A kind unknown to the decoder is ignored.
    assert d.push(datagram(peer=9, positions=[(3,)], kind=5)) is False
    assert (d.peer_id, d.active_channels) == (2, 1)


def test_positions_follow_the_latest_datagram():
    d = decoder()
    assert d.push(frame(0)) is True  # channel 0 at the origin
    assert d.push(frame(1)) is False
    assert [repr(p) for p in d.positions] == ["IvraPosition(channel=0, x=0.0, y=0.0, z=0.0)"]
    assert d.push(datagram(positions=[(0,), (5, 16, -24, 1)])) is True  # a position-only datagram
    assert d.active_channels == 0b100001
    p = d.position(5)
    assert (p.channel, p.x, p.y, p.z) == (5, 1.0, -1.5, 0.0625)
    assert repr(p) == "IvraPosition(channel=5, x=1.0, y=-1.5, z=0.0625)"
    with pytest.raises(AttributeError):
        p.x = 2.0
    assert d.position(1) is None
    assert d.push(datagram(positions=[(0,), (5, 16, -24, 1)])) is False
    assert d.push(frame(2, positions=[])) is True
    assert (d.positions, d.active_channels, d.position(0)) == ([], 0, None)
    # The largest raw coordinate converts back rounded to a 32-bit float.
    d.push(datagram(positions=[(63, 2**31 - 1, -(2**31))]))
    p = d.position(63)
    assert (p.x, p.y) == (134217728.0, -134217728.0)
    assert d.active_channels == 1 << 63


def test_position_channel_range():
    d = decoder()
    with pytest.raises(IvraError) as info:
        d.position(64)
    assert info.value.args == ("invalid channel; must be in range 0..=63",)
    for bad in (256, -1, "0"):
        with pytest.raises(TypeError):
            d.position(bad)


def test_new_streams_reset_and_old_streams_are_ignored():
    d = decoder()
    d.push(frame(0, ssrc=100, peer=1))
    assert d.ssrc_id == 100
    d.push(frame(0, ssrc=200, start=50 * FRAME_TICKS, peer=2))
    assert (d.ssrc_id, d.peer_id) == (200, 2)
    # A straggler of stream 100 changes nothing.
    assert d.push(frame(1, ssrc=100, peer=1, positions=[(7,)])) is False
    assert (d.ssrc_id, d.peer_id, d.active_channels) == (200, 2, 1)
    for s in range(201, 217):
        d.push(frame(0, ssrc=s))
    # Sixteen stream changes later, 100 is forgotten.
    assert d.push(frame(1, ssrc=100, peer=1, positions=[(7,)])) is True
    assert (d.ssrc_id, d.peer_id, d.active_channels) == (100, 1, 1 << 7)
    assert d.dump()["decoder"]["jitter_buffer"]["packets_seen"] == 19


def test_decoder_is_bound_to_its_thread():
    d = decoder()
    errors = []

    def use():
        for call in (lambda: d.push(datagram()), lambda: d.pop(960), lambda: d.peer_id, lambda: d.dump()):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert errors == ["IvraDecoder is unsendable, but sent to another thread"] * 4
    assert d.pop(10) == ([0.0] * 10, True)


def test_dump_describes_the_decoder():
    d = decoder(16000, True)
    dump = d.dump()
    assert list(dump) == ["decoder", "pipeline", "sample_rate", "stereo"]
    assert (dump["sample_rate"], dump["stereo"], dump["pipeline"]) == (16000, True, [])
    inner = dump["decoder"]
    assert (inner["timestamp"], inner["sequence_number"], inner["is_silent"]) == (0, None, True)
    assert sorted(inner["opus"]) == ["bandwidth", "final_range", "gain", "last_packet_duration", "pitch", "sample_rate"]
    assert inner["opus"]["bandwidth"] is None
    assert sorted(inner["jitter_buffer"]) == sorted(
        "packets_seen packets_invalid packets_too_late packets_too_early packets_repeated packets_dropped "
        "packets_processed packets_lost rewinds audio_voice audio_voice_accelerated audio_silence "
        "audio_silence_accelerated audio_lost audio_lost_fec".split()
    )
    d.push(datagram(seq=2**31 + 5, time_point=7 * FRAME_TICKS))
    d.pop(640 * 3)
    inner = d.dump()["decoder"]
    assert inner["sequence_number"] == 2**31 + 5 - 2**32  # signed 32-bit
    assert inner["jitter_buffer"]["packets_processed"] == 1


def test_a_corrupt_packet_fails_the_pop_and_the_decoder_goes_on():
    d = decoder()
    d.push(datagram(seq=1, time_point=1800, payload=b"\xaa\xbb\xcc"))
    with pytest.raises(IvraError) as info:
        d.pop(1920)
    assert info.value.args == ("failed to decode packet; opus_decode_float: corrupted stream",)
    samples, silent = d.pop(960)
    assert len(samples) == 960 and silent is False  # concealment of the spurt goes on


def test_zero_sample_rate_fails_on_pop():
    d = decoder(0)
    with pytest.raises(IvraError) as info:
        d.pop(10)
    assert info.value.args == ("failed to decode packet; SRC ratio outside [1/256, 256] range.",)


def test_split_stereo_frames_continue_seamlessly():
    whole, pieces = decoder(44100, True), decoder(44100, True)
    for i in range(30):
        whole.push(frame(i))
        pieces.push(frame(i))
    expected, _ = whole.pop(882 * 2 * 20)
    got = []
    sizes = [961, 1, 3, 1764, 2, 7]
    while len(got) < len(expected):
        n = min(sizes[len(got) % len(sizes)], len(expected) - len(got))
        samples, _ = pieces.pop(n)
        assert len(samples) == n
        got += samples
    assert got == expected


def test_jitter_log(tmp_path, monkeypatch):
    monkeypatch.setenv("IVRA_JITTER_LOG", str(tmp_path))
    d = decoder()
    monkeypatch.delenv("IVRA_JITTER_LOG")
    payload = bytes(range(7))
    d.push(datagram(seq=3, time_point=9000, payload=payload, ssrc=4242, eos=True))
    d.pop(960)
    d.pop(960)
    (log,) = tmp_path.iterdir()
    assert log.name.startswith("jitter_4242_") and log.name.endswith(".json")
    lines = log.read_text().splitlines()
    assert len(lines) == 2
    first = json.loads(lines[0])
    assert list(first) == ["time", "timestamp", "pushes"]
    assert first["timestamp"] == 9000 - FRAME_TICKS
    assert json.loads(lines[1])["pushes"] == []
    (entry,) = first["pushes"]
    assert list(entry) == [
        "ssrc_id", "sequence_number", "time_point", "payload", "is_end_of_spurt", "full_rtt_hint", "qos",
    ]
    assert base64.b64decode(entry["payload"]) == payload
    assert entry["full_rtt_hint"] == {"secs": 0, "nanos": 100_000_000}
    assert (entry["ssrc_id"], entry["sequence_number"], entry["is_end_of_spurt"], entry["qos"]) == (4242, 3, True, None)
    # No variable, no log.
    other = decoder()
    other.push(datagram(seq=1, ssrc=4243))
    other.pop(960)
    assert len(list(tmp_path.iterdir())) == 1


# --- End to end with the encoder ---------------------------------------------------------------

def encode_tone(seconds, sample_rate=48000):
    """Datagrams of a voiced tone, one per 20 ms."""
    encoder = ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig(sample_rate=sample_rate))
    n = int(sample_rate * seconds)
    tone = [0.3 * math.sin(2 * math.pi * 220 * t / sample_rate) + 0.1 * math.sin(2 * math.pi * 660 * t / sample_rate)
            for t in range(n)]
    encoder.push(tone)
    datagrams = []
    while (out := encoder.pop()) is not None:
        datagrams.append(out[0])
    return datagrams


def rms(samples):
    return math.sqrt(sum(s * s for s in samples) / max(len(samples), 1))


def test_encoder_to_decoder():
    datagrams = encode_tone(1.0)
    assert len(datagrams) == 50
    d = decoder(44100)
    out = []
    for dg in datagrams:
        d.push(dg)
        samples, silent = d.pop(882)
        out += samples
    assert not d.is_silent and not silent
    stats = d.dump()["decoder"]["jitter_buffer"]
    # 49 or 50 packets, as far as the converter has pulled ahead.
    assert stats["packets_processed"] >= 49
    assert (stats["audio_silence"], stats["audio_lost"], stats["packets_lost"]) == (1, 0, 0)
    # The level comes back: 0.3 and 0.1 sines in mono are about 0.224 RMS.
    assert rms(out[882 * 10 :]) == pytest.approx(math.sqrt(0.3**2 / 2 + 0.1**2 / 2), rel=0.2)


# Lowest block level against the steady level: with deep PLC (complexity 5) concealed frames keep
# the tone's level; libopus's classic concealment (the default) fades a second lost frame in a
# row by about 30 dB, but never to silence.
@pytest.mark.parametrize("complexity, floor", [(None, 0.01), (5, 0.1)])
def test_impaired_network_stays_continuous(complexity, floor):
    """10 % of the datagrams dropped (seeded), some delayed so that they overtake each other, some
    duplicated: the output never drops out and the statistics count what happened."""
    datagrams = encode_tone(4.0)
    rng = random.Random(7)
    dropped = {i for i in range(1, len(datagrams)) if rng.random() < 0.10}
    delayed = {i for i in range(1, len(datagrams)) if i not in dropped and rng.random() < 0.3}
    arrivals = {}
    duplicates = 0
    for i, dg in enumerate(datagrams):
        if i in dropped:
            continue
        arrivals.setdefault(i + (i in delayed), []).append(dg)
        if rng.random() < 0.05:
            arrivals.setdefault(i + rng.randint(1, 3), []).append(dg)
            duplicates += 1
    d = IvraDecoder(IvraAudioDecoderConfig(complexity=complexity))
    blocks = []
    for step in range(len(datagrams) + 1):
        batch = arrivals.get(step, [])
        rng.shuffle(batch)
        for dg in batch:
            d.push(dg)
        blocks.append(d.pop(960)[0])
    stats = d.dump()["decoder"]["jitter_buffer"]
    fec = sum(1 for i in dropped if i + 1 < len(datagrams) and i + 1 not in dropped and i + 1 not in delayed)
    assert stats["packets_seen"] == len(datagrams) - len(dropped) + duplicates
    assert stats["packets_repeated"] + stats["packets_too_late"] == duplicates
    assert stats["audio_lost"] == len(dropped) > 10
    assert stats["audio_lost_fec"] == fec > 0
    assert stats["audio_silence"] == 1
    level = rms([s for b in blocks[10:60] for s in b])
    for i, block in enumerate(blocks[2:], start=2):
        assert rms(block) > floor * level, f"block {i} dropped out"


def speech_datagrams(stereo, count=30):
    """Datagrams of an encoder fed a seeded tone with noise."""
    rng = random.Random(5)
    encoder = ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig(stereo=stereo))
    out = []
    for i in range(count):
        block = [0.3 * math.sin(2 * math.pi * 440 * (i * 960 + n) / 48000) + 0.01 * rng.uniform(-1, 1) for n in range(960)]
        encoder.push([s for s in block for _ in range(2 if stereo else 1)])
        while (popped := encoder.pop()) is not None:
            out.append(popped[0])
    return out


@pytest.mark.parametrize("stereo", [False, True])
@pytest.mark.parametrize(
    "make",
    [
        lambda n: np.zeros(n, dtype="float32"),
        lambda n: array.array("f", bytes(4 * n)),
        lambda n: memoryview(array.array("f", bytes(4 * n))),
    ],
    ids=["numpy", "array", "memoryview"],
)
def test_pop_into_writes_what_pop_returns(stereo, make):
    config = IvraAudioDecoderConfig(sample_rate=44100, stereo=stereo)
    by_list, by_buffer = IvraDecoder(config), IvraDecoder(config)
    size = 882 * (2 if stereo else 1)
    for d in speech_datagrams(stereo):
        by_list.push(d)
        by_buffer.push(d)
        samples, silent = by_list.pop(size)
        buffer = make(size)
        written, silent_too = by_buffer.pop_into(buffer)
        assert (written, silent_too) == (size, silent)
        assert struct.pack(f"{size}f", *samples) == bytes(memoryview(buffer).cast("B"))


@pytest.mark.parametrize(
    "buffer",
    [
        b"\0" * 16,  # read-only
        array.array("d", [0.0] * 4),  # float64
        array.array("i", [0] * 4),
        [0.0] * 4,
        np.zeros((2, 4), dtype="float32"),
        np.zeros(8, dtype="float32")[::2],  # not contiguous
    ],
    ids=["bytes", "float64", "int32", "list", "2d", "strided"],
)
def test_pop_into_needs_a_writable_float32_buffer(buffer):
    with pytest.raises(TypeError, match=r"pop_into\(\) argument 'buffer' must be a writable, contiguous float32"):
        IvraDecoder(IvraAudioDecoderConfig()).pop_into(buffer)
