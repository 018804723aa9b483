"""An exception class that a module reads from its globals may have been
replaced by anything; raising it must give what Python's `raise` gives for
that object, never SystemError."""
import pickle
import types

import pytest

from plovane.mod.tarnel.utils import tnwire
from plovane.mod.tradeapi.api import margin_account, trade_app


class NotAnError(object):
    def __init__(self, *args):
        pass


class OddError(Exception):
    """An exception class whose call gives something else."""

    def __new__(cls, *args):
        return "not an instance"


# What stands in place of the exception class.
REPLACEMENTS = {
    "type": type,
    "a plain class": NotAnError,
    "an exception instance": ValueError("an instance is not callable"),
    "not callable": 5,
    "a function giving a text": lambda *args: "text",
    "a function giving a class": lambda *args: KeyError,
    "a function giving an odd class": lambda *args: OddError,
}


def python_raises(replacement):
    """The exception that `raise replacement(message)` ends in."""
    try:
        raise replacement("message")
    except BaseException as error:
        return error


def no_token_client():
    """A client that holds no token: its operations raise APIException."""
    client = tnwire.APIClient(base_url="http://127.0.0.1:1/sdk/")
    client._refresh_token = None
    return client


def replace_in_pickle(monkeypatch, name, replacement):
    stand_in = types.SimpleNamespace(**vars(pickle))
    setattr(stand_in, name, replacement)
    monkeypatch.setattr(tnwire, "pickle", stand_in)


class Gateway(object):
    def call_rpc_json(self, request):
        return {"id": 1, "result": None}


def margin_query():
    account = margin_account.MarginAccount("880012")
    account._trader_rpc = Gateway()
    return account.portfolio


# Where a module raises an exception class read from a global: the global
# to replace and a call that raises it.
SITES = {
    "tnwire APIException, no token": (
        lambda mp, r: mp.setattr(tnwire, "APIException", r),
        lambda: no_token_client().instruments(a=1)),
    "tnwire APIException, unknown operation": (
        lambda mp, r: mp.setattr(tnwire, "APIException", r),
        lambda: no_token_client().no_such_operation),
    "tnwire pickle.UnpicklingError, refused global": (
        lambda mp, r: replace_in_pickle(mp, "UnpicklingError", r),
        lambda: no_token_client()._handle_response(types.SimpleNamespace(status_code=200,
                                                                          content=pickle.dumps(print)))),
    "margin_account TradeException, refused reply": (
        lambda mp, r: mp.setattr(margin_account, "TradeException", r),
        margin_query),
}


@pytest.fixture
def fund_token(monkeypatch):
    monkeypatch.setitem(trade_app._fund_tokens, "880012", "ftk-1")
    monkeypatch.setattr(margin_account, "system_log", types.SimpleNamespace(info=lambda *a, **k: None, error=lambda *a, **k: None))


@pytest.mark.parametrize("site", list(SITES))
@pytest.mark.parametrize("replacement", list(REPLACEMENTS))
def test_a_replaced_exception_class_raises_as_python_raises_it(monkeypatch, fund_token, site, replacement):
    replace, run = SITES[site]
    replace(monkeypatch, REPLACEMENTS[replacement])
    expected = python_raises(REPLACEMENTS[replacement])
    with pytest.raises(BaseException) as raised:
        run()
    assert type(raised.value) is type(expected)
    assert raised.value.args == expected.args
