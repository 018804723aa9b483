// The terminal-information collection library, standing in for the one that
// comes with the trading API. It exports one collector with C++ linkage,
//
//     int CTP_GetSystemInfo(char* buffer, int& length);
//
// which writes the terminal's information into `buffer`, reading `length` as
// the buffer's capacity: it never writes past it, and leaves `length` as it
// was. The result is 0, or negative when nothing was collected.
//
// What it writes is chosen at each call by the environment variable
// TERMINAL_COLLECT_WRITES, so that tests can reach every case:
//   unset or "text"  kText, ended by a zero byte;
//   "zero-inside"    kZeroInside, a text with a zero byte in its middle;
//   "full"           `length` non-zero bytes and no zero byte;
//   "nothing"        nothing at all, with the result -1;
//   anything else    nothing, with the result -2.
// Two C functions tell tests how often the collector ran and the length it
// was last given. The identifiers in the texts are made up.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#define COLLECT_API __attribute__((visibility("default")))

namespace {

const char kText[] = "HOST=standin-terminal;IP=192.0.2.10;MAC=00-00-5E-00-53-01;DISK=STANDIN-0001";
const char kZeroInside[] = "HOST=standin-terminal\0MAC=00-00-5E-00-53-01";

std::atomic<long> g_calls{0};
std::atomic<long> g_last_length{-1};

// Copies `size` bytes of `data`, cut to the capacity.
void write_bytes(char* buffer, int capacity, const char* data, size_t size) {
    if (capacity <= 0) return;
    std::memcpy(buffer, data, size < static_cast<size_t>(capacity) ? size : static_cast<size_t>(capacity));
}

}  // namespace

COLLECT_API int CTP_GetSystemInfo(char* buffer, int& length) {
    ++g_calls;
    g_last_length = length;
    const char* mode = std::getenv("TERMINAL_COLLECT_WRITES");
    const std::string what = mode ? mode : "text";
    if (what == "text") {
        write_bytes(buffer, length, kText, sizeof kText);  // with its zero byte
    } else if (what == "zero-inside") {
        write_bytes(buffer, length, kZeroInside, sizeof kZeroInside);
    } else if (what == "full") {
        for (int i = 0; i < length; ++i) buffer[i] = static_cast<char>('A' + i % 26);
    } else if (what == "nothing") {
        return -1;
    } else {
        return -2;
    }
    return 0;
}

extern "C" COLLECT_API long terminal_collect_calls() { return g_calls; }
extern "C" COLLECT_API long terminal_collect_last_length() { return g_last_length; }
