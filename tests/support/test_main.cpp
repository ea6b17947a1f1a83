// The entry of every test program: the process gets a home and XDG folders of its own, so no test
// reads or writes the real user's files (settings, the token key, autostart entries, the instance
// socket) and test processes running side by side never share them. Tests that care about one of
// these folders still point it at a folder of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  tamsvelo::testing::TempDir home;
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", "home"},          {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
      {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"},  {"XDG_RUNTIME_DIR", "run"},
  };
  for (auto [name, sub] : folders) {
    auto dir = home.path() / sub;
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    ::setenv(name, dir.c_str(), 1);
  }
  return RUN_ALL_TESTS();
}
