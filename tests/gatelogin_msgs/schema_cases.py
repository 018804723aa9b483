"""The login message module under one protobuf implementation, the one that
PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION selects; test_gatelogin_msgs.py runs
this file in a child process for each implementation, and
EXPECTED_PROTOBUF_IMPLEMENTATION names the one the child must get."""
import importlib.util
import os
import sys

import pytest
from google.protobuf import descriptor, descriptor_pb2, descriptor_pool, message, reflection, symbol_database
from google.protobuf.internal import api_implementation

from plovane.mod.tradeapi.sdk.protogen import gatelogin_msgs as msgs

FDP = descriptor_pb2.FieldDescriptorProto
STRING, INT32, UINT64, ENUM = FDP.TYPE_STRING, FDP.TYPE_INT32, FDP.TYPE_UINT64, FDP.TYPE_ENUM
CPP_TYPE = {STRING: 9, INT32: 1, UINT64: 4, ENUM: 8}
ENUM_NAME = ".gateway.auth.ProtocolConfirmRsp.EncryptionType"

# The schema: message, fields (name, type) numbered from 1, and the span of
# the message's encoded body in the serialized file.
SCHEMA = [
    ("ProtocolConfirmReq", [], (28, 48)),
    ("ProtocolConfirmRsp", [("protocol_type", ENUM), ("protocol_content", STRING), ("compress_type", INT32),
                            ("encryption_type", INT32)], (51, 261)),
    ("ProtocolAuthReq", [("content_pwd", STRING)], (263, 301)),
    ("ProtocolAuthRsp", [("code", INT32), ("message", STRING)], (303, 351)),
    ("ClientAuthReq", [(name, STRING) for name in ("auth_code", "pc_name", "host_name", "local_ip", "version",
                                                    "mac", "bios", "system_info", "disk_no")], (354, 524)),
    ("ClientAuthRsp", [("code", INT32), ("message", STRING), ("socket_id", UINT64)], (526, 591)),
]
NAMES = [name for name, _, _ in SCHEMA]


def reference_file():
    """The FileDescriptorProto of the schema, built here from the table."""
    proto = descriptor_pb2.FileDescriptorProto(name="auth.proto", package="gateway.auth", syntax="proto3")
    for name, fields, _ in SCHEMA:
        message_proto = proto.message_type.add(name=name)
        for number, (field, kind) in enumerate(fields, 1):
            entry = message_proto.field.add(name=field, number=number, label=FDP.LABEL_OPTIONAL, type=kind)
            if kind == ENUM:
                entry.type_name = ENUM_NAME
        if name == "ProtocolConfirmRsp":
            enum_proto = message_proto.enum_type.add(name="EncryptionType")
            enum_proto.value.add(name="RSA_DES", number=0)
            enum_proto.value.add(name="RSA_AES", number=1)
    return proto


def descriptor_of(name):
    return getattr(msgs, "_" + name.upper())


def test_the_child_runs_the_expected_implementation():
    assert api_implementation.Type() == os.environ["EXPECTED_PROTOBUF_IMPLEMENTATION"]


def test_module_attributes_in_order():
    names = [n for n in vars(msgs) if not n.startswith("__")]
    assert names == ["sys", "_b", "_descriptor", "_message", "_reflection", "_symbol_database", "descriptor_pb2",
                     "_sym_db", "DESCRIPTOR", "_PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE"] + \
        ["_" + n.upper() for n in NAMES] + NAMES
    assert (msgs.sys, msgs._descriptor, msgs._message, msgs._reflection, msgs._symbol_database,
            msgs.descriptor_pb2) == (sys, descriptor, message, reflection, symbol_database, descriptor_pb2)
    assert msgs._sym_db is symbol_database.Default()


def test_the_serialized_schema_is_the_reference_encoding():
    serialized = msgs.DESCRIPTOR.serialized_pb
    assert type(serialized) is bytes and len(serialized) == 599
    assert serialized == reference_file().SerializeToString()
    assert descriptor_pb2.FileDescriptorProto.FromString(serialized) == reference_file()
    assert (msgs.DESCRIPTOR.name, msgs.DESCRIPTOR.package) == ("auth.proto", "gateway.auth")


