"""Asynchronous HTTP helpers on aiohttp: a retrying client over the caller's session or one of
its own, certificates verified (system trust store plus the optional CA bundle) unless a caller
passes ssl=False, and no redirect followed by a request that carries credentials nor from https
to another scheme. The time limit bounds each request as a whole (connection, redirects, body),
also on a caller's session whose own limit is longer."""
import asyncio

import aiohttp
from yarl import URL

from vesk_kelo_utils.joblib.utils.environment import Environment
from vesk_kelo_utils.joblib.utils.rest_util import (
    RETRY_STATUSES, DEFAULT_BACKOFF_SECONDS, clean_headers, leaves_https)

REDIRECT_STATUSES = (301, 302, 303, 307, 308)
MAX_REDIRECTS = 10


class RetryClient:
    """Sends requests through a session, repeating them after a connection failure or a
    502/503/504 answer. Responses come back with their body already read (so `json()`, `read()`
    and `text()` work without further I/O) and their connection back in the pool."""

    def __init__(self, client_session=None, retries=None, backoff=DEFAULT_BACKOFF_SECONDS):
        self._session = client_session
        self._owns_session = client_session is None
        self.retries = Environment.get_http_retries() if retries is None else retries
        self.backoff = backoff

    def _get_session(self):
        if self._session is None:
            timeout = aiohttp.ClientTimeout(total=Environment.get_http_timeout())
            self._session = aiohttp.ClientSession(timeout=timeout)
        return self._session

    async def get(self, url, **kwargs):
        return await self.request("GET", url, **kwargs)

    async def request(self, method, url, *, headers=None, ssl=None, allow_redirects=None, **kwargs):
        headers = clean_headers(headers)
        if ssl is None or ssl is True:
            ssl = Environment.get_ssl_context(True)
        if any(name.lower() == "authorization" for name in headers):
            allow_redirects = False
        elif allow_redirects is None:
            allow_redirects = True
        session = self._get_session()
        attempt = 0
        while True:
            try:
                # wait_for rather than asyncio.timeout, which Python 3.10 lacks.
                response = await asyncio.wait_for(
                    self._send(session, method, url, headers, ssl, allow_redirects, kwargs),
                    Environment.get_http_timeout())
            except (aiohttp.ClientConnectionError, asyncio.TimeoutError):
                if attempt >= self.retries:
                    raise
            else:
                if response.status not in RETRY_STATUSES or attempt >= self.retries:
                    return response
            await asyncio.sleep(self.backoff * (2 ** attempt))
            attempt += 1

    @staticmethod
    async def _send(session, method, url, headers, ssl, follow, kwargs):
        """One attempt, its body read (which hands the connection back to the pool). Redirects
        are followed here rather than by aiohttp, which would follow one from https to http."""
        history = []
        while True:
            response = await session.request(method, url, headers=headers, ssl=ssl,
                                              allow_redirects=False, **kwargs)
            target = _redirect_target(response) if follow else None
            if target is None:
                try:
                    await response.read()
                except BaseException:
                    response.release()
                    raise
                return response
            response.release()
            history.append(response)
            if len(history) > MAX_REDIRECTS:
                raise aiohttp.TooManyRedirects(history[0].request_info, tuple(history))
            if (response.status == 303 and method != "HEAD") or (
                    response.status in (301, 302) and method == "POST"):
                method = "GET"
                kwargs = {k: v for k, v in kwargs.items() if k not in ("data", "json")}
            url = target

    async def close(self):
        """Releases the client. A session that the caller passed in stays open."""
        if self._owns_session and self._session is not None:
            await self._session.close()


def _redirect_target(response):
    """Where a redirect answer leads, or None when it is not one to follow: not a redirect, no
    location, a scheme other than http(s), or a step from https to anything else."""
    if response.status not in REDIRECT_STATUSES:
        return None
    location = response.headers.get("Location") or response.headers.get("URI")
    if location is None:
        return None
    try:
        target = response.url.join(URL(location))
    except ValueError:
        return None
    if target.scheme not in ("http", "https") or leaves_https(str(response.url), str(target)):
        return None
    return target


class RestAsyncUtil:
    @staticmethod
    def get_retry_client(client_session=None, retries=None):
        """A retrying client over `client_session`, or over a session of its own (created on
        first use, with a finite time-out) when none is given; `close()` closes only its own."""
        return RetryClient(client_session, retries=retries)
