"""The voice isolation effect: IvraViConfig, IvraPipeline.insert_vi and set_vi_config, and the
effect cleaning speech in an encoder's and a decoder's pipeline.

Speech is synthesised with espeak-ng and resampled with sox (no dither); noise is seeded. The
effect's output is checked against an independent implementation (vi_reference: ONNX Runtime and
numpy on the same published graphs).
"""

import inspect
import json
import shutil
import subprocess

import numpy as np
import pytest

from ivra_voice import (
    IvraAudioDecoderConfig,
    IvraAudioEncoderConfig,
    IvraDecoder,
    IvraEffectType,
    IvraEncoder,
    IvraError,
    IvraPipeline,
    IvraVadConfig,
    IvraViConfig,
)

BLOCK = 960  # 20 ms at 48000 Hz
HOP = 480
DELAY = 1440  # the model's analysis window and look-ahead: 30 ms


def f32(x):
    return float(np.float32(x))


# --- Configuration, pipeline members, errors -------------------------------------------------------


def test_config_defaults_properties_and_docs():
    c = IvraViConfig()
    assert (c.enabled, c.attenuation_limit_db) == (True, 100.0)
    c = IvraViConfig(enabled=False, attenuation_limit_db=12.3)
    assert (c.enabled, c.attenuation_limit_db) == (False, f32(12.3))
    c.enabled, c.attenuation_limit_db = True, -6.0
    assert (c.enabled, c.attenuation_limit_db) == (True, -6.0)
    assert IvraViConfig.__doc__ == (
        "Configuration for the Voice Isolation effect.\n\n"
        "The effect uses a neural network to separate speech from background sound. The first\n"
        "instance loads the inference model, additional instances share it."
    )
    assert IvraViConfig.enabled.__doc__ == "Whether the effect is active"
    assert IvraViConfig.attenuation_limit_db.__doc__ == "Upper bound for how much background sound is attenuated, in dB"
    assert str(inspect.signature(IvraViConfig.__init__)) == "(self, enabled=True, attenuation_limit_db=100.0)"
    assert str(inspect.signature(IvraPipeline.insert_vi)) == "(self, index, config)"
    assert str(inspect.signature(IvraPipeline.set_vi_config)) == "(self, effect_id, config)"
    assert inspect.getdoc(IvraPipeline.insert_vi).splitlines()[0] == "Insert a Voice Isolation effect at the specified index."
    assert "Returns:\n    The effect ID for the inserted effect" in IvraPipeline.insert_vi.__doc__
    assert inspect.getdoc(IvraPipeline.set_vi_config).splitlines()[0] == "Replace the configuration of a Voice Isolation effect."
    with pytest.raises(TypeError):
        IvraViConfig(attenuation_limit_db="loud")


def test_insert_dump_reconfigure_and_errors():
    encoder = IvraEncoder(IvraAudioEncoderConfig())
    pipeline = encoder.pipeline
    vi = pipeline.insert_vi(0, IvraViConfig(attenuation_limit_db=12.0))
    assert pipeline.effect_count == 1
    assert pipeline.get_effect_type(vi) == IvraEffectType.Vi and pipeline.get_effect_type(vi) == 2
    assert json.loads(pipeline.dump()) == [{"type": "vi", "enabled": True, "attenuation_limit_db": 12.0, "failed": False}]
    assert pipeline.dump() == '[{"attenuation_limit_db":12.0,"enabled":true,"failed":false,"type":"vi"}]'

    pipeline.set_vi_config(vi, IvraViConfig(enabled=False, attenuation_limit_db=3.5))
    assert json.loads(pipeline.dump())[0] == {"type": "vi", "enabled": False, "attenuation_limit_db": 3.5, "failed": False}

    vad = pipeline.insert_vad(1, IvraVadConfig.disabled())
    cases = [
        (lambda: pipeline.insert_vi(3, IvraViConfig()), "index 3 out of bounds for index (max: 2)"),
        (lambda: pipeline.set_vi_config(vad, IvraViConfig()), "effect is not of type Vi"),
        (lambda: pipeline.set_vad_config(vi, IvraVadConfig()), "effect is not of type Vad"),
        (lambda: pipeline.set_vi_config(vi ^ 1, IvraViConfig()), f"effect with id {vi ^ 1} not found"),
    ]
    for call, message in cases:
        with pytest.raises(IvraError) as e:
            call()
        assert e.value.args == (message,)
    assert pipeline.effect_count == 2
    pipeline.remove_effect(vi)
    with pytest.raises(IvraError, match=f"effect with id {vi} not found"):
        pipeline.set_vi_config(vi, IvraViConfig())


