"""The frame every query runs in: the request, the acceptance of the reply,
the log records and the failure texts."""
import logging
import sys
import traceback

import pytest

from plovane.mod.tradeapi.api import margin_account, trade_app
from plovane.mod.tradeapi.api.margin_account import MarginAccount
from plovane.mod.tradeapi.api.trade_app import TradeException

from margin_doubles import (ACCOUNT_ID, FUND_TOKEN, GOOD_ROWS, QUERIES, Gateway, fails, last_line, outer_text,
                            reply)

by_name = pytest.mark.parametrize("query", QUERIES, ids=[q.name for q in QUERIES])


def context(query, status):
    return {"status": status, "ReqType": query.req_type, "method": "stockdov", "params": {"FunID": query.fun_id}}


@by_name
def test_request_mapping_and_key_order(account, gateway, query):
    token = object()  # passed on as the base returned it
    account._get_account_token = lambda: token
    gateway.answer({"result": None}, {"result": None})
    fails(query, account)
    request = gateway.requests[0]
    assert request == {"ReqType": query.req_type, "method": "stockdov",
                       "params": {"FunID": query.fun_id, "fund_token": token}}
    assert list(request) == ["ReqType", "method", "params"]
    assert list(request["params"]) == ["FunID", "fund_token"]
    assert request["params"]["fund_token"] is token
    if query.name != "secondary_orders":  # the limiter refuses a second call at once
        fails(query, account)
        assert gateway.requests[1] == request and gateway.requests[1] is not request


@by_name
def test_success_record_and_its_context(account, gateway, log, query):
    gateway.answer(reply(GOOD_ROWS[query.name]))
    query.run(account)
    assert log.records == [("info", query.record + "_success", context(query, "success"))]
    assert list(log.records[0][2]) == ["status", "ReqType", "method", "params"]


@pytest.mark.parametrize("answer, inner", [
    ({"id": 7, "result": None}, "(7): 参数输入有误"),
    ({"result": None}, "(None): 参数输入有误"),
    ({"id": 3, "result": {}}, "(3): 参数输入有误"),
    ({"id": 3, "result": []}, "(3): 参数输入有误"),
    ({"id": 3, "result": 0}, "(3): 参数输入有误"),
    ({"id": 3, "result": False}, "(3): 参数输入有误"),
    ({"id": "r-9"}, "(r-9): 参数输入有误"),
    ({"id": 4, "result": None, "error": {"message": "资金账号不存在"}}, "(4): 资金账号不存在"),
    ({"id": 4, "result": None, "error": {"message": 1017}}, "(4): 1017"),
    ({"id": 4, "result": None, "error": {"message": ""}}, "(4): 参数输入有误"),
    ({"id": 4, "result": None, "error": {"message": None}}, "(4): 参数输入有误"),
    ({"id": 4, "result": None, "error": {"code": -1}}, "(4): 参数输入有误"),
    ({"id": 4, "result": None, "error": {}}, "(4): 参数输入有误"),
])
@by_name
def test_a_refused_reply(account, gateway, log, query, answer, inner):
    gateway.answer(answer)
    error = fails(query, account)
    caught = error.__context__
    assert type(caught) is TradeException and caught.args == (query.prefix + inner,)
    assert error.args == (outer_text(query.prefix, caught),)
    assert error.__cause__ is None and not error.__suppress_context__
    text = error.args[0]
    assert text.startswith(query.prefix + ": Traceback (most recent call last):\n")
    assert text.endswith("TradeException: " + query.prefix + inner + "\n")
    assert log.records == [("error", query.record + "_fail", context(query, "fail"))]


@pytest.mark.parametrize("error, shown", [
    ("gateway down", "AttributeError: 'str' object has no attribute 'get'"),
    (None, "AttributeError: 'NoneType' object has no attribute 'get'"),
])
def test_an_error_entry_that_is_no_mapping_is_reported_as_such(account, gateway, log, error, shown):
    gateway.answer({"id": 2, "result": None, "error": error})
    failure = fails(QUERIES[0], account)
    assert type(failure.__context__) is AttributeError
    assert last_line(failure.args[0]) == shown
    assert log.messages == ["portfolio_fail"]


@by_name
def test_an_error_of_the_gateway_client(account, gateway, log, query):
    raised = ConnectionResetError("gateway closed the connection")
    gateway.answer(raised)
    error = fails(query, account)
    assert error.__context__ is raised and error.__cause__ is None
    assert error.args == (outer_text(query.prefix, raised),)
    assert last_line(error.args[0]) == "ConnectionResetError: gateway closed the connection"
    assert log.records == [("error", query.record + "_fail", context(query, "fail"))]


