"""The field lists, the futures codes and the position effects."""
import enum

import pytest

from plovane.mod.stock.utils import const
from tnquant.const import CustomEnum

STOCK_DAILY = ["trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit",
               "low_limit", "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price",
               "prev_close", "turnover", "is_st"]
STOCK_MINUTE = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate",
                "factor", "is_paused"]
STOCK_TICK = ["trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate", "prev_close",
              "high_limit", "low_limit", "is_paused", "factor", "turnover_rate"]
REPO = ["trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close",
        "turnover"]

# In the order the module binds them.
LISTS = [
    ("FUTURES_INDEX_SYMBOL", []),
    ("FUTURES_DAILY_FIELDS",
     ["trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover",
      "change", "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle",
      "pos_change", "amp_rate", "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee",
      "float_fee", "float_today", "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin",
      "d3_buy_margin", "d3_sell_margin"]),
    ("FUTURES_MINUTE_FIELDS",
     ["trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size",
      "deal_cnt", "open_interest"]),
    ("STOCK_DAILY_FIELDS", STOCK_DAILY),
    ("STOCK_MINUTE_FIELDS", STOCK_MINUTE),
    ("STOCK_TICK_FIELDS", STOCK_TICK),
    ("FUND_DAILY_FIELDS", STOCK_DAILY[:-1]),
    ("FUND_MINUTE_FIELDS", STOCK_MINUTE),
    ("FUND_TICK_FIELDS", STOCK_TICK),
    ("CLOSE_TODAY_CODE", ["IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"]),
    ("REPO_DAILY_FIELDS", REPO),
    ("REPO_MINUTE_FIELDS", REPO),
    ("OPTION_DAILY_FIELDS",
     ["date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change", "change1",
      "quote_rate", "volume", "turnover", "delta", "implied_volatility", "exercise_amount"]),
    ("OPTION_MINUTE_FIELDS",
     ["trade_date", "prev_close", "open", "high", "low", "close", "avg_price", "quote_rate", "quote",
      "volume", "volume_num", "turnover"]),
]
SIZES = {"FUTURES_INDEX_SYMBOL": 0, "FUTURES_DAILY_FIELDS": 31, "FUTURES_MINUTE_FIELDS": 11,
         "STOCK_DAILY_FIELDS": 17, "STOCK_MINUTE_FIELDS": 10, "STOCK_TICK_FIELDS": 12,
         "FUND_DAILY_FIELDS": 16, "FUND_MINUTE_FIELDS": 10, "FUND_TICK_FIELDS": 12, "CLOSE_TODAY_CODE": 8,
         "REPO_DAILY_FIELDS": 10, "REPO_MINUTE_FIELDS": 10, "OPTION_DAILY_FIELDS": 16,
         "OPTION_MINUTE_FIELDS": 12}


def test_module_binds_its_names_in_order():
    names = [n for n in vars(const) if not n.startswith("__")]
    assert names == ["CustomEnum"] + [name for name, _ in LISTS] + ["POSITION_EFFECT"]
    assert const.CustomEnum is CustomEnum
    assert const.__doc__ is None


@pytest.mark.parametrize("name, expected", LISTS)
def test_field_lists(name, expected):
    value = getattr(const, name)
    assert type(value) is list
    assert value == expected and len(value) == SIZES[name]
    if name.endswith("_FIELDS"):
        assert value[0] == ("date" if name == "OPTION_DAILY_FIELDS" else "trade_date")


def test_every_list_is_an_object_of_its_own():
    lists = [getattr(const, name) for name, _ in LISTS]
    assert len({id(v) for v in lists}) == len(lists)


@pytest.mark.parametrize("one, other", [
    ("STOCK_MINUTE_FIELDS", "FUND_MINUTE_FIELDS"), ("STOCK_TICK_FIELDS", "FUND_TICK_FIELDS"),
    ("REPO_DAILY_FIELDS", "REPO_MINUTE_FIELDS"),
])
def test_changing_one_list_leaves_its_equal_alone(one, other):
    first, second = getattr(const, one), getattr(const, other)
    assert first == second and first is not second
    size = len(second)
    first.append("extra")
    try:
        assert len(second) == size and "extra" not in second
    finally:
        first.pop()


def test_futures_codes():
    assert "IF2312" not in const.FUTURES_INDEX_SYMBOL
    assert "T" in const.CLOSE_TODAY_CODE
    assert [c for c in const.CLOSE_TODAY_CODE if c in ("IC", "IH")] == ["IC", "IH", "IC", "IH"]


def test_position_effect():
    pe = const.POSITION_EFFECT
    assert pe.__bases__ == (CustomEnum,) and issubclass(pe, enum.Enum)
    assert (pe.__name__, pe.__qualname__, pe.__module__) == (
        "POSITION_EFFECT", "POSITION_EFFECT", "plovane.mod.stock.utils.const")
    assert [(m.name, m.value) for m in pe] == [
        ("OPEN", "OPEN"), ("CLOSE", "CLOSE"), ("CLOSE_TODAY", "CLOSE_TODAY"),
        ("CLOSE_ONLY_TODAY", "CLOSE_ONLY_TODAY")]
    assert pe("CLOSE_TODAY") is pe.CLOSE_TODAY
    assert repr(pe.CLOSE_TODAY) == "POSITION_EFFECT.CLOSE_TODAY"  # CustomEnum's own

    class Written(CustomEnum):  # the same enumeration as a class statement writes it
        OPEN = "OPEN"
    assert pe.__doc__ == Written.__doc__
    own = {n for n in vars(pe) if not n.startswith("_")} - set(pe.__members__)
    assert own == set()
