"""A small HTTP server on 127.0.0.1 for the examples that talk to a peer."""
import asyncio
import threading

from aiohttp import web


def start_local_server(routes):
    """Serves `routes` ((path, handler) pairs answering GET) on a free port of 127.0.0.1 from a
    thread and event loop of its own, so blocking callers and coroutines reach it alike; returns
    the base URL and a stop function."""
    loop = asyncio.new_event_loop()
    app = web.Application()
    for path, handler in routes:
        app.router.add_get(path, handler)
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
