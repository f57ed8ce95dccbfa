// The flat records the telemetry collectors make and the detection engine checks: maps
// from text keys to text values, every value valid UTF-8 (numbers as decimal text). A key
// whose value is unknown is absent.
#pragma once

#include <map>
#include <string>

namespace zelto::events {

/// A record of text keys and text values; written as a JSON object of strings.
using Record = std::map<std::string, std::string>;

/// One running process: pid, name, exe_path, command_line.
using ProcessRecord = Record;
/// One socket held by one process: protocol, local_address, local_port, remote_address,
/// remote_port, state, pid.
using ConnectionRecord = Record;
/// One network interface: name, ip_address, ip_addresses, mac_address, status, and
/// bytes_sent/bytes_received when it is in the counter list.
using InterfaceRecord = Record;
/// One installed application: name, version, path (when known), publisher, install_date.
using AppRecord = Record;
/// One launchd job: name, status.
using ServiceRecord = Record;
/// One log line: source, message, level, timestamp.
using LogEntryRecord = Record;

}  // namespace zelto::events
