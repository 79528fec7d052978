// Root's watch over one import's own session on the server: it ends exactly that connection
// when one statement has run past its limit, when the import gives up or fails, when the
// server's disks run low, and when the worker is gone. No session of the loading account
// can see, kill or lock out root's, so nothing the dump does reaches the watch.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "hx_import/databases/server_version.h"

namespace hx::import {

class Importer;

class ImportWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches the connection `connection` (the import's session named itself with it). The KILL
  // of that connection waits at the end of the killer's input: it is sent when end() closes
  // that input, or when the worker dies. `disks`: the server's data directory and its
  // temporary directories, whose file systems must keep their floor of free space.
  ImportWatch(Importer& importer, unsigned long long connection, const ServerVersion& server,
              std::vector<std::string> disks);
  ~ImportWatch();
  ImportWatch(const ImportWatch&) = delete;
  ImportWatch& operator=(const ImportWatch&) = delete;

  // The watch's answers, for the caller's poll (-1 while its client is being replaced).
  int fd() const { return out_fd_; }
  // Reads what the watch answered; call when fd() is readable. Raises Error when an answer
  // shows a statement past the statement limit.
  void read_some(Clock::time_point now);
  // Asks the server what the connection runs (once a second), replaces a client of the watch
  // that ended or stopped answering, and checks the disks; raises Error when the disks are
  // below their floor, or when the watch has been without answers for so long that it cannot
  // keep the limit. `consumed`: the bytes that the client has read of its input so far; a
  // statement that makes the client read on has ended. Returns when the watch wants to be
  // called again at the latest.
  Clock::time_point tick(Clock::time_point now, unsigned long long consumed);
  // Ends the import's connection on the server, unless the server no longer has it, and waits
  // for the watch to finish.
  void end();

 private:
  // One answer of the server, as far as it has come.
  struct Answer {
    bool present = false, busy = false, failed = false;
    std::optional<std::string> statement;  // the top-level statement's number, where known
  };
  void start_asker();
  void stop_asker();
  void line(const std::string& text, Clock::time_point now);
  void answered(const Answer& answer, Clock::time_point now);
  void check_disks() const;

  Env env_;
  std::string id_, question_;
  std::vector<std::string> disks_;
  int limit_;
  // The killer: waits for its input to end, then ends the connection.
  std::unique_ptr<Process> killer_;
  // The asker: root's client that answers the questions.
  std::unique_ptr<Process> asker_;
  int in_fd_ = -1, out_fd_ = -1;
  std::string partial_;
  bool skipping_ = false;  // in a line too long to be any answer's
  bool asking_ = false;
  Answer answer_;
  Clock::time_point asked_at_{}, next_ask_{}, next_start_{}, next_disk_check_{}, last_answer_{};
  unsigned long long answers_ = 0;
  bool last_present_ = true;  // whether the last answer found the connection
  std::string trouble_;  // what the asker last said instead of an answer
  // The statement the server runs for the connection, as far as the answers have shown it.
  bool busy_ = false;
  std::optional<std::string> statement_;
  unsigned long long consumed_ = 0;
  Clock::time_point since_{};
};

}  // namespace hx::import
