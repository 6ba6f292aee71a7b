"""The APM effect: IvraApmConfig, IvraNoiseSuppressionLevel, IvraGainControllerVersion and
IvraPipeline.insert_apm, set_apm_config and update_apm_playback."""

import inspect
import json
import shutil
import subprocess
import threading
import wave

import numpy as np
import pytest

import ivra_voice
from ivra_voice import (
    IvraApmConfig,
    IvraAudioDecoderConfig,
    IvraAudioEncoderConfig,
    IvraDecoder,
    IvraEncoder,
    IvraError,
    IvraGainControllerVersion,
    IvraNoiseSuppressionLevel,
    IvraPipeline,
)

NS_NONE = getattr(IvraNoiseSuppressionLevel, "None")
GC_NONE = getattr(IvraGainControllerVersion, "None")

RATE = 22050  # espeak-ng's rate; the effect sees it through the encoder's and its own converters
BLOCK = RATE // 50  # 20 ms

ALL_OFF = {
    "capture_level_adjustment_enabled": False,
    "echo_canceller_enabled": False,
    "gain_controller_version": None,
    "high_pass_filter_enabled": False,
    "noise_suppression_level": None,
    "pre_amplifier_enabled": False,
    "transient_suppression_enabled": False,
    "voice_activity_detection_mode": None,
}


def apm_dump(config, rate=48000, stereo=False):
    pipeline = IvraEncoder(IvraAudioEncoderConfig()).pipeline
    pipeline.insert_apm(0, rate, stereo, config)
    return json.loads(pipeline.dump())[0]


# ---- Surface ----


