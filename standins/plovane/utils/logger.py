"""The SDK's loggers.

``system_log`` is a standard ``logging`` logger: a call such as
``system_log.info("key", extra={...})`` makes one record whose attributes
include the keys of ``extra``.
"""
import logging

system_log = logging.getLogger("plovane.system_log")
