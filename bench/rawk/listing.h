// The listing of the extractor benchmark, its parser and the awk program that does the same.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "library/rawk/rawk_types.h"

namespace bench::rawk {

using library::rawk::Rawk;
using library::rawk::RawkValue;

// Takes the permission, owner, size and (possibly blank-holding) name of every entry line and
// skips the "total" line, as ListingParser does.
inline constexpr const char* kAwkProgram =
    "$1 ~ /^[-dlcbps][-rwxsStT]/ && NF >= 9 {"
    " name = $9; for (i = 10; i <= NF; i++) name = name \" \" $i;"
    " print $1 \"\\t\" $3 \"\\t\" $5 \"\\t\" name }";

// An "ls -l" listing of lines entries.
inline std::string MakeListing(int lines) {
  static const char* const kPerms[] = {"-rw-r--r--", "drwxr-xr-x", "lrwxrwxrwx", "-rwxr-xr-x"};
  static const char* const kOwners[] = {"root", "daemon", "www-data", "postgres"};
  std::string out = "total " + std::to_string(lines * 4) + "\n";
  for (int i = 0; i < lines; ++i) {
    out += kPerms[i % 4];
    out += ' ';
    out += std::to_string(1 + i % 7);
    out += ' ';
    out += kOwners[i % 4];
    out += "     ";
    out += kOwners[(i / 4) % 4];
    out += ' ';
    std::string size = std::to_string((i * 7919) % 1000000);
    out += std::string(8 - std::min<size_t>(size.size(), 8), ' ') + size;
    out += " Dec 15 20:";
    out += std::to_string(10 + i % 50);
    out += (i % 10 == 0) ? " file number " : " file-";
    out += std::to_string(i);
    out += ".conf\n";
  }
  return out;
}

inline Rawk ListingParser() {
  Rawk p;
  p.Init();
  p.SetFieldSeparator("");
  p.SetMode(library::rawk::ModeExtractField);
  p.AddLineRule("^[-dlcbps][-rwxsStT]",
                {RawkValue{.Name = "permission", .Index = 1},
                 RawkValue{.Name = "owner", .Index = 3}, RawkValue{.Name = "size", .Index = 5},
                 RawkValue{.Name = "name", .Index = 9, .IndexEnd = -1}})
      .SetType(library::rawk::ResultTypeList)
      .SetNumFieldRequried({">=9"});
  return p;
}

// The rows as the awk program prints them, written to fd through a buffer (fd < 0: only
// formatted).
inline bool PrintRows(const library::rawk::ResultList& rows, int fd);

inline std::string ReadFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  return out;
}

inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Rows printed as they come, through one buffer kept from call to call: it is written out when
// nearly full and at Flush, as awk's output is.
class RowPrinter {
 public:
  explicit RowPrinter(int fd) : fd_(fd) { out_.reserve(kSize); }

  bool Add(const library::rawk::ResultList& rows) {
    for (const auto& row : rows) {
      out_.append(row.Get("permission")).append("\t").append(row.Get("owner")).append("\t");
      out_.append(row.Get("size")).append("\t").append(row.Get("name")).append("\n");
      if (out_.size() >= kSize - 512 && !Flush()) return false;
    }
    return true;
  }

  bool Flush() {
    const bool ok = fd_ < 0 || WriteAll(fd_, out_);
    out_.clear();
    return ok;
  }

 private:
  static constexpr size_t kSize = 1 << 16;
  std::string out_;
  int fd_;
};

inline bool PrintRows(const library::rawk::ResultList& rows, int fd) {
  RowPrinter printer(fd);
  return printer.Add(rows) && printer.Flush();
}

}  // namespace bench::rawk
