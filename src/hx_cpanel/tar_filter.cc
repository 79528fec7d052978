// Reading tar headers (ustar, GNU and pax) as GNU tar reads them, to leave out the members that
// must not be unpacked and to refuse the archives whose members tar could find elsewhere.
#include "hx_cpanel/tar_filter.h"

#include <algorithm>

#include "base/python_value.h"
#include "base/text.h"

namespace hx::cpanel {
namespace {

constexpr size_t kBlock = 512;
// tar keeps sizes in a signed 64-bit off_t; it skips a header with a larger one and searches on.
constexpr unsigned long long kSizeLimit = 1ULL << 63;

unsigned long long padded(unsigned long long size) { return (size + kBlock - 1) / kBlock * kBlock; }

std::string field(const std::string& block, size_t offset, size_t length) {
  std::string value = block.substr(offset, length);
  return value.substr(0, value.find('\0'));
}

std::string shown(const std::string& name) { return python_repr(decode_replace(name)); }

constexpr const char* kMemberName = "a member name";
constexpr const char* kLinkTarget = "a link target";

// A numeric field: octal digits (blanks before them, blanks and NULs after them) or a field of
// NULs alone, or base-256 when its first byte has the high bit set and the field allows it (tar
// reads the checksum as octal only). Anything else, and values tar cannot hold, are refused,
// where tar would skip the header.
std::optional<unsigned long long> number(const std::string& block, size_t offset, size_t length,
                                         bool octal_only = false) {
  unsigned char first = block[offset];
  unsigned long long value = 0;
  if (first & 0x80) {
    if (octal_only) return std::nullopt;
    if (first != 0x80) return std::nullopt;  // negative or too large
    for (size_t i = offset + 1; i < offset + length; ++i) {
      if (value >> 55) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(block[i]);
    }
    return value < kSizeLimit ? std::optional<unsigned long long>(value) : std::nullopt;
  }
  size_t i = offset, end = offset + length;
  if (std::all_of(block.begin() + offset, block.begin() + end, [](char c) { return c == 0; })) return 0;
  while (i < end && block[i] == ' ') ++i;
  bool digits = false;
  for (; i < end && block[i] >= '0' && block[i] <= '7'; ++i) {
    value = value * 8 + (block[i] - '0');
    digits = true;
  }
  for (; i < end; ++i)
    if (block[i] != ' ' && block[i] != '\0') return std::nullopt;
  if (!digits) return std::nullopt;  // tar: "Blanks in header where numeric value expected"
  return value;
}

bool checksum_ok(const std::string& block) {
  std::optional<unsigned long long> stored = number(block, 148, 8, true);
  if (!stored) return false;
  unsigned long long unsigned_sum = 0;
  long long signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    unsigned_sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || static_cast<long long>(*stored) == signed_sum;
}

bool leaves_tree(const std::string& path) {
  if (!path.empty() && path[0] == '/') return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash - start == 2 && path.compare(start, 2, "..") == 0) return true;
    start = slash + 1;
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string TarFilter::where() const {
  return last_member_ ? " (after member " + shown(*last_member_) + ")" : " (at the start of the archive)";
}

void TarFilter::refuse(const std::string& what) const { throw Error("Archive refused: " + what + "."); }

void TarFilter::feed(std::string_view data) {
  while (!data.empty()) {
    switch (state_) {
      case State::Trailer:
        emit_(data);
        return;
      case State::Header: {
        size_t take = std::min(data.size(), kBlock - block_.size());
        block_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (block_.size() == kBlock) header();
        break;
      }
      case State::Meta: {
        size_t take = static_cast<size_t>(std::min<unsigned long long>(data.size(), left_));
        held_.append(data.substr(0, take));
        if (meta_.size() < meta_size_)
          meta_.append(data.substr(0, static_cast<size_t>(std::min<unsigned long long>(take, meta_size_ - meta_.size()))));
        data.remove_prefix(take);
        left_ -= take;
        if (left_ == 0) finish_meta();
        break;
      }
      case State::Data: {
        size_t take = static_cast<size_t>(std::min<unsigned long long>(data.size(), left_));
        if (pass_) emit_(data.substr(0, take));
        data.remove_prefix(take);
        left_ -= take;
        if (left_ == 0) state_ = State::Header;
        break;
      }
    }
  }
}

void TarFilter::finish() const {
  if (state_ == State::Trailer) return;
  if (state_ == State::Data) refuse("archive truncated: it ends inside member " + shown(last_member_.value_or("")));
  if (state_ == State::Meta || !block_.empty()) refuse("archive truncated: it ends inside a header" + where());
  if (!held_.empty()) refuse("archive truncated: it ends with extended headers that belong to no member" + where());
  refuse("archive truncated: it ends without the end-of-archive block" + where());
}

void TarFilter::passed(unsigned long long bytes) {
  left_ -= std::min(bytes, left_);
  if (left_ == 0) state_ = State::Header;
}

void TarFilter::header() {
  std::string block;
  block.swap(block_);
  // tar takes a block whose bytes outside the checksum are all zero as the end of the archive
  // and reads no further, so what follows is passed on as it is.
  if (std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) {
    if (pax_seen_ || !held_.empty()) refuse("archive truncated: extended headers that belong to no member" + where());
    emit_(block);
    state_ = State::Trailer;
    return;
  }
  if (!checksum_ok(block)) refuse("a damaged header" + where());
  char type = block[156];
  if (type == 'X') refuse("a Solaris extended header, type X" + where());
  // tar applies a held long name or extended header to the member after a global header. The
  // global header goes on where it stands; what is held would go with it, before a member left
  // out here, and tar would apply it to the next one.
  if (type == 'g' && (!held_.empty() || pax_seen_ || long_name_ || long_link_))
    refuse("a global extended header between a member's own extended header or long name and the member" + where());
  if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
    std::optional<unsigned long long> size = number(block, 124, 12);
    if (!size || *size > (1u << 24)) refuse("a damaged header" + where());
    // tar would merge the records of two into one member in its own way. Of two long names it
    // takes the last, but the blocks of every one would be held here until the member comes.
    if (type == 'x' && pax_seen_) refuse("two extended headers before one member" + where());
    if (type == 'L' && long_name_) refuse("two long names before one member" + where());
    if (type == 'K' && long_link_) refuse("two long link names before one member" + where());
    if (type == 'x') pax_seen_ = true;
    held_ += block;
    meta_.clear();
    meta_type_ = type;
    meta_size_ = *size;
    left_ = padded(*size);
    state_ = State::Meta;
    if (left_ == 0) finish_meta();
    return;
  }
  member(block);
}

// The records of a pax header, read strictly: "<decimal length> <keyword>=<value>\n" and nothing
// but NULs after the last one. tar is looser (blanks and tabs around the length, digits followed
// by anything in a number); a record it could read otherwise than here is refused.
void TarFilter::read_pax(bool global) {
  const std::string& records = meta_;
  std::string damaged = std::string(global ? "a damaged global extended header" : "a damaged extended header") + where();
  size_t pos = 0;
  while (pos < records.size() && records[pos] != '\0') {  // tar stops at a NUL without complaint
    size_t space = pos;
    while (space < records.size() && is_digit(records[space])) ++space;
    if (space == pos || space - pos > 9 || space >= records.size() || records[space] != ' ') refuse(damaged);
    size_t length = std::stoul(records.substr(pos, space - pos));
    size_t end = pos + length;
    if (end > records.size() || end < space + 4 || records[end - 1] != '\n') refuse(damaged);
    size_t equals = records.find('=', space + 1);
    if (equals == std::string::npos || equals >= end - 1) refuse(damaged);
    std::string key = records.substr(space + 1, equals - space - 1);
    std::string value = records.substr(equals + 1, end - 1 - equals - 1);
    // tar compares keywords and takes paths up to a NUL.
    if (key.empty() || key[0] == ' ' || key[0] == '\t' || key.find('\0') != std::string::npos) refuse(damaged);
    bool sparse = key.rfind("GNU.sparse.", 0) == 0;
    if ((key == "path" || key == "linkpath" || key == "size") && global)
      refuse("a global extended header that sets " + key + " for every member" + where());
    if (sparse && global) refuse("a global extended header that describes sparse files" + where());
    if ((key == "path" || key == "linkpath") && value.find('\0') != std::string::npos) refuse(damaged);
    if (key == "path") {
      check_name(value, kMemberName);
      pax_path_ = value;
    }
    if (key == "linkpath") {
      check_name(value, kLinkTarget);
      pax_link_ = value;
    }
    if (key == "size") {
      bool decimal = !value.empty() && value.size() <= 19 && std::all_of(value.begin(), value.end(), is_digit);
      if (!decimal || std::stoull(value) >= kSizeLimit)
        refuse("an extended header with the size " + python_repr(decode_replace(value)) + where());
      pax_size_ = std::stoull(value);
    }
    if (sparse) pax_sparse_ = true;
    pos = end;
  }
}

// A name that tar cannot make refuses the archive at its header, before a later member is read.
void TarFilter::check_name(const std::string& name, const char* what) const {
  if (name.size() >= kNameLimit)
    refuse(std::string(what) + " of " + std::to_string(kNameLimit) + " bytes or more" + where());
}

void TarFilter::finish_meta() {
  if (meta_type_ == 'L') {
    long_name_ = meta_.substr(0, meta_.find('\0'));
    check_name(*long_name_, kMemberName);
  }
  if (meta_type_ == 'K') {
    long_link_ = meta_.substr(0, meta_.find('\0'));
    check_name(*long_link_, kLinkTarget);
  }
  if (meta_type_ == 'x') read_pax(false);
  if (meta_type_ == 'g') {
    read_pax(true);
    emit_(held_);
    held_.clear();
  }
  state_ = State::Header;
}

void TarFilter::member(const std::string& block) {
  char type = block[156];
  std::string name = field(block, 0, 100);
  // POSIX ustar keeps a prefix of long names; the GNU format uses those bytes otherwise.
  if (block.compare(257, 6, std::string("ustar\0", 6)) == 0) {
    std::string prefix = field(block, 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
  }
  std::string link = field(block, 157, 100);
  if (long_name_) name = *long_name_;
  if (pax_path_) name = *pax_path_;
  if (long_link_) link = *long_link_;
  if (pax_link_) link = *pax_link_;
  last_member_ = name;
  std::optional<unsigned long long> size = number(block, 124, 12);
  if (!size) refuse("member " + shown(name) + " has a size that tar cannot read");
  unsigned long long data_size = pax_size_ ? *pax_size_ : *size;
  bool sparse = type == 'S' || pax_sparse_;
  long_name_.reset();
  long_link_.reset();
  pax_path_.reset();
  pax_link_.reset();
  pax_size_.reset();
  pax_seen_ = pax_sparse_ = false;
  // tar reads a sparse member's data by its map, not by its size.
  if (sparse) refuse("member " + shown(name) + " is a sparse file");
  bool regular = type == '0' || type == '\0' || type == '7';
  // tar makes a folder of a file whose name ends in "/" and reads no data for it.
  if (regular && !name.empty() && name.back() == '/' && data_size > 0)
    refuse("member " + shown(name) + " is a folder with data");
  if (type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6') data_size = 0;

  std::string reason;
  if (type == '3' || type == '4') reason = "a device";
  else if (type == '6') reason = "a FIFO";
  else if (type == 'M' || type == 'N' || type == 'V') reason = "not a plain member";
  else if (leaves_tree(name)) reason = "a path outside the archive";
  else if (type == '1' && leaves_tree(link)) reason = "a hard link outside the archive";

  // GNU tar makes each link as it comes, and opens later names through it: a member below one
  // would land wherever the link leads, built up level by level.
  const char* below = " lies below the link member ";
  if (std::optional<size_t> end = links_.below(name))
    refuse("member " + shown(name) + below + shown(name.substr(0, *end)));
  if (type == '1') {
    if (std::optional<size_t> end = links_.below(link))
      refuse("the target " + shown(link) + " of the hard link " + shown(name) + below + shown(link.substr(0, *end)));
  }
  // Snapshot folders (cp -al, rsnapshot) hold hard links by the million, each to a file.
  bool leads_on = type == '2' || (type == '1' && links_.holds(link));
  if (leads_on && !links_.add(name, kLinkRecordLimit))
    refuse("its links take more than " + std::to_string(kLinkRecordLimit >> 20) +
           " MiB of memory to keep track of (at member " + shown(name) + ")");

  pass_ = reason.empty();
  if (pass_) {
    emit_(held_);
    emit_(block);
  } else {
    if (refused_.size() < kRefusedKept) refused_.push_back({name, reason});
    ++refused_count_;
  }
  held_.clear();
  left_ = padded(data_size);
  state_ = left_ ? State::Data : State::Header;
}

}  // namespace hx::cpanel
