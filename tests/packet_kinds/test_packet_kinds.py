"""The gateway's packet kinds: a plain enumeration of three members."""
import enum
import importlib.util
import pickle

import pytest

from plovane.mod.tradeapi.sdk.common import packet_kinds
from plovane.mod.tradeapi.sdk.common.packet_kinds import PacketType


def test_module_frame():
    assert [n for n in vars(packet_kinds) if not n.startswith("__")] == ["Enum", "PacketType"]
    assert packet_kinds.Enum is enum.Enum and packet_kinds.__doc__ is None


def test_a_plain_enumeration_like_a_class_statement_makes():
    class Reference(enum.Enum):
        Request = 1
        Response = 2
        Push = 4

    assert PacketType.__bases__ == (enum.Enum,) and type(PacketType) is enum.EnumMeta
    assert not issubclass(PacketType, int)
    assert PacketType.__module__ == packet_kinds.__name__ and PacketType.__qualname__ == "PacketType"
    assert PacketType.__doc__ == Reference.__doc__
    assert set(vars(PacketType)) == set(vars(Reference))


def test_members_in_order():
    assert [(m.name, m.value) for m in PacketType] == [("Request", 1), ("Response", 2), ("Push", 4)]
    assert list(PacketType.__members__) == ["Request", "Response", "Push"]


@pytest.mark.parametrize("value, member", [(1, "Request"), (2, "Response"), (4, "Push")])
def test_lookup_by_value_and_name(value, member):
    assert PacketType(value) is PacketType[member] is getattr(PacketType, member)
    assert PacketType(PacketType[member]) is PacketType[member]


@pytest.mark.parametrize("value", [3, 0, 5, -1, "4", 4.5, None])
def test_values_without_a_member_are_refused(value):
    with pytest.raises(ValueError, match="is not a valid PacketType"):
        PacketType(value)


def test_members_are_not_integers_but_serve_as_keys():
    assert (PacketType.Push == 4) is False and PacketType.Push != 4
    assert {PacketType.Push: "queue"}[PacketType(4)] == "queue"
    assert PacketType.Push.value == 4 and PacketType.Push.name == "Push"
    assert repr(PacketType.Push) == "<PacketType.Push: 4>" and str(PacketType.Push) == "PacketType.Push"


def test_members_pickle_as_themselves():
    assert pickle.loads(pickle.dumps(PacketType.Push)) is PacketType.Push


def test_a_second_module_object_has_its_own_enumeration():
    spec = importlib.util.spec_from_file_location(packet_kinds.__name__, packet_kinds.__file__)
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second.PacketType is not PacketType
    assert [(m.name, m.value) for m in second.PacketType] == [(m.name, m.value) for m in PacketType]
