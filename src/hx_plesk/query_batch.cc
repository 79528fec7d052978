// The configuration batch. Every statement's marker comes from an echo of its own, so a
// statement that fails on the source leaves an empty section; only the domains statement, on
// which everything else hangs, stops the batch and makes it fail with plesk's own message.
#include "hx_plesk/query_batch.h"

#include "base/error.h"
#include "base/python_text.h"
#include "base/shell_quote.h"
#include "base/text.h"

namespace hx::plesk {

const std::vector<std::pair<std::string, std::string>>& queries() {
  static const std::vector<std::pair<std::string, std::string>> statements = {
      {"domains",
       "select d.id,d.name,d.htype,IFNULL(d.webspace_id,0),IFNULL(h.www_root,''),IFNULL(h.php_handler_id,''),"
       "IFNULL(h.certificate_id,0),IFNULL(h.sys_user_id,0) from domains d left join hosting h on h.dom_id=d.id"},
      {"aliases", "select dom_id,name from domain_aliases where web='true'"},
      {"dbs", "select id,name,dom_id,type from data_bases"},
      {"dbusers", "select login,db_id from db_users"},
      {"sysusers", "select id,login,home from sys_users"},
      {"certs",
       "select c.id,HEX(c.pvt_key),HEX(c.cert),HEX(c.ca_cert) from certificates c where c.id in "
       "(select certificate_id from hosting where certificate_id>0)"},
      {"mail",
       "select concat(m.mail_name,'@',d.name) from mail m join domains d on d.id=m.dom_id where m.postbox='true'"},
  };
  return statements;
}

const std::vector<std::string>& run_dirs() {
  static const std::vector<std::string> names = {"public", "dist", "web", "public_html", "html", "htdocs", "pub"};
  return names;
}

const Rows& BatchResult::rows(const std::string& name) const {
  static const Rows none;
  auto found = sections.find(name);
  return found == sections.end() ? none : found->second;
}

std::string batch_command() {
  std::vector<std::string> pieces;
  for (const auto& [name, statement] : queries()) {
    std::string query = "plesk db -Ne " + shell_quote(statement);
    if (name == "domains")
      // Its output is held back until plesk db has succeeded, and its error output is kept:
      // when it fails, the marker never comes and the command ends with plesk's status.
      pieces.push_back("d=$(" + query + ") || exit; echo \"@@domains\"; printf '%s\\n' \"$d\"");
    else
      pieces.push_back("echo \"@@" + name + "\"; " + query + " 2>/dev/null");
  }
  return join(pieces, "; ");
}

BatchResult read_batch(const CommandResult& answer) {
  if (answer.code != 0 && answer.out.find("@@domains") == std::string::npos) {
    std::string message = pystr::strip(answer.err);
    throw RuntimeError(message.empty() ? "plesk db query failed" : message);
  }
  BatchResult result;
  Rows* current = nullptr;
  for (const std::string& line : pystr::splitlines(answer.out)) {
    if (starts_with(line, "@@")) {
      std::string name = line.substr(2);
      auto [entry, added] = result.sections.try_emplace(name);
      if (added) result.order.push_back(name);
      entry->second.clear();
      current = &entry->second;
    } else if (current && !pystr::strip(line).empty()) {
      current->push_back(pystr::split_at(line, '\t'));
    }
  }
  return result;
}

BatchResult query_all(SourceShell& remote) { return read_batch(remote.run(batch_command(), kBatchTimeout)); }

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// urllib.parse.unquote_plus: "+" is a blank, and each run of ASCII characters is
// percent-decoded to bytes read as UTF-8; other characters pass through.
std::string unquote_plus(const std::string& text) {
  std::string out;
  std::string run;
  auto flush = [&] {
    out += decode_replace(run);
    run.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      flush();
      out += text[i];
    } else if (c == '+') {
      run += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      run += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      run += text[i];
    }
  }
  flush();
  return out;
}

}  // namespace

std::string pem(const std::string& hex) {
  if (hex.empty() || hex == "NULL" || hex.size() % 2 != 0) return "";
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_digit(hex[i]);
    int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return "";
    bytes += static_cast<char>(high * 16 + low);
  }
  std::string text = decode_replace(bytes);
  if (text.find('%') != std::string::npos || text.find("+CERTIFICATE") != std::string::npos ||
      text.find("+PRIVATE") != std::string::npos)
    return unquote_plus(text);
  return text;
}

}  // namespace hx::plesk
