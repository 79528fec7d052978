// Walking an untrusted directory tree through descriptors: what an entry is and where it lives,
// read without following a link, and a directory's names read from its open descriptor.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hx {

// Where an entry lives: its device and, where the kernel reports it, its mount, so that a bind
// mount of the same file system counts as another mount too.
struct TreePlace {
  dev_t device = 0;
  unsigned long long mount = 0;
  bool has_mount = false;
  bool operator==(const TreePlace& other) const {
    return device == other.device && (!has_mount || !other.has_mount || mount == other.mount);
  }
};

// The place and mode of `name` in the directory `dir_fd` ("" for `dir_fd` itself), not following
// a link; false with errno set when it cannot be read.
bool tree_place_of(int dir_fd, const char* name, TreePlace& place, unsigned& mode);

// The names in the open directory `fd` but "." and "..", read through a copy of the descriptor
// (`fd` stays open); `error` is the errno when the listing failed or stopped early, else 0.
std::vector<std::string> tree_names(int fd, int& error);

}  // namespace hx
