"""The job-helper stand-ins where the validators rely on them for safety: credentials never follow
a redirect, headers without a value are left out, settings are read at call time, and every
request has a finite time limit."""
import pytest

from auth_peers import Redirect
from vesk_kelo_utils.joblib.utils import python_utils
from vesk_kelo_utils.joblib.utils.environment import Environment
from vesk_kelo_utils.joblib.utils.rest_async_util import RestAsyncUtil
from vesk_kelo_utils.joblib.utils.rest_util import RestUtil


@pytest.fixture
def redirect_url(peer):
    peer.route("/target", {"reached": True})
    return peer.route("/redirect", Redirect(peer.url("/target")))


def test_blocking_redirects_followed_only_without_credentials(peer, redirect_url):
    url = redirect_url
    with_token = RestUtil.request_with_retry().get(url, headers={"Authorization": "Bearer t"})
    assert with_token.status_code == 302 and peer.hits["/target"] == 0
    plain = RestUtil.request().get(url=url, headers={"Accept": "application/json", "X-Empty": None})
    assert plain.ok and plain.json() == {"reached": True}
    assert "X-Empty" not in peer.headers[-1] and peer.headers[-1]["Accept"] == "application/json"


async def test_async_redirects_followed_only_without_credentials(peer, redirect_url):
    url = redirect_url
    client = RestAsyncUtil.get_retry_client()
    try:
        response = await client.get(url, headers={"Authorization": "Bearer t", "X-Empty": None})
        assert response.status == 302 and peer.hits["/target"] == 0
        assert "X-Empty" not in peer.headers[-1]
        response = await client.get(url)
        assert (await response.json()) == {"reached": True}
    finally:
        await client.close()


def test_settings_read_at_call_time(monkeypatch):
    monkeypatch.setenv("ENABLE_ONPA", "TRUE")
    assert Environment.is_onpa() is True
    monkeypatch.setenv("ENABLE_ONPA", "no")
    assert Environment.is_onpa() is False
    for raw, expected in [(None, 30.0), ("2.5", 2.5), ("0", 30.0), ("inf", 30.0), ("x", 30.0)]:
        if raw is None:
            monkeypatch.delenv("HTTP_TIMEOUT_SECONDS", raising=False)
        else:
            monkeypatch.setenv("HTTP_TIMEOUT_SECONDS", raw)
        assert Environment.get_http_timeout() == expected


def test_dotted_path_get():
    document = {"entitlements": {"ai_lumetra": [{"id": 1}], "empty": None}}
    assert python_utils.get(document, "entitlements.ai_lumetra") == [{"id": 1}]
    assert python_utils.get(document, "entitlements.ai_lumetra.0.id") == 1
    assert python_utils.get(document, "entitlements.missing", None) is None
    assert python_utils.get(document, "entitlements.empty.deeper", "d") == "d"
    assert python_utils.get(None, "a.b", "d") == "d"
