#ifndef _WIN32
#include "platform/hostfacts_linux.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "library/stringconv/integer.h"
#include "library/stringconv/stringconv.h"
#include "platform/process/process.h"

extern char** environ;

namespace platform::linuxfacts {
namespace {

namespace errors = library::errors;

struct FileText {
  bool ok = false;
  std::string text;
  int err = 0;
};

FileText ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {false, {}, errno};
  std::stringstream ss;
  ss << in.rdbuf();
  return {true, ss.str(), 0};
}

// The blanks and line ends that the kernel's and the package tools' texts are trimmed of.
std::string_view TrimView(std::string_view s) { return library::stringconv::Trim(s, " \t\r\n"); }

// Calls fn for each line of text, without its line end.
template <class F>
void EachLine(std::string_view text, F&& fn) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// An os-release value: quotes removed, the shell escapes of a double-quoted value undone.
std::string OSReleaseValue(std::string_view v) {
  v = TrimView(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

bool ParseHex(std::string_view s, uint32_t& out) {
  const auto [n, err] = library::stringconv::ParseUint<uint32_t>(s, 16);
  out = n;
  return err == nullptr;
}

// "0100007F:0277" (the address as the kernel prints its bytes, the port in hex) as
// "127.0.0.1:631", or "[::1]:631" for the 32 digits of an IPv6 address.
bool EndpointText(std::string_view field, std::string& out) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view addr = field.substr(0, colon);
  uint32_t port = 0;
  if (!ParseHex(field.substr(colon + 1), port)) return false;
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.size() == 8) {
    uint32_t word = 0;
    if (!ParseHex(addr, word)) return false;
    in_addr a{};
    std::memcpy(&a, &word, 4);  // the kernel printed the address's bytes as one native word
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    out = std::string(buf) + ":" + std::to_string(port);
    return true;
  }
  if (addr.size() == 32) {
    in6_addr a{};
    for (int i = 0; i < 4; ++i) {
      uint32_t word = 0;
      if (!ParseHex(addr.substr(static_cast<size_t>(i) * 8, 8), word)) return false;
      std::memcpy(reinterpret_cast<char*>(&a) + i * 4, &word, 4);
    }
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    out = "[" + std::string(buf) + "]:" + std::to_string(port);
    return true;
  }
  return false;
}

// The Windows names of the TCP states the kernel numbers.
const char* TCPState(uint32_t st) {
  static constexpr const char* kNames[] = {"",           "ESTABLISHED", "SYN_SENT",  "SYN_RECEIVED",
                                           "FIN_WAIT_1", "FIN_WAIT_2",  "TIME_WAIT", "CLOSED",
                                           "CLOSE_WAIT", "LAST_ACK",    "LISTENING", "CLOSING"};
  return st < std::size(kNames) ? kNames[st] : "";
}

// The text padded to the column's width, and at least one blank after it.
std::string Column(std::string text, size_t width) {
  text.append(text.size() < width ? width - text.size() : 1, ' ');
  return text;
}

}  // namespace

OSInfo FromOSRelease(std::string_view text) {
  OSInfo info;
  info.type = "linux";
  EachLine(text, [&](std::string_view line) {
    line = TrimView(line);
    if (line.empty() || line.front() == '#') return;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view name = line.substr(0, eq);
    if (name == "ID") info.distribution = OSReleaseValue(line.substr(eq + 1));
    if (name == "VERSION_ID") info.version = OSReleaseValue(line.substr(eq + 1));
  });
  return info;
}

OSInfoResult OperatingSystem() {
  OSInfoResult r;
  FileText release = ReadText("/etc/os-release");
  if (!release.ok) release = ReadText("/usr/lib/os-release");
  // Without os-release the version and distribution stay empty; the rest is still known.
  r.info = FromOSRelease(release.text);
  utsname u{};
  if (::uname(&u) != 0) {
    r.err = errors::Errorf("unable to read the kernel release - err: %s", std::strerror(errno));
    return r;
  }
  r.info.build = u.release;
  r.info.arch = ArchName(u.machine);
  return r;
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<InstalledPackage> ParseDpkgStatus(std::string_view text) {
  std::vector<InstalledPackage> out;
  InstalledPackage pkg;
  bool installed = false;
  auto flush = [&] {
    if (installed && !pkg.name.empty()) out.push_back(pkg);
    pkg = {};
    installed = false;
  };
  EachLine(text, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return flush();
    if (line.front() == ' ' || line.front() == '\t') return;  // a continuation line
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view field = line.substr(0, colon);
    const std::string_view value = TrimView(line.substr(colon + 1));
    if (field == "Package") pkg.name = std::string(value);
    if (field == "Version") pkg.version = std::string(value);
    if (field == "Status") {
      const auto sp = value.find_last_of(' ');
      installed = value.substr(sp == std::string_view::npos ? 0 : sp + 1) == "installed";
    }
  });
  flush();
  return out;
}

