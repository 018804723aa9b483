"""Tables answered by SQL text: ``INFO_PATH/stock/hdf/<table>.pkl``, one
pickled pandas frame per table, written with ``write_table``.

The store is used as a context; entering it gives a connection whose
``read(sql)`` answers one statement shape, the only one the SDK sends:

    select <column>, <column>, ... from <table> where <column> = '<text>';

with the selected columns of the rows whose column equals the text, in table
order. Any other text raises ``ValueError``; a table that was never written
raises ``FileNotFoundError``.
"""
import os
import re

import pandas as pd

from plovane.mod.tarnel import setting

_SELECT = re.compile(r"select (\w+(?:, \w+)*) from (\w+) where (\w+) = '([^']*)';\Z")


def table_dir():
    return os.path.join(setting.INFO_PATH, "stock", "hdf")


def write_table(table, frame):
    """Stores ``frame`` as the whole of ``table``."""
    os.makedirs(table_dir(), exist_ok=True)
    frame.to_pickle(os.path.join(table_dir(), table + ".pkl"))


class _Connection(object):
    def __init__(self, path):
        self._path = path

    def read(self, sql):
        match = _SELECT.match(sql)
        if match is None:
            raise ValueError("unsupported statement: {!r}".format(sql))
        columns, table, column, text = match.groups()
        frame = pd.read_pickle(os.path.join(self._path, table + ".pkl"))
        rows = frame[frame[column].astype(str) == text]
        return rows[columns.split(", ")].reset_index(drop=True)


class ExtraHDFStore(object):
    def __init__(self):
        self.path = table_dir()
        self.open = False

    def __enter__(self):
        self.open = True
        return _Connection(self.path)

    def __exit__(self, exc_type, exc, tb):
        self.open = False
        return False
