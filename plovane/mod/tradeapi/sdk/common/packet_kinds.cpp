// plovane.mod.tradeapi.sdk.common.packet_kinds: the kinds of packet that
// travel between the SDK and the trading gateway.
//
// `PacketType` is a plain enumeration (members are not integers): the gateway
// client keys its push queues with `PacketType.Push`; requests and responses
// are the gateway session's. Push is 4; no kind has the value 3.
#include <pybind11/pybind11.h>

#include "plcore/globals.hpp"
#include "plcore/module.hpp"
#include "plcore/python.hpp"

namespace py = pybind11;
using namespace plcore;

PLCORE_MODULE(packet_kinds, m) {

    bind_global("Enum", import_from("enum", "Enum"));

    py::list members;
    members.append(py::make_tuple("Request", 1));
    members.append(py::make_tuple("Response", 2));
    members.append(py::make_tuple("Push", 4));
    py::object enum_base = global(intern("Enum"));
    bind_global("PacketType", enum_base("PacketType", members, py::arg("module") = m.attr("__name__"),
                                        py::arg("qualname") = "PacketType"));
}
