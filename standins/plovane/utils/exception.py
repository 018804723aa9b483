"""The SDK's exceptions."""


class APIException(Exception):
    """A failure that the platform's web API client detects itself: not
    signed in, a refused sign-in or refresh, a refused request, an operation
    the client does not offer."""

    def __init__(self, message):
        super(APIException, self).__init__(message)
        self.message = message
