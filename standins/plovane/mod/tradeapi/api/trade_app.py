"""The SDK's trading-API base: what a trading account class builds on.

- ``TradeAPI(account_id)``: the base of the account classes. It holds the
  gateway client ``_trader_rpc`` (an ``OrvistoClient`` connected on first use
  to the gateway at ``gateway_ip``:``gateway_port``; assign the attribute to
  use another client), hands out the account's fund token
  (``_get_account_token()``, from ``set_fund_token``) and carries the
  converters ``MARKET`` and ``SIDE`` between gateway codes and the SDK's
  values.
- ``NameDict``: the record type handed to users, a dict whose keys also read
  as attributes.
- ``TradeException``: what the trading API raises.
- ``system_log``: this module's logger, a standard ``logging`` logger; a call
  ``system_log.info("key", extra={...})`` makes one record whose attributes
  include the keys of ``extra``.
- ``rate_limit(calls, period, raise_message)``: a decorator that lets at most
  ``calls`` calls of the function through in any ``period`` seconds, shared
  by every caller of that function. It reads the time from the module's
  ``clock`` at each call (tests replace it); a refused call raises
  ``TradeException(raise_message)`` without running the function.
"""
import collections
import functools
import logging
import re
import threading
import time

system_log = logging.getLogger("plovane.tradeapi")

clock = time.monotonic


class TradeException(Exception):
    """A failure of the trading API."""


class NameDict(dict):
    """A record: a dict whose keys also read as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None


def rate_limit(calls, period, raise_message):
    def decorate(func):
        window = collections.deque()  # clock readings of the admitted calls
        lock = threading.Lock()

        @functools.wraps(func)
        def limited(*args, **kwargs):
            with lock:
                now = clock()
                while window and now - window[0] >= period:
                    window.popleft()
                if len(window) >= calls:
                    raise TradeException(raise_message)
                window.append(now)
            return func(*args, **kwargs)

        limited.window = window
        return limited

    return decorate


class _ConverterMeta(type):
    """Converters keep their pattern table compiled: each class made with
    this metaclass gets ``patterns`` from its ``re_convert``."""

    def __init__(cls, name, bases, namespace):
        super().__init__(name, bases, namespace)
        cls.patterns = [(re.compile(text), code) for text, code in cls.re_convert.items()]


# Leading digits of a security code and the market suffix they mean; longer
# prefixes first.
_CODE_MARKETS = (("92", "BJ"), ("4", "BJ"), ("8", "BJ"), ("5", "SH"), ("6", "SH"), ("9", "SH"),
                 ("0", "SZ"), ("1", "SZ"), ("2", "SZ"), ("3", "SZ"))

# The gateway's order sides and the SDK's.
_SIDES = {"1": "BUY", "2": "SELL"}

_fund_tokens = {}


def set_fund_token(account_id, fund_token):
    """Records the fund token of an account, as signing in to it does."""
    _fund_tokens[account_id] = fund_token


class _LazyClient:
    """``_trader_rpc``: the gateway client, connected on first use and kept
    on the instance."""

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        from plovane.mod.tradeapi.sdk.gate_link import OrvistoClient
        client = OrvistoClient(instance.gateway_ip, instance.gateway_port)
        instance.__dict__[self.name] = client
        return client


class TradeAPI(object):
    """Base of the trading account classes."""

    gateway_ip = "127.0.0.1"
    gateway_port = 9999

    class MARKET(metaclass=_ConverterMeta):
        """Market codes: ``re_convert`` maps order_book_id patterns to the
        gateway's market code; ``revert`` gives a security code's market
        suffix, or None when the code names no known market."""

        re_convert = {}

        @classmethod
        def convert(cls, order_book_id):
            for pattern, code in cls.patterns:
                match = pattern.match(order_book_id)
                if match:
                    return match.group(1), code
            raise TradeException("unknown market of %s" % order_book_id)

        @classmethod
        def revert(cls, code):
            text = str(code)
            if not text.isdigit():
                return None
            for prefix, suffix in _CODE_MARKETS:
                if text.startswith(prefix):
                    return suffix
            return None

    class SIDE(object):
        """Order sides: ``revert`` gives the SDK's side of a gateway side
        code, or None for a code it does not know."""

        @staticmethod
        def revert(code):
            return _SIDES.get(str(code))

    _trader_rpc = _LazyClient()

    def __init__(self, account_id):
        self.account_id = account_id
        self._trade_type = "1"

    def _get_account_token(self):
        token = _fund_tokens.get(self.account_id)
        if token is None:
            raise TradeException("account %s is not signed in" % (self.account_id,))
        return token
