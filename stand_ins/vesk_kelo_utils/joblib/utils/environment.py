"""Deployment settings, read from the process environment at every call (never cached), so a
changed setting takes effect on the next call."""
import os
import ssl

DEFAULT_HTTP_TIMEOUT_SECONDS = 30.0
DEFAULT_HTTP_RETRIES = 2
_TRUE_TEXTS = ("true", "1", "yes", "on")


class Environment:
    """Settings of the deployment the job runs in. All methods are called on the class."""

    @staticmethod
    def is_onpa():
        """True on the on-premises platform (ENABLE_ONPA), false in the cloud."""
        return os.environ.get("ENABLE_ONPA", "false").strip().lower() in _TRUE_TEXTS

    @staticmethod
    def get_onpa_iam_public_keys_url():
        """URL of the on-premises platform's public-key endpoint; empty text when unset."""
        return os.environ.get("ONPA_IAM_PUBLIC_KEYS_URL", "")

    @staticmethod
    def get_cloud_iam_public_keys_url():
        """URL of the cloud identity service's key set; empty text when unset."""
        return os.environ.get("CLOUD_IAM_PUBLIC_KEYS_URL", "")

    @staticmethod
    def get_gateway_url():
        """Base URL of the service gateway; empty text when unset."""
        return os.environ.get("GATEWAY_URL", "")

    @staticmethod
    def get_ca_bundle_path():
        """Optional path of a PEM file of extra trusted CA certificates, used in addition to the
        system's trust store; None when unset."""
        return os.environ.get("SSL_CA_BUNDLE_PATH") or None

    @staticmethod
    def get_http_timeout():
        """Total time limit of one HTTP request, in seconds (always finite and positive)."""
        raw = os.environ.get("HTTP_TIMEOUT_SECONDS")
        try:
            value = float(raw) if raw else DEFAULT_HTTP_TIMEOUT_SECONDS
        except ValueError:
            return DEFAULT_HTTP_TIMEOUT_SECONDS
        return value if 0 < value < float("inf") else DEFAULT_HTTP_TIMEOUT_SECONDS

    @staticmethod
    def get_http_retries():
        """How many times a retrying client repeats a request after a transient failure."""
        raw = os.environ.get("HTTP_RETRY_COUNT")
        try:
            return max(0, int(raw)) if raw else DEFAULT_HTTP_RETRIES
        except ValueError:
            return DEFAULT_HTTP_RETRIES

    @staticmethod
    def get_ssl_context(verify_ssl=True):
        """A client TLS context: the system's trust store plus the optional CA bundle, with
        host-name checks. Verification is switched off only when `verify_ssl` is false."""
        context = ssl.create_default_context()
        if not verify_ssl:
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            return context
        bundle = Environment.get_ca_bundle_path()
        if bundle:
            context.load_verify_locations(cafile=bundle)
        return context
