"""Errors raised for failed calls to dependent services; each carries the response."""


class ClientError(Exception):
    """A failed call; `response` is the HTTP response that carried the failure (or None)."""

    def __init__(self, message, response=None):
        super().__init__(message)
        self.message = message
        self.response = response

    @property
    def status_code(self):
        return getattr(self.response, "status_code", None)

    def __reduce__(self):
        return (type(self), (self.message, None))


class AuthenticationError(ClientError):
    """The credentials presented to the dependent service were refused (401)."""


class ObjectNotFoundError(ClientError):
    """The dependent service does not know the requested object (404)."""


class DependentServiceError(ClientError):
    """Any other failure of a dependent service."""
