"""GrantLookup: query building, record selection, and both twins against a real gateway."""
import asyncio
import json

import aiohttp
import pytest

from secfetch_peers import Gateway, closes, gateway_env, spy_clients
from vesk_kelo_utils.common.security import grant_lookup as module
from vesk_kelo_utils.common.security.grant_lookup import GrantLookup

FAILED = "Failed while getting user entitlement."
MISSING = "The user entitlement does not exist."
DM = "dm-1"


@pytest.fixture(autouse=True)
def no_retries(monkeypatch):
    monkeypatch.setenv("HTTP_RETRY_COUNT", "0")


@pytest.fixture
def gateway(monkeypatch):
    with Gateway() as peer:
        monkeypatch.setattr(module, "Environment", gateway_env(peer.url))
        yield peer


@pytest.fixture
def log(monkeypatch):
    return spy_clients(monkeypatch, module, "request_with_retry")


def lookup(data_mart_id=DM, **kwargs):
    args = {"accept_language": "en", "project_id": None, "space_id": None} | kwargs
    return GrantLookup("Bearer tok", data_mart_id, **args)


def answer(*records):
    return {"entitlements": {"ai_lumetra": list(records), "other": []}}


@pytest.mark.parametrize("kwargs, query", [
    ({}, "instance_id=dm-1"),
    ({"project_id": "", "space_id": None, "enable_task_credentials": False,
      "container_type": None, "container_id": ""}, "instance_id=dm-1"),
    ({"container_id": "c1", "enable_task_credentials": True, "space_id": "s1",
      "container_type": "space", "project_id": "p1"},
     "instance_id=dm-1&project_id=p1&space_id=s1&enable_task_credentials=true"
     "&container_type=space&container_id=c1"),
    ({"enable_task_credentials": "False"}, "instance_id=dm-1&enable_task_credentials=false"),
    ({"enable_task_credentials": 1}, "instance_id=dm-1&enable_task_credentials=1"),
    # caller values stay inside their own parameter
    ({"project_id": "p 1&space_id=evil", "container_id": "a+b#c"},
     "instance_id=dm-1&project_id=p%201%26space_id%3Devil&container_id=a%2Bb%23c"),
])
def test_entitlement_url(monkeypatch, kwargs, query):
    env = gateway_env("http://gw")
    monkeypatch.setattr(module, "Environment", env)
    grant = lookup(**kwargs)
    assert grant._get_entitlement_url() == "http://gw/v1/entitlements?" + query
    assert grant._GrantLookup__get_query_params() == query
    assert env.calls == ["http://gw"]


def test_fields_headers_and_slash(monkeypatch):
    monkeypatch.setattr(module, "Environment", gateway_env("http://gw/"))
    grant = GrantLookup("tok", "d", None, "p", "s")
    assert list(vars(grant)) == [
        "bearer_token", "data_mart_id", "project_id", "space_id", "accept_language",
        "container_type", "container_id", "entitlements_url", "enable_task_credentials",
        "client_session"]
    assert grant.entitlements_url == "http://gw//v1/entitlements"
    assert grant._GrantLookup__get_headers() == {
        "Authorization": "tok", "Accept": "application/json",
        "Content-Type": "application/json", "Accept-Language": None}


@pytest.mark.parametrize("field, value", [
    ("data_mart_id", None), ("data_mart_id", 5), ("project_id", 7), ("container_id", b"c")])
def test_query_value_not_text_is_type_error(monkeypatch, field, value):
    monkeypatch.setattr(module, "Environment", gateway_env("http://gw"))
    grant = lookup()
    setattr(grant, field, value)
    with pytest.raises(TypeError, match="can only concatenate str"):
        grant._get_entitlement_url()


GUID_MATCH = {"service_instance_guid": DM, "n": 1}
ID_MATCH = {"id": DM, "n": 2}
ID_MATCH_2 = {"id": DM, "n": 3}


@pytest.mark.parametrize("records, expected", [
    ([GUID_MATCH, ID_MATCH], ID_MATCH),
    ([{"id": "x"}, ID_MATCH, ID_MATCH_2], ID_MATCH),
    ([{"id": "x", "service_instance_guid": "y"}, GUID_MATCH, dict(GUID_MATCH, n=4)], GUID_MATCH),
])
def test_record_selection(monkeypatch, records, expected):
    monkeypatch.setattr(module, "Environment", gateway_env("http://gw"))
    body = answer(*records)
    assert lookup()._parse_entitlements(body) is expected


@pytest.mark.parametrize("body", [
    {}, {"entitlements": None}, answer(), answer({"id": 5}), answer({"id": "DM-1"}),
    answer({"id": " dm-1"}), None])
def test_no_matching_record(monkeypatch, body):
    monkeypatch.setattr(module, "Environment", gateway_env("http://gw"))
    with pytest.raises(Exception) as caught:
        lookup()._parse_entitlements(body)
    assert type(caught.value) is Exception and str(caught.value) == MISSING


def test_number_id_matches_only_a_number(monkeypatch):
    monkeypatch.setattr(module, "Environment", gateway_env("http://gw"))
    record = {"id": 5}
    assert lookup(data_mart_id=5)._parse_entitlements(answer(record)) is record


@pytest.mark.parametrize("records, error", [(["text"], AttributeError), (5, TypeError)])
def test_unusable_records(monkeypatch, records, error):
    monkeypatch.setattr(module, "Environment", gateway_env("http://gw"))
    with pytest.raises(error):
        lookup()._parse_entitlements({"entitlements": {"ai_lumetra": records}})


