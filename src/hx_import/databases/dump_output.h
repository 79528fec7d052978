// The dump filter's output on its way to the client: runs of the dump's own bytes, named by
// their place in the stream while they still lie in the pump's read buffer, and the filter's own
// text between them. Only that text is copied; the runs are sent from where they were read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace hx::import {

class DumpOutput {
 public:
  struct Piece {
    bool run;                   // a run of the input, or text of the filter's own
    unsigned long long at = 0;  // a run: where it begins in the stream
    size_t size = 0;
    std::string text;           // the filter's own text
  };

  // The input that runs may lie in: `size` bytes at `data`, the stream's bytes from `at` on.
  // Called again whenever the pump moves its buffer; runs queued before keep their places.
  void input(const char* data, size_t size, unsigned long long at);

  // Bytes handed on as they are: a run where they lie in the input, else copied.
  void keep(const char* data, size_t count) {
    // The common case inline: the bytes that follow the last run.
    uintptr_t from = reinterpret_cast<uintptr_t>(data), begin = reinterpret_cast<uintptr_t>(data_);
    if (!pieces_.empty() && pieces_.back().run && from >= begin && from + count <= begin + data_size_ &&
        pieces_.back().at + pieces_.back().size == data_at_ + (from - begin)) {
      pieces_.back().size += count;
      total_ += count;
      return;
    }
    keep_apart(data, count);
  }
  void add(std::string_view text);
  // Every byte handed on so far.
  size_t size() const { return total_; }
  // Puts `text` before the byte `at` (counted as size() counts), which is still queued.
  void insert(size_t at, std::string_view text);

  // The pump's side: what is queued, from its front.
  bool empty() const { return pieces_.empty(); }
  size_t queued() const { return total_ - taken_; }
  const Piece& front() const { return pieces_.front(); }
  // Of the front piece: the bytes already taken, and the first one not yet taken.
  size_t front_taken() const { return front_taken_; }
  const char* front_data() const;
  // The stream's first byte that a queued run still holds; `none` when no run is queued.
  unsigned long long first_run(unsigned long long none) const;
  // `count` bytes of the front sent (at most to the end of the front piece).
  void take(size_t count);
  // Everything queued, as bytes.
  std::string text() const;

 private:
  void keep_apart(const char* data, size_t count);

  const char* data_ = nullptr;
  size_t data_size_ = 0;
  unsigned long long data_at_ = 0;
  std::deque<Piece> pieces_;
  size_t front_taken_ = 0;
  size_t total_ = 0, taken_ = 0;
};

}  // namespace hx::import
