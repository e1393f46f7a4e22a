// The desktop window under Xvfb: the window opens, the start page loads from the asset scheme
// under its content-security policy, the bridge is installed and one command answers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "app/tests/test_support.h"

namespace pelquora::app {
namespace {

bool have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(WindowSmoke, PageLoadsAndOneCommandAnswers) {
  if (!have("xvfb-run") || !have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testing::TempDir dir;
  // timeout(1) is the hard limit: the test never hangs, whatever the window does.
  std::string cmd = "cd '" + dir.path().string() + "' && env XDG_DATA_HOME='" +
                    (dir.path() / "data").string() + "' XDG_CACHE_HOME='" +
                    (dir.path() / "cache").string() +
                    "' timeout -k 5 60 xvfb-run -a '" PELQUORA_EXE "' --smoke-test 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  std::size_t at = out.find("smoke-result: ");
  ASSERT_NE(at, std::string::npos) << out;
  std::string result = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(result.find(R"("origin":"pelquora-app://localhost")"), std::string::npos) << result;
  EXPECT_NE(result.find(R"("transport":"webkit")"), std::string::npos) << result;
  // eval is refused: the page runs under the policy header of the asset scheme.
  EXPECT_NE(result.find(R"("csp":"blocked")"), std::string::npos) << result;
  EXPECT_NE(result.find(R"("reply":null,"error":null)"), std::string::npos) << result;
  EXPECT_NE(result.find(R"("unknown":"unknown command no_such_command")"), std::string::npos)
      << result;
  EXPECT_NE(result.find(R"("imageBase":"pelquora-img://localhost")"), std::string::npos) << result;
  // An image of the image scheme is allowed by the policy (no violation); without the library's
  // handler the shell answers 404, so the element reports an error.
  EXPECT_NE(result.find(R"("image":"error","imageViolations":"")"), std::string::npos) << result;
  EXPECT_NE(result.find(R"("foreignViolations":"img-src")"), std::string::npos) << result;
}

}  // namespace
}  // namespace pelquora::app
