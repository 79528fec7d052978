// Filling command pages word by word, each page's final text measured.
#include "base/command_pages.h"

namespace hx {
namespace {

// Copies the words at `indexes`, in that order, so `build` sees a page's words exactly as the
// caller listed them.
std::vector<std::string> words_of(const std::vector<std::string>& words, const std::vector<size_t>& indexes) {
  std::vector<std::string> out;
  out.reserve(indexes.size());
  for (size_t index : indexes) out.push_back(words[index]);
  return out;
}

// Builds the page's final text and keeps it only if it fits. A single word that still does not fit
// becomes unsendable. A larger page is split in two, and the halves are handled in turn, so the
// pages keep the words' order; for example, five indexes split into two and then three.
void add_page(CommandPages& result, const std::vector<std::string>& words, std::vector<size_t> indexes,
              const std::function<std::string(const std::vector<std::string>&)>& build, size_t limit) {
  std::string command = build(words_of(words, indexes));
  if (command.size() <= limit) {
    result.pages.push_back(CommandPage{std::move(command), std::move(indexes)});
    return;
  }
  if (indexes.size() == 1) {
    result.unsendable.push_back(indexes[0]);
    return;
  }
  size_t half = indexes.size() / 2;
  add_page(result, words, std::vector<size_t>(indexes.begin(), indexes.begin() + half), build, limit);
  add_page(result, words, std::vector<size_t>(indexes.begin() + half, indexes.end()), build, limit);
}

}  // namespace

CommandPages command_pages(const std::vector<std::string>& words,
                           const std::function<std::string(const std::vector<std::string>&)>& build,
                           size_t limit) {
  CommandPages result;
  std::vector<size_t> page;
  size_t page_bytes = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].find('\0') != std::string::npos) {
      result.unsendable.push_back(i);
      continue;
    }
    // The cost of a page holding only this word, including whatever fixed text `build` wraps
    // around it.
    size_t alone = build({words[i]}).size();
    if (alone > limit) {
      result.unsendable.push_back(i);
      continue;
    }
    // What the word adds to a page that holds others: itself and its separator.
    size_t added = build({words[i], words[i]}).size() - alone;
    // The sum is only an estimate, and add_page measures the real text. The non-empty test keeps
    // the first word from flushing an empty page. For example, if build gives "cmd x" (5) and "cmd
    // x x" (7), then added is 2.
    if (!page.empty() && page_bytes + added > limit) {
      add_page(result, words, std::move(page), build, limit);
      page.clear();
    }
    // The first word of a page pays the fixed part with it; each later word pays only its own
    // share.
    page_bytes = page.empty() ? alone : page_bytes + added;
    page.push_back(i);
  }
  // The last page, which never passed the limit during the loop.
  if (!page.empty()) add_page(result, words, std::move(page), build, limit);
  return result;
}

}  // namespace hx
