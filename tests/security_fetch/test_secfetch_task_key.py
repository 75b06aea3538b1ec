"""TaskKeyFetcher against a real gateway on 127.0.0.1, blocking and as a coroutine."""
import asyncio
import json
import socket

import aiohttp
import pytest

from secfetch_peers import Gateway, closes, gateway_env, spy_clients
from vesk_kelo_utils.common.security import task_key_fetcher as module
from vesk_kelo_utils.common.security.task_key_fetcher import TaskKeyFetcher
from vesk_kelo_utils.joblib.exceptions.client_errors import (
    AuthenticationError, DependentServiceError, ObjectNotFoundError)

PREFIX = "Failed to get task credentials api key. "


@pytest.fixture(autouse=True)
def no_retries(monkeypatch):
    monkeypatch.setenv("HTTP_RETRY_COUNT", "0")


@pytest.fixture
def gateway(monkeypatch):
    with Gateway() as peer:
        monkeypatch.setattr(module, "Env", gateway_env(peer.url))
        yield peer


@pytest.fixture
def log(monkeypatch):
    """Every client made by either twin, and every close of one, in order."""
    return spy_clients(monkeypatch, module, "request")


@pytest.mark.parametrize("base, account, iam, expected", [
    ("http://gw", "acc-1", "iam-ServiceId-9f_2.x~", "http://gw/lumetra/v2/credentials/acc-1?iam_id=iam-ServiceId-9f_2.x~"),
    ("http://gw/", "a1", "i1", "http://gw//lumetra/v2/credentials/a1?iam_id=i1"),
    ("http://gw", 42, None, "http://gw/lumetra/v2/credentials/42?iam_id=None"),
    # caller values cannot leave their segment or add a parameter
    ("http://gw", "../admin", "x&iam_id=root", "http://gw/lumetra/v2/credentials/..%2Fadmin?iam_id=x%26iam_id%3Droot"),
    ("http://gw", "a/b?c#d", "a b+c", "http://gw/lumetra/v2/credentials/a%2Fb%3Fc%23d?iam_id=a%20b%2Bc"),
    ("http://gw", "é", "%41", "http://gw/lumetra/v2/credentials/%C3%A9?iam_id=%2541"),
])
def test_url_and_header_fixed_at_construction(monkeypatch, base, account, iam, expected):
    env = gateway_env(base)
    monkeypatch.setattr(module, "Env", env)
    fetcher = TaskKeyFetcher("Bearer tok", account, iam_id=iam)
    assert fetcher.apikey_url == expected
    assert env.calls == [base]
    # a token that already carries a scheme word keeps it
    assert fetcher._headers == {"Authorization": "bearer Bearer tok"}
    assert list(vars(fetcher)) == ["bearer_token", "apikey_url", "_headers", "_client_session"]
    fetcher.bearer_token = "other"
    assert fetcher._headers == {"Authorization": "bearer Bearer tok"}


def test_blocking_fetch_returns_api_key_and_closes_session(gateway, log):
    gateway.answer(200, {"api_key": "k-123", "other": 1})
    fetcher = TaskKeyFetcher("tok", "acc-1", "iam-1")
    assert fetcher.get_apikey() == "k-123"
    gateway.answer(200, {"no": "key"})
    assert fetcher.get_apikey() is None
    assert [r.raw_path for r in gateway.received] == ["/lumetra/v2/credentials/acc-1?iam_id=iam-1"] * 2
    assert gateway.received[0].headers["Authorization"] == "bearer tok"
    assert gateway.received[0].method == "GET"
    assert log == [("request", (), {}), "close"] * 2
    # the URL is read at each call
    fetcher.apikey_url = gateway.url + "/elsewhere"
    fetcher.get_apikey()
    assert gateway.received[-1].raw_path == "/elsewhere"


@pytest.mark.parametrize("status, error, message", [
    (401, AuthenticationError, "The credentials provided to get apiKey are invalid."),
    (404, ObjectNotFoundError, "ApiKey is not found"),
    (400, DependentServiceError, "Getting apiKey has failed"),
    (403, DependentServiceError, "Getting apiKey has failed"),
    (500, DependentServiceError, "Getting apiKey has failed"),
    (503, DependentServiceError, "Getting apiKey has failed"),
])
def test_blocking_error_status_maps_to_client_error(gateway, log, status, error, message):
    gateway.answer(status, {"api_key": "ignored"})
    with pytest.raises(error) as caught:
        TaskKeyFetcher("tok", "a", "i").get_apikey()
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert caught.value.response.status_code == status
    assert closes(log) == 1


def test_handle_status_code_always_raises():
    fetcher = object.__new__(TaskKeyFetcher)
    marker = object()
    for status, error in [(401, AuthenticationError), (404.0, ObjectNotFoundError),
                          (200, DependentServiceError), ("401", DependentServiceError)]:
        with pytest.raises(error) as caught:
            fetcher._handle_status_code(status, marker)
        assert caught.value.response is marker


@pytest.mark.parametrize("body, error", [
    (b"<html>not json</html>", json.JSONDecodeError),
    (b"[1, 2]", AttributeError),
])
def test_blocking_bad_body_propagates(gateway, log, body, error):
    gateway.answer(200, body=body)
    with pytest.raises(error):
        TaskKeyFetcher("tok", "a", "i").get_apikey()
    assert closes(log) == 1


