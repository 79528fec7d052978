// The dump filter's output as runs of the input and text of its own.
#include "hx_import/databases/dump_output.h"

#include <functional>

#include "base/error.h"

namespace hx::import {

void DumpOutput::input(const char* data, size_t size, unsigned long long at) {
  data_ = data;
  data_size_ = size;
  data_at_ = at;
}

void DumpOutput::keep_apart(const char* data, size_t count) {
  if (count == 0) return;
  // Compared as addresses: text that the filter rewrote lies elsewhere and is copied.
  std::less_equal<const char*> before;
  if (!data_ || !before(data_, data) || !before(data + count, data_ + data_size_)) {
    add(std::string_view(data, count));
    return;
  }
  unsigned long long at = data_at_ + static_cast<unsigned long long>(data - data_);
  total_ += count;
  if (!pieces_.empty() && pieces_.back().run && pieces_.back().at + pieces_.back().size == at) {
    pieces_.back().size += count;
    return;
  }
  pieces_.push_back(Piece{true, at, count, {}});
}

void DumpOutput::add(std::string_view text) {
  if (text.empty()) return;
  total_ += text.size();
  if (!pieces_.empty() && !pieces_.back().run) {
    pieces_.back().text.append(text);
    pieces_.back().size += text.size();
    return;
  }
  pieces_.push_back(Piece{false, 0, text.size(), std::string(text)});
}

void DumpOutput::insert(size_t at, std::string_view text) {
  if (at < taken_ || at > total_) throw Error("the dump's output was changed where it was already sent");
  if (text.empty()) return;
  // The piece that holds the byte `at`, found from the back: the place is always near the end.
  size_t end = total_;
  auto piece = pieces_.end();
  while (piece != pieces_.begin() && end > at) {
    --piece;
    end -= piece->size;
  }
  // `end` is now where `piece` begins (or `at` itself, at the very end).
  size_t into = at - end;
  if (piece != pieces_.end() && into > 0) {
    // Split the piece: its first `into` bytes stay, the rest follows the new text.
    Piece rest = *piece;
    rest.size -= into;
    if (rest.run) {
      rest.at += into;
    } else {
      rest.text.erase(0, into);
      piece->text.resize(into);
    }
    piece->size = into;
    piece = pieces_.insert(piece + 1, rest);
  }
  pieces_.insert(piece, Piece{false, 0, text.size(), std::string(text)});
  total_ += text.size();
  // A front piece split just after its sent bytes is sent whole.
  if (front_taken_ > 0 && front_taken_ >= pieces_.front().size) {
    pieces_.pop_front();
    front_taken_ = 0;
  }
}

const char* DumpOutput::front_data() const {
  const Piece& piece = pieces_.front();
  if (!piece.run) return piece.text.data() + front_taken_;
  return data_ + static_cast<size_t>(piece.at - data_at_) + front_taken_;
}

unsigned long long DumpOutput::first_run(unsigned long long none) const {
  for (size_t k = 0; k < pieces_.size(); ++k)
    if (pieces_[k].run) return pieces_[k].at + (k == 0 ? front_taken_ : 0);
  return none;
}

void DumpOutput::take(size_t count) {
  taken_ += count;
  front_taken_ += count;
  if (front_taken_ >= pieces_.front().size) {
    pieces_.pop_front();
    front_taken_ = 0;
  }
}

std::string DumpOutput::text() const {
  std::string out;
  for (size_t k = 0; k < pieces_.size(); ++k) {
    const Piece& piece = pieces_[k];
    size_t skip = k == 0 ? front_taken_ : 0;
    if (piece.run)
      out.append(data_ + static_cast<size_t>(piece.at - data_at_) + skip, piece.size - skip);
    else
      out.append(piece.text, skip, std::string::npos);
  }
  return out;
}

}  // namespace hx::import