# --- Audio ----------------------------------------------------------------------------------------


@pytest.fixture(scope="module", autouse=True)
def model_stays_loaded():
    """One live effect keeps the shared model loaded for the whole module, so that every test
    does not load it again."""
    decoder = IvraDecoder(IvraAudioDecoderConfig())
    decoder.pipeline.insert_vi(0, IvraViConfig(enabled=False))
    yield
    del decoder


def speak(text, tmp_path, voice="en"):
    """espeak-ng speech as 48000 Hz mono float samples (sox, no dither)."""
    for tool in ("espeak-ng", "sox"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is not installed (./dev setup installs it)")
    wav = tmp_path / "speech.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-w", str(wav), text], check=True, capture_output=True)
    raw = subprocess.run(
        ["sox", "-D", str(wav), "-t", "raw", "-e", "floating-point", "-b", "32", "-L", "-c", "1", "-r", "48000", "-"],
        check=True, capture_output=True,
    ).stdout
    return np.frombuffer(raw, dtype="<f4")


def pad_to_blocks(x):
    return np.concatenate([x, np.zeros(-len(x) % BLOCK, np.float32)]).astype(np.float32)


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    """Two sentences between pauses, scaled so that speech is about -20 dBFS RMS."""
    tmp = tmp_path_factory.mktemp("vi")
    gap = np.zeros(28800, np.float32)
    s1 = speak("Please call Stella and ask her to bring these things.", tmp)
    s2 = speak("Six spoons of fresh snow peas.", tmp, "en+f3")
    x = pad_to_blocks(np.concatenate([gap, s1, gap, s2, gap]))
    active = np.abs(x) > 0
    return x * np.float32(0.1 / np.sqrt(np.mean(x[active] ** 2)))


def white_noise(n, rms, seed):
    return np.random.default_rng(seed).normal(0.0, rms, n).astype(np.float32)


def speech_mask(x, hop=HOP, floor_db=-40):
    """Per sample: inside a hop whose level is within floor_db of the loudest hop."""
    level = np.sqrt(np.mean(x.reshape(-1, hop).astype(np.float64) ** 2, axis=1))
    on = 20 * np.log10(np.maximum(level, 1e-12)) > 20 * np.log10(level.max()) + floor_db
    return np.repeat(on, hop)


def dilate(mask, n):
    """True within n samples of a True sample."""
    idx = np.flatnonzero(mask)
    out = np.zeros_like(mask)
    for i in idx[np.r_[True, np.diff(idx) > 1]]:  # run starts
        out[max(0, i - n) : i] = True
    for i in idx[np.r_[np.diff(idx) > 1, True]]:  # run ends
        out[i : i + n + 1] = True
    return out | mask


def lag_of(y, x, max_lag=4000):
    """The delay of y against x (0..max_lag samples), by cross-correlation."""
    n = 1 << int(np.ceil(np.log2(len(x) + len(y))))
    corr = np.fft.irfft(np.fft.rfft(y, n) * np.conj(np.fft.rfft(x, n)), n)
    return int(np.argmax(corr[:max_lag]))


def db(a, b):
    """The level of a over b in dB (a digital zero counts as 1e-30)."""
    return 10 * np.log10(np.sum(np.square(a, dtype=np.float64)) / max(np.sum(np.square(b, dtype=np.float64)), 1e-30))


def to_datagrams(samples, stereo):
    encoder = IvraEncoder(IvraAudioEncoderConfig(48000, stereo=stereo, bitrate_bps=128000))
    encoder.push(samples)
    out = []
    while (popped := encoder.pop()) is not None:
        out.append(popped[0])
    return out


def decoder_pair_outputs(datagrams, vi_config, blocks):
    """The same datagrams through a decoder without effects (whose output is exactly what the
    effect sees) and one with the VI effect: two stereo outputs at 48000 Hz, block by block."""
    plain = IvraDecoder(IvraAudioDecoderConfig(48000, True))
    with_vi = IvraDecoder(IvraAudioDecoderConfig(48000, True))
    effect = with_vi.pipeline.insert_vi(0, vi_config)
    xs, ys = [], []
    for i in range(blocks):
        if i < len(datagrams):
            plain.push(datagrams[i])
            with_vi.push(datagrams[i])
        xs += plain.pop(2 * BLOCK)[0]
        ys += with_vi.pop(2 * BLOCK)[0]
    return np.asarray(xs, np.float32).reshape(-1, 2), np.asarray(ys, np.float32).reshape(-1, 2), with_vi, effect


