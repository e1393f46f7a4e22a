#include "app/shell/single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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

  // Until the hand-over has come, a minute at most.
  for (const gint64 until = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
       !called && g_get_monotonic_time() < until;)
    g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  ASSERT_TRUE(called);
  EXPECT_EQ(got_argv, (std::vector<std::string>{"pelquora", "/photos/shoot"}));
  EXPECT_FALSE(got_cwd.empty());

  // Once the first instance is gone, the name is free again.
  first.reset();
  auto third = SingleInstance::acquire(name, 1, first_argv, [](auto, auto) {});
  EXPECT_NE(third, nullptr);
}

// A process without a GLib event loop (the loopback mode) takes hand-overs on the guard's own
// thread, and frees the name when the guard goes.
TEST(SingleInstance, TheGuardsOwnThreadTakesHandOvers) {
  std::string name = "pelquora-editor-test-own-" + std::to_string(getpid()) + "-" +
                     std::to_string(std::random_device()());
  std::atomic<bool> called{false};
  char prog[] = "pelquora";
  char serve[] = "--serve";
  char* argv[] = {prog, serve, nullptr};
  auto first = SingleInstance::acquire(
      name, 2, argv,
      [&](std::vector<std::string> got, std::string) {
        called = got == std::vector<std::string>{"pelquora", "--serve"};
      },
      HandOverContext::kOwnThread);
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SingleInstance::acquire(name, 2, argv, [](auto, auto) {}), nullptr);
  }
  // No main context is iterated; until the hand-over has come, a minute at most.
  for (const gint64 until = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
       !called && g_get_monotonic_time() < until;)
    g_usleep(1000);
  EXPECT_TRUE(called.load());
  first.reset();
  EXPECT_NE(SingleInstance::acquire(
                name, 2, argv, [](auto, auto) {}, HandOverContext::kOwnThread),
            nullptr);
}

}  // namespace
}  // namespace pelquora::app::shell
