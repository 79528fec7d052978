// Finding a job's processes by the lock they hold, and killing their trees.
#include "hx_api/job_stop.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

namespace hx::api {
namespace {

// Only names made of digits with a positive value count, so entries such as "self" are skipped; an
// unreadable /proc gives none.
std::vector<int> process_ids() {
  std::vector<int> ids;
  DIR* proc = opendir("/proc");
  if (!proc) return ids;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long id = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<int>(id));
  }
  closedir(proc);
  return ids;
}

// The parent of a process, from /proc/PID/stat (after the command's closing parenthesis).
int parent_of(int pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The last ')' is used because a command name may contain one; after it come a space, the state
  // letter and a space, so the parent begins four characters on. Unreadable or short text gives 0.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return 0;
  return std::atoi(text.c_str() + close + 4);
}

}  // namespace

// A holder is found by the device and inode of what one of its descriptors opens, compared with
// the lock file's; each process counts once, and no lock file means no holders.
std::vector<int> lock_holders(const std::string& lock_path) {
  struct stat lock;
  std::vector<int> holders;
  if (stat(lock_path.c_str(), &lock) != 0) return holders;
  const int self = getpid();
  for (int pid : process_ids()) {
    if (pid == self) continue;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir) continue;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      struct stat st;
      if (stat((fds + "/" + entry->d_name).c_str(), &st) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino) {
        holders.push_back(pid);
        break;
      }
    }
    closedir(dir);
  }
  return holders;
}

size_t kill_trees(const std::vector<int>& roots) {
  std::map<int, std::vector<int>> children;
  // The tree comes from one snapshot of /proc, so a process forked after it is not killed by this
  // call.
  for (int pid : process_ids()) children[parent_of(pid)].push_back(pid);
  std::set<int> tree;
  std::vector<int> todo(roots.begin(), roots.end());
  const int self = getpid();
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    // Pid 1 and lower, this process and any pid already taken are left out, which also keeps
    // duplicate roots from counting twice.
    if (pid <= 1 || pid == self || !tree.insert(pid).second) continue;
    for (int child : children[pid]) todo.push_back(child);
  }
  // The roots first, so that a worker forks nothing more while its commands end.
  for (int pid : roots)
    if (tree.count(pid)) kill(pid, SIGKILL);
  for (int pid : tree) kill(pid, SIGKILL);
  return tree.size();
}

}  // namespace hx::api