@pytest.fixture(scope="module")
def in_white_noise(clean):
    """Speech plus white noise 5 dB below the speech level, in a decoder's pipeline with the effect
    (no limit and a 12 dB limit): the effect's input and outputs, aligned, with the pauses (clear
    of speech by 100 ms) and the loud speech marked."""
    speech = speech_mask(clean)
    noise = white_noise(len(clean), np.sqrt(np.mean(clean[speech] ** 2)) * 10 ** (-5 / 20), seed=2024)
    datagrams = to_datagrams(clean + noise, stereo=False)
    out = {}
    for name, limit in (("vi", 100.0), ("vi12", 12.0)):
        x, y, _, _ = decoder_pair_outputs(datagrams, IvraViConfig(attenuation_limit_db=limit), len(datagrams))
        assert np.array_equal(y[:, 0], y[:, 1])
        out["noisy"], out[name] = x[: len(x) - DELAY, 0], y[DELAY:, 0]
    lag = lag_of(out["noisy"], clean)
    n = len(out["noisy"])
    out["pause"] = ~dilate(np.roll(speech, lag), 4800)[:n]
    out["speech"] = np.roll(speech_mask(clean, floor_db=-10), lag)[:n]
    return out


@pytest.mark.parametrize(("name", "low", "high"), [("vi", 25.0, np.inf), ("vi12", 11.5, 12.5)], ids=["no_limit", "limit12"])
def test_noise_in_pauses_is_cut_by_the_limit(in_white_noise, name, low, high):
    s = in_white_noise
    pause = s["pause"]
    assert pause.sum() > 24000
    cut = db(s["noisy"][pause], s[name][pause])
    assert low <= cut <= high, f"pauses reduced by {cut:.1f} dB"


def test_speech_level_is_kept(in_white_noise):
    s = in_white_noise
    speech = s["speech"]
    assert speech.sum() > 24000
    # The speech's own level: the noisy level less the noise's (measured in the pauses).
    noise_power = np.mean(np.square(s["noisy"][s["pause"]], dtype=np.float64))
    speech_power = np.mean(np.square(s["noisy"][speech], dtype=np.float64)) - noise_power
    change = 10 * np.log10(np.mean(np.square(s["vi"][speech], dtype=np.float64)) / speech_power)
    assert abs(change) < 1.0, f"speech level changed by {change:.2f} dB"


# --- Against the independent implementation, in a decoder's pipeline --------------------------------


@pytest.fixture(scope="module")
def stereo_datagrams(clean):
    """2.5 s of noisy speech with different left and right channels, as datagrams."""
    n = 125 * BLOCK
    left = clean[:n] + white_noise(n, 0.02, seed=5)
    right = 0.5 * clean[:n] + white_noise(n, 0.03, seed=6)
    return to_datagrams(np.stack([left, right], axis=1).reshape(-1), stereo=True)


@pytest.fixture(scope="module")
def reference():
    import vi_reference  # runs the model on onnxruntime, which ./dev setup installs

    return vi_reference.Dfn3Stream()


@pytest.mark.parametrize("limit", [100.0, 12.0])
def test_output_matches_the_independent_reference(stereo_datagrams, reference, limit):
    x, y, _, _ = decoder_pair_outputs(stereo_datagrams, IvraViConfig(attenuation_limit_db=limit), len(stereo_datagrams))
    assert np.any(x[:, 0] != x[:, 1])  # the input differs between the channels
    assert np.array_equal(y[:, 0], y[:, 1])  # the output does not
    mono = (x[:, 0] * np.float32(1.4142135) + x[:, 1] * np.float32(1.4142135)) * np.float32(0.5)
    reference.set_atten_lim(limit)
    reference.reset()
    expected = reference.run(mono) * np.float32(0.70710677)
    snr = db(expected, expected - y[:, 0])
    assert np.sqrt(np.mean(expected**2)) > 1e-3
    assert snr >= 60.0, f"SNR against the reference {snr:.1f} dB"


def test_disabled_passes_audio_and_switching_on_starts_processing(stereo_datagrams):
    x, y, decoder, effect = decoder_pair_outputs(stereo_datagrams[:40], IvraViConfig(enabled=False), 40)
    assert np.array_equal(x, y)
    decoder.pipeline.set_vi_config(effect, IvraViConfig())
    for d in stereo_datagrams[40:60]:
        decoder.push(d)
        out = np.asarray(decoder.pop(2 * BLOCK)[0], np.float32).reshape(-1, 2)
        assert np.array_equal(out[:, 0], out[:, 1])
    assert json.loads(decoder.pipeline.dump())[0]["failed"] is False