std::vector<InstalledPackage> ParseRpmList(std::string_view text) {
  std::vector<InstalledPackage> out;
  EachLine(text, [&](std::string_view line) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return;
    const std::string_view name = TrimView(line.substr(0, tab));
    if (name.empty()) return;
    out.push_back({std::string(name), std::string(TrimView(line.substr(tab + 1)))});
  });
  return out;
}

SoftwareResult InstalledSoftware() {
  SoftwareResult r;
  bool found = false;
  FileText dpkg = ReadText("/var/lib/dpkg/status");
  if (dpkg.ok) {
    found = true;
    r.software = ParseDpkgStatus(dpkg.text);
  }
  if (::access("/var/lib/rpm", F_OK) == 0) {
    found = true;
    process::SpawnRequest req;
    req.executable = "rpm";
    req.arguments = {"-qa", "--queryformat", "%{NAME}\\t%{VERSION}-%{RELEASE}\\n"};
    req.timeout = std::chrono::minutes(2);
    auto run = process::Execute(req);
    if (run.err) {
      r.err = errors::Wrap(r.err, run.err);
    } else if (run.timed_out || !run.exited || run.exit_status != 0) {
      r.err = errors::Wrap(
          r.err, errors::Errorf("the rpm query failed (exit status %d)", run.exit_status));
    } else {
      auto rpm = ParseRpmList(run.output);
      r.software.insert(r.software.end(), rpm.begin(), rpm.end());
    }
  }
  if (!found) r.err = errors::Error("no package database on this host");
  return r;
}

ProcessesResult Processes(const std::string& proc_root) {
  ProcessesResult r;
  DIR* dir = ::opendir(proc_root.c_str());
  if (dir == nullptr) {
    r.err = errors::Errorf("open %s: %s", proc_root, std::strerror(errno));
    return r;
  }
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    const auto [pid, not_pid] = library::stringconv::ParseUint<uint32_t>(name);
    if (not_pid) continue;
    const std::string base = proc_root + "/" + std::string(name);
    // The executable's file name; the kernel's short name where the link cannot be read (a
    // kernel thread, another user's process).
    std::string exe(4096, '\0');
    const ssize_t n = ::readlink((base + "/exe").c_str(), exe.data(), exe.size());
    std::string executable;
    if (n > 0) {
      exe.resize(static_cast<size_t>(n));
      if (constexpr std::string_view kDeleted = " (deleted)";
          exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
        exe.resize(exe.size() - kDeleted.size());
      }
      executable = exe.substr(exe.rfind('/') + 1);
    } else {
      FileText comm = ReadText(base + "/comm");
      if (!comm.ok) continue;  // ended meanwhile
      executable = std::string(TrimView(comm.text));
    }
    r.processes.push_back({pid, std::move(executable)});
  }
  ::closedir(dir);
  std::sort(r.processes.begin(), r.processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return r;
}

std::string SocketLines(std::string_view proc_net_text, bool tcp) {
  std::string out;
  bool header = true;
  EachLine(proc_net_text, [&](std::string_view line) {
    if (header) {  // "  sl  local_address rem_address   st ..."
      header = false;
      return;
    }
    std::vector<std::string_view> fields;
    while (fields.size() < 4) {
      line = TrimView(line);
      if (line.empty()) break;
      const auto sp = line.find_first_of(" \t");
      fields.push_back(line.substr(0, sp));
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp);
    }
    std::string local, remote;
    uint32_t st = 0;
    if (fields.size() < 4 || !EndpointText(fields[1], local) || !EndpointText(fields[2], remote) ||
        !ParseHex(fields[3], st)) {
      return;
    }
    if (tcp) {
      out += "  TCP    " + Column(local, 23) + Column(remote, 23) + TCPState(st) + "\n";
    } else {
      out += "  UDP    " + Column(local, 23) + "*:*\n";
    }
  });
  return out;
}

TextResult SocketTable(const std::string& proc_net) {
  std::string table =
      "\nActive Connections\n\n  Proto  Local Address          Foreign Address        State\n";
  errors::ErrMsg err;
  bool any = false;
  for (const auto& [file, tcp] : {std::pair{"tcp", true}, std::pair{"tcp6", true},
                                  std::pair{"udp", false}, std::pair{"udp6", false}}) {
    FileText t = ReadText(proc_net + "/" + file);
    if (!t.ok) {
      // A kernel without IPv6 has no tcp6 and udp6.
      if (t.err != ENOENT) {
        err = errors::Wrap(err,
                           errors::Errorf("open %s/%s: %s", proc_net, file, std::strerror(t.err)));
      }
      continue;
    }
    any = true;
    table += SocketLines(t.text, tcp);
  }
  if (!any && !err) err = errors::Errorf("no socket tables in %s", proc_net);
  return {std::move(table), err};
}

}  // namespace platform::linuxfacts
#endif