@pytest.mark.parametrize("attribute, start, end", [
    ("_PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE", 219, 261)] + [("_" + name.upper(), s, e) for name, _, (s, e) in SCHEMA])
def test_each_span_bounds_its_own_encoded_body(attribute, start, end):
    reference = reference_file()
    if attribute.endswith("ENCRYPTIONTYPE"):
        body = reference.message_type[1].enum_type[0].SerializeToString()
    else:
        body = next(m for m in reference.message_type if "_" + m.name.upper() == attribute).SerializeToString()
    assert msgs.DESCRIPTOR.serialized_pb[start:end] == body
    if api_implementation.Type() == "python":  # the compiled runtime keeps no spans
        built = getattr(msgs, attribute)
        assert (built._serialized_start, built._serialized_end) == (start, end)


@pytest.mark.parametrize("name, fields", [(name, fields) for name, fields, _ in SCHEMA])
def test_message_descriptors(name, fields):
    desc = descriptor_of(name)
    assert (desc.name, desc.full_name) == (name, "gateway.auth." + name)
    assert desc.file is msgs.DESCRIPTOR and desc.containing_type is None
    assert desc.nested_types == [] and desc.oneofs == [] and desc.extensions == []
    got = [(f.name, f.full_name, f.index, f.number, f.type, f.cpp_type, f.has_default_value, f.containing_type)
           for f in desc.fields]
    assert got == [(field, "gateway.auth.%s.%s" % (name, field), i, i + 1, kind, CPP_TYPE[kind], False, desc)
                   for i, (field, kind) in enumerate(fields)]
    assert all(not f.is_repeated and not f.is_required for f in desc.fields)
    assert [f.default_value for f in desc.fields] == ["" if kind == STRING else 0 for _, kind in fields]


def test_the_file_lists_the_six_messages_and_no_top_level_enum():
    assert list(msgs.DESCRIPTOR.message_types_by_name) == NAMES
    assert all(msgs.DESCRIPTOR.message_types_by_name[n] is descriptor_of(n) for n in NAMES)
    assert len(msgs.DESCRIPTOR.enum_types_by_name) == 0


def test_the_enum_is_linked_to_its_field_and_its_message():
    enum_type, owner = msgs._PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE, msgs._PROTOCOLCONFIRMRSP
    assert (enum_type.name, enum_type.full_name) == ("EncryptionType", "gateway.auth.ProtocolConfirmRsp.EncryptionType")
    assert [(v.name, v.index, v.number) for v in enum_type.values] == [("RSA_DES", 0, 0), ("RSA_AES", 1, 1)]
    assert owner.fields_by_name["protocol_type"].enum_type is enum_type
    assert enum_type.containing_type is owner and enum_type.file is msgs.DESCRIPTOR
    assert owner.enum_types == [enum_type]
    assert owner.fields_by_name["encryption_type"].enum_type is None
    assert owner.fields_by_name["compress_type"].enum_type is None
    assert msgs.ProtocolConfirmRsp.RSA_DES == 0 and msgs.ProtocolConfirmRsp.RSA_AES == 1
    assert msgs.ProtocolConfirmRsp.EncryptionType.Name(1) == "RSA_AES"


@pytest.mark.parametrize("name", NAMES)
def test_message_classes(name):
    cls = getattr(msgs, name)
    assert cls.__name__ == name and cls.__module__ == "gatelogin_msgs"
    # Made over message.Message; the compiled runtime puts its own base before it.
    assert cls.__bases__[-1] is message.Message and cls.DESCRIPTOR is descriptor_of(name)


@pytest.mark.parametrize("name", NAMES)
def test_messages_at_their_defaults_encode_to_nothing(name):
    cls = getattr(msgs, name)
    assert cls().SerializeToString() == b""
    defaults = {f.name: f.default_value for f in cls.DESCRIPTOR.fields}
    assert cls(**defaults).SerializeToString() == b""
    assert cls.FromString(b"") == cls()


def test_a_new_confirmation_reply_holds_the_zero_values():
    reply = msgs.ProtocolConfirmRsp()
    assert (reply.protocol_type, reply.protocol_content, reply.compress_type, reply.encryption_type) == \
        (msgs.ProtocolConfirmRsp.RSA_DES, "", 0, 0)


