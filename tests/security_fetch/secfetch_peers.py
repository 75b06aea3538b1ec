"""A real HTTP(S) gateway on 127.0.0.1 for the fetch tests.

The server runs its own event loop in a thread, so blocking clients in the test thread and
coroutines in the test's event loop reach it alike. It answers every path with the answer the
test set and records what each request carried, as sent (raw path and query, headers).
"""
import asyncio
import json
import threading
from dataclasses import dataclass

from aiohttp import web


@dataclass
class Received:
    method: str
    raw_path: str
    headers: dict


class Gateway:
    def __init__(self, ssl_context=None):
        self._ssl = ssl_context
        self.received = []
        self.answer(200, {})
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)

    def answer(self, status=200, payload=None, body=None, reason=None, hold=False):
        """Every later request gets this status, with `payload` as JSON or `body` as raw bytes;
        with `hold` the answer waits until the server stops."""
        if body is None:
            body = json.dumps(payload).encode()
        self._answer = (status, body, reason, hold)

    async def _handle(self, request):
        self.received.append(Received(request.method, request.raw_path, dict(request.headers)))
        status, body, reason, hold = self._answer
        if hold:
            await self._released.wait()
        return web.Response(status=status, body=body, reason=reason,
                            content_type="application/json")

    async def _start(self):
        self._released = asyncio.Event()
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=self._ssl)
        await site.start()
        host, port = self._runner.addresses[0][:2]
        scheme = "https" if self._ssl else "http"
        return f"{scheme}://{host}:{port}"

    def __enter__(self):
        self._thread.start()
        self.url = asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(10)
        return self

    def __exit__(self, *exc):
        self._loop.call_soon_threadsafe(self._released.set)
        asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()


class CloseSpy:
    """Wraps a client and counts the calls of its `close` (awaited or not)."""

    def __init__(self, client, log):
        self._client = client
        self._log = log

    def __getattr__(self, name):
        return getattr(self._client, name)

    def close(self):
        self._log.append("close")
        return self._client.close()


def spying_util(util, factory_name, log):
    """A stand-in of `util` whose `factory_name` returns clients wrapped in CloseSpy."""
    factory = getattr(util, factory_name)

    def make(*args, **kwargs):
        log.append((factory_name, args, kwargs))
        return CloseSpy(factory(*args, **kwargs), log)

    return type(util.__name__, (), {factory_name: staticmethod(make)})


def spy_clients(monkeypatch, module, blocking_factory):
    """Makes both twins of `module` log every client they make (the blocking one through
    `RestUtil.<blocking_factory>`, the coroutine through `RestAsyncUtil.get_retry_client`) and
    every close of one, in order; returns the log."""
    calls = []
    monkeypatch.setattr(module, "RestUtil", spying_util(module.RestUtil, blocking_factory, calls))
    monkeypatch.setattr(module, "RestAsyncUtil",
                        spying_util(module.RestAsyncUtil, "get_retry_client", calls))
    return calls


def closes(log):
    return log.count("close")


def gateway_env(url):
    """An Environment whose gateway is `url`, counting how often it is asked."""
    calls = []

    def get_gateway_url():
        calls.append(url)
        return url

    return type("Environment", (), {"get_gateway_url": staticmethod(get_gateway_url),
                                    "calls": calls})
