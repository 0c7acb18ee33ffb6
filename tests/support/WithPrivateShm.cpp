// with_private_shm <bytes> <program> [args...]: runs the program with a
// /dev/shm of its own of that size (see PrivateShm.h); exits with status 77
// when this machine allows no such thing.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/PrivateShm.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: with_private_shm <bytes> <program> [args...]\n");
    return 2;
  }
  const unsigned long long bytes = std::strtoull(argv[1], nullptr, 10);
  if (bytes == 0 || !mh::testing::EnterPrivateShm(bytes)) return mh::testing::kNoPrivateShm;
  ::execv(argv[2], argv + 2);
  std::perror("with_private_shm: exec");
  return 127;
}
