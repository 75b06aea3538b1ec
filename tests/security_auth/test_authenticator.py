"""Authenticator: bearer parsing, the choice of road made once from the settings, and the
translation of validation failures, on both the blocking and the coroutine road."""
import asyncio
import time

import jwt
import pytest

from auth_peers import make_token, public_pem, rsa_jwk

INVALID = "The IAM token is invalid."
EXPIRED = "The IAM Token expired."
URL_INVALID = "The IAM public keys url is invalid."
FETCH_FAILED = "Failed while getting IAM public keys."


class FakeEnv:
    calls = []
    onpa = False
    cloud_url = "https://cloud.example/keys"
    onpa_url = "https://platform.example/publickey"

    @classmethod
    def is_onpa(cls):
        cls.calls.append("is_onpa")
        return cls.onpa

    @classmethod
    def get_cloud_iam_public_keys_url(cls):
        cls.calls.append("cloud")
        return cls.cloud_url

    @classmethod
    def get_onpa_iam_public_keys_url(cls):
        cls.calls.append("onpa")
        return cls.onpa_url


@pytest.fixture
def env(auth, monkeypatch):
    class Env(FakeEnv):
        calls = []

    monkeypatch.setattr(auth, "Env", Env)
    return Env


@pytest.mark.parametrize(
    "bearer, token",
    [
        ("Bearer abc.def", "abc.def"),
        ("bearer    abc.def  \t", "abc.def"),
        ("|earer abc", "abc"),
        ("Token: x Bearer abc", "abc"),
        ("Bearerabc", "abc"),
        ("Bearer", ""),
        ("Bearer abc\nmore text", "abc"),
        ("Bearer abc Bearer def", "abc Bearer def"),
        ("Bearer \u00a0abc\u2003\x1c", "abc"),
    ],
)
def test_bearer_parsing(auth, env, bearer, token):
    assert auth.Authenticator(bearer).access_token == token


@pytest.mark.parametrize("bearer", [None, "", "BEARER abc", "Basic abc"])
def test_bad_bearer_fails_before_settings_are_read(auth, env, bearer):
    with pytest.raises(ValueError, match=INVALID):
        auth.Authenticator(bearer)
    assert env.calls == []


def test_bearer_of_wrong_type_is_a_type_error(auth, env):
    with pytest.raises(TypeError):
        auth.Authenticator(b"Bearer abc")


def test_bearer_parsing_matches_the_regular_expression(auth, env, monkeypatch):
    # Random texts of the characters that matter (scheme word letters, white space of every
    # kind, line breaks, non-ASCII) give the token, or the error, that the expression gives.
    import random
    import re

    pieces = ["Bearer", "bearer", "|earer", "BEARER", "earer", "B", "b", "|", "e", "r", " ", "\t",
              "\n", "\r", "\x1c", "\u00a0", "\u2003", "x.y", "\u00e9", "\U0001f600"]
    rng = random.Random(7)
    texts = ["".join(rng.choice(pieces) for _ in range(rng.randint(1, 8))) for _ in range(3000)]

    def expected(text):
        match = re.search("[B|b]earer(.*)", text)
        return match.group(1).strip() if match else INVALID

    def parsed(text):
        try:
            return auth.Authenticator(text).access_token
        except ValueError as e:
            return str(e)

    assert [parsed(t) for t in texts] == [expected(t) for t in texts]

    class Text(str):
        pass

    # A text subclass and a replaced `re` take the expression itself.
    assert auth.Authenticator(Text("x Bearer abc")).access_token == "abc"
    searched = []

    def search(pattern, text):
        searched.append(pattern)
        return re.search(pattern, text)

    monkeypatch.setattr(auth, "re", type("re", (), {"search": staticmethod(search)}))
    assert auth.Authenticator("Bearer abc").access_token == "abc"
    assert searched == ["[B|b]earer(.*)"]


def test_constructor_assigns_through_a_subclass_properties(auth, env):
    class Custom(auth.Authenticator):
        @property
        def access_token(self):
            return self.seen

        @access_token.setter
        def access_token(self, value):
            self.seen = "custom " + value

    assert Custom("Bearer abc").access_token == "custom Bearer abc"


@pytest.mark.parametrize("url", ["", None])
def test_empty_key_url_refused(auth, env, url):
    env.cloud_url = url
    with pytest.raises(ValueError, match=URL_INVALID):
        auth.Authenticator("Bearer abc")
    assert env.calls == ["is_onpa", "cloud"]


