"""Token validation on a warm key cache: `Authenticator` (blocking and coroutine) against a bare
`jwt.decode` with the same key and token, and how many key fetches many concurrent validations
of one token cost. The key set is served by a local HTTP server on 127.0.0.1.

A request handler builds a new `Authenticator` for every request; those rows are measured in
alternating rounds with the bare decode (so both see the same load of the machine) and are held
against the goal of at least 0.9 of the bare decode's speed."""
import asyncio
import collections
import os
import threading
import time

import jwt
from aiohttp import web
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from common import Table, best_time, fmt_seconds

KID = "bench-key"


class _KeyServer:
    def __init__(self, document, delay=0.0):
        self.document, self.delay = document, delay
        self.hits = collections.Counter()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.runner = None
        self.port = asyncio.run_coroutine_threadsafe(self._start(), self.loop).result(10)

    async def _start(self):
        app = web.Application()
        app.router.add_get("/keys", self._keys)
        self.runner = web.AppRunner(app)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        return site._server.sockets[0].getsockname()[1]

    async def _keys(self, request):
        self.hits[request.path] += 1
        if self.delay:
            await asyncio.sleep(self.delay)
        return web.json_response(self.document)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/keys"

    def stop(self):
        asyncio.run_coroutine_threadsafe(self.runner.cleanup(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()


def _clear(auth):
    auth.get_cloud_pubkey.cache_clear()
    auth.get_cloud_pubkey_async.cache_clear()


def _async_rate(make_coro, n):
    async def loop():
        start = time.perf_counter()
        for _ in range(n):
            await make_coro()
        return (time.perf_counter() - start) / n

    return min(asyncio.run(loop()) for _ in range(3))


PER_CALL_GOAL = 0.9


def _alternating(base, new, rounds, n):
    """Best per-call times of `base` and `new` over `n` calls, measured in alternating rounds.
    Times are the process's CPU time, so that time the machine gives to other processes is not
    counted against either."""

    def rate(fn):
        start = time.process_time()
        for _ in range(n):
            fn()
        return (time.process_time() - start) / n

    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for i, fn in enumerate((base, new)):
            best[i] = min(best[i], rate(fn))
    return best


def _async_alternating(make_base, make_new, rounds, n):
    """The same for coroutines, awaited in turn in one event loop."""

    async def rate(make):
        start = time.process_time()
        for _ in range(n):
            await make()
        return (time.process_time() - start) / n

    async def measure():
        best = [float("inf"), float("inf")]
        for _ in range(rounds):
            for i, make in enumerate((make_base, make_new)):
                best[i] = min(best[i], await rate(make))
        return best

    return asyncio.run(measure())


def _goal(road, bare_s, auth_s):
    share = bare_s / auth_s
    verdict = "met" if share >= PER_CALL_GOAL else "NOT met"
    print(f"  new Authenticator per call, {road}: {share:.2f} of bare jwt.decode "
          f"(goal at least {PER_CALL_GOAL}: {verdict})")


def run(quick=False):
    from vesk_kelo_utils.common.security import authenticator as auth

    n = 300 if quick else 2000
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    entry = jwt.algorithms.RSAAlgorithm.to_jwk(rsa_key.public_key(), as_dict=True)
    entry.update(kid=KID, alg="RS256")
    server = _KeyServer({"keys": [entry]}, delay=0.02)
    saved = os.environ.get("CLOUD_IAM_PUBLIC_KEYS_URL")
    os.environ["CLOUD_IAM_PUBLIC_KEYS_URL"] = server.url
    try:
        now = int(time.time())
        token = jwt.encode({"sub": "bench", "iat": now, "exp": now + 3600}, rsa_key, "RS256",
                           headers={"kid": KID})
        public = rsa_key.public_key()
        options = {"verify_iat": False, "verify_exp": True, "verify_aud": False}
        algorithms = auth.ALL_ASYMMETRIC_ALGORITHMS

        def bare():
            return jwt.decode(jwt=token, key=public, algorithms=algorithms, options=options)

        async def bare_async():
            return bare()

        authn = auth.Authenticator("Bearer " + token)
        _clear(auth)
        authn.authenticate()  # warm both caches
        asyncio.run(authn.authenticate_async())

        table = Table("Token validation on a warm key cache (bare jwt.decode vs Authenticator)",
                      baseline="jwt.decode", native="Authenticator")
        bare_s = best_time(bare, repeat=5, min_time=0.2)
        auth_s = best_time(authn.authenticate, repeat=5, min_time=0.2)
        table.row("authenticate (RS256, blocking)", n, bare_s, auth_s)
        bare_async_s = _async_rate(bare_async, n)
        auth_async_s = _async_rate(authn.authenticate_async, n)
        table.row("authenticate_async (RS256, awaited in turn)", n, bare_async_s, auth_async_s)
        print(f"  validations per second: blocking {1 / auth_s:,.0f} "
              f"(bare {1 / bare_s:,.0f}, {bare_s / auth_s:.2f} of bare); "
              f"async {1 / auth_async_s:,.0f} (bare {1 / bare_async_s:,.0f}, "
              f"{bare_async_s / auth_async_s:.2f} of bare)")

        bearer = "Bearer " + token
        rounds = 7 if quick else 30
        table = Table("A new Authenticator per call, as a request handler does it",
                      baseline="jwt.decode", native="Authenticator")
        per_round = 100 if quick else 400
        bare_s, auth_s = _alternating(bare, lambda: auth.Authenticator(bearer).authenticate(),
                                      rounds, per_round)
        table.row("Authenticator(...).authenticate()", n, bare_s, auth_s)
        bare_async_s, auth_async_s = _async_alternating(
            bare_async, lambda: auth.Authenticator(bearer).authenticate_async(), rounds, per_round)
        table.row("await Authenticator(...).authenticate_async()", n, bare_async_s, auth_async_s)

        # The calls every validation must make whatever does them: the settings helper for the
        # road and its URL, the warm key cache, the decode. Composed in Python, they show how
        # near to the bare decode any implementation can come on this machine.
        env, cached_key = auth.Env, auth.get_cloud_pubkey

        def required_calls():
            raw_token = bearer[7:]  # a new text per request, as the header gives it
            env.is_onpa()
            key = cached_key(raw_token, env.get_cloud_iam_public_keys_url())
            return jwt.decode(jwt=raw_token, key=key, algorithms=algorithms,
                              options={"verify_iat": False, "verify_exp": True,
                                       "verify_aud": False})

        cached_key_async = auth.get_cloud_pubkey_async

        async def required_calls_async():
            raw_token = bearer[7:]
            env.is_onpa()
            key = await cached_key_async(raw_token, env.get_cloud_iam_public_keys_url(), None)
            return jwt.decode(jwt=raw_token, key=key, algorithms=algorithms,
                              options={"verify_iat": False, "verify_exp": True,
                                       "verify_aud": False})

        bare_req_s, req_s = _alternating(bare, required_calls, rounds, per_round)
        table.row("required calls alone (settings, cache, decode)", n, bare_req_s, req_s)
        bare_req_async_s, req_async_s = _async_alternating(bare_async, required_calls_async,
                                                           rounds, per_round)
        table.row("the same awaited (coroutine key cache)", n, bare_req_async_s, req_async_s)
        _goal("blocking", bare_s, auth_s)
        _goal("coroutine", bare_async_s, auth_async_s)
        print(f"  the required calls alone reach {bare_req_s / req_s:.2f} (blocking) and "
              f"{bare_req_async_s / req_async_s:.2f} (coroutine) of bare jwt.decode")

        ec_key = ec.generate_private_key(ec.SECP256R1())
        ec_token = jwt.encode({"sub": "bench"}, ec_key, "ES256")
        onpa = auth.ONPATokenAuthenticator(ec_token, "unused")
        pem = _pem(ec_key)  # the platform serves its key as PEM text
        table = Table("On-premises token decoding (bare jwt.decode vs reduced claims)",
                      baseline="jwt.decode", native="validator")
        table.row("_validate_jwt_token (ES256, PEM key text)", n,
                  best_time(lambda: jwt.decode(ec_token, pem, algorithms, options=options), 5, 0.2),
                  best_time(lambda: onpa._validate_jwt_token(pem), 5, 0.2))

        print("\n## Key fetches for concurrent validations of one token on a cold cache")
        for callers in (10, 100) if quick else (10, 100, 1000):
            _clear(auth)
            server.hits.clear()

            async def many():
                fresh = auth.Authenticator("Bearer " + token)
                return await asyncio.gather(*[fresh.authenticate_async() for _ in range(callers)])

            start = time.perf_counter()
            asyncio.run(many())
            took = time.perf_counter() - start
            print(f"  async, {callers:>5} concurrent callers: {server.hits['/keys']} fetch(es), "
                  f"{fmt_seconds(took).strip()}")
        for threads in (4, 16):
            _clear(auth)
            server.hits.clear()
            barrier = threading.Barrier(threads)

            def worker():
                barrier.wait()
                auth.Authenticator("Bearer " + token).authenticate()

            pool = [threading.Thread(target=worker) for _ in range(threads)]
            for t in pool:
                t.start()
            for t in pool:
                t.join()
            print(f"  blocking, {threads:>3} threads at once: {server.hits['/keys']} fetch(es) "
                  f"(the blocking cache does not merge concurrent misses)")
    finally:
        if saved is None:
            os.environ.pop("CLOUD_IAM_PUBLIC_KEYS_URL", None)
        else:
            os.environ["CLOUD_IAM_PUBLIC_KEYS_URL"] = saved
        _clear(auth)
        server.stop()


_PEMS = {}


def _pem(private_key):
    from cryptography.hazmat.primitives import serialization

    if id(private_key) not in _PEMS:
        _PEMS[id(private_key)] = private_key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return _PEMS[id(private_key)]
