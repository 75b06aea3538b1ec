"""Fixtures of the security tests: a trustme CA, the HTTPS peer, keys made with cryptography,
and the authenticator module with its key caches emptied."""
import ssl

import pytest
import trustme
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from auth_peers import Peer, Trickler

@pytest.fixture(scope="session")
def ca():
    return trustme.CA()


@pytest.fixture(scope="session")
def ca_bundle(ca, tmp_path_factory):
    path = tmp_path_factory.mktemp("ca") / "ca.pem"
    ca.cert_pem.write_to_path(str(path))
    return str(path)


@pytest.fixture(scope="session")
def peer_server(ca):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("127.0.0.1").configure_cert(context)
    server = Peer(context)
    yield server
    server.stop()


@pytest.fixture(scope="session")
def trickler(ca):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("127.0.0.1").configure_cert(context)
    server = Trickler(context)
    yield server
    server.stop()


@pytest.fixture(scope="session")
def plain_trickler():
    server = Trickler(None)
    yield server
    server.stop()


@pytest.fixture(scope="session")
def plain_peer():
    """An HTTP server without TLS, counting requests like the HTTPS one."""
    server = Peer(None)
    yield server
    server.stop()


@pytest.fixture
def auth():
    """The authenticator module with its four key caches emptied."""
    from vesk_kelo_utils.common.security import authenticator

    for name in ("get_cloud_pubkey", "get_onpa_pubkey"):
        getattr(authenticator, name).cache_clear()
    for name in ("get_cloud_pubkey_async", "get_onpa_pubkey_async"):
        getattr(authenticator, name).cache_clear()
    return authenticator


@pytest.fixture
def peer(peer_server, ca_bundle, monkeypatch):
    """The HTTPS server, emptied, and trusted by the clients through the CA bundle setting."""
    peer_server.reset()
    monkeypatch.setenv("SSL_CA_BUNDLE_PATH", ca_bundle)
    monkeypatch.setenv("HTTP_RETRY_COUNT", "0")
    monkeypatch.setenv("HTTP_TIMEOUT_SECONDS", "10")
    yield peer_server
    peer_server.reset()


@pytest.fixture(scope="session")
def rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


@pytest.fixture(scope="session")
def other_rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


@pytest.fixture(scope="session")
def ec_key():
    return ec.generate_private_key(ec.SECP256R1())