def test_road_chosen_once_at_construction(auth, env):
    cloud = auth.Authenticator("Bearer a", verify_exp=False)
    env.onpa = 1
    onpa = auth.Authenticator("Bearer b", client_session="session")
    assert env.calls == ["is_onpa", "cloud", "is_onpa", "onpa"]
    env.onpa = False
    for authn, cls, url in [(cloud, auth.CloudTokenAuthenticator, FakeEnv.cloud_url),
                            (onpa, auth.ONPATokenAuthenticator, FakeEnv.onpa_url)]:
        validator = authn._get_authenticator()
        assert type(validator) is cls
        assert validator.iam_public_keys_url == url
    assert vars(cloud._get_authenticator()) == {
        "access_token": "a", "iam_public_keys_url": FakeEnv.cloud_url, "verify_exp": False,
        "_client_session": None}
    assert list(vars(onpa)) == ["_Authenticator__access_token", "is_onpa",
                                "_Authenticator__iam_public_keys_url", "verify_exp", "_client_session"]
    assert onpa.is_onpa == 1 and onpa._client_session == "session"


def test_setters_keep_old_value_on_failure(auth, env):
    authn = auth.Authenticator("Bearer old")
    with pytest.raises(ValueError, match=INVALID):
        authn.access_token = "nothing here"
    with pytest.raises(ValueError, match=URL_INVALID):
        authn.iam_public_keys_url = ""
    assert authn.access_token == "old" and authn.iam_public_keys_url == FakeEnv.cloud_url
    authn.access_token = "bearer new"
    authn.iam_public_keys_url = "https://other/keys"
    assert authn._get_authenticator().access_token == "new"
    assert authn._get_authenticator().iam_public_keys_url == "https://other/keys"


def authenticate_both(authn):
    outcomes = []
    for run in (authn.authenticate, lambda: asyncio.run(authn.authenticate_async())):
        try:
            outcomes.append(run())
        except Exception as e:  # noqa: BLE001 - the error is the result under test
            outcomes.append(e)
    return outcomes


def test_authenticate_cloud_and_failure_translation(auth, env, peer, rsa_key):
    env.cloud_url = peer.route("/keys", {"keys": [rsa_jwk(rsa_key)]})
    token = make_token(rsa_key, name="Jane")
    for claims in authenticate_both(auth.Authenticator("Bearer " + token)):
        assert claims == jwt.decode(token, options={"verify_signature": False})

    expired = make_token(rsa_key, exp=int(time.time()) - 1)
    for error in authenticate_both(auth.Authenticator("Bearer " + expired)):
        assert type(error) is ValueError and str(error) == EXPIRED
        assert isinstance(error.__context__, jwt.ExpiredSignatureError) and error.__cause__ is None
    accepted = authenticate_both(auth.Authenticator("Bearer " + expired, verify_exp=False))
    assert all(c["sub"] == "user-1" for c in accepted)

    live_token = make_token(rsa_key)
    none_token = jwt.encode({"sub": "x"}, None, algorithm="none", headers={"kid": "key-1"})
    for error in authenticate_both(auth.Authenticator("Bearer " + none_token)):
        assert type(error) is ValueError and str(error) == INVALID
        assert isinstance(error.__context__, jwt.InvalidAlgorithmError)
    # Errors outside the table pass unchanged.
    for error in authenticate_both(auth.Authenticator("Bearer garbage")):
        assert type(error) is jwt.DecodeError
    env.cloud_url = peer.route("/down", None, status=500)
    for error in authenticate_both(auth.Authenticator("Bearer " + live_token)):
        assert type(error) is Exception and str(error) == FETCH_FAILED


def test_authenticate_onpa_road(auth, env, peer, rsa_key, tmp_path, monkeypatch):
    env.onpa = True
    env.onpa_url = peer.route("/publickey", public_pem(rsa_key))
    creds = tmp_path / "creds"
    creds.write_text(auth.SERVICE_TOKEN_PREFIX + "abc")
    monkeypatch.setattr(auth, "ZEPH_SERVICE_CREDENTIALS_PATH", str(creds))
    for claims in authenticate_both(auth.Authenticator("Bearer " + auth.SERVICE_TOKEN_PREFIX + "abc")):
        assert claims["sub_type"] == auth.SERVICE_ID
    for error in authenticate_both(auth.Authenticator("Bearer " + auth.SERVICE_TOKEN_PREFIX + "abd")):
        assert str(error) == "The service access token is invalid." and error.__context__ is None
    token = make_token(rsa_key, uid="u1")
    for claims in authenticate_both(auth.Authenticator("Bearer " + token)):
        assert claims["iam_id"] == "u1" and "sub_type" not in claims


@pytest.mark.parametrize("error", [TypeError("t"), UnboundLocalError("u")])
def test_type_and_unbound_errors_become_invalid_token(auth, env, monkeypatch, error):
    class Broken:
        def __init__(self, **kwargs):
            raise error

    monkeypatch.setattr(auth, "CloudTokenAuthenticator", Broken)
    for outcome in authenticate_both(auth.Authenticator("Bearer x")):
        assert type(outcome) is ValueError and str(outcome) == INVALID
        assert outcome.__context__ is error


