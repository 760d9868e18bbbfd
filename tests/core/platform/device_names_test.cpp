/*
 * Checks is_windows_device_name against reserved device names in many spellings and against names
 * that only look close to them.
 */
#include "platform/device_names.h"

#include <gtest/gtest.h>

namespace korvalinde {
namespace {

// Any case, an extension, trailing dots or spaces, a colon and the CONIN$ or CONOUT$ forms still
// count as devices. A longer stem, COM10, a leading dot or an empty name do not.
TEST(DeviceNames, WindowsDevicesInEveryDisguise) {
  const char* devices[] = {"CON",           "con",    "Con.txt",   "NUL.tar.gz", "nul .",    "AUX  ",
                           "PRN:",          "COM1",   "com9.log",  "LPT1",       "lpt0.txt", "COM\xC2\xB9",
                           "LPT\xC2\xB3.x", "CONIN$", "conout$.a", "CON ..",     "aux.",     "Nul . txt"};
  for (const char* name : devices) EXPECT_TRUE(is_windows_device_name(name)) << name;
  const char* files[] = {"CONSOLE", "icon.png", "COM",    "COM10", "LPT", "NULL.txt",    "con_1.vpk",
                         ".CON",    "AUXX",     "COMA.b", "xCOM1", "",    "COM\xC2\xB4", "prn-notes"};
  for (const char* name : files) EXPECT_FALSE(is_windows_device_name(name)) << name;
}

}  // namespace
}  // namespace korvalinde
