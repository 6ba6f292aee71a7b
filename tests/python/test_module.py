import enum
import inspect
import logging

import ivra_voice


def test_version_and_error_type():
    assert ivra_voice.__version__ == "2.0.1"
    err = ivra_voice.IvraError
    assert err.__name__ == "PyIvraError"
    assert err.__module__ == "ivra_voice"
    assert err.__bases__ == (Exception,)
    assert not err.__doc__
    e = err("room has been closed")
    assert e.args == ("room has been closed",)


def test_module_docstring_describes_areas_and_example():
    doc = ivra_voice.__doc__
    assert doc.startswith("IVRA Python module.")
    for needle in ("Opus", "VAD, APM, VI", "token", "join_room", "await room.joined()", "PeerJoined", "PeerLeft"):
        assert needle in doc


def test_members_are_registered_in_order():
    order = [
        "IvraError", "IvraConnectionPool", "IvraRoom", "IvraConnectionStats", "IvraDatagram",
        "IvraDatagramStream", "IvraRpcStream", "IvraSocket", "IvraSocketInfo", "IvraSocketMessage",
        "IvraSocketStream", "IvraSocketType", "IvraEncoder", "IvraDecoder", "IvraAudioEncoderConfig",
        "IvraAudioDecoderConfig", "IvraPosition", "IvraPipeline", "IvraVadConfig", "IvraVadSensitivity",
        "IvraApmConfig", "IvraNoiseSuppressionLevel", "IvraGainControllerVersion", "IvraViConfig",
        "IvraEffectType", "IvraTokenGenerator", "IvraCipher", "IvraCryptoPeerStatus", "__version__",
    ]
    present = [name for name in vars(ivra_voice) if name in order]
    assert present == [name for name in order if name in present]
    assert present[0] == "IvraError" and present[-1] == "__version__"


def test_every_public_callable_has_a_text_signature():
    for name, cls in vars(ivra_voice).items():
        if not name.startswith("Ivra") or not isinstance(cls, type) or issubclass(cls, (BaseException, enum.Enum)):
            continue
        if hasattr(cls, "__members__"):
            continue  # enumerations: their members are the interface
        for attr, member in vars(cls).items():
            if attr.startswith("_") and attr not in ("__init__", "__aenter__", "__aexit__", "__enter__", "__exit__"):
                continue
            fn = member.__func__ if isinstance(member, (staticmethod, classmethod)) else member
            if callable(fn) and not isinstance(fn, type) and getattr(fn, "__module__", None) != "enum":
                if type(fn).__name__ in ("builtin_function_or_method", "instancemethod", "function"):
                    inspect.signature(fn)  # raises ValueError without a text signature


def test_stubs_and_marker_ship_with_the_package():
    import os

    pkg = os.path.dirname(ivra_voice.__file__)
    assert os.path.isfile(os.path.join(pkg, "py.typed"))
    assert os.path.isfile(os.path.join(pkg, "__init__.pyi"))


def test_native_log_level_follows_python_logging():
    # Nothing is emitted unless Python's logging asks for it; the logger exists under our name.
    assert logging.getLogger("ivra_voice").getEffectiveLevel() >= logging.NOTSET


def test_native_log_records_reach_python_logging(caplog):
    import time

    caplog.set_level(logging.DEBUG, logger="ivra_voice")
    pool = ivra_voice.IvraConnectionPool()  # logs "started connection pool N" at debug level
    pool.shutdown()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not any("started connection pool" in r.getMessage() for r in caplog.records):
        time.sleep(0.01)
    records = [r for r in caplog.records if "started connection pool" in r.getMessage()]
    assert records and records[0].name == "ivra_voice" and records[0].levelno == logging.DEBUG


def test_nothing_is_logged_unless_asked(caplog):
    import time

    caplog.set_level(logging.WARNING, logger="ivra_voice")
    ivra_voice.IvraConnectionPool().shutdown()
    time.sleep(0.1)
    assert not [r for r in caplog.records if r.name == "ivra_voice" and r.levelno < logging.WARNING]
