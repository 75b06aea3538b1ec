"""The C++ coroutines behind the `*_async` operations, driven through the uncached on-premises
key fetch with scripted clients: laziness, the coroutine protocol by hand, errors in both
directions, cancellation, and asyncio's two Task implementations."""
import asyncio
import asyncio.tasks
import collections.abc
import gc
import inspect
import types
import warnings

import pytest

FETCH_FAILED = "Failed while getting IAM public keys."


class Response:
    status = 200
    url = "https://x/key"

    def __init__(self, body=b"key text"):
        self.body = body

    def raise_for_status(self):
        pass

    async def read(self):
        return self.body


class Suspend:
    """Awaitable that yields `marker` to the driver once, then returns `value`."""

    def __init__(self, marker, value):
        self.marker, self.value = marker, value

    def __await__(self):
        yield self.marker
        return self.value


class Client:
    """Scripted retry client: `get` returns whatever `reply` makes; closes are counted."""

    def __init__(self, reply):
        self.reply = reply
        self.closes = 0
        self.gets = 0

    def get(self, url):
        self.gets += 1
        return self.reply()

    async def close(self):
        self.closes += 1


@pytest.fixture
def fetch(auth, monkeypatch):
    """(raw coroutine function, install(reply) -> Client)."""
    raw = auth.get_onpa_pubkey_async.__wrapped__.__wrapped__

    def install(reply):
        client = Client(reply)
        rest = types.SimpleNamespace(get_retry_client=lambda client_session=None: client)
        monkeypatch.setattr(auth, "RestAsyncUtil", rest)
        return client

    return raw, install


async def respond(value):
    return value


def test_nothing_runs_before_the_first_send(fetch):
    raw, install = fetch
    client = install(lambda: respond(Response()))
    coro = raw("https://x/key")
    assert isinstance(coro, collections.abc.Coroutine) and asyncio.iscoroutine(coro)
    assert inspect.isawaitable(coro) and coro.__await__() is coro
    assert client.gets == 0
    coro.close()  # closing an unstarted coroutine is silent
    assert client.gets == 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        raw("https://x/key")
        gc.collect()
    assert [str(w.message) for w in caught if w.category is RuntimeWarning] == [
        "C++ coroutine was never awaited"
    ]
    assert client.gets == 0


def test_manual_protocol(fetch):
    raw, install = fetch
    client = install(lambda: Suspend("tick", Response(b"pem")))
    coro = raw("https://x/key")
    with pytest.raises(TypeError, match="just-started"):
        coro.send(1)
    assert coro.send(None) == "tick"
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == "pem" and client.closes == 1
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    assert coro.close() is None


def test_throw_into_a_suspended_body(fetch):
    raw, install = fetch
    client = install(lambda: Suspend("tick", Response()))
    # An ordinary error raised at the suspension point is replaced, with the original as context.
    coro = raw("https://x/key")
    assert coro.send(None) == "tick"
    with pytest.raises(Exception, match=FETCH_FAILED) as info:
        coro.throw(KeyError("k"))
    assert type(info.value.__context__) is KeyError and client.closes == 1
    # Cancellation is not an ordinary error: it passes unchanged, after the client is closed.
    coro = raw("https://x/key")
    coro.send(None)
    with pytest.raises(asyncio.CancelledError):
        coro.throw(asyncio.CancelledError)
    assert client.closes == 2
    # Throwing into a coroutine that never started: the body never runs.
    coro = raw("https://x/key")
    with pytest.raises(ValueError, match="early"):
        coro.throw(ValueError("early"))
    assert client.gets == 2


def test_close_of_a_suspended_body_closes_the_inner_iterator(fetch):
    raw, install = fetch
    closed = []

    def reply():
        def gen():
            try:
                yield "tick"
            finally:
                closed.append(True)
            return Response()

        return types.coroutine(gen)()

    install(reply)
    coro = raw("https://x/key")
    assert coro.send(None) == "tick"
    coro.close()
    assert closed == [True]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


async def test_errors_of_awaited_objects_reach_the_body(fetch):
    raw, install = fetch

    async def fails():
        raise OSError("unreachable")

    install(fails)
    with pytest.raises(Exception, match=FETCH_FAILED) as info:
        await raw("https://x/key")
    assert type(info.value.__context__) is OSError and info.value.__context__.__traceback__ is not None
    install(lambda: 42)  # not awaitable: a TypeError inside the body, replaced like any other
    with pytest.raises(Exception, match=FETCH_FAILED) as info:
        await raw("https://x/key")
    assert "can't be used in 'await' expression" in str(info.value.__context__)
    with pytest.raises(TypeError, match="Argument 'iam_public_keys_url'"):
        await raw(b"https://x/key")


async def test_cancellation_and_timeout(fetch):
    raw, install = fetch
    client = install(lambda: asyncio.sleep(10))
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(raw("https://x/key"), 0.01)
    task = asyncio.ensure_future(raw("https://x/key"))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled() and client.closes == 2


