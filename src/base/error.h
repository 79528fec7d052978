// The errors that subsystem code raises; the bindings turn each into its Python exception.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hx {

// A failure meant for the administrator: its text is shown as it stands.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An administrator's message like any hx::Error, raised as Python's RuntimeError (a failure
// towards a peer service, with its fixed message).
class RuntimeError : public Error {
 public:
  using Error::Error;
};

// A value of the wrong kind in a record or an argument (Python's TypeError).
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that lacks the operation asked of it, such as a text operation on a number (Python's
// AttributeError).
class AttributeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record lacks a key that the operation needs (Python's KeyError).
class KeyError : public std::runtime_error {
 public:
  explicit KeyError(const std::string& key) : std::runtime_error(key) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_ = what();
};

// A value that should be a number is not (Python's ValueError).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A system call failed (Python's OSError, whose subclass follows from the error number).
class OSError : public std::runtime_error {
 public:
  OSError(int number, const std::string& filename);
  OSError(int number, const std::string& strerror, std::optional<std::string> filename)
      : std::runtime_error(strerror), number_(number), filename_(std::move(filename)) {}
  int number() const { return number_; }
  const std::optional<std::string>& filename() const { return filename_; }

 private:
  int number_;
  std::optional<std::string> filename_;
};

// A child process outlived its time-out and was killed (Python's subprocess.TimeoutExpired).
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError(std::string command_text, std::vector<std::string> argv, bool shell, double seconds);
  const std::vector<std::string>& argv() const { return argv_; }
  const std::string& command_text() const { return command_text_; }
  bool shell() const { return shell_; }
  double seconds() const { return seconds_; }

 private:
  std::string command_text_;
  std::vector<std::string> argv_;
  bool shell_;
  double seconds_;
};

// Raises OSError for the current errno, naming `filename`.
[[noreturn]] void raise_errno(const std::string& filename);

}  // namespace hx
