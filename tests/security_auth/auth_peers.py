"""Real peers for the security tests: an HTTPS server on 127.0.0.1 (aiohttp's test server)
that serves whatever a test routes to it and counts requests, a raw HTTPS server that trickles
its answer, and PyJWT-signed tokens."""
import asyncio
import collections
import json
import threading
import time

import jwt
from aiohttp import web
from aiohttp.test_utils import TestServer
from cryptography.hazmat.primitives import serialization

KID = "key-1"


class Redirect:
    """A route body that answers 302 to `location`."""

    def __init__(self, location):
        self.location = location


class Peer:
    """An HTTPS server running in its own thread and event loop, so that blocking clients in the
    test thread and coroutines in the test's loop can both talk to it."""

    def __init__(self, ssl_context):
        self.routes = {}
        self.hits = collections.Counter()
        self.headers = []
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self._handle)
        self.server = TestServer(app, host="127.0.0.1")
        self._run(self.server.start_server(ssl=ssl_context))

    def _run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(10)

    async def _handle(self, request):
        self.hits[request.path] += 1
        self.headers.append(dict(request.headers))
        route = self.routes.get(request.path)
        if route is None:
            return web.Response(status=404, text="no such route")
        status, body, delay = route
        if delay:
            await asyncio.sleep(delay)
        if isinstance(body, Redirect):
            raise web.HTTPFound(body.location)
        if isinstance(body, (dict, list)) or body is None:
            return web.json_response(body, status=status)
        if isinstance(body, str):
            body = body.encode("utf-8")
        return web.Response(status=status, body=body, content_type="text/plain")

    def route(self, path, body, status=200, delay=0.0):
        """Serve `body` (JSON for a dict, list or None; bytes or text as it is) at `path`."""
        self.routes[path] = (status, body, delay)
        return self.url(path)

    def url(self, path):
        return str(self.server.make_url(path))

    def reset(self):
        self.routes.clear()
        self.hits.clear()
        self.headers.clear()

    def stop(self):
        self._run(self.server.close())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()


class Trickler:
    """A raw HTTPS (or, without a TLS context, HTTP) server that answers every request with `body` (JSON), sending the first
    `at_once` bytes of the answer at once and the rest one byte at a time, spread over `spread`
    seconds: every single read is quick, the whole answer is slow."""

    def __init__(self, ssl_context):
        self.answer, self.at_once, self.spread = b"", 0, 0.0
        self.tasks = set()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = asyncio.run_coroutine_threadsafe(
            asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=ssl_context), self.loop
        ).result(10)
        scheme = "https" if ssl_context is not None else "http"
        self.url = "%s://127.0.0.1:%d/keys" % (scheme, self.server.sockets[0].getsockname()[1])

    def serve(self, body, at_once, spread):
        """`at_once`: "headers" to trickle the body only, 0 to trickle the headers too."""
        data = json.dumps(body).encode()
        head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                b"Content-Length: %d\r\n\r\n" % len(data))
        self.answer = head + data
        self.at_once = len(head) if at_once == "headers" else at_once
        self.spread = spread
        return self.url

    async def _serve(self, reader, writer):
        self.tasks.add(asyncio.current_task())
        try:
            while (await reader.readline()) not in (b"\r\n", b""):
                pass
            writer.write(self.answer[:self.at_once])
            rest = self.answer[self.at_once:]
            for i in range(len(rest)):
                await asyncio.sleep(self.spread / len(rest))
                writer.write(rest[i:i + 1])
                await writer.drain()
        except (ConnectionError, OSError):
            pass  # the client gave up, as it should
        finally:
            self.tasks.discard(asyncio.current_task())
            writer.close()

    def stop(self):
        async def close():
            self.server.close()
            for task in list(self.tasks):
                task.cancel()
            await asyncio.gather(*self.tasks, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(close(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()


def outcome(fn):
    """What `fn()` returns, or the error it raises."""
    try:
        return fn()
    except BaseException as e:  # noqa: BLE001 - the error is the result under test
        return e


def public_pem(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    ).decode("ascii")


def rsa_jwk(private_key, kid=KID, alg="RS256"):
    entry = jwt.algorithms.RSAAlgorithm.to_jwk(private_key.public_key(), as_dict=True)
    entry.update(kid=kid, alg=alg, use="sig")
    return entry


def ec_jwk(private_key, kid=KID, alg="ES256"):
    entry = jwt.algorithms.ECAlgorithm.to_jwk(private_key.public_key(), as_dict=True)
    entry.update(kid=kid, alg=alg, use="sig")
    return entry


def make_token(key, alg="RS256", kid=KID, **claims):
    """A signed token; `kid=None` leaves the key id out. Claims default to a live token."""
    now = int(time.time())
    payload = {"sub": "user-1", "iam_id": "id-1", "iat": now, "exp": now + 3600}
    payload.update(claims)
    payload = {k: v for k, v in payload.items() if v is not None}
    headers = {"kid": kid} if kid is not None else None
    return jwt.encode(payload, key, algorithm=alg, headers=headers)


def forged_hs256(secret, kid=None, **claims):
    """An HS256 token whose HMAC secret is `secret` (text), made by hand: PyJWT refuses to sign
    with a PEM key as an HMAC secret, which is exactly what a key-confusion attacker does."""
    import base64
    import hashlib
    import hmac
    import json

    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")

    header = {"alg": "HS256", "typ": "JWT"}
    if kid is not None:
        header["kid"] = kid
    payload = {"sub": "user-1", "exp": int(time.time()) + 3600, **claims}
    signing_input = b64(json.dumps(header).encode()) + "." + b64(json.dumps(payload).encode())
    signature = hmac.new(secret.encode(), signing_input.encode("ascii"), hashlib.sha256).digest()
    return signing_input + "." + b64(signature)
