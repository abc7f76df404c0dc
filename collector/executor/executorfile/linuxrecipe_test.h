// A file-collection recipe for a Linux shell, as a discovery configuration gives one: "ls -ld"
// lists, "file" types (its name and type split by a tab), "md5sum" sums and "cat" reads.
// Used by the tests and the benchmark.
#pragma once

#include "internal/messagetypes/class/class.h"
#include "library/rawk/rawk_types.h"

namespace collector::executor::executorfile::testing {

inline internal::messagetypes::class_::Collection LinuxRecipe() {
  using library::rawk::ResultTypeList;
  using V = library::rawk::RawkValue;
  internal::messagetypes::class_::Collection c;
  c.Name = "linux-files";
  c.OsType = "linux";
  c.Files.CommandLine = "ls -ld --time-style=+%Y-%m-%dT%H:%M:%S.%N%z --quoting-style=literal";
  c.Files.DateTimeLayout = "2006-01-02T15:04:05.999999999-0700";
  c.Files.Rawk.Init()
      .AddLineRule(R"(^([-dlcbps][-rwxsStT]{9}\S*)\s+\d+\s+(\S+)\s+(\S+)\s+(\d+)\s+(\S+)\s(.+)$)",
                   {V{.Name = "permission", .Index = 1}, V{.Name = "owner", .Index = 2},
                    V{.Name = "group", .Index = 3}, V{.Name = "size", .Index = 4},
                    V{.Name = "datetime", .Index = 5}, V{.Name = "name", .Index = 6}})
      .SetType(ResultTypeList);
  c.FileType.CommandLine = "file -F '\t'";
  c.FileType.Rawk.Init()
      .AddLineRule("^([^\t]*)\t(.*)$",
                   {V{.Name = "name", .Index = 1}, V{.Name = "filetype", .Index = 2}})
      .SetType(ResultTypeList);
  c.Checksum.CommandLine = "md5sum";
  c.Checksum.Rawk.Init()
      .AddLineRule("^([0-9a-f]{32})  (.*)$",
                   {V{.Name = "checksum", .Index = 1}, V{.Name = "name", .Index = 2}})
      .SetType(ResultTypeList);
  return c;
}

}  // namespace collector::executor::executorfile::testing
