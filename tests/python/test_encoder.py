"""IvraEncoder and IvraAudioEncoderConfig: captured audio in, voice datagrams out.

Datagrams are read back with the independent `msgpack` package.
"""

import array
import inspect
import math
import threading

import msgpack
import numpy as np
import pytest

import ivra_voice
from ivra_voice import IvraAudioEncoderConfig, IvraEncoder, IvraError, IvraPipeline


def tone(frames, channels=1, rate=48000, offset=0):
    t = (np.arange(frames) + offset) / rate
    mono = (0.3 * np.sin(2 * math.pi * 440 * t)).astype(np.float32)
    return np.repeat(mono, channels) if channels == 2 else mono


def parse(datagram):
    """(kind, peer_id, positions, audio map or None) of a popped datagram."""
    assert datagram[0] == 0x00  # the HTTP datagram prefix
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(datagram[1:])
    values = list(unpacker)
    kind, peer_id, positions = values[:3]
    audio = values[3] if kind == 1 else None
    assert len(values) == (4 if kind == 1 else 3)
    return kind, peer_id, positions, audio


def drain(encoder):
    out = []
    while (item := encoder.pop()) is not None:
        out.append(item)
    return out


# --- IvraAudioEncoderConfig -------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, (48000, False, True, 32000, 15, 0)),
        ({"stereo": True}, (48000, True, True, 128000, 15, 0)),
        ({"stereo": True, "bitrate_bps": 64000}, (48000, True, True, 64000, 15, 0)),
        (
            {"sample_rate": 16000, "application_voip": False, "packet_loss_perc": 0, "position_update_interval_ms": 2**64 - 1},
            (16000, False, False, 32000, 0, 2**64 - 1),
        ),
    ],
)
def test_config_construction(kwargs, expected):
    c = IvraAudioEncoderConfig(**kwargs)
    fields = (c.sample_rate, c.stereo, c.application_voip, c.bitrate_bps, c.packet_loss_perc, c.position_update_interval_ms)
    assert fields == expected


def test_config_presets_and_properties():
    voice = IvraAudioEncoderConfig.voice_mono(16000)
    assert (voice.sample_rate, voice.stereo, voice.application_voip, voice.bitrate_bps) == (16000, False, True, 32000)
    music = IvraAudioEncoderConfig.music_stereo(44100)
    assert (music.sample_rate, music.stereo, music.application_voip, music.bitrate_bps) == (44100, True, False, 128000)
    for preset in (voice, music):
        assert (preset.packet_loss_perc, preset.position_update_interval_ms) == (15, 0)

    # The bitrate is resolved once; changing stereo later does not change it.
    c = IvraAudioEncoderConfig()
    c.stereo = True
    assert c.bitrate_bps == 32000
    c.bitrate_bps = 96000
    c.sample_rate = 22050
    assert (c.bitrate_bps, c.sample_rate) == (96000, 22050)

    docs = {
        "sample_rate": "Input sample rate in Hz (will be resampled internally)",
        "stereo": "Whether input audio is stereo",
        "application_voip": "Whether to optimize for voice (VoIP) or music/audio",
        "bitrate_bps": "Target bitrate in bits per second",
        "packet_loss_perc": "Expected packet loss percentage (for FEC tuning)",
        "position_update_interval_ms": "Interval in milliseconds at which positions are re-sent even without changes; 0 disables\n"
        "periodic updates so positions only go out when they change",
    }
    for name, doc in docs.items():
        assert getattr(IvraAudioEncoderConfig, name).__doc__ == doc


@pytest.mark.parametrize(
    "call",
    [
        lambda: IvraAudioEncoderConfig(sample_rate=-1),
        lambda: IvraAudioEncoderConfig(bitrate_bps=2**32),
        lambda: IvraAudioEncoderConfig(sample_rate=48000.0),
        lambda: IvraAudioEncoderConfig.voice_mono(),
        lambda: setattr(IvraAudioEncoderConfig(), "packet_loss_perc", -5),
    ],
)
def test_config_argument_errors(call):
    with pytest.raises((TypeError, OverflowError)):
        call()


