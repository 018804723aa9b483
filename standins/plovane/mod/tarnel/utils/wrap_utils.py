"""Descriptors for members read as attributes.

``fn`` may be any callable taking the instance, including a builtin wrapped as
an ``instancemethod`` (which has no ``__get__`` of its own), so the
descriptors only ever call ``fn(obj)`` and read ``fn.__name__`` / ``fn.__doc__``.
"""
import time

# Looked up through the module on each read so tests can replace it.
_clock = time.monotonic


class lazy_property(object):
    """Computes ``fn(obj)`` on first read and stores it in ``obj.__dict__``.

    A non-data descriptor: once stored, the instance attribute shadows it and
    later reads are plain attribute reads.
    """

    def __init__(self, fn):
        self.fn = fn
        self.__name__ = fn.__name__
        self.__doc__ = getattr(fn, "__doc__", None)

    def __get__(self, obj, cls=None):
        if obj is None:
            return self
        value = self.fn(obj)
        obj.__dict__[self.__name__] = value
        return value


class _TTLValue(object):
    """Keeps ``fn(obj)`` per instance for ``seconds``, recomputed on the first read after."""

    def __init__(self, fn, seconds):
        self.fn = fn
        self.seconds = seconds
        self.__name__ = fn.__name__
        self.__doc__ = getattr(fn, "__doc__", None)
        self._key = "_ttl_" + fn.__name__

    def __get__(self, obj, cls=None):
        if obj is None:
            return self
        state = obj.__dict__
        now = _clock()
        entry = state.get(self._key)
        if entry is not None and now < entry[1]:
            return entry[0]
        value = self.fn(obj)
        state[self._key] = (value, now + self.seconds)
        return value


def ttllazyval(seconds):
    """Decorator factory: the value lives ``seconds`` seconds (monotonic clock)."""
    def wrap(fn):
        return _TTLValue(fn, seconds)
    return wrap


class activedictval(property):
    """A read-only mapping attribute: every read returns ``fn(obj)``.

    Built on ``property`` so the read runs in C with no caching of its own.
    """

    def __init__(self, fn):
        property.__init__(self, fn)
        self.fn = fn
        self.__name__ = fn.__name__
        # on a property subclass this lands in the instance dict, past the class docstring
        self.__doc__ = getattr(fn, "__doc__", None)
