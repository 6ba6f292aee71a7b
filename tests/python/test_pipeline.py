"""IvraPipeline and IvraEffectType: the Python surface of the effect pipeline."""

import inspect
import json
import threading

import pytest

import ivra_voice
from ivra_voice import IvraEffectType, IvraError, IvraPipeline


def _owner():
    """An encoder: an encoder or a decoder is the only way Python obtains a pipeline."""
    return ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig())


@pytest.fixture
def pipeline():
    return _owner().pipeline


def test_effect_type_members_compare_with_ints_and_each_other():
    members = [("Vad", 0), ("Apm", 1), ("Vi", 2), ("Custom", 3)]
    for name, value in members:
        member = getattr(IvraEffectType, name)
        assert member == member
        assert member == value and not (member != value)
        assert int(member) == value
        assert repr(member) == f"IvraEffectType.{name}"
        for other_name, other_value in members:
            if other_name != name:
                assert member != getattr(IvraEffectType, other_name)
                assert member != other_value
    assert IvraEffectType.Vad != "Vad"
    assert IvraEffectType.Vad != None  # noqa: E711
    with pytest.raises(TypeError):
        IvraEffectType.Vad < IvraEffectType.Apm  # noqa: B015
    assert IvraEffectType.__doc__ == "Type of an effect in the pipeline."


def test_pipeline_class_surface():
    with pytest.raises(TypeError):
        IvraPipeline()
    assert IvraPipeline.__doc__.startswith("IVRA audio processing pipeline.")
    assert IvraPipeline.__module__ == "ivra_voice"
    assert IvraPipeline.effect_count.__doc__ == "Get the number of effects in the pipeline."
    expected = {
        "move_effect": ("(self, effect_id, new_index)", "Move an effect to a new position in the pipeline."),
        "remove_effect": ("(self, effect_id)", "Remove an effect from the pipeline."),
        "get_effect_id": ("(self, index)", "Get the effect ID at a given index."),
        "get_effect_index": ("(self, effect_id)", "Get the index of an effect by its ID."),
        "get_effect_type": ("(self, effect_id)", "Get the type of an effect."),
        "dump": ("(self)", "Dump the pipeline configuration as a JSON string."),
    }
    for name, (signature, first_line) in expected.items():
        method = getattr(IvraPipeline, name)
        assert str(inspect.signature(method)) == signature, name
        assert inspect.getdoc(method).splitlines()[0] == first_line, name


def test_empty_pipeline(pipeline):
    assert pipeline.effect_count == 0
    assert pipeline.dump() == "[]"
    assert json.loads(pipeline.dump()) == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.get_effect_id(0), "index 0 out of bounds for index (max: 0)"),
        (lambda p: p.get_effect_index(12345), "effect with id 12345 not found"),
        (lambda p: p.get_effect_type(12345), "effect with id 12345 not found"),
        (lambda p: p.remove_effect(12345), "effect with id 12345 not found"),
        # The id is looked up before the index is checked.
        (lambda p: p.move_effect(12345, 7), "effect with id 12345 not found"),
    ],
)
def test_errors_on_an_empty_pipeline(pipeline, call, message):
    with pytest.raises(IvraError) as info:
        call(pipeline)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: p.get_effect_id(-1), (TypeError, OverflowError)),
        (lambda p: p.remove_effect(2**32), (TypeError, OverflowError)),
        (lambda p: p.get_effect_type("1"), TypeError),
    ],
)
def test_argument_conversion_errors(pipeline, call, error):
    with pytest.raises(error):
        call(pipeline)


def test_pipeline_outlives_its_owner():
    owner = _owner()
    first, second = owner.pipeline, owner.pipeline
    assert first is not second  # a new object per read
    del owner
    assert first.effect_count == 0
    assert second.dump() == "[]"


def test_pipeline_is_usable_from_other_threads(pipeline):
    results = []

    def worker():
        for _ in range(200):
            results.append((pipeline.effect_count, pipeline.dump()))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(0, "[]")] * 800
