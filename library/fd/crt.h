// The POSIX names of file calls that the descriptor code uses, on the Windows C runtime (fd.h
// includes this there). Descriptors are opened in binary mode, the runtime's default being a
// text mode that rewrites line ends and stops reading at a control-Z; O_CLOEXEC keeps them out
// of the programs the process starts.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
// A directory is not opened as a file here: such an open fails, and what would have synced the
// directory is left out.
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif

// The data written is on disk once this returns.
inline int fsync(int fd) { return ::_commit(fd); }
// Access on Windows is the file's security information, which a new file takes from its
// directory: the mode bits have nothing to narrow.
inline int fchmod(int, int) { return 0; }
// The runtime follows no links.
inline int lstat(const char* path, struct stat* st) { return ::stat(path, st); }
// A new directory takes its access from its parent (see fchmod).
inline int mkdir(const char* path, int) { return ::_mkdir(path); }
#endif
