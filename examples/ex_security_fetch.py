"""A caller's user record, a task's API key and an entitlement record, fetched from a small
gateway started on 127.0.0.1 for the example (blocking and as coroutines)."""
import asyncio
import os
import threading

from aiohttp import web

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
    """Runs the gateway in a thread of its own; returns its URL and a stop function."""
    loop = asyncio.new_event_loop()
    app = web.Application()
    app.router.add_get("/lumetra/v2/credentials/{account}", credentials)
    app.router.add_get("/v1/entitlements", entitlements)
    runner = web.AppRunner(app, access_log=None)

    async def start():
        await runner.setup()
        await web.TCPSite(runner, "127.0.0.1", 0).start()
        host, port = runner.addresses[0][:2]
        return f"http://{host}:{port}"

    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    url = asyncio.run_coroutine_threadsafe(start(), loop).result(10)

    def stop():
        asyncio.run_coroutine_threadsafe(runner.cleanup(), loop).result(10)
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()

    return url, stop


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
