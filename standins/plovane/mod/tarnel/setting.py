"""Paths of the local data, read from the environment at import.

Stores read ``setting.INFO_PATH`` through this module when they are built, so
reassigning the attribute redirects every store created afterwards.
"""
import os

INFO_PATH = os.environ.get(
    "PLOVANE_INFO_PATH", os.path.join(os.path.expanduser("~"), ".plovane", "info"))
ROOT_PATH = os.environ.get(
    "PLOVANE_ROOT_PATH", os.path.join(os.path.expanduser("~"), ".plovane"))
