"""Arguments the module refuses before doing anything: sample buffers that are not float32."""

import array

import numpy as np
import pytest

from ivra_voice import (
    IvraApmConfig,
    IvraAudioDecoderConfig,
    IvraAudioEncoderConfig,
    IvraDecoder,
    IvraEncoder,
)

# -- sample buffers -------------------------------------------------------------------------------

NOT_FLOAT32 = [
    pytest.param(np.full(960, 1000, dtype=np.int16), id="int16 array"),
    pytest.param(np.full(960, 0.1, dtype=np.float64), id="float64 array"),
    pytest.param(np.full(960, 0.1, dtype=np.float16), id="float16 array"),
    pytest.param(np.zeros((480, 2), dtype=np.float32), id="two-dimensional float32"),
    pytest.param(array.array("h", [1000] * 960), id="array('h')"),
    pytest.param(array.array("d", [0.1] * 960), id="array('d')"),
    pytest.param(b"\x10" * 960, id="bytes"),
    pytest.param(bytearray(960), id="bytearray"),
    pytest.param(memoryview(b"\x00" * 3840).cast("i"), id="memoryview of int32"),
]


def push(samples):
    encoder = IvraEncoder(IvraAudioEncoderConfig())
    try:
        encoder.push(samples)
    finally:
        assert encoder.dump()["queue"]["entries"] == 0  # nothing was taken


def update_apm_playback(samples):
    encoder = IvraEncoder(IvraAudioEncoderConfig())
    effect_id = encoder.pipeline.insert_apm(0, 48000, False, IvraApmConfig(echo_canceller=True))
    encoder.pipeline.update_apm_playback(effect_id, samples, 0)


def pop_into(samples):
    IvraDecoder(IvraAudioDecoderConfig()).pop_into(samples)


@pytest.mark.parametrize("samples", NOT_FLOAT32)
@pytest.mark.parametrize(
    "call, name",
    [(push, "push() argument 'samples'"), (update_apm_playback, "update_apm_playback() argument 'samples'"),
     (pop_into, "pop_into() argument 'buffer'")],
    ids=["push", "update_apm_playback", "pop_into"],
)
def test_sample_buffers_that_are_not_float32_are_refused(call, name, samples):
    with pytest.raises(TypeError, match=rf"^{name.replace('(', '[(]').replace(')', '[)]')} must be .*float32") as info:
        call(samples)
    assert "numpy float32 array, array('f')" in str(info.value)


@pytest.mark.parametrize(
    "samples",
    [
        pytest.param(np.full(960, 0.1, dtype=np.float32), id="float32 array"),
        pytest.param(np.full(960, 0.1, dtype=">f4"), id="big-endian float32"),
        pytest.param(np.full(1920, 0.1, dtype=np.float32)[::2], id="strided float32"),
        pytest.param(array.array("f", [0.1] * 960), id="array('f')"),
        pytest.param([0.1] * 960, id="list"),
        pytest.param(list(np.full(960, 0.1)), id="list of numpy floats"),
    ],
)
def test_float32_buffers_and_sequences_of_numbers_are_taken(samples):
    encoder = IvraEncoder(IvraAudioEncoderConfig())
    encoder.push(samples)
    assert encoder.dump()["queue"]["entries"] == 1
    update_apm_playback(samples)