# -- blocking -------------------------------------------------------------------------------


def test_blocking_lookup(gateway, log):
    gateway.answer(200, answer(GUID_MATCH, ID_MATCH))
    grant = lookup(project_id="p1", accept_language="de-DE")
    assert grant.get_entitlement() == ID_MATCH
    seen = gateway.received[0]
    assert seen.raw_path == "/v1/entitlements?instance_id=dm-1&project_id=p1"
    assert seen.headers["Authorization"] == "Bearer tok"
    assert seen.headers["Accept"] == "application/json"
    assert seen.headers["Accept-Language"] == "de-DE"
    assert log == [("request_with_retry", (), {"verify_ssl": True}), "close"]


def test_blocking_leaves_out_absent_language(gateway, log):
    gateway.answer(200, answer(ID_MATCH))
    lookup(accept_language=None).get_entitlement()
    assert "Accept-Language" not in gateway.received[0].headers


@pytest.mark.parametrize("status, payload, error, message", [
    (403, answer(ID_MATCH), Exception, FAILED),
    (500, answer(ID_MATCH), Exception, FAILED),
    (200, answer(), Exception, MISSING),
    (200, {"entitlements": {}}, Exception, MISSING),
])
def test_blocking_failures(gateway, log, status, payload, error, message):
    gateway.answer(status, payload)
    with pytest.raises(error) as caught:
        lookup().get_entitlement()
    assert type(caught.value) is error and str(caught.value) == message
    assert closes(log) == 1


def test_blocking_html_body_propagates_decoder_error(gateway, log):
    gateway.answer(200, body=b"<html></html>")
    with pytest.raises(json.JSONDecodeError):
        lookup().get_entitlement()
    assert closes(log) == 1


def test_blocking_non_text_id_fails_before_any_client(gateway, log):
    with pytest.raises(TypeError):
        lookup(data_mart_id=None).get_entitlement()
    assert log == [] and gateway.received == []


# -- coroutine twin -------------------------------------------------------------------------


async def test_async_lookup_with_own_client(gateway, log):
    gateway.answer(200, answer(ID_MATCH))
    grant = lookup(space_id="s 1")
    pending = grant.get_entitlement_async()
    assert log == []
    assert await pending == ID_MATCH
    assert gateway.received[0].raw_path == "/v1/entitlements?instance_id=dm-1&space_id=s%201"
    assert gateway.received[0].headers["Authorization"] == "Bearer tok"
    assert log == [("get_retry_client", (), {"client_session": None}), "close"]


async def test_async_lookup_keeps_callers_session(gateway, log):
    gateway.answer(200, answer(ID_MATCH))
    async with aiohttp.ClientSession() as session:
        grant = lookup(client_session=session)
        assert await grant.get_entitlement_async() == ID_MATCH
        gateway.answer(500, {})
        with pytest.raises(Exception, match=FAILED):
            await grant.get_entitlement_async()
        assert not session.closed and closes(log) == 0
        assert all(entry[2] == {"client_session": session} for entry in log)


@pytest.mark.parametrize("status, body, context", [
    (404, json.dumps(answer(ID_MATCH)).encode(), aiohttp.ClientResponseError),
    (200, json.dumps(answer()).encode(), Exception),
    (200, json.dumps({"x": 1}).encode(), Exception),
    (200, b"<html>", json.JSONDecodeError),
    (200, json.dumps(answer("text")).encode(), AttributeError),
])
async def test_async_failures_become_one_message(gateway, log, status, body, context):
    gateway.answer(status, body=body)
    with pytest.raises(Exception) as caught:
        await lookup().get_entitlement_async()
    err = caught.value
    assert type(err) is Exception and str(err) == FAILED
    assert isinstance(err.__context__, context) and err.__cause__ is None
    assert closes(log) == 1


async def test_async_non_text_id_still_closes(gateway, log):
    with pytest.raises(Exception) as caught:
        await lookup(data_mart_id=None).get_entitlement_async()
    assert str(caught.value) == FAILED and isinstance(caught.value.__context__, TypeError)
    assert gateway.received == [] and closes(log) == 1


async def test_async_client_failure_propagates_unchanged(monkeypatch):
    failure = RuntimeError("no client")

    class Broken:
        @staticmethod
        def get_retry_client(client_session=None):
            raise failure

    monkeypatch.setattr(module, "RestAsyncUtil", Broken)
    monkeypatch.setattr(module, "Environment", gateway_env("http://127.0.0.1:9"))
    with pytest.raises(RuntimeError) as caught:
        await lookup().get_entitlement_async()
    assert caught.value is failure


async def test_async_context_when_awaited_inside_a_handler(gateway, log):
    # the caller's own handled error must not take the place of the fetch's caught error
    try:
        raise KeyError("caller's own")
    except KeyError:
        with pytest.raises(Exception, match=FAILED) as caught:
            await lookup(data_mart_id=None).get_entitlement_async()
    assert isinstance(caught.value.__context__, TypeError)
    assert closes(log) == 1


async def test_async_cancellation_passes_and_closes(gateway, log):
    gateway.answer(200, answer(ID_MATCH), hold=True)
    task = asyncio.ensure_future(lookup().get_entitlement_async())
    while not gateway.received:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert closes(log) == 1
