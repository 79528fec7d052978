// The site probe: one remote command measures every site, recognises WordPress and Laravel and
// looks for .htaccess; then each domain is mapped to the site it belongs to.
#include "base/error.h"
#include "base/python_int.h"
#include "base/python_text.h"
#include "base/shell_quote.h"
#include "base/text.h"
#include "hx_plesk/scan_state.h"

namespace hx::plesk {
namespace {

constexpr int kProbeTimeout = 1800;
constexpr size_t kProbeCommandBytes = 64 << 10;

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
  // The command travels as one argument of ssh, which the kernel limits to 128 KiB: a server
  // with hundreds of sites is measured in several commands.
  std::vector<std::string> commands(1);
  for (const json& site : scan.sites) {
    std::string piece = probe_piece(site);
    if (!commands.back().empty() && commands.back().size() + piece.size() + 2 > kProbeCommandBytes)
      commands.emplace_back();
    commands.back() += (commands.back().empty() ? "" : "; ") + piece;
  }

  std::map<std::string, std::vector<std::string>> answers;
  for (const std::string& command : commands) {
    CommandResult answer = scan.remote.run(command, kProbeTimeout);
    size_t before = answers.size();
    for (const std::string& line : pystr::splitlines(answer.out)) {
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
