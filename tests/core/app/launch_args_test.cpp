#include "app/launch_args.h"

#include <gtest/gtest.h>

namespace korvalinde {
namespace {

TEST(LaunchArgs, RemoteDebuggingSwitchesAreRemoved) {
  const std::vector<std::string> args = {
      "korvalinde-toolkit",       "--remote-debugging-port=9222", "--site-url",
      "http://127.0.0.1/tools",   "-remote-debugging-pipe",       "--remote-debugging-address=0.0.0.0",
      "--remote-allow-origins=*", "remote-debugging-port=1"};
  EXPECT_EQ(without_remote_debugging(args),
            (std::vector<std::string>{"korvalinde-toolkit", "--site-url", "http://127.0.0.1/tools",
                                      "--remote-allow-origins=*", "remote-debugging-port=1"}));
  EXPECT_EQ(without_remote_debugging_flags("--disable-gpu --remote-debugging-port=1   --enable-logging"),
            "--disable-gpu --enable-logging");
  EXPECT_EQ(without_remote_debugging_flags("--remote-debugging-port=1"), "");
}

}  // namespace
}  // namespace korvalinde