@pytest.mark.parametrize("cls, field, value, encoded", [
    ("ProtocolAuthRsp", "code", 2 ** 31 - 1, b"\x08\xff\xff\xff\xff\x07"),
    ("ProtocolAuthRsp", "code", -2 ** 31, b"\x08\x80\x80\x80\x80\xf8\xff\xff\xff\xff\x01"),
    ("ClientAuthRsp", "code", -1, b"\x08" + b"\xff" * 9 + b"\x01"),   # int32, not zigzag
    ("ClientAuthRsp", "socket_id", 2 ** 64 - 1, b"\x18" + b"\xff" * 9 + b"\x01"),
    ("ClientAuthRsp", "socket_id", 1, b"\x18\x01"),
    ("ProtocolConfirmRsp", "protocol_type", 1, b"\x08\x01"),
    ("ProtocolConfirmRsp", "encryption_type", -7, b"\x20" + b"\xf9" + b"\xff" * 8 + b"\x01"),
    ("ProtocolAuthReq", "content_pwd", "密码", b"\x0a\x06" + "密码".encode()),
])
def test_limits_and_values_round_trip(cls, field, value, encoded):
    cls = getattr(msgs, cls)
    data = cls(**{field: value}).SerializeToString()
    assert data == encoded
    assert getattr(cls.FromString(data), field) == value


@pytest.mark.parametrize("cls, field, value", [
    ("ProtocolAuthRsp", "code", 2 ** 31),
    ("ClientAuthRsp", "code", -2 ** 31 - 1),
    ("ClientAuthRsp", "socket_id", 2 ** 64),
    ("ClientAuthRsp", "socket_id", -1),
])
def test_values_beyond_the_limits_are_refused(cls, field, value):
    with pytest.raises(ValueError):
        getattr(msgs, cls)(**{field: value})


def test_a_client_login_request_round_trips():
    fields = {f.name: "%s-值" % f.name for f in msgs._CLIENTAUTHREQ.fields}
    request = msgs.ClientAuthReq(**fields)
    back = msgs.ClientAuthReq.FromString(request.SerializeToString())
    assert {name: getattr(back, name) for name in fields} == fields


@pytest.mark.parametrize("name", NAMES)
def test_the_default_symbol_database_resolves_every_message(name):
    full_name = "gateway.auth." + name
    assert symbol_database.Default().GetSymbol(full_name) is getattr(msgs, name)
    assert descriptor_pool.Default().FindMessageTypeByName(full_name) is descriptor_of(name)


def test_the_default_pool_holds_the_file_and_the_enum():
    pool = descriptor_pool.Default()
    assert pool.FindFileByName("auth.proto") is msgs.DESCRIPTOR
    assert pool.FindEnumTypeByName("gateway.auth.ProtocolConfirmRsp.EncryptionType") is \
        msgs._PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE


@pytest.mark.parametrize("argument, result", [
    ("", b""), ("auth.proto", b"auth.proto"), ("\x00\x7f\x80\xff", b"\x00\x7f\x80\xff"),
])
def test_b_encodes_latin1(argument, result):
    assert msgs._b(argument) == result and type(msgs._b(argument)) is bytes


@pytest.mark.parametrize("argument, error", [("\u0100", UnicodeEncodeError), (5, AttributeError),
                                             (b"x", AttributeError)])
def test_b_refuses_what_latin1_cannot_take(argument, error):
    with pytest.raises(error):
        msgs._b(argument)


def test_b_introspects_like_a_function():
    import inspect
    assert msgs._b.__name__ == "_b" and str(inspect.signature(msgs._b)) == "(x)"
    with pytest.raises(TypeError):
        msgs._b()


def test_importing_again_gives_the_same_module():
    import plovane.mod.tradeapi.sdk.protogen.gatelogin_msgs as again
    assert again is msgs


def test_a_second_module_object_has_working_classes():
    spec = importlib.util.spec_from_file_location(msgs.__name__, msgs.__file__)
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not msgs and len(second.DESCRIPTOR.serialized_pb) == 599
    reply = second.ProtocolConfirmRsp(protocol_type=1, compress_type=2)
    assert msgs.ProtocolConfirmRsp.FromString(reply.SerializeToString()).compress_type == 2
    assert symbol_database.Default().GetSymbol("gateway.auth.ProtocolConfirmRsp") is second.ProtocolConfirmRsp
