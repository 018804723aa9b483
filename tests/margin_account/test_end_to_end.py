"""A margin-credit account over the real gateway client: the base connects
an OrvistoClient, whose session asks the scripted gateway, as in production."""
import logging

import pandas as pd
import pytest

from plovane.mod.tradeapi.api import trade_app
from plovane.mod.tradeapi.api.margin_account import MarginAccount
from plovane.mod.tradeapi.api.trade_app import TradeException
from plovane.mod.tradeapi.sdk import session_ov
from plovane.mod.tradeapi.sdk.gate_link import OrvistoClient

from margin_doubles import ACCOUNT_ID, FUND_TOKEN

ROWS = {
    1205: [{"EnableBalance": 52000.0, "MarketValue": 2100.0, "FundAsset": 54100.0, "TotalDebit": 0}],
    1206: [{"SecurityID": "600000", "Symbol": "浦发银行", "ActualAmt": 200, "FrozenAmt": 0, "AvailableAmt": 200,
            "OutMainCntryUIndex": 2100.0, "AvgPx": 10.0, "LastPx": 10.5},
           {"SecurityID": "159915", "Symbol": "创业板ETF", "ActualAmt": 1000, "FrozenAmt": 100,
            "AvailableAmt": 900, "OutMainCntryUIndex": 2050.0, "AvgPx": 2.0, "LastPx": 2.05, "NetMoney": 49.99}],
    1204: [{"SecurityID": "000001", "Symbol": "平安银行", "OrderID": "O-1", "OrderQty": 300, "Side": "2",
            "Price": 12.5, "OrderTypeMsg": "限价", "TradeDate": "2023-01-05", "OrderEntryTime": "09:31:00",
            "OrderStatusMsg": "已成", "TradeVolume": 300, "AvgPx": 12.5}],
}


def gateway_answer(request):
    """The gateway: each query's rows, under a request id of its own."""
    return {"id": request["ReqType"], "result": {"Array": ROWS[request["ReqType"]]}}


@pytest.fixture
def gateway(monkeypatch):
    monkeypatch.setitem(trade_app._fund_tokens, ACCOUNT_ID, FUND_TOKEN)
    session_ov.gateway.reset()
    yield session_ov.gateway
    session_ov.gateway.reset()


@pytest.fixture
def account(gateway):
    account = MarginAccount(ACCOUNT_ID)
    yield account
    client = vars(account).get("_trader_rpc")
    if client is not None:
        client.close()


def test_funds_positions_and_orders_through_the_gateway_client(account, gateway, caplog):
    caplog.set_level(logging.INFO, logger=trade_app.system_log.name)
    gateway.answer(gateway_answer)
    funds = account.portfolio
    positions = account.positions
    orders = account.secondary_orders()

    client = account._trader_rpc
    assert type(client) is OrvistoClient
    session = client.session
    assert (session.ip, session.port, session.authenticated) == ("127.0.0.1", 9999, True)
    assert gateway.sessions == [session]  # one connection for the three queries

    assert (funds.available_cash, funds.market_value, funds.total_value, funds.total_debt, funds.frozen_cash) == (
        52000.0, 2100.0, 54100.0, 0, 0)
    assert list(positions) == ["600000.SH", "159915.SZ"]
    assert (positions["600000.SH"].pnl, positions["600000.SH"].profit_rate) == (100.0, 0.05)
    assert (positions["159915.SZ"].pnl, positions["159915.SZ"].profit_rate) == (49.99, 0.025)
    (order,) = orders
    assert (order.symbol, order.side, order.datetime, order.status) == (
        "000001.SZ", "SELL", pd.Timestamp("2023-01-05 09:31:00"), "已成")

    assert gateway.requests == [
        {"ReqType": req_type, "method": "stockdov", "params": {"FunID": fun_id, "fund_token": FUND_TOKEN}}
        for req_type, fun_id in ((1205, 501001), (1206, 501002), (1204, 500013))]
    # The client hands each request to its session by keyword, unchanged.
    assert [call.kwargs["args"] for call in session.calls_of("request_json")] == gateway.requests
    assert [r.getMessage() for r in caplog.records if r.name == trade_app.system_log.name] == [
        "portfolio_success", "positions_success", "orders_success"]


def test_a_gateway_failure_reaches_the_script_as_a_trade_exception(account, gateway, caplog):
    gateway.answer([{"id": 41, "result": None, "error": {"message": "资金账号已冻结"}}])
    with pytest.raises(TradeException) as refused:
        account.portfolio
    assert refused.value.args[0].endswith("TradeException: 账号资金查询失败(41): 资金账号已冻结\n")

    # The script ran out: the session's own error, wrapped.
    with pytest.raises(TradeException) as failed:
        account.positions
    assert type(failed.value.__context__) is session_ov.NoReplyScripted
    assert failed.value.args[0].endswith("NoReplyScripted: the gateway has no more replies scripted\n")

    # A closed client's session refuses the request.
    account._trader_rpc.close()
    with pytest.raises(TradeException) as closed:
        account.secondary_orders()
    assert type(closed.value.__context__) is session_ov.SessionClosed

    texts = [str(e.value) for e in (refused, failed, closed)] + [caplog.text]
    texts += [repr(vars(r)) for r in caplog.records]
    assert all(FUND_TOKEN not in text for text in texts)
    assert [r.getMessage() for r in caplog.records if r.name == trade_app.system_log.name] == [
        "portfolio_fail", "positions_fail", "orders_fail"]


def test_a_gateway_that_refuses_the_login(account, gateway):
    """The base makes its client when a query first needs it: a refused
    login is an error of the query's sending, so the query reports it."""
    gateway.refuse_login(PermissionError("login refused"))
    with pytest.raises(TradeException) as info:
        account.get_stocks()
    assert info.value.args[0].endswith("PermissionError: login refused\n")
    assert "_trader_rpc" not in vars(account)