def test_signatures_and_docs():
    assert str(inspect.signature(IvraAudioEncoderConfig)) == (
        "(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "
        "packet_loss_perc=15, position_update_interval_ms=0)"
    )
    assert str(inspect.signature(IvraAudioEncoderConfig.voice_mono)) == "(sample_rate)"
    assert str(inspect.signature(IvraAudioEncoderConfig.music_stereo)) == "(sample_rate)"
    assert str(inspect.signature(IvraEncoder)) == "(config, peer_id=0)"
    methods = {
        "push": "(self, samples)",
        "pop": "(self)",
        "set_position": "(self, x, y, z, channel=0)",
        "clear_position": "(self, channel)",
        "dump": "(self)",
    }
    encoder = IvraEncoder(IvraAudioEncoderConfig())
    for name, signature in methods.items():
        assert str(inspect.signature(getattr(IvraEncoder, name))) == signature, name
        bound = signature.replace("self, ", "").replace("self", "")
        assert str(inspect.signature(getattr(encoder, name))) == bound, name
    assert IvraEncoder.__doc__.startswith(
        "IVRA audio encoder for encoding audio samples into Opus packets.\n\n"
        "The encoder handles resampling, audio processing pipeline, and Opus encoding.\n"
        "Which channels a peer transmits on is decided by the positions set on the encoder; a fresh\n"
        "encoder sends on channel 0 at the origin."
    )
    assert "Stop transmitting on a channel and drop its position." in IvraEncoder.clear_position.__doc__
    assert "Up to twelve channels\ncan be active at once." in IvraEncoder.set_position.__doc__
    assert IvraEncoder.__module__ == "ivra_voice" and IvraAudioEncoderConfig.__module__ == "ivra_voice"
    assert "Leave at 0 to have the room fill it in" in IvraEncoder.__init__.__doc__


# --- Encoding ---------------------------------------------------------------------------------


def test_fresh_encoder_sends_one_audio_datagram_per_block():
    encoder = IvraEncoder(IvraAudioEncoderConfig(), peer_id=0xDEADBEEF)
    assert encoder.is_silent
    assert (encoder.sample_rate, encoder.stereo) == (48000, False)
    assert encoder.pop() is None

    encoder.push([0.1] * 960)
    data, changed, silent = encoder.pop()
    assert (type(data), changed, silent) == (bytes, True, False)
    assert encoder.pop() is None
    assert not encoder.is_silent

    kind, peer_id, positions, audio = parse(data)
    assert (kind, peer_id, positions) == (1, 0xDEADBEEF, [[]])
    assert sorted(audio) == [1, 2, 4, 5]
    assert len(audio[4]) == 32000 // 8 // 50  # one 20 ms packet at the constant 32 kbit/s
    # The fixed-width numbers are always uint 32 (0xCE).
    head = data.index(bytes([0x84, 0x01]))
    assert data[head + 2] == 0xCE and data[head + 7 : head + 9] == bytes([0x02, 0xCE])

    # Another block: silence_changed only reports changes.
    encoder.push(tone(960))
    _, changed, silent = encoder.pop()
    assert (changed, silent) == (False, False)


def test_sequence_numbers_and_time_points_advance_per_block():
    encoder = IvraEncoder(IvraAudioEncoderConfig.music_stereo(48000))
    encoder.push(tone(960 * 5, channels=2))
    audio = [parse(d)[3] for d, _, _ in drain(encoder)]
    assert len(audio) == 5
    for previous, current in zip(audio, audio[1:]):
        assert current[1] == (previous[1] + 1) % 2**32
        assert current[2] == (previous[2] + 1800) % 2**32
        assert current[5] == previous[5]  # one stream id for the encoder's life
    assert len(audio[0][4]) == 128000 // 8 // 50
    dump = encoder.dump()
    assert dump["encoder"]["sequence_number"] % 2**32 == (audio[-1][1] + 1) % 2**32
    assert dump["encoder"]["timestamp"] % 2**32 == audio[-1][2]


def test_other_rates_are_resampled_into_blocks():
    encoder = IvraEncoder(IvraAudioEncoderConfig.voice_mono(16000))
    for k in range(20):  # 400 ms in 20 ms pushes
        encoder.push(tone(320, rate=16000, offset=320 * k))
    # The converter's delay line holds back a little; everything else comes out as blocks.
    assert 18 <= len(drain(encoder)) <= 20


def test_stray_samples_wait_for_their_block():
    encoder = IvraEncoder(IvraAudioEncoderConfig(stereo=True))
    encoder.push([0.0] * 1919)
    assert encoder.pop() is None
    assert encoder.dump()["queue"] == {"entries": 0, "size": 0}
    encoder.push([0.0] * 3)
    assert encoder.dump()["queue"] == {"entries": 1, "size": 1920}
    assert encoder.pop() is not None
    assert encoder.pop() is None


def payloads(config, *pushes):
    encoder = IvraEncoder(config)
    for samples in pushes:
        encoder.push(samples)
    return [parse(d)[3][4] for d, _, _ in drain(encoder)]


