"""Blocking HTTP helpers: one short-lived session per call, certificates verified unless a caller
switches it off, and no redirect followed by a request that carries credentials (the
Authorization header would otherwise go to whatever host the redirect names) nor from https to
another scheme. The time limit bounds each request as a whole, from the connection to the last
byte of the body, redirects included: a peer that trickles its answer cannot hold a caller
longer."""
import http.client
import json
import socket
import ssl
import time
import urllib.error
import urllib.parse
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


class _SafeRedirects(urllib.request.HTTPRedirectHandler):
    """Follows redirects, except those that would carry credentials or leave https; such a 3xx
    answer comes back to the caller as it is."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if any(name.lower() == "authorization" for name, _ in req.header_items()):
            return None
        if leaves_https(req.full_url, newurl):
            return None
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def leaves_https(url, target):
    """True when a redirect from `url` to `target` would trade https for another scheme."""
    scheme = urllib.parse.urlsplit(url).scheme.lower()
    return scheme == "https" and urllib.parse.urlsplit(target).scheme.lower() != "https"


class _Deadline:
    """The end of one request's time limit, shared by every connection it opens."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.end = time.monotonic() + seconds

    def remaining(self):
        left = self.end - time.monotonic()
        if left <= 0:
            raise self.error()
        return left

    def error(self):
        return TimeoutError(f"HTTP request did not finish within {self.seconds:g} seconds")


class _DeadlineMixin:
    """A socket whose every wait is cut to what is left of the request's time limit, so that a
    peer sending one byte at a time cannot stretch the request (a socket time-out alone bounds
    each read only)."""

    deadline = None

    def _arm(self):
        if self.deadline is not None:
            self.settimeout(self.deadline.remaining())

    def recv(self, *args):
        self._arm()
        return super().recv(*args)

    def recv_into(self, *args):
        self._arm()
        return super().recv_into(*args)

    def sendall(self, *args):
        self._arm()
        return super().sendall(*args)


class _DeadlineSocket(_DeadlineMixin, socket.socket):
    pass


class _DeadlineSSLSocket(_DeadlineMixin, ssl.SSLSocket):
    pass


def _connect_within(deadline):
    def create_connection(address, timeout, source_address=None):
        raw = socket.create_connection(address, deadline.remaining(), source_address)
        sock = _DeadlineSocket(raw.family, raw.type, raw.proto, fileno=raw.detach())
        sock.deadline = deadline
        sock.settimeout(deadline.remaining())
        return sock

    return create_connection


class _DeadlineHTTPConnection(http.client.HTTPConnection):
    def __init__(self, *args, deadline, **kwargs):
        super().__init__(*args, **kwargs)
        self._create_connection = _connect_within(deadline)


class _DeadlineHTTPSConnection(http.client.HTTPSConnection):
    def __init__(self, *args, deadline, **kwargs):
        super().__init__(*args, **kwargs)
        self._deadline = deadline
        self._create_connection = _connect_within(deadline)

    def connect(self):
        # The TLS handshake runs under the socket's time-out, which is what is left of the limit
        # and which CPython applies to the handshake as a whole.
        super().connect()
        self.sock.deadline = self._deadline


class _DeadlineHTTPHandler(urllib.request.HTTPHandler):
    def __init__(self, deadline):
        super().__init__()
        self.deadline = deadline

    def http_open(self, req):
        return self.do_open(_DeadlineHTTPConnection, req, deadline=self.deadline)


class _DeadlineHTTPSHandler(urllib.request.HTTPSHandler):
    def __init__(self, deadline, context):
        context.sslsocket_class = _DeadlineSSLSocket
        super().__init__(context=context)
        self.deadline = deadline

    def https_open(self, req):
        return self.do_open(_DeadlineHTTPSConnection, req, context=self._context,
                            deadline=self.deadline)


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
        context = Environment.get_ssl_context(self.verify_ssl)
        attempt = 0
        while True:
            deadline = _Deadline(timeout)
            opener = urllib.request.build_opener(
                _DeadlineHTTPHandler(deadline),
                _DeadlineHTTPSHandler(deadline, context),
                _SafeRedirects() if follow else _NoRedirects(),
            )
            try:
                response = self._send(opener, method, url, data, headers, deadline)
            except (urllib.error.URLError, TimeoutError):
                if attempt >= self.retries:
                    raise
            else:
                if response.status_code not in RETRY_STATUSES or attempt >= self.retries:
                    return response
            time.sleep(self.backoff * (2 ** attempt))
            attempt += 1

    @staticmethod
    def _send(opener, method, url, data, headers, deadline):
        """One attempt; any time-out within it, of a single wait or of the whole limit, is the
        TimeoutError of the limit."""
        request = urllib.request.Request(url, data=data, headers=headers, method=method)
        try:
            with opener.open(request, timeout=deadline.seconds) as answer:
                return Response(answer.geturl(), answer.status, answer.reason, answer.headers,
                                answer.read())
        except urllib.error.HTTPError as error:
            with error:
                body = error.read() if error.fp is not None else b""
            return Response(error.geturl() or url, error.code, error.reason, error.headers, body)
        except urllib.error.URLError as error:
            if isinstance(error.reason, TimeoutError):
                raise deadline.error() from error.reason
            raise
        except TimeoutError as error:
            raise deadline.error() from error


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
