// Root's watch over one import's own session on the server: it ends exactly that connection
// when one statement has run past its limit, when the import gives up or fails, when the
// server's data disk runs low, and when the worker is gone. No session of the loading account
// can see, kill or lock out root's, so nothing the dump does reaches the watch.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/process.h"

namespace hx::import {

class Importer;

class ImportWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches the connection `connection` (the import's session named itself with it). The KILL
  // of that connection waits at the end of the watch's input: the watch sends it when that
  // input ends, which it does when end() closes it or when the worker dies. `data_dir`: the
  // server's data directory, whose file system must keep its floor of free space.
  ImportWatch(Importer& importer, unsigned long long connection, std::string data_dir);
  ~ImportWatch();
  ImportWatch(const ImportWatch&) = delete;
  ImportWatch& operator=(const ImportWatch&) = delete;

  // The watch's answers, for the caller's poll.
  int fd() const { return out_fd_; }
  // Reads what the watch answered; call when fd() is readable.
  void read_some(Clock::time_point now);
  // Asks the server what the connection runs (once a second) and checks the disk; raises Error
  // when a statement has run past the statement limit or the disk is below its floor.
  // `consumed`: the bytes that the client has read of its input so far; a statement that makes
  // the client read on has ended. Returns when the watch wants to be called again at the latest.
  Clock::time_point tick(Clock::time_point now, unsigned long long consumed);
  // Ends the import's connection on the server and waits for the watch to finish.
  void end();

 private:
  void answered(const std::string& line, Clock::time_point now);
  void check_disk() const;

  std::unique_ptr<Process> process_;
  int in_fd_ = -1, out_fd_ = -1;
  std::string query_, data_dir_, partial_;
  int limit_;
  bool asking_ = false;
  Clock::time_point next_ask_{};
  // The statement the server runs for the connection, as far as the watch has seen it.
  bool busy_ = false;
  unsigned long long consumed_ = 0;
  Clock::time_point since_{};
};

}  // namespace hx::import