@pytest.mark.parametrize("query, answer, shown", [
    (QUERIES[4], "not a mapping", "AttributeError: 'str' object has no attribute 'get'"),
    (QUERIES[4], {"id": 1, "result": [1]}, "AttributeError: 'list' object has no attribute 'get'"),
    (QUERIES[0], {"id": 1, "result": [1]}, "TypeError: list indices must be integers or slices, not str"),
    (QUERIES[1], {"id": 1, "result": {"Array": 5}}, "TypeError: 'int' object is not iterable"),
    (QUERIES[2], {"id": 1, "result": {"Array": [7]}}, "TypeError: 'int' object is not subscriptable"),
])
def test_a_reply_of_the_wrong_shape(account, gateway, log, query, answer, shown):
    gateway.answer(answer)
    assert last_line(fails(query, account).args[0]) == shown


def test_the_failure_text_reads_as_a_traceback_through_the_query(account, gateway):
    """The caught error's traceback runs from the query into the client."""
    gateway.answer(ConnectionResetError("gone"))
    text = fails(QUERIES[0], account).args[0]
    lines = text.splitlines()
    assert lines[0] == "账号资金查询失败: Traceback (most recent call last):"
    assert lines[1].endswith(", in portfolio") and "margin_account" in lines[1]
    assert any(line.endswith(", in call_rpc_json") for line in lines[2:])


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
def test_errors_outside_exception_pass_unlogged(account, gateway, log, raised):
    gateway.answer(raised)
    with pytest.raises(BaseException) as info:
        account.get_stocks()
    assert info.value is raised and info.value.__context__ is None
    assert log.records == []


@pytest.mark.parametrize("token_error", [ValueError("no token"), KeyboardInterrupt()])
@by_name
def test_an_error_while_building_the_request_reaches_the_caller_as_itself(account, gateway, log, query,
                                                                         token_error):
    def token():
        raise token_error

    account._get_account_token = token
    with pytest.raises(BaseException) as info:
        query.run(account)
    assert info.value is token_error and info.value.__context__ is None
    assert gateway.requests == [] and log.records == []


def test_an_account_that_is_not_signed_in(gateway, log):
    account = MarginAccount("no-such-account")
    account._trader_rpc = gateway
    with pytest.raises(TradeException) as info:
        account.portfolio
    assert str(info.value) == "account no-such-account is not signed in"  # the base's own error
    assert info.value.__context__ is None
    assert gateway.requests == [] and log.records == []


def test_a_failure_while_rows_are_mapped_logs_the_success_first(account, gateway, log):
    gateway.answer(reply())
    error = fails(QUERIES[0], account)
    assert type(error.__context__) is IndexError
    assert last_line(error.args[0]) == "IndexError: list index out of range"
    assert log.records == [("info", "portfolio_success", context(QUERIES[0], "success")),
                           ("error", "portfolio_fail", context(QUERIES[0], "fail"))]


class FailingLog:
    def __init__(self, level):
        self.level = level
        self.records = []

    def log(self, level, message):
        self.records.append(message)
        if level == self.level:
            raise OSError("log disk full")

    def info(self, message, extra):
        self.log("info", message)

    def error(self, message, extra):
        self.log("error", message)


def test_a_success_record_that_fails_fails_the_query(account, gateway, monkeypatch):
    logger = FailingLog("info")
    monkeypatch.setattr(margin_account, "system_log", logger)
    gateway.answer(reply(GOOD_ROWS["get_stocks"]))
    error = fails(QUERIES[4], account)
    assert last_line(error.args[0]) == "OSError: log disk full"
    assert logger.records == ["stocks_success", "stocks_fail"]


def test_a_failure_record_that_fails_replaces_the_trade_exception(account, gateway, monkeypatch):
    monkeypatch.setattr(margin_account, "system_log", FailingLog("error"))
    gateway.answer({"id": 5, "result": None})
    with pytest.raises(OSError, match="log disk full") as info:
        account.get_stocks()
    caught = info.value.__context__
    assert type(caught) is TradeException and caught.args == ("标的查询失败(5): 参数输入有误",)


def test_the_handled_exception_is_put_back(account, gateway):
    """Inside a caller's own except block, a failed query leaves that block's
    exception as the one being handled."""
    gateway.answer({"result": None}, {"result": None})
    with pytest.raises(TradeException):
        account.portfolio
    assert sys.exc_info() == (None, None, None)
    try:
        raise LookupError("the caller's")
    except LookupError as own:
        with pytest.raises(TradeException) as info:
            account.portfolio
        assert sys.exc_info()[1] is own
        # The refusal was raised while the caller's error was handled.
        assert info.value.__context__.__context__ is own