def free_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


def test_blocking_transport_failure_propagates(monkeypatch, log):
    monkeypatch.setattr(module, "Env", gateway_env(free_port_url()))
    with pytest.raises(OSError):
        TaskKeyFetcher("tok", "a", "i").get_apikey()
    assert closes(log) == 1


# -- coroutine twin -------------------------------------------------------------------------


async def test_async_fetch_with_own_client(gateway, log):
    gateway.answer(200, {"api_key": "k-9"})
    fetcher = TaskKeyFetcher("tok", "acc 1", "i&j")
    pending = fetcher.get_apikey_async()
    assert log == []  # nothing runs before it is awaited
    assert asyncio.iscoroutine(pending)
    assert await pending == "k-9"
    assert gateway.received[0].raw_path == "/lumetra/v2/credentials/acc%201?iam_id=i%26j"
    assert gateway.received[0].headers["Authorization"] == "bearer tok"
    assert log == [("get_retry_client", (None,), {}), "close"]
    gateway.answer(200, {})
    assert await fetcher.get_apikey_async() is None


async def test_async_fetch_reuses_and_keeps_callers_session(gateway, log):
    gateway.answer(200, {"api_key": "k"})
    async with aiohttp.ClientSession() as session:
        fetcher = TaskKeyFetcher("tok", "a", "i", client_session=session)
        assert await asyncio.gather(*(fetcher.get_apikey_async() for _ in range(3))) == ["k"] * 3
        gateway.answer(404, {}, reason="Not Found")
        with pytest.raises(Exception):
            await fetcher.get_apikey_async()
        assert not session.closed
        assert closes(log) == 0
        assert all(entry[1] == (session,) for entry in log)
        # still usable by its owner
        async with session.get(gateway.url + "/x") as resp:
            assert resp.status == 404


@pytest.mark.parametrize("status, reason", [(401, "Unauthorized"), (404, "Not Found"),
                                            (500, "Internal Server Error"), (418, "Teapot time")])
async def test_async_error_status_message(gateway, log, status, reason):
    gateway.answer(status, {"api_key": "ignored"}, reason=reason)
    with pytest.raises(Exception) as caught:
        await TaskKeyFetcher("tok", "a", "i").get_apikey_async()
    err = caught.value
    assert type(err) is Exception
    assert str(err) == f"{PREFIX}Status: {status}, Response: {reason}"
    assert isinstance(err.__context__, aiohttp.ClientResponseError)
    assert err.__cause__ is None
    assert closes(log) == 1


@pytest.mark.parametrize("body, context", [
    (b"<html>not json</html>", json.JSONDecodeError),
    (b"[1]", AttributeError),
])
async def test_async_bad_body_message(gateway, log, body, context):
    gateway.answer(200, body=body)
    with pytest.raises(Exception) as caught:
        await TaskKeyFetcher("tok", "a", "i").get_apikey_async()
    err = caught.value
    assert type(err) is Exception
    assert isinstance(err.__context__, context)
    assert str(err) == PREFIX + str(err.__context__)
    assert err.__cause__ is None
    assert closes(log) == 1


async def test_async_transport_failure_message(monkeypatch, log):
    monkeypatch.setattr(module, "Env", gateway_env(free_port_url()))
    with pytest.raises(Exception) as caught:
        await TaskKeyFetcher("tok", "a", "i").get_apikey_async()
    assert type(caught.value) is Exception
    assert isinstance(caught.value.__context__, aiohttp.ClientConnectionError)
    assert str(caught.value) == PREFIX + str(caught.value.__context__)
    assert closes(log) == 1


async def test_async_client_failure_propagates_unchanged(monkeypatch):
    failure = RuntimeError("no client")

    class Broken:
        @staticmethod
        def get_retry_client(session):
            raise failure

    monkeypatch.setattr(module, "RestAsyncUtil", Broken)
    monkeypatch.setattr(module, "Env", gateway_env("http://127.0.0.1:9"))
    with pytest.raises(RuntimeError) as caught:
        await TaskKeyFetcher("tok", "a", "i").get_apikey_async()
    assert caught.value is failure


async def test_async_cancellation_passes_and_closes(gateway, log):
    gateway.answer(200, {"api_key": "k"}, hold=True)
    task = asyncio.ensure_future(TaskKeyFetcher("tok", "a", "i").get_apikey_async())
    while not gateway.received:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert closes(log) == 1


async def test_async_close_failure_replaces_the_outcome(gateway, monkeypatch):
    real = module.RestAsyncUtil

    class FailingClose:
        @staticmethod
        def get_retry_client(session):
            client = real.get_retry_client(session)

            async def close():
                await type(client).close(client)
                raise RuntimeError("close failed")

            client.close = close
            return client

    monkeypatch.setattr(module, "RestAsyncUtil", FailingClose)
    gateway.answer(200, {"api_key": "k"})
    with pytest.raises(RuntimeError, match="close failed") as caught:
        await TaskKeyFetcher("tok", "a", "i").get_apikey_async()
    assert caught.value.__context__ is None
    gateway.answer(404, {}, reason="Not Found")
    with pytest.raises(RuntimeError, match="close failed") as caught:
        await TaskKeyFetcher("tok", "a", "i").get_apikey_async()
    assert str(caught.value.__context__) == PREFIX + "Status: 404, Response: Not Found"
