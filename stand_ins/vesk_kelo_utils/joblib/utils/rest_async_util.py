"""Asynchronous HTTP helpers on aiohttp: a retrying client over the caller's session or one of
its own, finite time-outs, certificates verified (system trust store plus the optional CA
bundle) unless a caller passes ssl=False, and no redirect followed by a request that carries
credentials."""
import asyncio

import aiohttp

from vesk_kelo_utils.joblib.utils.environment import Environment
from vesk_kelo_utils.joblib.utils.rest_util import RETRY_STATUSES, DEFAULT_BACKOFF_SECONDS, clean_headers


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
                response = await session.request(method, url, headers=headers, ssl=ssl,
                                                  allow_redirects=allow_redirects, **kwargs)
                try:
                    # Reading the whole body hands the connection back to the pool.
                    await response.read()
                except BaseException:
                    response.release()
                    raise
            except (aiohttp.ClientConnectionError, asyncio.TimeoutError):
                if attempt >= self.retries:
                    raise
            else:
                if response.status not in RETRY_STATUSES or attempt >= self.retries:
                    return response
            await asyncio.sleep(self.backoff * (2 ** attempt))
            attempt += 1

    async def close(self):
        """Releases the client. A session that the caller passed in stays open."""
        if self._owns_session and self._session is not None:
            await self._session.close()


class RestAsyncUtil:
    @staticmethod
    def get_retry_client(client_session=None, retries=None):
        """A retrying client over `client_session`, or over a session of its own (created on
        first use, with a finite time-out) when none is given; `close()` closes only its own."""
        return RetryClient(client_session, retries=retries)
