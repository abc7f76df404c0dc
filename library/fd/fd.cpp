#include "library/fd/fd.h"

#include <cstdio>

#ifdef _WIN32
// Winsock's header before windows.h, which would bring in the old one: a batched build puts
// this file before the socket calls.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#endif

namespace library::fd {

int RenameReplacing(const std::string& from, const std::string& to) {
#ifdef _WIN32
  // The same code page as the C runtime's own file calls.
  if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EIO;
  }
#else
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
#endif
}

}  // namespace library::fd