def test_registration_order_and_docs():
    names = list(vars(ivra_voice))
    order = ["IvraApmConfig", "IvraNoiseSuppressionLevel", "IvraGainControllerVersion", "IvraEffectType"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    assert IvraApmConfig.__doc__.startswith("Configuration for Audio Processing Module effect.")
    assert IvraNoiseSuppressionLevel.__doc__ == "Noise suppression level for APM. `None` disables noise suppression."
    assert IvraGainControllerVersion.__doc__ == (
        "Gain controller version for APM. `None` disables automatic gain control."
    )
    for cls in (IvraApmConfig, IvraNoiseSuppressionLevel, IvraGainControllerVersion):
        assert cls.__module__ == "ivra_voice"
    properties = {
        "echo_canceller": "Enable echo cancellation",
        "high_pass_filter": "Enable high-pass filter",
        "transient_suppressor": "Enable transient suppression",
        "noise_suppression_level": "Noise suppression level",
        "gain_controller_version": "Gain controller version",
    }
    for name, doc in properties.items():
        assert getattr(IvraApmConfig, name).__doc__ == doc


def test_signatures():
    assert IvraApmConfig.__init__.__text_signature__ == (
        "(self, echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
        "noise_suppression_level=..., gain_controller_version=...)"
    )
    assert IvraApmConfig.__init__.__doc__.splitlines()[0] == "Create a new APM configuration."
    assert str(inspect.signature(IvraApmConfig.with_noise_suppression)) == "(level)"
    assert "Create a configuration with noise suppression enabled." in IvraApmConfig.with_noise_suppression.__doc__
    methods = {
        "insert_apm": (
            "(self, index, playback_sample_rate, playback_stereo, config)",
            "Insert an APM effect at the specified index.",
        ),
        "set_apm_config": ("(self, effect_id, config)", "Replace the configuration of an APM effect."),
        "update_apm_playback": (
            "(self, effect_id, samples, delay_ms)",
            "Feed playback audio into an APM effect for echo cancellation.",
        ),
    }
    for name, (signature, first_line) in methods.items():
        method = getattr(IvraPipeline, name)
        assert str(inspect.signature(method)) == signature
        assert inspect.getdoc(method).splitlines()[0] == first_line
    assert "Returns:\n    The effect ID for the inserted effect" in IvraPipeline.insert_apm.__doc__
    assert (
        "Feed playback audio into an APM effect for echo cancellation.\n\n"
        "Call this with the audio that is being played back on the local device, so the echo\n"
        "canceller knows what to subtract from the captured signal."
    ) in IvraPipeline.update_apm_playback.__doc__


@pytest.mark.parametrize(
    "enum, members",
    [
        (IvraNoiseSuppressionLevel, [("None", 0), ("Low", 1), ("Moderate", 2), ("High", 3), ("VeryHigh", 4)]),
        (IvraGainControllerVersion, [("None", 0), ("V1", 1), ("V2", 2)]),
    ],
)
def test_enum_members(enum, members):
    assert list(enum.__members__) == [name for name, _ in members]
    for name, value in members:
        member = getattr(enum, name)
        assert member == member and member == value and not (member != value)
        assert int(member) == value
        assert repr(member) == f"{enum.__name__}.{name}"
        for other_name, other_value in members:
            if other_name != name:
                assert member != getattr(enum, other_name) and member != other_value
    first = getattr(enum, members[0][0])
    assert first != None  # noqa: E711
    with pytest.raises(TypeError):
        first < first  # noqa: B015


# ---- Configuration ----


def test_config_defaults_properties_and_preset():
    c = IvraApmConfig()
    assert (c.echo_canceller, c.high_pass_filter, c.transient_suppressor) == (False, False, False)
    assert c.noise_suppression_level == NS_NONE and c.gain_controller_version == GC_NONE
    c.echo_canceller = True
    c.noise_suppression_level = IvraNoiseSuppressionLevel.VeryHigh
    c.gain_controller_version = IvraGainControllerVersion.V1
    assert c.echo_canceller and c.noise_suppression_level == 4 and c.gain_controller_version == 1
    with pytest.raises(TypeError):
        c.noise_suppression_level = IvraGainControllerVersion.V1
    with pytest.raises(TypeError):
        IvraApmConfig(gain_controller_version=IvraNoiseSuppressionLevel.Low)

    preset = IvraApmConfig.with_noise_suppression(IvraNoiseSuppressionLevel.Moderate)
    assert preset.noise_suppression_level == IvraNoiseSuppressionLevel.Moderate
    assert not (preset.echo_canceller or preset.high_pass_filter or preset.transient_suppressor)
    assert preset.gain_controller_version == GC_NONE


@pytest.mark.parametrize(
    "config, changes",
    [
        (IvraApmConfig(), {}),
        (IvraApmConfig.with_noise_suppression(IvraNoiseSuppressionLevel.High), {"noise_suppression_level": "High"}),
        (
            IvraApmConfig(True, True, True, IvraNoiseSuppressionLevel.Low, IvraGainControllerVersion.V2),
            {
                "echo_canceller_enabled": True,
                "high_pass_filter_enabled": True,
                "transient_suppression_enabled": True,
                "noise_suppression_level": "Low",
                "gain_controller_version": "V2",
            },
        ),
        (IvraApmConfig(gain_controller_version=IvraGainControllerVersion.V1), {"gain_controller_version": "V1"}),
    ],
)
def test_dump(config, changes):
    assert apm_dump(config, 44100, True) == {
        "type": "apm",
        "sample_rate": 44100,
        "stereo": True,
        "config": {**ALL_OFF, **changes},
    }


def test_config_is_copied_and_replaced():
    pipeline = IvraEncoder(IvraAudioEncoderConfig()).pipeline
    config = IvraApmConfig()
    effect_id = pipeline.insert_apm(0, 16000, False, config)
    config.echo_canceller = True  # the effect holds a copy
    assert json.loads(pipeline.dump())[0]["config"] == ALL_OFF
    pipeline.set_apm_config(effect_id, config)
    assert json.loads(pipeline.dump())[0]["config"] == {**ALL_OFF, "echo_canceller_enabled": True}
    assert pipeline.get_effect_type(effect_id) == ivra_voice.IvraEffectType.Apm


def test_errors():
    pipeline = IvraEncoder(IvraAudioEncoderConfig()).pipeline
    with pytest.raises(IvraError, match=r"^index 1 out of bounds for index \(max: 0\)$"):
        pipeline.insert_apm(1, 48000, False, IvraApmConfig())
    assert pipeline.effect_count == 0
    apm = pipeline.insert_apm(0, 48000, False, IvraApmConfig())
    vad = pipeline.insert_vad(0, ivra_voice.IvraVadConfig())
    missing = next(i for i in range(1, 10) if i not in (apm, vad))
    for call in (
        lambda: pipeline.set_apm_config(vad, IvraApmConfig()),
        lambda: pipeline.update_apm_playback(vad, [0.0] * 960, 0),
    ):
        with pytest.raises(IvraError, match=r"^effect is not of type Apm$"):
            call()
    for call in (
        lambda: pipeline.set_apm_config(missing, IvraApmConfig()),
        lambda: pipeline.update_apm_playback(missing, [0.0], 0),
    ):
        with pytest.raises(IvraError, match=rf"^effect with id {missing} not found$"):
            call()
    with pytest.raises(TypeError):
        pipeline.update_apm_playback(apm, "abc", 0)
    with pytest.raises(TypeError):
        pipeline.update_apm_playback(apm, [0.0], -1)
    # Empty and odd-sized feeds are fine: the rest waits for the next call.
    pipeline.update_apm_playback(apm, [], 0)
    pipeline.update_apm_playback(apm, [0.1] * 441, 3_000_000_000)


def test_playback_and_configuration_from_another_thread():
    encoder = IvraEncoder(IvraAudioEncoderConfig(RATE))
    pipeline = encoder.pipeline
    effect_id = pipeline.insert_apm(0, RATE, False, IvraApmConfig(echo_canceller=True))
    stop = threading.Event()
    errors = []

    def feed():
        try:
            configs = [
                IvraApmConfig(echo_canceller=True),
                IvraApmConfig.with_noise_suppression(IvraNoiseSuppressionLevel.Low),
            ]
            i = 0
            while not stop.is_set():
                pipeline.update_apm_playback(effect_id, [0.01] * BLOCK, 20)
                pipeline.set_apm_config(effect_id, configs[i % 2])
                i += 1
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    thread = threading.Thread(target=feed)
    thread.start()
    datagrams = 0
    rng = np.random.default_rng(0)
    for _ in range(50):
        encoder.push(rng.normal(0, 0.1, BLOCK).astype(np.float32))
        while encoder.pop() is not None:
            datagrams += 1
    stop.set()
    thread.join()
    assert not errors
    assert datagrams >= 48


# ---- What it achieves, through the whole encoder and decoder ----


def espeak(text, tmp_path, voice="en"):
    if shutil.which("espeak-ng") is None:
        pytest.fail("espeak-ng is not installed (./dev setup installs it)")
    path = tmp_path / f"{abs(hash(text))}.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-w", str(path), text], check=True, capture_output=True)
    with wave.open(str(path)) as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (RATE, 1, 2)
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768
    return x * (0.5 / np.abs(x).max())


