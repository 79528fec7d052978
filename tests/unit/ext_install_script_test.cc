// The extension script's own checks of the values it writes: no value that reaches the shell
// can be more than a job directory, a version code or a name of aaPanel's extension table.
#include <gtest/gtest.h>

#include "base/error.h"
#include "hx_api/ext_install.h"
#include "hx_common/paths.h"

namespace {

const std::string DIR = hx::common::JOBS + "/20261215-101010-abcdef";

hx::api::ExtPlan plan(const std::string& ver, const std::string& name) { return {{ver, {name}}}; }

TEST(ExtInstallScript, WritesTheValuesAsTheyAre) {
  std::string script = hx::api::install_script(DIR, plan("82", "imagick"));
  EXPECT_NE(script.find("LOG=" + DIR + "/job.log\n"), std::string::npos);
  EXPECT_NE(script.find("bash install_soft.sh 1 install imagemagick 82 >> " + DIR + "/ext_install.out 2>&1\n"),
            std::string::npos);
  EXPECT_NE(script.find("grep -qiE \"^(zend )?imagick$\""), std::string::npos);
  EXPECT_EQ(script.substr(script.size() - DIR.size() - 15), "rm -f " + DIR + "/ext.pid\n");
}

TEST(ExtInstallScript, RefusesWhatNoCheckWouldGive) {
  const std::vector<std::pair<std::string, hx::api::ExtPlan>> cases = {
      {DIR, plan("8$(id)", "redis")},
      {DIR, plan("8", "redis")},
      {DIR, plan("82", "redis; rm -rf /")},
      {DIR, plan("82", "gd")},
      {DIR + "/../x", plan("82", "redis")},
      {DIR + " x", plan("82", "redis")},
      {"/tmp/job", plan("82", "redis")},
  };
  for (const auto& [dir, bad] : cases) EXPECT_THROW(hx::api::install_script(dir, bad), hx::Error) << dir;
}

}  // namespace
