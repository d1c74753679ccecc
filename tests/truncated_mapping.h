#pragma once

#include <sys/mman.h>
#include <unistd.h>

namespace tarnwick::test {

// Reads a byte of a memory-mapped file after the file has been cut to nothing,
// as libsystemd meets a journal file truncated under it: the read raises
// SIGBUS (BUS_ADRERR). Returns the byte read, where a handler lets it return.
inline char ReadPastTheEndOfATruncatedFile() {
  const long page = sysconf(_SC_PAGESIZE);
  const int fd = memfd_create("truncated", 0);
  char byte = 'x';
  if (fd < 0 || pwrite(fd, &byte, 1, 2 * page - 1) != 1) return '?';
  void* const map = mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED || ftruncate(fd, 0) != 0) return '?';
  byte = static_cast<volatile char*>(map)[2 * page - 1];
  munmap(map, 2 * page);
  close(fd);
  return byte;
}

}  // namespace tarnwick::test
