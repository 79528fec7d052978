// Path rewriting over a site tree through descriptors: read with O_NOFOLLOW, replace through a
// temporary file in the same directory, owner and mode restored on the new file's descriptor.
#include "hx_import/sites/path_rewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <immintrin.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "base/random.h"
#include "base/text.h"
#include "hx_common/job_log.h"
#include "hx_import/importer.h"
#include "hx_import/platform/layout.h"
#include "hx_import/sites/site_walk.h"

namespace hx::import {
namespace {

const std::set<std::string> SKIPPED_DIRS = {"node_modules", ".git", "vendor", "cache", "uploads", "storage"};

bool text_file_name(const std::string& name) {
  for (const auto& ending : TEXT_EXT)
    if (ends_with(name, ending)) return true;
  return false;
}

// Reads the whole regular file into `buffer` (allocated once, one byte above the limit); false
// when it cannot be read or is larger than the limit, which the read itself tells: no file is
// measured before it is read. A read of a regular file returns less than asked for only at its
// end, which saves the read that would see it.
bool read_whole(int fd, std::vector<char>& buffer, size_t& length) {
  length = 0;
  for (;;) {
    size_t wanted = buffer.size() - length;
    ssize_t n = read(fd, buffer.data() + length, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    length += n;
    if (length > static_cast<size_t>(REWRITE_MAX_BYTES)) return false;
    if (n == 0 || static_cast<size_t>(n) < wanted) return true;
  }
}

// How often a byte turns up in the text files of a site (code, markup, prose), from most often
// (0) on; bytes that are not listed are rarer than all of these.
constexpr char kCommonBytes[] =
    " etaoinsr\nlcdhu\tpm()$;=_.,/fgb'\"yw>-v<k*{}x:[]0S1ETA2CRINOPLMD#&3549867!|FUBHGWVYK+%?@\\qzjXJQZ\r";

unsigned char byte_rank(unsigned char byte) {
  const void* at = memchr(kCommonBytes, byte, sizeof kCommonBytes - 1);
  return at ? static_cast<unsigned char>(static_cast<const char*>(at) - kCommonBytes) : 255;
}

// Compared in line: no call in the search's loops, so the tested bytes stay in registers.
inline bool same_bytes(const char* at, const char* text, size_t k) {
  for (size_t j = 0; j < k; ++j)
    if (at[j] != text[j]) return false;
  return true;
}

// The search's rounds of sixty-four places with AVX2, where the processor has it: from place 0
// while a round's places all end within the n bytes. Returns the first place not tested, and sets
// `found` at the first occurrence among those tested.
__attribute__((target("avx2"))) size_t find_wide(const char* begin, size_t n, const char* text, size_t k,
                                                 size_t first_at, size_t second_at, const char*& found) {
  const __m256i first = _mm256_set1_epi8(text[first_at]);
  const __m256i second = _mm256_set1_epi8(text[second_at]);
  size_t i = 0;
  for (; i + 63 + k <= n; i += 64) {
    const char* at = begin + i;
    __m256i a = _mm256_and_si256(
        _mm256_cmpeq_epi8(first, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + first_at))),
        _mm256_cmpeq_epi8(second, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + second_at))));
    __m256i b = _mm256_and_si256(
        _mm256_cmpeq_epi8(first, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32 + first_at))),
        _mm256_cmpeq_epi8(second, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32 + second_at))));
    if (_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b))) continue;
    uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(a)) |
                    uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(b))} << 32;
    for (; mask; mask &= mask - 1)
      if (same_bytes(at + __builtin_ctzll(mask), text, k)) {
        found = at + __builtin_ctzll(mask);
        return i;
      }
  }
  return i;
}

const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

