"""Key fetches stay within bounds: the time limit covers a whole request however slowly the key
server answers, and a fetch that starts on https never ends anywhere else. Both fail as a failed
fetch does, and leave nothing in the key caches."""
import asyncio
import time
import types

import aiohttp
import pytest

from auth_peers import Redirect, make_token, outcome, public_pem, rsa_jwk

FETCH_FAILED = "Failed while getting IAM public keys."
LIMIT = 0.3  # seconds; the slow server takes 2.5 s for its whole answer


async def with_caller_session(make_coro):
    async with aiohttp.ClientSession() as session:
        return await make_coro(session)


# Each road: (kind of key document, fetch of the key or the claims for token and url).
ROADS = {
    "cloud-blocking": ("jwks", lambda auth, token, url: auth.CloudTokenAuthenticator(
        token, url).validate()),
    "cloud-async": ("jwks", lambda auth, token, url: asyncio.run(auth.CloudTokenAuthenticator(
        token, url).validate_async())),
    "cloud-async-caller-session": ("jwks", lambda auth, token, url: asyncio.run(
        with_caller_session(lambda session: auth.CloudTokenAuthenticator(
            token, url, client_session=session).validate_async()))),
    "onpa-blocking": ("pem", lambda auth, token, url: auth.get_onpa_pubkey(url)),
    "onpa-async": ("pem", lambda auth, token, url: asyncio.run(auth.get_onpa_pubkey_async(url))),
}


def key_document(kind, rsa_key):
    return {"keys": [rsa_jwk(rsa_key)]} if kind == "jwks" else public_pem(rsa_key)


def assert_nothing_cached(auth):
    for name in ("get_cloud_pubkey", "get_onpa_pubkey"):
        assert len(getattr(auth, name).cache) == 0
    for name in ("get_cloud_pubkey_async", "get_onpa_pubkey_async"):
        assert getattr(auth, name).cache_info().currsize == 0


def assert_failed_fetch(result):
    assert type(result) is Exception and str(result) == FETCH_FAILED, repr(result)


@pytest.mark.parametrize("trickled", ["headers", "body"])
@pytest.mark.parametrize("road", ROADS)
def test_slow_key_server_is_cut_off_at_the_time_limit(auth, peer, trickler, rsa_key, monkeypatch,
                                                      road, trickled):
    monkeypatch.setenv("HTTP_TIMEOUT_SECONDS", str(LIMIT))
    kind, fetch = ROADS[road]
    url = trickler.serve(key_document(kind, rsa_key), 0 if trickled == "headers" else "headers",
                         spread=2.5)
    start = time.monotonic()
    result = outcome(lambda: fetch(auth, make_token(rsa_key), url))
    assert time.monotonic() - start < LIMIT + 1.0
    assert_failed_fetch(result)
    # asyncio.TimeoutError is a class of its own before Python 3.11.
    assert isinstance(result.__context__, (TimeoutError, asyncio.TimeoutError))
    assert_nothing_cached(auth)


@pytest.mark.parametrize("road", ["cloud-blocking", "onpa-blocking"])
def test_slow_key_server_without_tls_is_cut_off_too(auth, peer, plain_trickler, rsa_key,
                                                    monkeypatch, road):
    monkeypatch.setenv("HTTP_TIMEOUT_SECONDS", str(LIMIT))
    kind, fetch = ROADS[road]
    url = plain_trickler.serve(key_document(kind, rsa_key), 0, spread=2.5)
    start = time.monotonic()
    result = outcome(lambda: fetch(auth, make_token(rsa_key), url))
    assert time.monotonic() - start < LIMIT + 1.0
    assert_failed_fetch(result)
    # asyncio.TimeoutError is a class of its own before Python 3.11.
    assert isinstance(result.__context__, (TimeoutError, asyncio.TimeoutError))


@pytest.mark.parametrize("road", ROADS)
def test_redirect_from_https_to_http_is_refused(auth, peer, plain_peer, rsa_key, road):
    kind, fetch = ROADS[road]
    plain_peer.reset()
    url = peer.route("/keys", Redirect(plain_peer.route("/keys", key_document(kind, rsa_key))))
    assert_failed_fetch(outcome(lambda: fetch(auth, make_token(rsa_key), url)))
    assert plain_peer.hits["/keys"] == 0
    assert_nothing_cached(auth)


@pytest.mark.parametrize("road", ROADS)
def test_redirect_within_https_is_followed(auth, peer, rsa_key, road):
    kind, fetch = ROADS[road]
    url = peer.route("/keys", Redirect(peer.route("/moved", key_document(kind, rsa_key))))
    result = fetch(auth, make_token(rsa_key), url)
    assert result == public_pem(rsa_key) if kind == "pem" else result["sub"] == "user-1"
    assert peer.hits["/moved"] == 1


class Answer:
    """A client's answer as a client that follows every redirect would give it."""

    def __init__(self, status, url, document):
        self.status = self.status_code = status
        self.url, self.document = url, document
        self.ok = status < 400

    def raise_for_status(self):
        pass

    def json(self):
        return self.document


class AsyncAnswer(Answer):
    async def json(self):
        return self.document


@pytest.mark.parametrize(
    "status, answered_url",
    [(200, "http://127.0.0.1:1/keys"), (200, "HTTP://127.0.0.1:1/keys"),
     (302, "https://127.0.0.1:1/keys")],
    ids=["left-https", "left-https-upper-case", "unfollowed-redirect"],
)
def test_key_answers_from_elsewhere_are_refused_whatever_the_client(auth, rsa_key, monkeypatch,
                                                                    status, answered_url):
    # The validators check the answer themselves, so a client that follows a redirect out of
    # https (or leaves one unfollowed) still gives no keys.
    document = {"keys": [rsa_jwk(rsa_key)]}
    session = types.SimpleNamespace(get=lambda url: Answer(status, answered_url, document))
    client = types.SimpleNamespace(close=lambda: asyncio.sleep(0),
                                   get=lambda url: asyncio.sleep(
                                       0, AsyncAnswer(status, answered_url, document)))
    monkeypatch.setattr(auth, "RestUtil", types.SimpleNamespace(
        request_with_retry=lambda verify_ssl: session))
    monkeypatch.setattr(auth, "RestAsyncUtil", types.SimpleNamespace(
        get_retry_client=lambda client_session=None: client))
    token, url = make_token(rsa_key), "https://127.0.0.1:1/keys"
    for road in ("cloud-blocking", "cloud-async"):
        assert_failed_fetch(outcome(lambda: ROADS[road][1](auth, token, url)))
    assert_nothing_cached(auth)
    # The same answer from a plain http key URL is taken as it is.
    if status == 200:
        assert ROADS["cloud-blocking"][1](auth, token, "http://127.0.0.1:1/keys")["sub"] == "user-1"
