// The collation map: for each uca1400 collation, the target's collation of the same case and
// accent rules where it keeps apart the letters and digits that the source keeps apart, else a
// stricter one.
#include "hx_import/databases/collations.h"

#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "base/error.h"
#include "base/regex.h"

namespace hx::import {

const char* const COLLATION_FIX_PATTERN = R"(\b(utf8mb[34])_uca1400_[a-z_]+\b)";

namespace {

const Regex& fix_pattern() {
  static const Regex pattern(COLLATION_FIX_PATTERN);
  return pattern;
}

// MariaDB's uca1400 collations: charset, language (or none), nopad, accents, case.
const Regex& uca1400() {
  static const Regex pattern(R"(\b(utf8mb[34])_uca1400_(?:([a-z]+2?)_)?(nopad_)?(a[is])_(c[is])\b)");
  return pattern;
}

// MySQL's language tags of the 0900 collations, for MariaDB's language names.
const char* mysql_language(const std::string& name) {
  static const std::map<std::string, const char*> tags = {
      {"croatian", "hr"},  {"czech", "cs"},   {"danish", "da"},      {"esperanto", "eo"},     {"estonian", "et"},
      {"german2", "de_pb"}, {"hungarian", "hu"}, {"icelandic", "is"}, {"latvian", "lv"},       {"lithuanian", "lt"},
      {"polish", "pl"},    {"romanian", "ro"}, {"roman", "la"},       {"slovak", "sk"},        {"slovenian", "sl"},
      {"spanish2", "es_trad"}, {"spanish", "es"}, {"swedish", "sv"}, {"turkish", "tr"},       {"vietnamese", "vi"}};
  auto found = tags.find(name);
  return found == tags.end() ? nullptr : found->second;
}

// Whether MySQL's 0900 order (UCA 9.0) of the same case and accent rules as a uca1400 one (UCA
// 14.0) merges letters (with their combining marks) or digits that it keeps apart, as both
// servers weigh them. Every accent-sensitive one merges the long s with the insular s; the
// case-sensitive Danish, Icelandic and Swedish ones the Angstrom sign with A-ring, German
// phone-book the combining ae with ae, and Sinhala its signs with Devanagari's; and but for the
// root order and a few tailorings every accent- and case-insensitive one merges letters of its
// own (Latvian I with Y, German phone-book Ä with Æ, Swedish Y with Ü, Czech and Lithuanian "cH"
// with "CH", Croatian and Polish Ć with Ḉ, ...).
bool merges_letters(const std::string& language, bool accents, bool cases) {
  if (accents) return true;
  static const std::set<std::string> merging_cs = {"danish", "german2", "icelandic", "sinhala", "swedish"};
  if (cases) return merging_cs.count(language) != 0;
  static const std::set<std::string> keeping_ci = {"", "esperanto", "spanish", "spanish2", "vietnamese"};
  return keeping_ci.count(language) == 0;
}

// The strict target of an order: case- and accent-sensitive, keeping apart all that the source
// keeps apart, symbols too. MySQL's accent-sensitive orders make equal the long s with its insular
// and combining forms (and Romanian's cedilla and comma letters), and a tailoring's contraction
// may take in letters: those become binary.
std::string strict_target(const std::string& language, bool accents) {
  if (accents) return "utf8mb4_0900_bin";
  if (language.empty()) return "utf8mb4_0900_as_cs";
  const char* tag = mysql_language(language);
  // MySQL's Danish, Icelandic, Swedish and German phone-book orders merge letters even at
  // _as_cs (the Angstrom sign with A-ring, the combining ae with ae); a tailoring that MySQL
  // lacks may keep apart what the root order makes equal.
  if (!tag || language == "danish" || language == "icelandic" || language == "swedish" || language == "german2")
    return "utf8mb4_0900_bin";
  return std::string("utf8mb4_") + tag + "_0900_as_cs";
}

}  // namespace

std::optional<std::string> fitting_collation(const std::string& name, const ServerVersion& server) {
  std::optional<Match> m = uca1400().full(name);
  if (!m) return std::nullopt;
  const std::string& charset = (*m)[1];
  std::string language = (*m)[2];
  bool nopad = m->has(3) || language == "nopad";
  if (language == "nopad") language.clear();
  bool accents = (*m)[4] == "as";
  bool cases = (*m)[5] == "cs";
  if (server.mariadb) {
    if (server.has_uca1400()) return name;
    // Older MariaDB has no collation of this order: the binary one keeps everything apart.
    return charset + (nopad ? "_nopad_bin" : "_bin");
  }
  // MySQL before 8.0 has no collation of this order either.
  if (server.number < 80000) {
    if (nopad) return std::nullopt;
    return charset + "_bin";
  }
  // MySQL: its 0900 collations are all NO PAD, which keeps apart what PAD SPACE makes equal
  // ("a" and "a "), so either pad form fits. utf8mb3 has no 0900 collation, and no NO PAD one.
  if (charset == "utf8mb3") {
    if (nopad) return std::nullopt;
    return std::string("utf8mb3_bin");
  }
  if (server.strict_collations || merges_letters(language, accents, cases)) return strict_target(language, accents);
  // The same rules where MySQL has them (_ai_ci), else the nearest stricter (_as_cs for _ai_cs).
  // A tailoring that MySQL lacks takes the root order.
  const char* tag = language.empty() ? nullptr : mysql_language(language);
  std::string order = tag ? std::string("utf8mb4_") + tag + "_0900_" : std::string("utf8mb4_0900_");
  return order + (cases ? "as_cs" : "ai_ci");
}

namespace {
// The worker imports one dump at a time, on one thread: the database import reads this count
// around a load to learn whether the filter wrote such a collation.
size_t symbol_merging_count = 0;
}  // namespace

size_t symbol_merging_rewrites() { return symbol_merging_count; }

bool merges_symbols(const std::string& name, const ServerVersion& server) {
  ServerVersion strict = server;
  strict.strict_collations = true;
  return fitting_collation(name, server) != fitting_collation(name, strict);
}

std::string rewrite_collations(const std::string& text, const ServerVersion* server) {
  if (!server) return fix_pattern().replace_all(text, "$1_unicode_ci");
  if (server->has_uca1400()) return text;
  std::string out;
  size_t last = 0;
  for (const Match& m : uca1400().find_all(text)) {
    std::optional<std::string> fit = fitting_collation(m[0], *server);
    if (!fit)
      throw Error("it uses the collation " + m[0] + ", and this server has none that keeps apart all that it keeps apart");
    if (merges_symbols(m[0], *server)) ++symbol_merging_count;
    out.append(text, last, m.start - last);
    out += *fit;
    last = m.end;
  }
  out.append(text, last);
  return out;
}

std::string rewrite_mysql_collations(const std::string& text, const ServerVersion& server) {
  if (!server.has_uca1400()) return text;
  // MySQL's 0900 orders are NO PAD, so their MariaDB counterparts are the nopad ones: with PAD
  // SPACE, "a" and "a " would become one value of a unique key. The names are ASCII, so the line
  // is searched as bytes and the rest of it (a latin1 body, say) stays as it was.
  static const std::string prefix = "utf8mb4_0900_";
  static const char* const rules[] = {"ai_ci", "as_ci", "as_cs", "bin"};
  auto word_byte = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  size_t last = 0;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    if (at > 0 && word_byte(text[at - 1])) continue;
    for (const char* rule : rules) {
      size_t end = at + prefix.size() + std::strlen(rule);
      if (text.compare(at + prefix.size(), std::strlen(rule), rule) != 0) continue;
      if (end < text.size() && word_byte(text[end])) continue;
      out.append(text, last, at - last);
      out += std::strcmp(rule, "bin") == 0 ? std::string("utf8mb4_nopad_bin") : "utf8mb4_uca1400_nopad_" + std::string(rule);
      last = end;
      break;
    }
  }
  out.append(text, last);
  return out;
}

}  // namespace hx::import
