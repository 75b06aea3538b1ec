"""Bearer tokens validated against a key set served on 127.0.0.1 for the example, blocking and as
a coroutine, in a cloud deployment and on the on-premises platform; the claims become a user
record."""
import asyncio
import os
import time

import jwt
from aiohttp import web
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from local_http_server import start_local_server
from vesk_kelo_utils.common.security.authenticator import Authenticator

KID = "example-key"


def start_key_server(key_set, public_pem):
    """Serves the cloud key set at /keys and the platform key at /publickey; returns the base URL,
    a request counter and a stop function."""
    hits = {"/keys": 0, "/publickey": 0}

    async def keys(request):
        hits[request.path] += 1
        return web.json_response(key_set)

    async def publickey(request):
        hits[request.path] += 1
        return web.Response(text=public_pem)

    url, stop = start_local_server([("/keys", keys), ("/publickey", publickey)])
    return url, hits, stop


def show_user(claims):
    try:
        from vesk_kelo_utils.common.security.user import User
    except ImportError:
        print(f"  claims: {claims}")
        return
    user = User(claims)
    print(f"  user: iam_id={user.iam_id} name={user.name} email={user.email} "
          f"account={user.bss_account_id} service id={user.is_service_id}")


def main():
    private_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    entry = jwt.algorithms.RSAAlgorithm.to_jwk(private_key.public_key(), as_dict=True)
    entry.update(kid=KID, alg="RS256", use="sig")
    public_pem = private_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    base, hits, stop = start_key_server({"keys": [entry]}, public_pem)
    settings = {"ENABLE_ONPA": "false", "CLOUD_IAM_PUBLIC_KEYS_URL": f"{base}/keys",
                "ONPA_IAM_PUBLIC_KEYS_URL": f"{base}/publickey"}
    saved = {name: os.environ.get(name) for name in settings}
    os.environ.update(settings)
    try:
        now = int(time.time())
        claims = {"iam_id": "iam-user-1", "sub": "jane@example.com", "name": "Jane Doe",
                  "email": "jane@example.com", "account": {"bss": "account-7"},
                  "iat": now, "exp": now + 3600}
        token = jwt.encode(claims, private_key, "RS256", headers={"kid": KID})

        print("cloud deployment (key set fetched once per token, then cached):")
        authenticator = Authenticator(f"Bearer {token}")
        show_user(authenticator.authenticate())
        show_user(asyncio.run(authenticator.authenticate_async()))
        print(f"  key set requests: {hits['/keys']} (one for each cache: blocking, coroutine)")

        expired = jwt.encode(dict(claims, exp=now - 60), private_key, "RS256", headers={"kid": KID})
        try:
            Authenticator(f"Bearer {expired}").authenticate()
        except ValueError as error:
            print(f"  expired token: {error}")

        print("on-premises platform (platform key cached by URL):")
        os.environ["ENABLE_ONPA"] = "true"
        platform_token = jwt.encode({"username": "jdoe", "email": "jdoe@example.com",
                                     "sub": "jdoe", "uid": "1000331", "iat": now,
                                     "exp": now + 3600}, private_key, "RS256")
        platform = Authenticator(f"bearer {platform_token}")
        show_user(platform.authenticate())
        show_user(asyncio.run(platform.authenticate_async()))
        print(f"  public key requests: {hits['/publickey']} (one for each cache: blocking, coroutine)")
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        stop()


if __name__ == "__main__":
    main()
