"""The native modules of the package, by import name."""
MODULES = [
    "plovane.mod.stock.data.market_history",
    "plovane.mod.stock.data.quote_panel",
    "plovane.mod.stock.decider.tax",
    "plovane.mod.stock.utils.const",
    "plovane.mod.stock.data.live_patch",
    "plovane.mod.tarnel.utils.tnwire",
    "plovane.mod.tarnel.utils.deferred_loader",
    "plovane.mod.tarnel.research.normal_query.query_text",
    "plovane.mod.tarnel.modules.zrcelery_utils.zrsimview",
    "plovane.mod.tradeapi.sdk.gate_link",
    "plovane.mod.tradeapi.sdk.common.packet_kinds",
    "plovane.mod.tradeapi.sdk.protogen.gatelogin_msgs",
    "terminal_info",
    "plovane.mod.tradeapi.api.margin_account",
]
