#include "app/shell/single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

namespace pelquora::app::shell {
namespace {

TEST(SingleInstance, ASecondLaunchHandsOverItsArguments) {
  std::string name = "pelquora-editor-test-" + std::to_string(getpid()) + "-" +
                     std::to_string(std::random_device()());
  std::vector<std::string> got_argv;
  std::string got_cwd;
  bool called = false;
  char prog[] = "pelquora";
  char* first_argv[] = {prog, nullptr};
  auto first = SingleInstance::acquire(name, 1, first_argv,
                                       [&](std::vector<std::string> argv, std::string cwd) {
                                         got_argv = std::move(argv);
                                         got_cwd = std::move(cwd);
                                         called = true;
                                       });
  ASSERT_NE(first, nullptr);

  char arg[] = "/photos/shoot";
  char* second_argv[] = {prog, arg, nullptr};
  auto second = SingleInstance::acquire(name, 2, second_argv, [](auto, auto) { FAIL(); });
  EXPECT_EQ(second, nullptr);  // the running instance took over

  for (int i = 0; i < 2000 && !called; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  ASSERT_TRUE(called);
  EXPECT_EQ(got_argv, (std::vector<std::string>{"pelquora", "/photos/shoot"}));
  EXPECT_FALSE(got_cwd.empty());

  // Once the first instance is gone, the name is free again.
  first.reset();
  auto third = SingleInstance::acquire(name, 1, first_argv, [](auto, auto) {});
  EXPECT_NE(third, nullptr);
}

}  // namespace
}  // namespace pelquora::app::shell
