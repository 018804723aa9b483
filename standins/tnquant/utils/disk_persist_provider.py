"""Saved engine state on disk: one JSON file per entry under a directory."""
import json
import os
import tempfile


class DiskPersistProvider(object):
    def __init__(self, path):
        self._path = os.fspath(path)

    def _file(self, key):
        # An entry is a file directly under the directory, never a path elsewhere.
        if (not isinstance(key, str) or key in ("", ".", "..") or os.sep in key
                or (os.altsep and os.altsep in key)):
            raise ValueError("not an entry name: %r" % (key,))
        return os.path.join(self._path, key)

    def store(self, key, value):
        """Saves ``value`` (anything JSON holds) as the entry ``key``; the
        entry is replaced whole or not at all."""
        target = self._file(key)
        text = json.dumps(value)
        os.makedirs(self._path, exist_ok=True)
        fd, temporary = tempfile.mkstemp(dir=self._path, prefix="." + key + ".")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
            os.replace(temporary, target)
        except BaseException:
            os.unlink(temporary)
            raise

    def load(self, key):
        """The saved value of the entry ``key``, or None when there is none."""
        try:
            with open(self._file(key), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return None