@pytest.mark.parametrize(
    "make",
    [
        lambda s: s,  # numpy float32, read in place
        lambda s: array.array("f", s.tolist()),
        lambda s: memoryview(array.array("f", s.tolist())),
        lambda s: np.repeat(s, 2)[::2],  # strided float32
        lambda s: list(s.astype(np.float64)),  # a list of numpy floats
        lambda s: s.astype(">f4"),  # big-endian float32: byte-swapped
        lambda s: tuple(s.tolist()),
        lambda s: [int(x) if i == 0 else x for i, x in enumerate(s.tolist())],  # ints count as floats
    ],
)
def test_push_accepts_buffers_and_sequences_alike(make):
    # Opus is deterministic, so the same samples give the same packets whatever carries them.
    samples = tone(960 * 3)
    samples[0] = 0.0
    config = IvraAudioEncoderConfig()
    assert payloads(config, make(samples)) == payloads(config, samples.tolist())


@pytest.mark.parametrize(
    "samples, error",
    [
        ("abc", TypeError),
        ({0.1: 1}, TypeError),
        (0.5, TypeError),
        ((x for x in [0.1, 0.2]), TypeError),
        ([0.1, "x"], TypeError),
        ([0.1, None], TypeError),
        (np.zeros((480, 2), dtype=np.float32), TypeError),  # two dimensions: elements are arrays
    ],
)
def test_push_rejects_what_is_not_a_sequence_of_numbers(samples, error):
    encoder = IvraEncoder(IvraAudioEncoderConfig())
    with pytest.raises(error):
        encoder.push(samples)
    assert encoder.dump()["queue"]["entries"] == 0


def test_push_survives_a_list_that_changes_while_it_is_read():
    samples = [0.0] * 2000

    class Shrinking:
        def __float__(self):
            samples.clear()
            return 0.5

    samples[10] = Shrinking()
    encoder = IvraEncoder(IvraAudioEncoderConfig())
    encoder.push(samples)  # reads the first 11 elements, then the list is empty
    encoder.push([0.0] * (960 - 11))
    assert len(drain(encoder)) == 1


# --- Positions ------------------------------------------------------------------------------


def test_position_changes_go_out_once():
    encoder = IvraEncoder(IvraAudioEncoderConfig())
    encoder.set_position(1.0, -1.5, 0.03125, channel=5)
    data, changed, silent = encoder.pop()
    assert (changed, silent) == (False, True)
    assert parse(data) == (0, 0, [[], [5, 16, -24]], None)
    assert encoder.pop() is None

    encoder.clear_position(0)
    encoder.clear_position(5)
    assert parse(encoder.pop()[0]) == (0, 0, [], None)
    encoder.clear_position(9)  # absent: still a change to report
    assert parse(encoder.pop()[0]) == (0, 0, [], None)
    # Audio carries the (empty) list as well.
    encoder.push([0.2] * 960)
    assert parse(encoder.pop()[0])[:3] == (1, 0, [])


def test_position_limit_and_channel_errors():
    encoder = IvraEncoder(IvraAudioEncoderConfig())
    for channel in range(12):
        encoder.set_position(channel, 0, 0, channel=channel)
    with pytest.raises(IvraError) as info:
        encoder.set_position(0, 0, 0, channel=12)
    assert info.value.args == ("position limit reached (12)",)
    encoder.set_position(7, 7, 7, channel=11)  # replacing never fails

    for call in (lambda: encoder.set_position(0, 0, 0, channel=64), lambda: encoder.clear_position(255)):
        with pytest.raises(IvraError) as info:
            call()
        assert info.value.args == ("invalid channel; must be in range 0..=63",)
    for call in (
        lambda: encoder.set_position(0, 0, 0, channel=256),
        lambda: encoder.set_position(0, 0, 0, channel=-1),
        lambda: encoder.set_position(0, 0, 0, channel="1"),
        lambda: encoder.clear_position(2**70),
        lambda: encoder.set_position("a", 0, 0),
    ):
        with pytest.raises((TypeError, OverflowError)):
            call()
    for bad in (math.nan, math.inf, 1e39):  # 1e39 is infinite as a 32-bit float
        with pytest.raises(IvraError):
            encoder.set_position(bad, 0, 0)

    _, _, positions, _ = parse(encoder.pop()[0])
    assert [p[0] if p else 0 for p in positions] == list(range(12))
    assert positions[11] == [11, 112, 112, 112]


