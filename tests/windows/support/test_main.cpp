// The entry of every Windows test program: like the Linux one, the process gets profile folders of
// its own (home, roaming and local application data, temp), so no test touches the real user's
// files and test processes running side by side never share them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  tamsvelo::testing::TempDir home;
  const std::pair<const char*, const char*> folders[] = {
      {"USERPROFILE", "profile"}, {"HOME", "profile"},  {"APPDATA", "roaming"},
      {"LOCALAPPDATA", "local"},  {"TEMP", "temp"},     {"TMP", "temp"},
  };
  for (auto [name, sub] : folders) {
    auto dir = home.path() / sub;
    std::filesystem::create_directories(dir);
    _putenv_s(name, dir.string().c_str());
  }
  return RUN_ALL_TESTS();
}
