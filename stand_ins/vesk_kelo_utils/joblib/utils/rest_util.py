"""Blocking HTTP helpers: one short-lived session per call, finite time-outs, certificates
verified unless a caller switches it off, and no redirect followed by a request that carries
credentials (the Authorization header would otherwise go to whatever host the redirect names)."""
import json
import time
import urllib.error
import urllib.request
from email.message import Message

from vesk_kelo_utils.joblib.utils.environment import Environment

RETRY_STATUSES = (502, 503, 504)
DEFAULT_BACKOFF_SECONDS = 0.2


def clean_headers(headers):
    """The headers without entries whose value is None."""
    return {k: v for k, v in (headers or {}).items() if v is not None}


class Response:
    """The answer to one request, fully read."""

    def __init__(self, url, status_code, reason, headers, content):
        self.url = url
        self.status_code = status_code
        self.reason = reason
        self.headers = headers
        self.content = content

    @property
    def ok(self):
        return self.status_code < 400

    @property
    def text(self):
        charset = None
        if isinstance(self.headers, Message):
            charset = self.headers.get_content_charset()
        return self.content.decode(charset or "utf-8", errors="replace")

    def json(self):
        """The decoded JSON body; json.JSONDecodeError when the body is not JSON."""
        return json.loads(self.content)

    def raise_for_status(self):
        if not self.ok:
            raise urllib.error.HTTPError(self.url, self.status_code, self.reason, self.headers, None)

    def __repr__(self):
        return f"<Response [{self.status_code}]>"


class _NoCredentialRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if any(name.lower() == "authorization" for name, _ in req.header_items()):
            return None  # the 3xx answer comes back to the caller as it is
        return super().redirect_request(req, fp, code, msg, headers, newurl)


class Session:
    """A blocking HTTP session; every request opens and closes its own connection."""

    def __init__(self, verify_ssl=True, retries=0, backoff=DEFAULT_BACKOFF_SECONDS, timeout=None):
        self.verify_ssl = verify_ssl
        self.retries = retries
        self.backoff = backoff
        self.timeout = timeout
        self.closed = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.closed = True

    def get(self, url, headers=None, timeout=None, **kwargs):
        return self.request("GET", url, headers=headers, timeout=timeout, **kwargs)

    def post(self, url, data=None, json_body=None, headers=None, timeout=None):
        return self.request("POST", url, data=data, json_body=json_body, headers=headers,
                            timeout=timeout)

    def request(self, method, url, data=None, json_body=None, headers=None, timeout=None,
                allow_redirects=None):
        if self.closed:
            raise RuntimeError("Session is closed")
        headers = clean_headers(headers)
        if json_body is not None:
            data = json.dumps(json_body).encode("utf-8")
            headers.setdefault("Content-Type", "application/json")
        follow = True if allow_redirects is None else allow_redirects
        timeout = timeout or self.timeout or Environment.get_http_timeout()
        handlers = [
            urllib.request.HTTPSHandler(context=Environment.get_ssl_context(self.verify_ssl)),
            _NoCredentialRedirects() if follow else _NoRedirects(),
        ]
        opener = urllib.request.build_opener(*handlers)
        attempt = 0
        while True:
            try:
                response = self._send(opener, method, url, data, headers, timeout)
            except urllib.error.URLError:
                if attempt >= self.retries:
                    raise
            else:
                if response.status_code not in RETRY_STATUSES or attempt >= self.retries:
                    return response
            time.sleep(self.backoff * (2 ** attempt))
            attempt += 1

    @staticmethod
    def _send(opener, method, url, data, headers, timeout):
        request = urllib.request.Request(url, data=data, headers=headers, method=method)
        try:
            with opener.open(request, timeout=timeout) as answer:
                return Response(answer.geturl(), answer.status, answer.reason, answer.headers,
                                answer.read())
        except urllib.error.HTTPError as error:
            with error:
                body = error.read() if error.fp is not None else b""
            return Response(url, error.code, error.reason, error.headers, body)


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


class _ClosingSession(Session):
    """A session that closes itself once its request is done, so nothing outlives the call."""

    def request(self, *args, **kwargs):
        try:
            return super().request(*args, **kwargs)
        finally:
            self.close()


class RestUtil:
    """Factories of blocking HTTP sessions. Each returned session serves one request and is
    closed after it."""

    @staticmethod
    def request(verify_ssl=True):
        """A session without retries."""
        return _ClosingSession(verify_ssl=verify_ssl, retries=0)

    @staticmethod
    def request_with_retry(verify_ssl=True, retries=None, backoff=DEFAULT_BACKOFF_SECONDS):
        """A session that repeats a request after a transport failure or a 502/503/504 answer."""
        if retries is None:
            retries = Environment.get_http_retries()
        return _ClosingSession(verify_ssl=verify_ssl, retries=retries, backoff=backoff)