@pytest.fixture(scope="module")
def voices(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("speech")
    far = espeak(
        "The quick brown fox jumps over the lazy dog. A journey of a thousand miles begins with a single step.", tmp
    )
    near = espeak("Please call Stella and ask her to bring these things with her from the store.", tmp, "en+f3")
    return far, near


def echo_path(far, delay_ms=40, gain=0.5):
    """A linear echo: delay, a short decaying FIR, attenuation."""
    d = RATE * delay_ms // 1000
    out = np.zeros_like(far)
    for lag, tap in ((0, 1.0), (3, 0.35), (9, -0.2), (21, 0.1)):
        out[d + lag :] += tap * far[: len(far) - d - lag]
    return gain * out


def noise(n, rms, seed):
    return np.random.default_rng(seed).normal(0.0, rms, n).astype(np.float32)


def through_chain(config, capture, playback=None, playback_as_list=True):
    """Capture through an encoder with the APM effect (fed the playback block by block, as a
    device would) and a decoder; the decoded samples, trimmed or padded to the capture's length."""
    encoder = IvraEncoder(IvraAudioEncoderConfig(RATE, bitrate_bps=96000))
    decoder = IvraDecoder(IvraAudioDecoderConfig(RATE, False))
    effect_id = encoder.pipeline.insert_apm(0, RATE, False, config)
    out = []
    for start in range(0, len(capture), BLOCK):
        if playback is not None:
            feed = playback[start : start + BLOCK]
            encoder.pipeline.update_apm_playback(effect_id, feed.tolist() if playback_as_list else feed, 40)
        encoder.push(capture[start : start + BLOCK])
        while (popped := encoder.pop()) is not None:
            decoder.push(popped[0])
            out += decoder.pop(BLOCK)[0]
    out = np.asarray(out, dtype=np.float64)
    return np.pad(out, (0, max(0, len(capture) - len(out))))[: len(capture)]


def energy(x, start, end):
    return float(np.sum(np.square(x[start:end], dtype=np.float64)))


def test_echo_canceller_removes_the_echo_of_the_playback(voices):
    far, _ = voices
    capture = (echo_path(far) + noise(len(far), 3e-4, 1)).astype(np.float32)
    tail = len(far) - 2 * RATE
    cancelled = through_chain(IvraApmConfig(echo_canceller=True), capture, far)
    kept = through_chain(IvraApmConfig(), capture, far)
    erle = 10 * np.log10(energy(kept, tail, len(far)) / energy(cancelled, tail, len(far)))
    print(f"echo reduced by {erle:.1f} dB through encoder and decoder")
    assert erle > 20


def test_playback_as_a_float32_buffer_feeds_what_a_list_feeds(voices):
    far, _ = voices
    far = far[: 2 * RATE]
    capture = (echo_path(far) + noise(len(far), 3e-4, 1)).astype(np.float32)
    config = IvraApmConfig(echo_canceller=True)
    from_list = through_chain(config, capture, far)
    from_buffer = through_chain(config, capture, far, playback_as_list=False)
    assert np.array_equal(from_list, from_buffer)


def test_noise_suppression_raises_the_speech_to_noise_ratio(voices):
    _, near = voices
    lead, trail = 2 * RATE, RATE
    clean = np.concatenate([np.zeros(lead, np.float32), near, np.zeros(trail, np.float32)])
    noisy = (clean + noise(len(clean), 0.03, 2)).astype(np.float32)
    speech = (lead, lead + len(near))
    floor = (lead + len(near) + RATE // 4, len(clean))

    def snr(x):
        p_noise = energy(x, *floor) / (floor[1] - floor[0])
        p_speech = energy(x, *speech) / (speech[1] - speech[0])
        return 10 * np.log10((p_speech - p_noise) / p_noise)

    plain = through_chain(IvraApmConfig(), noisy)
    cleaned = through_chain(IvraApmConfig.with_noise_suppression(IvraNoiseSuppressionLevel.High), noisy)
    print(f"speech-to-noise ratio {snr(plain):.1f} dB -> {snr(cleaned):.1f} dB")
    assert snr(cleaned) > snr(plain) + 10


def test_gain_control_v2_raises_a_quiet_talker(voices):
    _, near = voices
    quiet = np.tile(near * 0.02, 2).astype(np.float32)  # peaks at -40 dBFS, heard twice
    plain = through_chain(IvraApmConfig(), quiet)
    raised = through_chain(IvraApmConfig(gain_controller_version=IvraGainControllerVersion.V2), quiet)
    gain = 10 * np.log10(energy(raised, len(near), len(quiet)) / energy(plain, len(near), len(quiet)))
    print(f"quiet talker raised by {gain:.1f} dB")
    assert gain > 20
