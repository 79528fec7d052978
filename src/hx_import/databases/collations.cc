// The collation map: for each uca1400 collation, the target's collation of the same order (or a
// stricter one).
#include "hx_import/databases/collations.h"

#include <map>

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

// MySQL's language tags of the 0900 collations, for MariaDB's language names: those whose _as_cs
// keeps apart all that MariaDB's _ai orders keep apart.
const char* mysql_language(const std::string& name) {
  static const std::map<std::string, const char*> tags = {
      {"croatian", "hr"}, {"czech", "cs"},      {"esperanto", "eo"},   {"estonian", "et"},   {"hungarian", "hu"},
      {"latvian", "lv"},  {"lithuanian", "lt"}, {"polish", "pl"},      {"romanian", "ro"},   {"roman", "la"},
      {"slovak", "sk"},   {"slovenian", "sl"},  {"spanish2", "es_trad"}, {"spanish", "es"}, {"turkish", "tr"},
      {"vietnamese", "vi"}};
  auto found = tags.find(name);
  return found == tags.end() ? nullptr : found->second;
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
  // MySQL's 0900 orders (UCA 9.0) make equal what MariaDB's uca1400 ones (UCA 14.0) keep apart:
  // even at _as_cs the long s with its insular and combining forms (and Romanian's cedilla and
  // comma letters), and at _ai_ci circled Hangul with plain Hangul, Latvian I with Y, and letters
  // that a tailoring's contraction takes in. So an accent-sensitive order becomes the binary one,
  // and an accent-insensitive one the _as_cs of its tailoring, which keeps those apart.
  if (accents) return std::string("utf8mb4_0900_bin");
  if (language.empty()) return std::string("utf8mb4_0900_as_cs");
  const char* tag = mysql_language(language);
  // A tailoring that MySQL lacks may keep apart what the root order makes equal, and MySQL's
  // Danish, Icelandic, Swedish and German phone-book ones merge letters even at _as_cs (the
  // Angstrom sign with A-ring, the combining ae with ae): they become binary.
  if (!tag) return std::string("utf8mb4_0900_bin");
  return std::string("utf8mb4_") + tag + "_0900_as_cs";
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
    out.append(text, last, m.start - last);
    out += *fit;
    last = m.end;
  }
  out.append(text, last);
  return out;
}

}  // namespace hx::import