async def test_authenticate_async_runs_nothing_until_awaited(auth, env, monkeypatch):
    built = []

    class Recording:
        def __init__(self, **kwargs):
            built.append(kwargs)

        async def validate_async(self):
            await asyncio.sleep(0)
            return {"sub": "s"}

    monkeypatch.setattr(auth, "CloudTokenAuthenticator", Recording)
    authn = auth.Authenticator("Bearer x")
    pending = authn.authenticate_async()
    assert built == [] and asyncio.iscoroutine(pending)
    assert await pending == {"sub": "s"}
    assert built == [{"access_token": "x", "iam_public_keys_url": FakeEnv.cloud_url,
                      "verify_exp": True, "client_session": None}]


@pytest.mark.parametrize("cls_name", ["CloudTokenAuthenticator", "ONPATokenAuthenticator"])
def test_validator_constructor_arguments(auth, cls_name):
    cls = getattr(auth, cls_name)
    fields = ["access_token", "iam_public_keys_url", "verify_exp", "_client_session"]
    for args, kwargs, expected in [
        (("t", "u"), {}, ["t", "u", True, None]),
        (("t", "u", False, "s"), {}, ["t", "u", False, "s"]),
        ((), {"client_session": "s", "iam_public_keys_url": "u", "access_token": "t"}, ["t", "u", True, "s"]),
        (("t",), {"iam_public_keys_url": "u", "verify_exp": 0}, ["t", "u", 0, None]),
    ]:
        validator = cls(*args, **kwargs)
        assert list(vars(validator)) == fields
        assert [getattr(validator, f) for f in fields] == expected
    for args, kwargs, message in [
        (("t",), {}, "missing 1 required positional argument: 'iam_public_keys_url'"),
        (("t", "u"), {"access_token": "x"}, "multiple values for argument 'access_token'"),
        (("t", "u"), {"session": "x"}, "unexpected keyword argument 'session'"),
        (("t", "u", True, None, "extra"), {}, "positional arguments but 6 were given"),
    ]:
        with pytest.raises(TypeError, match=message):
            cls(*args, **kwargs)


def test_validator_methods_take_their_argument_by_keyword(auth, rsa_key):
    token = make_token(rsa_key)
    cloud = auth.CloudTokenAuthenticator(token, "u")
    assert cloud._jwt_decode(pubkey=rsa_key.public_key())["sub"] == "user-1"
    onpa = auth.ONPATokenAuthenticator(token, "u")
    assert onpa._validate_jwt_token(pubkey=public_pem(rsa_key))["sub"] == "user-1"
    with pytest.raises(TypeError, match=r"^CloudTokenAuthenticator\._jwt_decode\(\) got an unexpected keyword argument 'key'$"):
        cloud._jwt_decode(key=rsa_key.public_key())
    with pytest.raises(TypeError, match=r"^CloudTokenAuthenticator\.validate\(\) takes 1 positional argument but 2 were given$"):
        cloud.validate(1)


def test_module_state(auth):
    import threading

    assert auth.ALL_ASYMMETRIC_ALGORITHMS == ["RS256", "RS384", "RS512", "ES256", "ES384", "ES512"]
    assert (auth.INTERNAL_SERVICE, auth.ZEPH_SERVICE_CREDENTIALS_PATH) == (
        "internal-service", "/nxx/.xjgeaaw/xtm-jkc")
    rlock_type = type(threading.RLock())
    for name, lock in [("get_cloud_pubkey", auth.cloud_pubkey_cache_lock),
                       ("get_onpa_pubkey", auth.onpa_pubkey_cache_lock)]:
        fetcher = getattr(auth, name)
        assert type(lock) is rlock_type and fetcher.cache_lock is lock
        assert (type(fetcher.cache).__name__, fetcher.cache.maxsize, fetcher.cache.ttl) == (
            "TTLCache", 1024, 7200)
    for name in ("get_cloud_pubkey_async", "get_onpa_pubkey_async"):
        fetcher = getattr(auth, name)
        assert fetcher.cache_parameters()["maxsize"] == 1024
        # async-lru keeps the lifetime to itself; an entry without one would never be refreshed.
        assert fetcher._LRUCacheWrapper__ttl == 7200
    assert auth.cloud_pubkey_cache_lock is not auth.onpa_pubkey_cache_lock
    for name in ("Env", "jwt", "RestUtil", "RestAsyncUtil", "SERVICE_ID", "PyJWK", "re"):
        assert hasattr(auth, name)
