import inspect
import os
import time

import pytest

import ivra_voice


def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass  # the thread ended while we looked
    return names


def test_pool_runs_one_named_thread_until_shutdown():
    before = thread_names().count("ivra connection")
    pool = ivra_voice.IvraConnectionPool()
    assert thread_names().count("ivra connection") == before + 1
    pool.shutdown()
    assert thread_names().count("ivra connection") == before
    pool.shutdown()  # a second call does nothing


def test_dropping_the_pool_ends_its_thread():
    before = thread_names().count("ivra connection")
    pool = ivra_voice.IvraConnectionPool()
    del pool
    deadline = time.monotonic() + 5
    while thread_names().count("ivra connection") != before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert thread_names().count("ivra connection") == before


async def test_async_context_manager_shuts_down_and_propagates():
    async with ivra_voice.IvraConnectionPool() as pool:
        assert isinstance(pool, ivra_voice.IvraConnectionPool)
    with pytest.raises(KeyError):
        async with ivra_voice.IvraConnectionPool() as pool:
            raise KeyError("inside")
    result = await ivra_voice.IvraConnectionPool().__aexit__(None, None, None)
    assert result is False


async def test_aexit_waits_for_the_thread_off_the_event_loop():
    pool = ivra_voice.IvraConnectionPool()
    exiting = pool.__aexit__(None, None, None)
    # The pool is shut down for every caller at once; the wait for its thread completes later,
    # through the loop, so the loop was never blocked by it.
    assert not exiting.done()
    with pytest.raises(ivra_voice.IvraError, match="connection pool has been shut down"):
        pool.join_room("gateway.invalid", "t")
    assert await exiting is False


def test_aenter_needs_a_running_loop():
    pool = ivra_voice.IvraConnectionPool()
    try:
        with pytest.raises(RuntimeError):
            pool.__aenter__()
    finally:
        pool.shutdown()


def test_signatures():
    cls = ivra_voice.IvraConnectionPool
    assert str(inspect.signature(cls)) == "()"
    assert str(inspect.signature(cls.__aexit__)) == "(self, _exc_type, _exc_val, _exc_tb)"
    pool = cls()
    try:
        assert str(inspect.signature(pool.__aexit__)) == "(_exc_type, _exc_val, _exc_tb)"
        assert str(inspect.signature(pool.shutdown)) == "()"
    finally:
        pool.shutdown()
    assert cls.__doc__.startswith("IVRA connection pool for managing room connections.")
    assert cls.shutdown.__doc__ == "Shut down the connection pool and all rooms."
