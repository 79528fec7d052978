// A filter over an uncompressed tar stream that leaves out the members that must not be
// unpacked from an untrusted archive: devices, FIFOs and sockets, absolute or ".." paths, and
// hard links that lead out of the tree. It refuses the whole archive where it cannot be sure to
// find the members where GNU tar finds them, or to know where tar puts one: below a link that
// tar made of an earlier member. It keeps track only of the members that can lead somewhere:
// symbolic links, and hard links to a member it keeps track of (the kernel makes a hard link to
// a symbolic link another symbolic link; one to a file is a file, which no path can pass
// through). What it holds is bounded: a name or link target of PATH_MAX bytes or more, which tar
// cannot make, and a record of those links past kLinkRecordLimit bytes of memory refuse the
// archive. Everything else passes byte for byte.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hx_cpanel/link_names.h"

namespace hx::cpanel {

struct RefusedMember {
  std::string name;
  std::string reason;  // "a device", "a FIFO", ...
};

class TarFilter {
 public:
  // `emit` receives the bytes that go on to tar.
  explicit TarFilter(std::function<void(std::string_view)> emit) : emit_(std::move(emit)) {}

  // Takes the next bytes of the stream. Raises hx::Error, naming the header or member, for a
  // header that tar would read otherwise or not at all (tar would then search on for the next
  // header itself), before any byte of it or after it is emitted.
  void feed(std::string_view data);

  // The stream has ended: raises hx::Error unless it ended after the end-of-archive block, since
  // tar takes a stream that stops at a header, or with metadata held back here, as complete.
  void finish() const;

  static constexpr size_t kNameLimit = 4096;                 // PATH_MAX, its NUL included
  static constexpr size_t kLinkRecordLimit = 128 << 20;

  // The first members left out (up to kRefusedKept), and how many there were in all.
  static constexpr size_t kRefusedKept = 100;
  const std::vector<RefusedMember>& refused() const { return refused_; }

  // Bytes of member data that pass unchanged from here on, which the caller may move straight
  // to tar and then report with passed(); 0 when the filter must read what comes next.
  unsigned long long passthrough_left() const { return state_ == State::Data && pass_ ? left_ : 0; }
  void passed(unsigned long long bytes);
  size_t refused_count() const { return refused_count_; }

 private:
  enum class State { Header, Meta, Data, Trailer };
  void header();
  void member(const std::string& block);
  void finish_meta();
  void read_pax(bool global);
  [[noreturn]] void refuse(const std::string& what) const;
  void check_name(const std::string& name, const char* what) const;
  std::string where() const;

  std::function<void(std::string_view)> emit_;
  State state_ = State::Header;
  std::string block_;          // the header block being read
  std::string held_;           // metadata blocks (long names, pax records) of the next member
  std::string meta_;           // the data of the metadata record being read
  char meta_type_ = 0;
  unsigned long long left_ = 0;  // bytes of the current record's data still to come, padded
  unsigned long long meta_size_ = 0;
  bool pass_ = true;           // whether the current member's data goes on
  std::optional<std::string> long_name_, long_link_;
  std::optional<std::string> pax_path_, pax_link_;
  std::optional<unsigned long long> pax_size_;
  bool pax_seen_ = false;      // an extended header since the last member
  bool pax_sparse_ = false;    // it describes a sparse file
  std::optional<std::string> last_member_;  // for the messages
  LinkNames links_;
  std::vector<RefusedMember> refused_;
  size_t refused_count_ = 0;
};

}  // namespace hx::cpanel