def test_names_are_looked_up_at_call_time(account, gateway, monkeypatch):
    class Refusal(Exception):
        pass

    monkeypatch.setattr(margin_account, "TradeException", Refusal)
    monkeypatch.setattr(margin_account, "NameDict", tuple)
    gateway.answer(reply({"SecurityID": "600000", "Symbol": "a", "MarketName": "b"}), {"result": None})
    assert account.get_stocks() == [("symbol", "name", "market")]
    with pytest.raises(Refusal) as info:
        account.get_stocks()
    assert type(info.value.__context__) is Refusal


def test_records_through_the_base_logger(gateway, monkeypatch, caplog):
    """With the base module's own logger, each record carries its context as
    attributes."""
    monkeypatch.setitem(trade_app._fund_tokens, ACCOUNT_ID, FUND_TOKEN)
    account = MarginAccount(ACCOUNT_ID)
    account._trader_rpc = gateway.answer(reply(GOOD_ROWS["get_stocks"]), {"id": 2, "result": None})
    caplog.set_level(logging.INFO, logger=trade_app.system_log.name)
    account.get_stocks()
    with pytest.raises(TradeException):
        account.get_stocks()
    got = [(r.name, r.levelname, r.getMessage(), r.status, r.ReqType, r.method, r.params) for r in caplog.records]
    assert got == [
        ("plovane.tradeapi", "INFO", "stocks_success", "success", 1435, "stockdov", {"FunID": 501005}),
        ("plovane.tradeapi", "ERROR", "stocks_fail", "fail", 1435, "stockdov", {"FunID": 501005}),
    ]


def texts_of(error):
    """Every text a caller can read off an error and its chain: messages,
    then the traceback, which also quotes this file's lines."""
    texts = []
    for link in (error, error.__context__):
        texts += [str(link), repr(link), repr(link.args)]
    return texts, "".join(traceback.format_exception(type(error), error, error.__traceback__))


@by_name
def test_the_token_stays_out_of_records_and_error_texts(gateway, monkeypatch, caplog, query):
    monkeypatch.setitem(trade_app._fund_tokens, ACCOUNT_ID, FUND_TOKEN)
    caplog.set_level(logging.DEBUG)
    account = MarginAccount(ACCOUNT_ID)
    broken_row = dict(GOOD_ROWS[query.name])
    broken_row.pop(next(iter(broken_row)))
    account._trader_rpc = gateway.answer(
        reply(GOOD_ROWS[query.name]), {"id": 9, "result": None, "error": {"message": "拒绝"}},
        ConnectionError("connection reset by peer"), reply(broken_row))
    texts, tracebacks = [], []
    for _ in range(4):
        try:
            query.run(account)
        except TradeException as error:
            messages, trace = texts_of(error)
            texts += messages
            tracebacks.append(trace)
        trade_app.clock.advance(3)
    assert len(gateway.requests) == 4 and all(r["params"]["fund_token"] == FUND_TOKEN for r in gateway.requests)
    records = [r for r in caplog.records if r.name == trade_app.system_log.name]
    assert [r.getMessage() for r in records] == [query.record + s for s in
                                                 ("_success", "_fail", "_fail", "_success", "_fail")]
    texts += [repr(vars(r)) for r in records] + [caplog.text]
    assert len(texts) == 3 * 6 + 5 + 1 and len(tracebacks) == 3
    for text in texts:
        assert FUND_TOKEN not in text and "fund_token" not in text
    for text in tracebacks:
        assert FUND_TOKEN not in text


class QuotingGateway(Gateway):
    """A gateway whose own errors quote the request, fund token included:
    it raises them, or refuses with one as its message."""

    def __init__(self, refuse):
        super().__init__()
        self.refuse = refuse

    def call_rpc_json(self, args):
        self.requests.append(args)
        if self.refuse:
            return {"id": 5, "result": None, "error": {"message": "bad request %r" % (args,)}}
        raise ValueError("bad request %r" % (args,))


@by_name
@pytest.mark.parametrize("refuse", [False, True], ids=["raises", "refuses"])
@pytest.mark.parametrize("token", [FUND_TOKEN, "ftk-'q\"\\x"], ids=["plain", "escaped in its repr"])
def test_the_token_is_masked_where_a_gateway_error_quotes_it(monkeypatch, log, query, refuse, token):
    monkeypatch.setitem(trade_app._fund_tokens, ACCOUNT_ID, token)
    account = MarginAccount(ACCOUNT_ID)
    account._trader_rpc = QuotingGateway(refuse)
    error = fails(query, account)
    caught = error.__context__
    texts = [error.args[0]] + ([caught.args[0]] if refuse else [])  # the outer and the inner text
    for text in texts:
        assert token not in text and repr(token)[1:-1] not in text
        assert "'fund_token': '***'" in text
    assert token not in repr(log.records)
    if not refuse:  # the caught error stays as the gateway raised it
        assert type(caught) is ValueError and repr(token) in caught.args[0]
