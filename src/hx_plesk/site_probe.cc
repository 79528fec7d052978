// The site probe: remote commands, in pages of sites, measure every site, recognise WordPress and
// Laravel and look for .htaccess; then each domain is mapped to the site it belongs to.
#include "base/command_pages.h"
#include "base/error.h"
#include "base/python_int.h"
#include "base/python_text.h"
#include "base/shell_quote.h"
#include "base/text.h"
#include "hx_plesk/scan_state.h"

namespace hx::plesk {
namespace {

constexpr int kProbeTimeout = 1800;

// One line per site: key|size|applications|htaccess. The application words are printed on one
// line, so that a site that is both WordPress and Laravel still answers in one line.
std::string probe_piece(const json& site) {
  std::string folder = site["files"]["src"].get<std::string>();
  std::string run_path = site["run_path"].get<std::string>();
  std::string quoted_folder = shell_quote(folder);
  std::string quoted_root = shell_quote(run_path == "/" ? folder : folder + run_path);
  return "echo \"" + site["key"].get<std::string>() + "|$(du -sm " + quoted_folder +
         " 2>/dev/null|cut -f1)|$(test -f " + quoted_root + "/wp-config.php && printf 'wordpress '; test -f " +
         quoted_folder + "/artisan && printf laravel)|$(test -f " + quoted_root + "/.htaccess && echo 1)\"";
}

}  // namespace

void probe_sites(ScanState& scan) {
  std::vector<std::string> pieces;
  for (const json& site : scan.sites) pieces.push_back(probe_piece(site));
  CommandPages pages = command_pages(pieces, [](const std::vector<std::string>& page) { return join(page, "; "); });
  for (size_t index : pages.unsendable)
    scan.warnings.push_back(scan.sites[index]["domain"].get<std::string>() +
                            ": its folder's name is too long to measure, so it is shown as 0 MB");

  std::map<std::string, std::vector<std::string>> answers;
  for (const CommandPage& page : pages.pages) {
    CommandResult answer = scan.remote.run(page.command, kProbeTimeout);
    size_t before = answers.size();
    // Split at line feeds alone: no other byte of an answer ends one.
    for (const std::string& line : pystr::split_at(answer.out, '\n')) {
      std::vector<std::string> fields = pystr::split_at(line, '|');
      if (fields.size() == 4) answers[fields[0]] = fields;
    }
    if (answer.code != 0 || answers.size() == before)
      scan.warnings.push_back("Could not measure the sites (sizes, applications, .htaccess): " + failure_text(answer));
  }
  for (json& site : scan.sites) {
    auto found = answers.find(site["key"].get<std::string>());
    if (found == answers.end()) continue;
    const std::vector<std::string>& fields = found->second;
    site["size_mb"] = 0;
    if (!fields[1].empty()) {
      // The size is only shown; an odd answer of du costs the site nothing else.
      std::optional<int64_t> size = pystr::read_int(fields[1]);
      if (size)
        site["size_mb"] = *size;
      else
        scan.warnings.push_back(site["domain"].get<std::string>() + ": its size could not be read ('" + fields[1] +
                                "' is no number of MB), so it is shown as 0 MB");
    }
    std::vector<std::string> words = pystr::split(fields[2]);
    site["app"] = words.empty() ? "" : words[0];
    site["has_htaccess"] = fields[3] == "1";
  }

  std::map<std::string, size_t> names;
  for (size_t i = 0; i < scan.sites.size(); ++i) names[scan.sites[i]["domain"].get<std::string>()] = i;
  for (const std::string& id : scan.doms.keys) {
    const Domain& row = *scan.doms.find(id);
    auto site = names.find(row.name);
    if (site == names.end() && row.webspace != "0")
      if (const Domain* main = scan.doms.find(row.webspace)) site = names.find(main->name);
    if (site != names.end()) scan.site_of_dom[row.id] = site->second;
  }
}

}  // namespace hx::plesk
