"""Speech through encoder -> datagram bytes -> decoder comes back recognisably, at several rates and
layouts; with a seeded share of the datagrams lost the output stays continuous."""

import subprocess
import wave

import numpy as np
import pytest

import ivra_voice

SENTENCE = "The quick brown fox jumps over the lazy dog near the river bank."


@pytest.fixture(scope="module")
def speech_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("speech") / "speech.wav"
    subprocess.run(["espeak-ng", "-w", str(path), SENTENCE], check=True)
    return path


def load(speech_file, tmp_path, rate, channels):
    """The sentence converted by sox to `rate` and `channels`, as interleaved float32."""
    out = tmp_path / f"speech_{rate}_{channels}.wav"
    subprocess.run(["sox", "-D", str(speech_file), "-r", str(rate), "-c", str(channels), "-b", "16", str(out)], check=True)
    with wave.open(str(out)) as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return (pcm.astype(np.float32) / 32768.0).copy()


def round_trip(samples, rate, stereo, drop=None):
    """Encodes in 20 ms pieces and decodes each datagram as it would arrive, one block per tick."""
    channels = 2 if stereo else 1
    block = rate // 50 * channels
    encoder = ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig(sample_rate=rate, stereo=stereo))
    decoder = ivra_voice.IvraDecoder(ivra_voice.IvraAudioDecoderConfig(sample_rate=rate, stereo=stereo))
    padded = np.concatenate([samples, np.zeros(block * 25, dtype=np.float32)])
    out = []
    sent = 0
    for i in range(0, len(padded) - block + 1, block):
        encoder.push(padded[i : i + block])
        while (popped := encoder.pop()) is not None:
            if drop is None or not drop(sent):
                decoder.push(popped[0])
            sent += 1
        pcm, _silent = decoder.pop(block)
        out.append(np.asarray(pcm, dtype=np.float32))
    return np.concatenate(out), decoder


def aligned_correlation(reference, decoded, channels):
    """Pearson correlation of the first channel after removing the codec and jitter delay."""
    a = reference[::channels].astype(np.float64)
    b = decoded[::channels].astype(np.float64)
    n = 1 << int(np.ceil(np.log2(len(a) + len(b))))
    xc = np.fft.irfft(np.fft.rfft(b, n) * np.conj(np.fft.rfft(a, n)), n)
    lag = int(np.argmax(xc[: len(b)]))
    seg = b[lag : lag + len(a)]
    a = a[: len(seg)]
    return float(np.corrcoef(a, seg)[0, 1]), lag


@pytest.mark.parametrize(
    ("rate", "stereo", "minimum"),
    # Waveform correlation of a perceptual codec: the mono presets run at 32 kbit/s, stereo at 128.
    # The input is made without dither, so each run measures the same: 0.965, 0.864, 0.873, 0.965.
    [(48000, True, 0.93), (48000, False, 0.8), (16000, False, 0.8), (44100, True, 0.93)],
)
def test_speech_comes_back_recognisably(speech_file, tmp_path, rate, stereo, minimum):
    samples = load(speech_file, tmp_path, rate, 2 if stereo else 1)
    decoded, _ = round_trip(samples, rate, stereo)
    corr, lag = aligned_correlation(samples, decoded, 2 if stereo else 1)
    print(f"{rate} Hz {'stereo' if stereo else 'mono'}: correlation {corr:.3f} at a delay of {lag} frames")
    assert corr >= minimum


def test_lost_datagrams_keep_the_output_continuous(speech_file, tmp_path):
    rate = 48000
    samples = load(speech_file, tmp_path, rate, 1)
    rng = np.random.default_rng(7)
    lost = set(np.flatnonzero(rng.random(1000) < 0.10).tolist())
    decoded, decoder = round_trip(samples, rate, False, drop=lambda i: i in lost)
    corr, _ = aligned_correlation(samples, decoded, 1)
    print(f"10 % lost: correlation {corr:.3f}")
    stats = decoder.dump()["decoder"]["jitter_buffer"]
    assert stats["audio_lost"] + stats["audio_lost_fec"] > 0
    # Loss concealment and FEC keep the speech recognisable (0.866 measured).
    assert corr >= 0.75
