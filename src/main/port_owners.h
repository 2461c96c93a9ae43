#pragma once
// Who listens on a port of ours: the `netstat -ano -p tcp` reading that every program's stop uses.
#include <cstdint>
#include <set>
#include <string_view>

namespace launcher {

// The process numbers of the netstat lines that listen on the port at a local address that takes
// connections to 127.0.0.1 (127.0.0.1, 0.0.0.0, [::] as netstat lists it for IPv4, and the
// IPv4-mapped 127.0.0.1), each once, ascending. A line counts with at least 5 columns, one of them
// exactly "LISTENING", and a last column that reads as a process number other than 0.
std::set<uint32_t> parse_netstat_listeners(std::string_view netstat_output, uint16_t port);

// Runs `netstat -ano -p tcp` without a console window and reads it; empty when it cannot run.
std::set<uint32_t> port_owners(uint16_t port);

}  // namespace launcher
