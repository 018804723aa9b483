"""The module frame: what it binds when it loads, and in which order."""

import pytest


def test_names_are_bound_in_order(live_patch):
    names = [n for n in vars(live_patch) if not n.startswith("__")]
    assert names == [
        "np", "pd", "partial", "TTLCache", "system_log", "ExtraHDFStore",
        "INST_TYPE_IN_STOCK_ACCOUNT", "INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT",
        "FutureBaseDataRequest", "RealData", "StockBaseDataRequest", "OptionBaseDataRequest",
        "quotation_get_remote", "option_daily_quotation_get", "option_minute_quotation_get",
        "futures_minute_quotation_get", "futures_daily_quotation_get", "stock_base",
        "stock_daily_quotation_get", "stock_minute_quotation_get", "real_factor_cache", "_real_factor", "_real_pre_field", "_data_fix", "_data_future_fix",
        "_data_option_fix",
    ]


def test_collaborators_come_from_their_modules(live_patch):
    import functools

    import cachetools
    import numpy
    import pandas

    from plovane.mod.stock import model
    from plovane.mod.stock.data import real_data
    from plovane.mod.tarnel.data.extra_hdf_store import ExtraHDFStore
    from tnquant.utils.logger import system_log
    assert (live_patch.np, live_patch.pd, live_patch.partial) == (numpy, pandas, functools.partial)
    assert live_patch.TTLCache is cachetools.TTLCache
    assert live_patch.system_log is system_log and live_patch.ExtraHDFStore is ExtraHDFStore
    assert live_patch.INST_TYPE_IN_STOCK_ACCOUNT is model.INST_TYPE_IN_STOCK_ACCOUNT
    assert live_patch.RealData is real_data.RealData
    assert live_patch.FutureBaseDataRequest is real_data.FutureBaseDataRequest


@pytest.mark.parametrize("name, doc", [
    ("quotation_get_remote", "获取实时数据"),
    ("option_daily_quotation_get", None),
    ("futures_minute_quotation_get", None),
    ("stock_base", None),
    ("stock_minute_quotation_get", None),
    ("_real_factor", "获取当日复权因子"),
    ("_real_pre_field", "历史数据prev_close都为前复权后的,实时也相应做该操作"),
    ("_data_fix", "数据修补,根据昨天行情和上一个行情修复"),
    ("_data_future_fix", "数据修补,根据昨天行情和上一个行情修复"),
    ("_data_option_fix", None),
])
def test_function_names_and_documentation(live_patch, name, doc):
    function = getattr(live_patch, name)
    assert function.__name__ == name and function.__doc__ == doc


