"""Both fetchers over HTTPS, with the gateway taken from the real deployment settings: a
certificate from a test CA is accepted only when that CA is configured."""
import ssl

import pytest
import trustme

from secfetch_peers import Gateway
from vesk_kelo_utils.common.security.grant_lookup import GrantLookup
from vesk_kelo_utils.common.security.task_key_fetcher import TaskKeyFetcher


@pytest.fixture(scope="module")
def ca():
    return trustme.CA()


@pytest.fixture
def https_gateway(ca, monkeypatch, tmp_path):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("127.0.0.1").configure_cert(context)
    bundle = tmp_path / "ca.pem"
    ca.cert_pem.write_to_path(str(bundle))
    with Gateway(ssl_context=context) as peer:
        monkeypatch.setenv("GATEWAY_URL", peer.url)
        monkeypatch.setenv("SSL_CA_BUNDLE_PATH", str(bundle))
        monkeypatch.setenv("HTTP_RETRY_COUNT", "0")
        peer.answer(200, {"api_key": "tls-key",
                          "entitlements": {"ai_lumetra": [{"id": "dm", "plan": "x"}]}})
        yield peer


async def test_trusted_ca(https_gateway):
    assert https_gateway.url.startswith("https://127.0.0.1:")
    fetcher = TaskKeyFetcher("tok", "acc", "iam")
    grant = GrantLookup("tok", "dm", "en", None, None)
    assert fetcher.get_apikey() == "tls-key"
    assert await fetcher.get_apikey_async() == "tls-key"
    assert grant.get_entitlement() == {"id": "dm", "plan": "x"}
    assert await grant.get_entitlement_async() == {"id": "dm", "plan": "x"}
    assert len(https_gateway.received) == 4


async def test_unknown_ca_is_refused(https_gateway, monkeypatch):
    monkeypatch.delenv("SSL_CA_BUNDLE_PATH")
    fetcher = TaskKeyFetcher("tok", "acc", "iam")
    grant = GrantLookup("tok", "dm", "en", None, None)
    for blocking in (fetcher.get_apikey, grant.get_entitlement):
        with pytest.raises(OSError) as caught:
            blocking()
        assert "CERTIFICATE_VERIFY_FAILED" in str(caught.value)
    with pytest.raises(Exception, match="^Failed to get task credentials api key. .*certificate"):
        await fetcher.get_apikey_async()
    with pytest.raises(Exception, match="^Failed while getting user entitlement.$"):
        await grant.get_entitlement_async()
    assert https_gateway.received == []
