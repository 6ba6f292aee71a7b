"""The VAD effect: IvraVadConfig, IvraVadSensitivity, IvraPipeline.insert_vad and set_vad_config,
and the effect in the encoder's and the decoder's pipeline.

Speech is synthesised at test time with espeak-ng and resampled to 48000 Hz with sox; noise is
seeded. Datagrams are read back with the independent `msgpack` package.
"""

import inspect
import json
import os
import shutil
import subprocess
import sys
import textwrap

import msgpack
import numpy as np
import pytest

import ivra_voice
from ivra_voice import (
    IvraAudioDecoderConfig,
    IvraAudioEncoderConfig,
    IvraDecoder,
    IvraEffectType,
    IvraEncoder,
    IvraError,
    IvraPipeline,
    IvraVadConfig,
    IvraVadSensitivity,
)

BLOCK = 960  # 20 ms at 48000 Hz, mono input
HANG_OVER = 15
LOOK_AHEAD = 2


def f32(x):
    return float(np.float32(x))


def sensitivity(s):
    return None if s is None else (s.attack_threshold, s.release_threshold)


def tone(blocks, level_db=-3.0):
    """A 1 kHz sine whose RMS is level_db dBFS."""
    t = np.arange(blocks * BLOCK) / 48000
    return (np.sqrt(2) * 10 ** (level_db / 20) * np.sin(2 * np.pi * 1000 * t)).astype(np.float32)


def silence(blocks):
    return np.zeros(blocks * BLOCK, np.float32)


