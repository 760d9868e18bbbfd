/*
 * without_remote_debugging drops the argv entries that are remote-debugging switches and keeps
 * everything else in order. without_remote_debugging_flags does the same to a space-separated flag
 * string and rejoins the survivors with single spaces. is_remote_debugging_switch matches the
 * switch name case-insensitively; under Windows rules a leading slash also marks a switch, and
 * under Posix rules it does not.
 */
#include "app/launch_args.h"

#include <gtest/gtest.h>

namespace korvalinde {
namespace {

TEST(LaunchArgs, RemoteDebuggingSwitchesAreRemoved) {
  // --remote-allow-origins and a name with no dash prefix are not remote-debugging switches, so
  // they stay.
  const std::vector<std::string> args = {
      "korvalinde-toolkit",       "--remote-debugging-port=9222", "--site-url",
      "http://127.0.0.1/tools",   "-remote-debugging-pipe",       "--remote-debugging-address=0.0.0.0",
      "--remote-allow-origins=*", "remote-debugging-port=1"};
  EXPECT_EQ(without_remote_debugging(args),
            (std::vector<std::string>{"korvalinde-toolkit", "--site-url", "http://127.0.0.1/tools",
                                      "--remote-allow-origins=*", "remote-debugging-port=1"}));
  EXPECT_EQ(without_remote_debugging_flags("--disable-gpu --remote-debugging-port=1   --enable-logging"),
            "--disable-gpu --enable-logging");
  // A string that holds only the switch becomes empty.
  EXPECT_EQ(without_remote_debugging_flags("--remote-debugging-port=1"), "");
}

TEST(LaunchArgs, EveryFormTheEngineAcceptsIsRemoved) {
  struct Case {
    const char* arg;
    SwitchRules rules;
    bool removed;
  };
  const Case cases[] = {
      {"--Remote-Debugging-Port=9222", SwitchRules::Windows, true},
      {"-REMOTE-DEBUGGING-PIPE", SwitchRules::Windows, true},
      {"/remote-debugging-port=9222", SwitchRules::Windows, true},
      {"/Remote-Debugging-Address=0.0.0.0", SwitchRules::Windows, true},
      {"--REMOTE-DEBUGGING-PORT=9222", SwitchRules::Posix, true},
      {"/remote-debugging-port", SwitchRules::Posix, false},  // a path on Linux, not a switch
      {"/tools/remote-debugging", SwitchRules::Windows, false},
      {"C:\\remote-debugging-port", SwitchRules::Windows, false},
      {"--site-url", SwitchRules::Windows, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(is_remote_debugging_switch(c.arg, c.rules), c.removed);
  }
  // Given Windows rules, the string form also drops slash-prefixed and mixed-case switches.
  EXPECT_EQ(without_remote_debugging_flags("--disable-gpu /Remote-Debugging-Port=1 -REMOTE-debugging-pipe",
                                           SwitchRules::Windows),
            "--disable-gpu");
}

}  // namespace
}  // namespace korvalinde
