// The file functions of the Linux host: stat, the account databases, and the access listing
// built from each entry's mode and POSIX access list.
#pragma once

#include <string>

#include "platform/files.h"
#include "platform/platform.h"

namespace platform::linuxfiles {

FileInfoResult Stat(const std::string& path);
FileOwnerResult Owner(const std::string& path);
AccountResult LookupAccount(const AccountID& id);
TextResult ListAccess(const std::string& dir);
// The file reader of a file job: see FileReader. A regular file is opened for reading with
// O_NONBLOCK and O_NOCTTY, through a descriptor of what a link leads to; nothing else is opened.
std::unique_ptr<FileReader> NewFileReader();

// The ten-character mode text of a stat mode.
std::string ModeText(unsigned mode);

// The access entries of a file ("user::rw-", "user:deploy:r--", "group::r--", "mask::r--",
// "other::r--", then for a directory with a default list "default:user::rwx", ...), from its
// mode and the stored access lists (the raw values of the system.posix_acl_access and
// system.posix_acl_default attributes; empty when the file has none).
std::vector<std::string> AccessEntries(unsigned mode, const std::string& access_xattr,
                                       const std::string& default_xattr);

}  // namespace platform::linuxfiles
