// plovane.mod.tradeapi.sdk.protogen.gatelogin_msgs: the messages of the
// trading gateway's login exchange, schema "auth.proto" (package
// gateway.auth, proto3), for the protobuf runtime.
//
// Loading the module builds the file descriptor from the schema's serialized
// form, then the enum and message descriptors, links them, makes one message
// class per message and registers the file, the enum and the six classes with
// the runtime's default symbol database.
//
// The runtime's pure-Python implementation accepts descriptors built one by
// one, as below. Its compiled implementation, the default one, refuses them
// ("Descriptors cannot be created directly") and builds every descriptor
// itself from the serialized file, already linked: there the module takes the
// same enum and message descriptors from the file descriptor, as the runtime's
// own generated modules do. Module attributes, classes and registrations are
// the same either way.
#include <pybind11/pybind11.h>

#include <cctype>
#include <string>
#include <vector>

#include "plcore/function.hpp"
#include "plcore/globals.hpp"
#include "plcore/module.hpp"
#include "plcore/python.hpp"

namespace py = pybind11;
using namespace plcore;
using namespace pybind11::literals;

namespace {

// The schema as a FileDescriptorProto in the Protocol Buffers encoding: the
// file's name and package, the six messages in order, the syntax.
const char kAuthProto[] =
    "\012\012auth.proto\022\014gateway.auth\042\024\012\022ProtocolConfirmReq\042\322\001\012"
    "\022ProtocolConfirmRsp\022F\012\015protocol_type\030\001 \001(\0162/.gateway.auth.ProtocolConfir"
    "mRsp.EncryptionType\022\030\012\020protocol_content\030\002 \001(\011\022\025\012"
    "\015compress_type\030\003 \001(\005\022\027\012\017encryption_type\030\004 \001(\005\042*\012"
    "\016EncryptionType\022\013\012\007RSA_DES\020\000\022\013\012"
    "\007RSA_AES\020\001\042&\012\017ProtocolAuthReq\022\023\012"
    "\013content_pwd\030\001 \001(\011\0420\012\017ProtocolAuthRsp\022\014\012"
    "\004code\030\001 \001(\005\022\017\012\007message\030\002 \001(\011\042\252\001\012"
    "\015ClientAuthReq\022\021\012\011auth_code\030\001 \001(\011\022\017\012"
    "\007pc_name\030\002 \001(\011\022\021\012\011host_name\030\003 \001(\011\022\020\012"
    "\010local_ip\030\004 \001(\011\022\017\012\007version\030\005 \001(\011\022\013\012"
    "\003mac\030\006 \001(\011\022\014\012\004bios\030\007 \001(\011\022\023\012"
    "\013system_info\030\010 \001(\011\022\017\012\007disk_no\030\011 \001(\011\042A\012"
    "\015ClientAuthRsp\022\014\012\004code\030\001 \001(\005\022\017\012"
    "\007message\030\002 \001(\011\022\021\012\011socket_id\030\003 \001(\004b\006proto3";
constexpr Py_ssize_t kAuthProtoSize = sizeof kAuthProto - 1;
static_assert(kAuthProtoSize == 599, "the serialized schema is 599 bytes");

// A field's type as the descriptor codes give it: `type` / `cpp_type`.
struct FieldType {
    int type;
    int cpp_type;
};
constexpr FieldType kUint64{4, 4};
constexpr FieldType kInt32{5, 1};
constexpr FieldType kString{9, 9};
constexpr FieldType kEnum{14, 8};

struct FieldSpec {
    const char* name;
    int number;
    FieldType type;
};

// A message, with the span of its encoded body within the serialized schema.
struct MessageSpec {
    const char* name;
    std::vector<FieldSpec> fields;
    int serialized_start;
    int serialized_end;
};

const std::vector<MessageSpec> kMessages = {
    {"ProtocolConfirmReq", {}, 28, 48},
    {"ProtocolConfirmRsp",
     {{"protocol_type", 1, kEnum}, {"protocol_content", 2, kString}, {"compress_type", 3, kInt32},
      {"encryption_type", 4, kInt32}},
     51, 261},
    {"ProtocolAuthReq", {{"content_pwd", 1, kString}}, 263, 301},
    {"ProtocolAuthRsp", {{"code", 1, kInt32}, {"message", 2, kString}}, 303, 351},
    {"ClientAuthReq",
     {{"auth_code", 1, kString}, {"pc_name", 2, kString}, {"host_name", 3, kString}, {"local_ip", 4, kString},
      {"version", 5, kString}, {"mac", 6, kString}, {"bios", 7, kString}, {"system_info", 8, kString},
      {"disk_no", 9, kString}},
     354, 524},
    {"ClientAuthRsp", {{"code", 1, kInt32}, {"message", 2, kString}, {"socket_id", 3, kUint64}}, 526, 591},
};
// ProtocolConfirmRsp holds the schema's one enum, which `protocol_type` takes.
const char kEnumOwner[] = "ProtocolConfirmRsp";
const char kEnumField[] = "protocol_type";
const int kEnumStart = 219, kEnumEnd = 261;
const char kPackage[] = "gateway.auth.";
// The module name the classes report.
const char kClassModule[] = "gatelogin_msgs";

py::object global_named(const char* name) { return global(intern(name)); }

// "_" and the name in capitals: the module attribute of a descriptor.
std::string descriptor_attribute(const std::string& name) {
    std::string out = "_";
    for (char c : name) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// --- Descriptors built one by one ------------------------------------------

py::object build_enum(py::handle descriptor, py::handle file) {
    py::list values;
    const char* names[] = {"RSA_DES", "RSA_AES"};
    for (int i = 0; i < 2; ++i)
        values.append(descriptor.attr("EnumValueDescriptor")("name"_a = names[i], "index"_a = i, "number"_a = i,
                                                             "options"_a = py::none(), "type"_a = py::none()));
    return descriptor.attr("EnumDescriptor")(
        "name"_a = "EncryptionType", "full_name"_a = std::string(kPackage) + kEnumOwner + ".EncryptionType",
        "filename"_a = py::none(), "file"_a = file, "values"_a = values, "containing_type"_a = py::none(),
        "options"_a = py::none(), "serialized_start"_a = kEnumStart, "serialized_end"_a = kEnumEnd);
}

py::object build_message(py::handle descriptor, py::handle file, const MessageSpec& spec, py::handle encryption_type) {
    const std::string full_name = std::string(kPackage) + spec.name;
    py::list fields;
    int index = 0;
    for (const FieldSpec& f : spec.fields) {
        // Strings default to the empty text, made as the module makes texts.
        py::object default_value = f.type.type == kString.type
                                       ? global_named("_b")(py::str("")).attr("decode")("utf-8")
                                       : py::object(py::int_(0));
        fields.append(descriptor.attr("FieldDescriptor")(
            "name"_a = f.name, "full_name"_a = full_name + "." + f.name, "index"_a = index++, "number"_a = f.number,
            "type"_a = f.type.type, "cpp_type"_a = f.type.cpp_type, "label"_a = 1, "has_default_value"_a = false,
            "default_value"_a = default_value, "message_type"_a = py::none(), "enum_type"_a = py::none(),
            "containing_type"_a = py::none(), "is_extension"_a = false, "extension_scope"_a = py::none(),
            "options"_a = py::none()));
    }
    py::list enum_types;
    if (std::string(spec.name) == kEnumOwner) enum_types.append(encryption_type);
    return descriptor.attr("Descriptor")(
        "name"_a = spec.name, "full_name"_a = full_name, "filename"_a = py::none(), "file"_a = file,
        "containing_type"_a = py::none(), "fields"_a = fields, "extensions"_a = py::list(),
        "nested_types"_a = py::list(), "enum_types"_a = enum_types, "options"_a = py::none(),
        "is_extendable"_a = false, "syntax"_a = "proto3", "extension_ranges"_a = py::list(), "oneofs"_a = py::list(),
        "serialized_start"_a = spec.serialized_start, "serialized_end"_a = spec.serialized_end);
}

// --- _b ------------------------------------------------------------------------

py::object text_unchanged(Args& a) { return py::reinterpret_borrow<py::object>(a[0]); }

py::object latin1_bytes(Args& a) {
    static PyObject* encode = intern("encode");
    static PyObject* latin1 = intern("latin1");
    return call_method(a[0], encode, {latin1});
}

}  // namespace

PLCORE_MODULE(gatelogin_msgs, m) {

    py::object sys = py::module_::import("sys");
    bind_global("sys", sys);
    const bool before_3 = truth(steal(PyObject_RichCompare(
        sys.attr("version_info")[py::int_(0)].ptr(), py::int_(3).ptr(), Py_LT)));
    bind_global("_b", make_function("_b", {arg("x")}, before_3 ? text_unchanged : latin1_bytes));

    bind_global("_descriptor", import_from("google.protobuf", "descriptor"));
    bind_global("_message", import_from("google.protobuf", "message"));
    bind_global("_reflection", import_from("google.protobuf", "reflection"));
    bind_global("_symbol_database", import_from("google.protobuf", "symbol_database"));
    bind_global("descriptor_pb2", import_from("google.protobuf", "descriptor_pb2"));
    bind_global("_sym_db", global_named("_symbol_database").attr("Default")());
    py::object descriptor = global_named("_descriptor");
    py::object sym_db = global_named("_sym_db");

    py::object schema = steal(PyUnicode_DecodeLatin1(kAuthProto, kAuthProtoSize, nullptr));
    bind_global("DESCRIPTOR", descriptor.attr("FileDescriptor")("name"_a = "auth.proto", "package"_a = "gateway.auth",
                                                                "syntax"_a = "proto3",
                                                                "serialized_pb"_a = global_named("_b")(schema)));
    py::object file = global_named("DESCRIPTOR");
    sym_db.attr("RegisterFileDescriptor")(file);

    // The pure-Python runtime takes descriptors built here; the compiled one
    // has built them from the serialized file.
    const bool built_here = !truth(getattr_or(descriptor, intern("_USE_C_DESCRIPTORS"), Py_False));
    py::object in_file = file.attr("message_types_by_name");

    py::object encryption_type =
        built_here ? build_enum(descriptor, file)
                   : in_file[kEnumOwner].attr("enum_types_by_name")["EncryptionType"];
    bind_global("_PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE", encryption_type);
    sym_db.attr("RegisterEnumDescriptor")(encryption_type);

    std::vector<py::object> messages;
    for (const MessageSpec& spec : kMessages) {
        messages.push_back(built_here ? build_message(descriptor, file, spec, encryption_type)
                                      : py::object(in_file[spec.name]));
        bind_global(descriptor_attribute(spec.name).c_str(), messages.back());
    }

    if (built_here) {
        // Link the enum with its field and its message, and list the
        // messages in the file.
        py::object owner = global_named("_PROTOCOLCONFIRMRSP");
        owner.attr("fields_by_name")[kEnumField].attr("enum_type") = encryption_type;
        encryption_type.attr("containing_type") = owner;
        for (size_t i = 0; i < kMessages.size(); ++i) in_file[kMessages[i].name] = messages[i];
    }

    py::object bases = py::make_tuple(global_named("_message").attr("Message"));
    for (size_t i = 0; i < kMessages.size(); ++i) {
        py::dict namespace_;
        namespace_["DESCRIPTOR"] = messages[i];
        namespace_["__module__"] = kClassModule;
        bind_global(kMessages[i].name,
                    global_named("_reflection").attr("GeneratedProtocolMessageType")(kMessages[i].name, bases,
                                                                                     namespace_));
        sym_db.attr("RegisterMessage")(global_named(kMessages[i].name));
    }
}
