// The host facts of the Linux host: os-release and uname, the environment, the package
// databases of dpkg and rpm, the processes of /proc, and the socket tables of /proc/net written
// as the Windows "netstat -an" writes its table, so that one parser reads both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform::linuxfacts {

OSInfoResult OperatingSystem();
std::vector<std::string> Environment();
SoftwareResult InstalledSoftware();
// The processes of proc_root (a /proc), by increasing id.
ProcessesResult Processes(const std::string& proc_root = "/proc");
// The sockets of proc_net (a /proc/net): TCP, TCP over IPv6, UDP, UDP over IPv6.
TextResult SocketTable(const std::string& proc_net = "/proc/net");

// The fields of os-release into an OSInfo (type "linux"; version VERSION_ID, distribution ID).
OSInfo FromOSRelease(std::string_view text);
// The installed packages of a dpkg status file, in its order.
std::vector<InstalledPackage> ParseDpkgStatus(std::string_view text);
// "name\tversion" lines, as the rpm query of InstalledSoftware prints them.
std::vector<InstalledPackage> ParseRpmList(std::string_view text);
// The table lines of one /proc/net socket file ("tcp", "tcp6", "udp", "udp6"), one per socket:
// "  TCP    127.0.0.1:631          0.0.0.0:0              LISTENING".
std::string SocketLines(std::string_view proc_net_text, bool tcp);

}  // namespace platform::linuxfacts
