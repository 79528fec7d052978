// Reading tar headers (ustar, GNU and pax) to leave out the members that must not be unpacked.
#include "hx_cpanel/tar_filter.h"

#include <algorithm>
#include <optional>

namespace hx::cpanel {
namespace {

constexpr size_t kBlock = 512;

unsigned long long padded(unsigned long long size) { return (size + kBlock - 1) / kBlock * kBlock; }

std::string field(const std::string& block, size_t offset, size_t length) {
  std::string value = block.substr(offset, length);
  return value.substr(0, value.find('\0'));
}

// A numeric field: octal digits (blanks and NULs around them), or base-256 when its first byte
// has the high bit set.
std::optional<unsigned long long> number(const std::string& block, size_t offset, size_t length) {
  unsigned char first = block[offset];
  unsigned long long value = 0;
  if (first & 0x80) {
    if (first != 0x80) return std::nullopt;  // negative or too large
    for (size_t i = offset + 1; i < offset + length; ++i) {
      if (value >> 56) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(block[i]);
    }
    return value;
  }
  size_t i = offset, end = offset + length;
  while (i < end && block[i] == ' ') ++i;
  bool digits = false;
  for (; i < end && block[i] >= '0' && block[i] <= '7'; ++i) {
    value = value * 8 + (block[i] - '0');
    digits = true;
  }
  for (; i < end; ++i)
    if (block[i] != ' ' && block[i] != '\0') return std::nullopt;
  if (!digits) return 0;
  return value;
}

bool checksum_ok(const std::string& block) {
  std::optional<unsigned long long> stored = number(block, 148, 8);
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

// The values of a pax extended header that name a member or size its data.
void read_pax(const std::string& records, std::string& path, std::string& link, long long& size) {
  size_t pos = 0;
  while (pos < records.size()) {
    size_t space = records.find(' ', pos);
    if (space == std::string::npos) break;
    unsigned long long length = 0;
    try {
      length = std::stoull(records.substr(pos, space - pos));
    } catch (const std::exception&) {
      throw Error("Archive refused: a damaged extended header.");
    }
    if (length == 0 || pos + length > records.size()) throw Error("Archive refused: a damaged extended header.");
    std::string record = records.substr(space + 1, pos + length - space - 2);
    size_t equals = record.find('=');
    if (equals != std::string::npos) {
      std::string key = record.substr(0, equals), value = record.substr(equals + 1);
      if (key == "path") path = value;
      if (key == "linkpath") link = value;
      if (key == "size") {
        try {
          size = std::stoll(value);
        } catch (const std::exception&) {
          throw Error("Archive refused: a damaged extended header.");
        }
      }
    }
    pos += length;
  }
}

}  // namespace

void TarFilter::feed(std::string_view data) {
  while (!data.empty()) {
    switch (state_) {
      case State::Trailer:
        emit_(data);
        return;
      case State::Header:
      case State::Extension: {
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

void TarFilter::passed(unsigned long long bytes) {
  left_ -= std::min(bytes, left_);
  if (left_ == 0) state_ = State::Header;
}

void TarFilter::header() {
  std::string block;
  block.swap(block_);
  if (state_ == State::Extension) {
    // A further sparse map of an old GNU sparse member; its last byte but seven says whether
    // another one follows.
    if (pass_) emit_(block);
    if (block[504] == 0) {
      state_ = left_ ? State::Data : State::Header;
    }
    return;
  }
  if (std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) {
    // The end of the archive: what follows is padding, passed on as it is.
    emit_(held_);
    held_.clear();
    emit_(block);
    state_ = State::Trailer;
    return;
  }
  if (!checksum_ok(block)) throw Error("Archive refused: a damaged header in the archive.");
  char type = block[156];
  if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
    std::optional<unsigned long long> size = number(block, 124, 12);
    if (!size || *size > (1u << 24)) throw Error("Archive refused: a damaged header in the archive.");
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

void TarFilter::finish_meta() {
  if (meta_type_ == 'L') long_name_ = meta_.substr(0, meta_.find('\0'));
  if (meta_type_ == 'K') long_link_ = meta_.substr(0, meta_.find('\0'));
  if (meta_type_ == 'x') read_pax(meta_, pax_path_, pax_link_, pax_size_);
  if (meta_type_ == 'g') {
    // Records for every following member: names there would name them all, so none may stand.
    std::string path, link;
    long long size = -1;
    read_pax(meta_, path, link, size);
    if (!path.empty() || !link.empty()) throw Error("Archive refused: a global extended header names paths.");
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
  if (!long_name_.empty()) name = long_name_;
  if (!pax_path_.empty()) name = pax_path_;
  if (!long_link_.empty()) link = long_link_;
  if (!pax_link_.empty()) link = pax_link_;
  std::optional<unsigned long long> size = number(block, 124, 12);
  if (!size) throw Error("Archive refused: a damaged header in the archive.");
  unsigned long long data_size = pax_size_ >= 0 ? static_cast<unsigned long long>(pax_size_) : *size;
  if (type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6') data_size = 0;
  long_name_.clear();
  long_link_.clear();
  pax_path_.clear();
  pax_link_.clear();
  pax_size_ = -1;

  std::string reason;
  if (type == '3' || type == '4') reason = "a device";
  else if (type == '6') reason = "a FIFO";
  else if (type == 'M' || type == 'N' || type == 'V') reason = "not a plain member";
  else if (leaves_tree(name)) reason = "a path outside the archive";
  else if (type == '1' && leaves_tree(link)) reason = "a hard link outside the archive";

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
  bool extended = type == 'S' && static_cast<unsigned char>(block[482]) != 0;
  state_ = extended ? State::Extension : (left_ ? State::Data : State::Header);
}

}  // namespace hx::cpanel