def test_periodic_position_refresh():
    encoder = IvraEncoder(IvraAudioEncoderConfig(position_update_interval_ms=1000))
    assert parse(encoder.pop()[0]) == (0, 0, [[]], None)  # the creation instant has passed
    assert encoder.pop() is None
    encoder.set_position(1, 2, 3, channel=4)
    assert encoder.pop() is None  # changes wait for the next refresh or the next audio
    encoder.push([0.1] * 960)
    assert parse(encoder.pop()[0])[:3] == (1, 0, [[], [4, 16, 32, 48]])


# --- Errors, dump, pipeline, threads ----------------------------------------------------------


@pytest.mark.parametrize(
    "config, message",
    [
        (IvraAudioEncoderConfig(bitrate_bps=0), "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"),
        (IvraAudioEncoderConfig(packet_loss_perc=101), "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument"),
    ],
)
def test_opus_configuration_errors(config, message):
    with pytest.raises(IvraError) as info:
        IvraEncoder(config)
    assert info.value.args == (message,)


def test_dump():
    encoder = IvraEncoder(IvraAudioEncoderConfig.music_stereo(44100))
    encoder.push(tone(4410, channels=2, rate=44100))
    dump = encoder.dump()
    assert list(dump) == ["encoder", "pipeline", "queue", "sample_rate", "stereo"]
    assert (dump["sample_rate"], dump["stereo"], dump["pipeline"]) == (44100, True, [])
    entries = dump["queue"]["entries"]
    assert entries >= 3 and dump["queue"]["size"] == entries * 1920
    enc = dump["encoder"]
    assert list(enc) == ["is_silent", "opus", "sequence_number", "timestamp"]
    assert enc["is_silent"] is True
    assert -(2**31) <= enc["timestamp"] < 2**31 and -(2**31) <= enc["sequence_number"] < 2**31
    opus = enc["opus"]
    assert list(opus) == [
        "bandwidth", "bitrate", "final_range", "inband_fec", "lookahead",
        "packet_loss_perc", "sample_rate", "signal", "vbr", "vbr_constraint",
    ]  # fmt: skip
    assert opus["bitrate"] == "Bits(128000)"
    assert opus["signal"] == "Music"
    assert opus["bandwidth"] in ("Auto", "Narrowband", "Mediumband", "Wideband", "Superwideband", "Fullband")
    assert (opus["sample_rate"], opus["packet_loss_perc"], opus["vbr"], opus["vbr_constraint"]) == (48000, 15, False, False)
    assert opus["inband_fec"] in (1, 2)
    assert IvraEncoder(IvraAudioEncoderConfig()).dump()["encoder"]["opus"]["signal"] == "Voice"


def test_pipeline_property_shares_one_pipeline():
    encoder = IvraEncoder(IvraAudioEncoderConfig())
    first, second = encoder.pipeline, encoder.pipeline
    assert isinstance(first, IvraPipeline) and first is not second
    assert first.effect_count == 0 and first.dump() == "[]"
    del encoder
    assert second.dump() == "[]"  # the pipeline outlives its encoder


def test_encoder_is_bound_to_its_thread():
    encoder = IvraEncoder(IvraAudioEncoderConfig())
    calls = {
        "push": lambda: encoder.push([0.0] * 960),
        "pop": encoder.pop,
        "set_position": lambda: encoder.set_position(0, 0, 0),
        "clear_position": lambda: encoder.clear_position(0),
        "dump": encoder.dump,
        "pipeline": lambda: encoder.pipeline,
        "sample_rate": lambda: encoder.sample_rate,
        "stereo": lambda: encoder.stereo,
        "is_silent": lambda: encoder.is_silent,
    }
    errors = {}

    def other_thread():
        for name, call in calls.items():
            try:
                call()
            except RuntimeError as e:
                errors[name] = str(e)

    t = threading.Thread(target=other_thread)
    t.start()
    t.join()
    assert errors == dict.fromkeys(calls, "IvraEncoder is unsendable, but sent to another thread")
    # Nothing happened to it; its own thread still uses it.
    assert encoder.dump()["queue"]["entries"] == 0
    assert encoder.pop() is None

    # An encoder made on another thread belongs to that thread.
    made = []
    t = threading.Thread(target=lambda: made.append(IvraEncoder(IvraAudioEncoderConfig())))
    t.start()
    t.join()
    with pytest.raises(RuntimeError, match="unsendable"):
        made[0].push([0.0])
    # The pipeline is not bound to a thread.
    pipeline = encoder.pipeline
    t = threading.Thread(target=lambda: made.append(pipeline.effect_count))
    t.start()
    t.join()
    assert made[1] == 0


def test_module_registration_order():
    names = [n for n in vars(ivra_voice) if n.startswith("Ivra")]
    assert names.index("IvraEncoder") < names.index("IvraAudioEncoderConfig") < names.index("IvraPipeline")