def drain(encoder, start):
    """Every pending datagram as (block index, is_end_of_spurt, silence_changed, is_silent); the
    index is None for a datagram with positions only. The index comes from the time point: every
    block that leaves the pipeline moves the clock by 1800, sent or not."""
    out = []
    while (item := encoder.pop()) is not None:
        data, changed, silent = item
        assert data[0] == 0x00
        unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
        unpacker.feed(data[1:])
        values = list(unpacker)
        if values[0] == 0:
            out.append((None, False, changed, silent))
            continue
        audio = values[3]
        out.append(((audio[2] - start) % 2**32 // 1800 - 1, bool(audio.get(3)), changed, silent))
    return out


class Sent:
    """What an encoder sent: the voiced blocks, the ends of talk spurts and the position-only
    datagrams."""

    def __init__(self, encoder, start):
        self.items = drain(encoder, start)
        self.voice = [i for i, end, _, _ in self.items if i is not None and not end]
        self.ends = [i for i, end, _, _ in self.items if end]
        self.positions_only = sum(1 for i, _, _, _ in self.items if i is None)


def encoder_with(config):
    encoder = IvraEncoder(IvraAudioEncoderConfig())
    if config is not None:
        encoder.pipeline.insert_vad(0, config)
    start = encoder.dump()["encoder"]["timestamp"] % 2**32
    return encoder, start


def gate_only(attack=-30.0, release=-40.0):
    config = IvraVadConfig(volume_gate=IvraVadSensitivity(attack, release))
    config.voice_activity = None
    return config


@pytest.fixture(scope="module")
def rnnoise():
    """RNNoise is linked into the module: a detector can always be made."""
    IvraEncoder(IvraAudioEncoderConfig()).pipeline.insert_vad(0, IvraVadConfig())


# --- Configuration objects -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, voice_activity, volume_gate",
    [
        (lambda: IvraVadConfig(), (f32(0.9), f32(0.8)), None),
        (lambda: IvraVadConfig(voice_activity=None), (f32(0.9), f32(0.8)), None),
        (lambda: IvraVadConfig(None, None), (f32(0.9), f32(0.8)), None),
        (lambda: IvraVadConfig.disabled(), None, None),
        (
            lambda: IvraVadConfig(IvraVadSensitivity(0.5, 0.25), IvraVadSensitivity(-30.0, -40.0)),
            (0.5, 0.25),
            (-30.0, -40.0),
        ),
        (lambda: IvraVadConfig(volume_gate=IvraVadSensitivity()), (f32(0.9), f32(0.8)), (f32(0.9), f32(0.8))),
    ],
)
def test_config_construction(make, voice_activity, volume_gate):
    config = make()
    assert sensitivity(config.voice_activity) == voice_activity
    assert sensitivity(config.volume_gate) == volume_gate


def test_properties_copy_on_read_and_store_none_as_disabled():
    s = IvraVadSensitivity(release_threshold=-40.0)
    assert (s.attack_threshold, s.release_threshold) == (f32(0.9), -40.0)
    s.attack_threshold = -30.0
    assert s.attack_threshold == -30.0

    config = IvraVadConfig(volume_gate=s)
    s.attack_threshold = 5.0  # the config took a copy
    read = config.volume_gate
    assert read.attack_threshold == -30.0
    read.attack_threshold = 7.0  # and hands out copies
    assert config.volume_gate.attack_threshold == -30.0
    assert config.volume_gate is not config.volume_gate

    config.voice_activity = None
    config.volume_gate = None
    assert (config.voice_activity, config.volume_gate) == (None, None)
    config.voice_activity = IvraVadSensitivity(0.7, 0.6)
    assert sensitivity(config.voice_activity) == (f32(0.7), f32(0.6))

    with pytest.raises(TypeError):
        config.volume_gate = (-30.0, -40.0)
    with pytest.raises(TypeError):
        IvraVadConfig(voice_activity=0.5)
    with pytest.raises(TypeError):
        IvraVadSensitivity("high")


def test_class_surface():
    assert IvraVadSensitivity.__doc__ == "Voice activity threshold configuration."
    assert IvraVadConfig.__doc__ == "Configuration for Voice Activity Detection effect."
    assert IvraVadSensitivity.__module__ == IvraVadConfig.__module__ == "ivra_voice"
    assert IvraVadSensitivity.attack_threshold.__doc__ == "Threshold for triggering voice activity detection"
    assert IvraVadSensitivity.release_threshold.__doc__ == "Threshold for releasing voice activity detection"
    assert IvraVadConfig.voice_activity.__doc__ == "Voice activity sensitivity (None to disable)"
    assert IvraVadConfig.volume_gate.__doc__ == "Volume gate sensitivity (None to disable)"

    assert str(inspect.signature(IvraVadConfig)) == "(voice_activity=None, volume_gate=None)"
    assert inspect.getdoc(IvraVadConfig.__init__).startswith(
        "Create a new VAD configuration.\n\nArgs:\n"
        "    voice_activity: Voice activity sensitivity (default: enabled with 0.9/0.8 thresholds)\n"
        "    volume_gate: Volume gate sensitivity (default: disabled)"
    )
    assert str(inspect.signature(IvraVadSensitivity)) == "(attack_threshold=0.9, release_threshold=0.8)"
    assert str(inspect.signature(IvraVadConfig.disabled)) == "()"
    assert inspect.getdoc(IvraVadConfig.disabled).splitlines()[0] == "Create a configuration that disables VAD entirely."
    for name, signature, first_line in [
        ("insert_vad", "(self, index, config)", "Insert a VAD effect at the specified index."),
        ("set_vad_config", "(self, effect_id, config)", "Replace the configuration of a VAD effect."),
    ]:
        method = getattr(IvraPipeline, name)
        assert str(inspect.signature(method)) == signature
        assert inspect.getdoc(method).splitlines()[0] == first_line
    assert "Returns:\n    The effect ID for the inserted effect" in inspect.getdoc(IvraPipeline.insert_vad)

    names = [n for n in vars(ivra_voice) if n.startswith("Ivra")]
    assert names.index("IvraPipeline") + 1 == names.index("IvraVadConfig") == names.index("IvraVadSensitivity") - 1
    assert names.index("IvraVadSensitivity") < names.index("IvraEffectType")


# --- Pipeline members ------------------------------------------------------------------------------


def test_insert_vad_and_its_errors():
    pipeline = IvraEncoder(IvraAudioEncoderConfig()).pipeline
    effect_id = pipeline.insert_vad(0, gate_only(-30.5, -40.0))
    assert isinstance(effect_id, int) and 1 <= effect_id < 2**31
    assert pipeline.effect_count == 1
    assert pipeline.get_effect_type(effect_id) == IvraEffectType.Vad
    assert pipeline.dump() == (
        '[{"buffer_size":0,"type":"vad","voice_activity":null,'
        '"volume_gate":{"attack_threshold":-30.5,"release_threshold":-40.0}}]'
    )

    with pytest.raises(IvraError) as info:
        pipeline.insert_vad(2, IvraVadConfig.disabled())
    assert info.value.args == ("index 2 out of bounds for index (max: 1)",)
    assert pipeline.effect_count == 1

    missing = effect_id + 1 if effect_id < 2**31 - 1 else 1
    with pytest.raises(IvraError) as info:
        pipeline.set_vad_config(missing, IvraVadConfig.disabled())
    assert info.value.args == (f"effect with id {missing} not found",)

    pipeline.set_vad_config(effect_id, IvraVadConfig.disabled())
    assert json.loads(pipeline.dump()) == [{"buffer_size": 0, "type": "vad", "voice_activity": None, "volume_gate": None}]

    for bad in (lambda: pipeline.insert_vad(0, None), lambda: pipeline.set_vad_config(effect_id, "x"),
                lambda: pipeline.insert_vad(-1, IvraVadConfig.disabled())):
        with pytest.raises((TypeError, OverflowError)):
            bad()


def test_set_vad_config_on_another_kind():
    pipeline = IvraEncoder(IvraAudioEncoderConfig()).pipeline
    apm = pipeline.insert_apm(0, 48000, False, ivra_voice.IvraApmConfig())
    with pytest.raises(IvraError) as info:
        pipeline.set_vad_config(apm, IvraVadConfig.disabled())
    assert info.value.args == ("effect is not of type Vad",)


def test_set_vad_config_keeps_held_blocks_and_the_decision(rnnoise):
    # The detector with thresholds of 0 always reports voice, so the gate decides while the
    # detector's look-ahead applies.
    config = IvraVadConfig(IvraVadSensitivity(0.0, 0.0), IvraVadSensitivity(-30.0, -40.0))
    encoder, start = encoder_with(config)
    effect_id = encoder.pipeline.get_effect_id(0)
    encoder.push(silence(LOOK_AHEAD))
    assert encoder.pop() is None  # both blocks are held back
    encoder.push(tone(1))  # the onset releases the oldest held block as voice
    assert Sent(encoder, start).voice == [0]
    assert json.loads(encoder.pipeline.dump())[0]["buffer_size"] == LOOK_AHEAD

    # The gate alone has no look-ahead, but the held blocks stay, and so does the decision: the
    # next quiet block keeps the hang-over going, so the held block leaves as voice, not as the
    # end of the spurt.
    encoder.pipeline.set_vad_config(effect_id, gate_only())
    assert json.loads(encoder.pipeline.dump())[0]["buffer_size"] == LOOK_AHEAD
    encoder.push(silence(1))
    sent = Sent(encoder, start)
    assert (sent.voice, sent.ends) == ([1], [])
    assert json.loads(encoder.pipeline.dump())[0] == {
        "buffer_size": LOOK_AHEAD, "type": "vad", "voice_activity": None,
        "volume_gate": {"attack_threshold": -30.0, "release_threshold": -40.0},
    }


# --- The encoder's silence suppression -------------------------------------------------------------


def test_disabled_vad_leaves_the_audio_unchanged():
    signal = np.concatenate([tone(3), silence(3)])
    payloads = []
    for config in (None, IvraVadConfig.disabled()):
        encoder, _ = encoder_with(config)
        encoder.push(signal)
        payloads.append([])
        for data, _, silent in iter(encoder.pop, None):
            assert not silent
            unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
            unpacker.feed(data[1:])
            payloads[-1].append(list(unpacker)[3][4])
    # One datagram per block, digital silence included, and Opus (deterministic) saw the same audio.
    assert len(payloads[0]) == 6
    assert payloads[1] == payloads[0]


def test_volume_gate_suppresses_silence_in_the_encoder():
    """Without the detector nothing is held back: exact block counts through the encoder."""
    encoder, start = encoder_with(gate_only())
    encoder.push(np.concatenate([tone(5), silence(30), tone(2, level_db=-35.0), tone(2)]))
    sent = Sent(encoder, start)
    # 5 voiced blocks and 15 of hang-over, the end of the spurt, then nothing until the attack at
    # block 37 (-35 dBFS is above the release threshold but does not attack).
    assert sent.voice == list(range(0, 20)) + [37, 38]
    assert sent.ends == [20]
    assert sent.positions_only == 0
    assert [(changed, silent) for _, _, changed, silent in sent.items] == (
        [(True, False)] + [(False, False)] * 19 + [(True, True), (True, False), (False, False)]
    )


def test_positions_still_go_out_during_silence():
    encoder, start = encoder_with(gate_only())
    encoder.push(np.concatenate([tone(1), silence(40)]))
    sent = Sent(encoder, start)
    assert (sent.voice, sent.ends, sent.positions_only) == (list(range(16)), [16], 0)
    encoder.set_position(1.0, 2.0, 3.0, channel=5)
    encoder.push(silence(10))
    sent = Sent(encoder, start)
    assert (sent.voice, sent.ends, sent.positions_only) == ([], [], 1)


# --- Real speech -----------------------------------------------------------------------------------


def speak(text, tmp_path):
    """espeak-ng speech as 48000 Hz float samples (resampled by sox), padded to whole blocks."""
    for tool in ("espeak-ng", "sox"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is not installed (./dev setup installs it)")
    wav = tmp_path / "speech.wav"
    subprocess.run(["espeak-ng", "-w", str(wav), text], check=True, capture_output=True)
    raw = subprocess.run(
        ["sox", "-D", str(wav), "-t", "raw", "-e", "floating-point", "-b", "32", "-L", "-c", "1", "-r", "48000", "-"],
        check=True, capture_output=True,
    ).stdout
    samples = np.frombuffer(raw, dtype="<f4")
    return np.concatenate([samples, np.zeros(-len(samples) % BLOCK, np.float32)])


@pytest.fixture(scope="module")
def clean_speech(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("speech")
    clean = np.concatenate([
        silence(50),
        0.5 * speak("The quick brown fox jumps over the lazy dog.", tmp),
        silence(75),
        0.5 * speak("Voice activity detection keeps speech and drops the pauses between sentences.", tmp),
        silence(50),
    ])
    blocks = len(clean) // BLOCK
    level = np.sqrt((clean.reshape(blocks, BLOCK) ** 2).mean(axis=1))
    # A block is speech when its level is within 40 dB of the loudest block.
    is_speech = 20 * np.log10(np.maximum(level, 1e-12)) > 20 * np.log10(level.max()) - 40
    # Blocks expected voice besides speech: the look-ahead before an onset and the hang-over (plus
    # the two blocks of delay it ends with) after speech.
    near = np.zeros(blocks, bool)
    for i in np.flatnonzero(is_speech):
        near[max(i - LOOK_AHEAD, 0) : i + HANG_OVER + LOOK_AHEAD + 1] = True
    return clean, is_speech, ~near


@pytest.fixture(scope="module", params=[-50, -35], ids=lambda db: f"noise{db}dB")
def speech(request, clean_speech):
    """(signal, speech blocks, blocks expected silent): two sentences between pauses, at half
    scale (speech blocks -31 dBFS median, -17 dBFS loudest), over seeded steady white noise."""
    clean, is_speech, is_pause = clean_speech
    noise = np.random.default_rng(1234).normal(0, 10 ** (request.param / 20), len(clean)).astype(np.float32)
    return clean + noise, is_speech, is_pause


def test_speech_is_voice_and_pauses_are_silent(rnnoise, speech):
    signal, is_speech, is_pause = speech
    encoder, start = encoder_with(IvraVadConfig())
    encoder.push(signal)
    sent = Sent(encoder, start)
    voice = np.zeros(len(is_speech), bool)
    voice[sent.voice] = True

    recall = voice[is_speech].mean()
    rejection = (~voice[is_pause]).mean()
    print(f"\nVAD agreement: {voice[is_speech].sum()}/{is_speech.sum()} speech blocks voiced ({recall:.1%}), "
          f"{(~voice[is_pause]).sum()}/{is_pause.sum()} pause blocks silent ({rejection:.1%})")
    assert recall >= 0.95
    assert rejection >= 0.95

    # Silence suppression: every talk spurt ends with exactly one end-of-spurt packet, right after
    # its last voiced block; nothing else is sent in the pauses.
    runs_end = [i + 1 for i in sent.voice if i + 1 not in sent.voice]
    assert sent.ends == runs_end
    assert len(sent.ends) >= 2  # at least one spurt per sentence
    assert sent.positions_only == 0
    # The two blocks of look-ahead are still queued at the end.
    assert max(sent.ends) < len(is_speech) - LOOK_AHEAD


def test_decoder_with_vad(rnnoise, speech):
    """The decoder's pipeline gets the look-ahead blocks by asking again; the audio is unchanged
    and the silence flag follows the speech."""
    signal, is_speech, is_pause = speech
    encoder, _ = encoder_with(None)
    encoder.push(signal)
    datagrams = [d for d, _, _ in iter(encoder.pop, None)]
    assert len(datagrams) == len(is_speech)

    def decode(with_vad):
        decoder = IvraDecoder(IvraAudioDecoderConfig())
        if with_vad:
            decoder.pipeline.insert_vad(0, IvraVadConfig())
        blocks, silent = [], []
        for datagram in datagrams:
            decoder.push(datagram)
            samples, is_silent = decoder.pop(BLOCK)
            blocks.append(np.asarray(samples, np.float32))
            silent.append(is_silent)
        return blocks, np.array(silent)

    plain, _ = decode(False)
    blocks, silent = decode(True)
    # The same decoded audio, shifted by the blocks the look-ahead pulled in ahead of time.
    matches = {lag: sum(np.array_equal(blocks[k], plain[k - lag]) for k in range(5, len(plain) - 5)) for lag in range(4)}
    assert max(matches.values()) >= 0.95 * (len(plain) - 10), matches
    lag = max(matches, key=matches.get)
    # Flags, realigned to the input blocks.
    silent = silent[lag:]
    assert (~silent[is_speech[: len(silent)]]).mean() >= 0.95
    assert silent[is_pause[: len(silent)]].mean() >= 0.95


# --- The detector is part of the module -----------------------------------------------------------


def test_a_copy_of_the_module_alone_makes_a_detector(tmp_path):
    """RNNoise is compiled into the module: nothing beside it is needed, and neither its API nor
    libopus's is exported from it."""
    (tmp_path / "ivra_voice").mkdir()
    shutil.copy2(ivra_voice.__file__, tmp_path / "ivra_voice")
    script = textwrap.dedent(
        """
        import ivra_voice
        from ivra_voice import IvraEncoder, IvraAudioEncoderConfig, IvraVadConfig
        print(ivra_voice.__file__)
        print(IvraEncoder(IvraAudioEncoderConfig()).pipeline.insert_vad(0, IvraVadConfig()) > 0)
        """
    )
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [str(tmp_path / "ivra_voice" / os.path.basename(ivra_voice.__file__)), "True"]

    dynamic = subprocess.run(["readelf", "--dynamic", "--dyn-syms", "--wide", ivra_voice.__file__],
                             capture_output=True, text=True, check=True).stdout
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert needed and not [line for line in needed if "opus" in line or "rnnoise" in line]
    exported = [line.split()[-1] for line in dynamic.splitlines()
                if " GLOBAL " in line and " UND " not in line]
    assert not [name for name in exported if name.startswith(("opus_", "rnnoise_"))]