// Finds one old text. Sixty-four places are tested at a time (sixteen without AVX2) for two of the
// text's bytes, the two that text files hold least often, so that a file without it is scanned at
// memory speed and few places are compared whole: every old path begins with "/", which code
// holds everywhere.
class Finder {
 public:
  explicit Finder(std::string text) : text_(std::move(text)) {
    size_t k = text_.size();
    if (k < 2) return;
    auto rank = [&](size_t i) { return byte_rank(static_cast<unsigned char>(text_[i])); };
    size_t rarest = 0;
    for (size_t i = 1; i < k; ++i)
      if (rank(i) > rank(rarest)) rarest = i;
    size_t second = rarest == 0 ? 1 : 0;
    for (size_t i = 0; i < k; ++i)
      if (i != rarest && rank(i) > rank(second)) second = i;
    first_at_ = std::min(rarest, second);
    second_at_ = std::max(rarest, second);
  }

  // The first occurrence in [begin, end), or nullptr.
  const char* find(const char* begin, const char* end) const {
    const size_t k = text_.size();
    const size_t n = end - begin;
    if (k > n) return nullptr;
    const char* needle = text_.data();
    if (k == 1) return static_cast<const char*>(memchr(begin, needle[0], n));
    const __m128i first = _mm_set1_epi8(needle[first_at_]);
    const __m128i second = _mm_set1_epi8(needle[second_at_]);
    const char* at_first = begin + first_at_;
    const char* at_second = begin + second_at_;
    // The sixteen places that begin at i where both tested bytes are the text's.
    auto places = [&](size_t i) -> unsigned {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_first + i));
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_second + i));
      return _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, x), _mm_cmpeq_epi8(second, y)));
    };
    size_t i = 0;
    if (kHasAvx2) {
      const char* found = nullptr;
      i = find_wide(begin, n, needle, k, first_at_, second_at_, found);
      if (found) return found;
    }
    // Then sixteen places a round, all of which end within the range.
    for (; i + 15 + k <= n; i += 16)
      for (unsigned mask = places(i); mask; mask &= mask - 1)
        if (same_bytes(begin + i + __builtin_ctz(mask), needle, k)) return begin + i + __builtin_ctz(mask);
    return static_cast<const char*>(memmem(begin + i, n - i, needle, k));
  }
  size_t size() const { return text_.size(); }

 private:
  std::string text_;
  // Where the two tested bytes lie in the text, the first before the second.
  size_t first_at_ = 0;
  size_t second_at_ = 1;
};

// Every occurrence, left to right without overlaps.
void replace_all(std::string& data, const Finder& finder, const std::string& new_text) {
  const char* begin = data.data();
  const char* end = begin + data.size();
  const char* found = finder.find(begin, end);
  if (!found) return;
  std::string out;
  out.reserve(data.size() + new_text.size());
  const char* position = begin;
  while (found) {
    out.append(position, found);
    out += new_text;
    position = found + finder.size();
    found = finder.find(position, end);
  }
  out.append(position, end);
  data.swap(out);
}

bool write_fd(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += n;
  }
  return true;
}

// Puts `data` in place of `name` in `dir_fd`: a new file next to it, given the old file's owner,
// group and mode, then renamed over it, so that an interrupted write leaves the old content. No
// set-id bit is given to a file that root writes. Returns 0, or the errno of the step that failed.
int replace_file(int dir_fd, const std::string& name, const struct stat& old, const std::string& data) {
  std::string temporary = ".hx-rewrite-" + random_hex(12);
  int fd = openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = 0;
  if (!write_fd(fd, data) || fchown(fd, old.st_uid, old.st_gid) != 0 ||
      fchmod(fd, old.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0)
    error = errno;
  if (close(fd) != 0 && !error) error = errno;
  if (!error && renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) == 0) return 0;
  if (!error) error = errno;
  unlinkat(dir_fd, temporary.c_str(), 0);
  return error ? error : EIO;
}

class Rewriter : public TreeVisitor {
 public:
  Rewriter(const std::string& root, const PathPairs& pairs, const std::function<void(const std::string&)>& changed,
           const std::set<std::string>& kept)
      : root_(root), changed_(changed), kept_(kept) {
    for (const auto& [old_text, new_text] : pairs)
      if (!old_text.empty()) pairs_.emplace_back(std::make_unique<Finder>(old_text), new_text);
  }

