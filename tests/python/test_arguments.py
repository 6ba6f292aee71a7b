"""Arguments the module refuses before doing anything: sample buffers that are not float32, and
str values that have no UTF-8 form (a lone surrogate), wherever the module takes text."""

import array

import numpy as np
import pytest

from ivra_voice import (
    IvraApmConfig,
    IvraAudioDecoderConfig,
    IvraAudioEncoderConfig,
    IvraCipher,
    IvraConnectionPool,
    IvraDecoder,
    IvraEncoder,
    IvraTokenGenerator,
)

LONE = "lone \ud800 surrogate"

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


# -- text -----------------------------------------------------------------------------------------

def joining(**kwargs):
    def call(pool):
        kwargs.setdefault("gateway", "gateway.invalid")
        if "authorization" not in kwargs:
            kwargs.setdefault("token", "t")
        pool.join_room(**kwargs)
    return call


def sending(rpc):
    def call(pool):
        pool.join_room("gateway.invalid", "t").send_rpc(rpc)
    return call


TEXT_ARGUMENTS = [
    (lambda _: IvraTokenGenerator.from_access_key(LONE), "from_access_key() argument 'access_key'"),
    (lambda _: IvraTokenGenerator.generate().sign(LONE), "sign() argument 'payload'"),
    (lambda _: IvraCipher(LONE), "IvraCipher() argument 'password'"),
    (lambda _: IvraCipher().set_password(LONE), "set_password() argument 'password'"),
    (lambda _: IvraCipher("x").set_password(LONE), "set_password() argument 'password'"),
    (joining(gateway=LONE), "join_room() argument 'gateway'"),
    (joining(token=LONE), "join_room() argument 'token'"),
    (joining(room_name=LONE), "join_room() argument 'room_name'"),
    (joining(user_data=LONE), "a str in join_room() argument 'user_data'"),
    (joining(user_data={"name": [1, {"deep": LONE}]}), "a str in join_room() argument 'user_data'"),
    (joining(user_data={LONE: 1}), "a dict key in join_room() argument 'user_data'"),
    (joining(parameters={"p": LONE}), "a str in join_room() argument 'parameters'"),
    (joining(authorization=LONE), "join_room() argument 'authorization'"),
    (joining(authorization={"token": LONE}), "a str in join_room() argument 'authorization'"),
    (sending({"SendMessage": {"peer_ids": [], "message": LONE}}), "a str in send_rpc() argument 'rpc'"),
    (sending({LONE: {}}), "a dict key in send_rpc() argument 'rpc'"),
]


@pytest.mark.parametrize("call, name", TEXT_ARGUMENTS, ids=[name for _, name in TEXT_ARGUMENTS])
def test_text_without_a_utf8_form_is_a_value_error_naming_the_argument(call, name):
    pool = IvraConnectionPool()
    try:
        with pytest.raises(ValueError) as info:
            call(pool)
        assert type(info.value) is ValueError
        message = str(info.value)
        assert message.startswith(f"{name} is not valid UTF-8 text (")
        assert "surrogates not allowed" in message
        assert info.value.args == (message,)
    finally:
        pool.shutdown()