async def test_concurrent_bodies_interleave(fetch):
    raw, install = fetch
    install(lambda: asyncio.sleep(0.05, result=Response()))
    loop = asyncio.get_running_loop()
    start = loop.time()
    keys = await asyncio.gather(*[raw("https://x/key") for _ in range(50)])
    assert keys == ["key text"] * 50 and loop.time() - start < 1.0


@pytest.mark.parametrize("task_class", [asyncio.tasks._CTask, asyncio.tasks._PyTask],
                         ids=["c-task", "python-task"])
def test_both_task_implementations(fetch, task_class):
    raw, install = fetch
    install(lambda: asyncio.sleep(0.001, result=Response(b"k")))
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(task_class(raw("https://x/key"), loop=loop)) == "k"
    finally:
        loop.close()


def coroutine_twins(auth):
    """(name, twin, its native function) of every `*_async` of the security modules."""
    from vesk_kelo_utils.common.security import grant_lookup, task_key_fetcher

    twins = [(name, getattr(auth, name).__wrapped__)
             for name in ("get_cloud_pubkey_async", "get_onpa_pubkey_async")]
    for cls in (auth.Authenticator, auth.CloudTokenAuthenticator, auth.ONPATokenAuthenticator,
                task_key_fetcher.TaskKeyFetcher, grant_lookup.GrantLookup):
        twins += [(f"{cls.__name__}.{name}", member) for name, member in vars(cls).items()
                  if name.endswith("_async")]
    assert len(twins) == 7
    return [(name, twin, twin.__wrapped__) for name, twin in twins]


def test_twins_are_coroutine_functions_with_the_native_interface(auth):
    # async-lru up to 2.0 asks asyncio, from 2.1 on inspect, which on Python 3.11 takes only a
    # function whose code is a coroutine's.
    for name, twin, native in coroutine_twins(auth):
        assert inspect.iscoroutinefunction(twin) and asyncio.iscoroutinefunction(twin), name
        assert inspect.signature(twin, follow_wrapped=False) == inspect.signature(native), name
        assert (twin.__name__, twin.__qualname__, twin.__module__, twin.__doc__) == (
            native.__name__, native.__qualname__, native.__module__, native.__doc__), name
        assert name.endswith(twin.__qualname__)
    validator = auth.ONPATokenAuthenticator("t", "https://x/key")
    assert inspect.iscoroutinefunction(validator.validate_async)
    with pytest.raises(TypeError) as wrapped_error:
        auth.get_cloud_pubkey_async.__wrapped__("t", "u", None, extra=1)
    with pytest.raises(TypeError) as native_error:
        auth.get_cloud_pubkey_async.__wrapped__.__wrapped__("t", "u", None, extra=1)
    assert str(wrapped_error.value) == str(native_error.value) == (
        "get_cloud_pubkey_async() got an unexpected keyword argument 'extra'")


async def test_installed_async_lru_caches_the_twins(auth, monkeypatch):
    # Whichever async-lru is installed (2.0.5 in the pinned set, the newest in the newest
    # resolution) takes a twin, and a second call is served from the cache.
    import async_lru

    raw = auth.get_onpa_pubkey_async.__wrapped__
    client = Client(lambda: respond(Response()))
    monkeypatch.setattr(auth, "RestAsyncUtil", types.SimpleNamespace(
        get_retry_client=lambda client_session=None: client))
    cached = async_lru.alru_cache(maxsize=4, ttl=60)(raw)
    assert [await cached("https://x/key"), await cached("https://x/key")] == ["key text"] * 2
    assert client.gets == 1
    assert await auth.get_onpa_pubkey_async("https://x/key") == "key text"
    assert await auth.get_onpa_pubkey_async("https://x/key") == "key text"
    assert client.gets == 2


def test_reentrant_send_is_refused(fetch):
    raw, install = fetch
    seen = []

    def reply():
        try:
            coro.send(None)
        except ValueError as error:
            seen.append(str(error))
        return respond(Response())

    install(reply)
    coro = raw("https://x/key")
    with pytest.raises(StopIteration):
        coro.send(None)
    assert seen == ["coroutine already executing"]


def test_stop_iteration_leaving_the_body_becomes_runtime_error(auth, monkeypatch):
    # As in a native coroutine: a StopIteration escaping the body must not read as its return
    # (the pure-Python Task would report success, the C Task would never finish).
    raw = auth.get_onpa_pubkey_async.__wrapped__.__wrapped__

    def escapes(client_session=None):
        raise StopIteration("from a helper")

    monkeypatch.setattr(auth, "RestAsyncUtil", types.SimpleNamespace(get_retry_client=escapes))
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        raw("https://x/key").send(None)
    assert type(info.value.__cause__) is StopIteration and info.value.__context__ is info.value.__cause__
    coro = raw("https://x/key")
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
        coro.throw(StopIteration)  # thrown before the start: the body never runs
    for task_class in (asyncio.tasks._CTask, asyncio.tasks._PyTask):
        loop = asyncio.new_event_loop()
        try:
            task = task_class(raw("https://x/key"), loop=loop)
            with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
                loop.run_until_complete(asyncio.wait_for(task, 2))
        finally:
            loop.close()