  bool enter(const std::string& name) override { return !SKIPPED_DIRS.count(name); }

  void failed(const std::string& relative, int error) override { failures.add(root_ + relative, error); }

  void entry(int dir_fd, const std::string& name, const std::string& directory, unsigned char type) override {
    // Only what the listing calls a regular file is opened (a link or a special file holds
    // nothing to rewrite); a file system that does not say is asked, once the file is open.
    if ((type != DT_REG && type != DT_UNKNOWN) || !text_file_name(name) || (directory.empty() && kept_.count(name)))
      return;
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      // Gone since the listing, or a link now: nothing to rewrite.
      if (errno != ENOENT && errno != ELOOP) failures.add(root_ + directory + "/" + name, errno);
      return;
    }
    OpenFile file(fd);
    struct stat st;
    if (type == DT_UNKNOWN && !regular(fd, st, directory, name)) return;
    size_t length = 0;
    errno = 0;
    // A file larger than the limit is left alone.
    if (!read_whole(fd, buffer_, length)) {
      if (errno) failures.add(root_ + directory + "/" + name, errno);
      return;
    }
    // Most files hold no old path: they are only searched, in place, and never copied.
    bool modified = false;
    for (const auto& [finder, new_text] : pairs_) {
      if (!modified) {
        if (!finder->find(buffer_.data(), buffer_.data() + length)) continue;
        original_.assign(buffer_.data(), length);
        data_ = original_;
        modified = true;
      }
      replace_all(data_, *finder, new_text);
    }
    // Pairs that undo each other leave the bytes as they were: nothing to write.
    if (!modified || data_ == original_) return;
    // Only a file that is rewritten is measured: its owner, group and mode go to the new one.
    if (type != DT_UNKNOWN && !regular(fd, st, directory, name)) return;
    file.close();
    if (int error = replace_file(dir_fd, name, st, data_)) return failures.add(root_ + directory + "/" + name, error);
    ++count;
    try {
      changed_(directory + "/" + name);
    } catch (...) {
    }
  }

  long long count = 0;
  WalkFailures failures;

 private:
  // The descriptor of the file being read, closed on every way out.
  class OpenFile {
   public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() { close(); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    void close() {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }

   private:
    int fd_;
  };

  // The open file's status, when it is a regular file; a failure to read it is counted.
  bool regular(int fd, struct stat& st, const std::string& directory, const std::string& name) {
    if (fstat(fd, &st) != 0) {
      failures.add(root_ + directory + "/" + name, errno);
      return false;
    }
    return S_ISREG(st.st_mode);
  }

  std::string root_;
  std::vector<std::pair<std::unique_ptr<Finder>, std::string>> pairs_;
  const std::function<void(const std::string&)>& changed_;
  const std::set<std::string>& kept_;
  std::vector<char> buffer_ = std::vector<char>(REWRITE_MAX_BYTES + 1);
  std::string data_;
  std::string original_;
};

}  // namespace

long long rewrite_paths(const std::string& root, const PathPairs& pairs,
                        const std::function<void(const std::string&)>& changed, WalkFailures* failures,
                        const std::set<std::string>& kept) {
  if (pairs.empty()) return 0;
  Rewriter rewriter(root, pairs, changed, kept);
  walk_tree(root, rewriter);
  if (failures) *failures = rewriter.failures;
  return rewriter.count;
}

// The importer's rewrite logs each changed file in the job log, uncounted; what it could not
// read or write is kept for the site's warning. aaPanel's own .user.ini names the new root
// already (the source's is never copied): where the old root holds the new one, a rewrite would
// send it below that.
long long Importer::rewrite_paths(const std::string& root, const PathPairs& pairs) {
  rewrite_failures = WalkFailures();
  common::JobLogWriter log(jid);
  return import::rewrite_paths(
      root, pairs, [&](const std::string& relative) { log.one_line("   path updated in " + relative); },
      &rewrite_failures, {".user.ini"});
}

}  // namespace hx::import
