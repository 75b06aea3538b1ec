"""A caller's user record, a task's API key and an entitlement record, fetched from a small
gateway started on 127.0.0.1 for the example (blocking and as coroutines)."""
import asyncio
import os

from aiohttp import web

from local_http_server import start_local_server
from vesk_kelo_utils.common.security.grant_lookup import GrantLookup
from vesk_kelo_utils.common.security.task_key_fetcher import TaskKeyFetcher
from vesk_kelo_utils.common.security.user import User
from vesk_kelo_utils.joblib.utils.constants import SERVICE_ID

CLAIMS = {"iam_id": "iam-ServiceId-42", "sub": "iam-ServiceId-42", "sub_type": SERVICE_ID,
          "name": "batch job", "account": {"bss": "acc-7"}, "iat": 1700000000, "exp": 1700003600}
RECORDS = {"entitlements": {"ai_lumetra": [
    {"id": "other", "plan_id": "lite"},
    {"service_instance_guid": "dm-1", "plan_id": "standard"},
]}}


async def credentials(request):
    return web.json_response({"api_key": f"key-for-{request.match_info['account']}"})


async def entitlements(request):
    return web.json_response(RECORDS)


def start_gateway():
    """Runs the gateway; returns its URL and a stop function."""
    return start_local_server([("/lumetra/v2/credentials/{account}", credentials),
                               ("/v1/entitlements", entitlements)])


def main():
    user = User(CLAIMS)
    print(f"user: iam_id={user.iam_id} account={user.bss_account_id} "
          f"service id={user.is_service_id}")

    url, stop = start_gateway()
    previous = os.environ.get("GATEWAY_URL")
    os.environ["GATEWAY_URL"] = url
    try:
        fetcher = TaskKeyFetcher("token-abc", user.bss_account_id, user.iam_id)
        print("api key (blocking):", fetcher.get_apikey())
        print("api key (coroutine):", asyncio.run(fetcher.get_apikey_async()))

        grant = GrantLookup("Bearer token-abc", "dm-1", "en", None, None)
        print("entitlement request:", grant._get_entitlement_url().replace(url, "<gateway>"))
        print("entitlement (blocking):", grant.get_entitlement())
        print("entitlement (coroutine):", asyncio.run(grant.get_entitlement_async()))
    finally:
        if previous is None:
            os.environ.pop("GATEWAY_URL", None)
        else:
            os.environ["GATEWAY_URL"] = previous
        stop()


if __name__ == "__main__":
    main()
