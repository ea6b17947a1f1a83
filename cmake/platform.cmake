# The one place that decides what a platform builds. TAMSVELO_PLATFORM names the folder under
# src/platform that implements platform.hpp; TAMSVELO_SKIPPED_FOLDERS (relative to the source root)
# are left out by tamsvelo_add_subfolders; TAMSVELO_TOOL_FOLDERS are the fuzz and benchmark folders it builds;
# TAMSVELO_WEB_VIEW says whether the platform has the web-view shell and the front end it embeds.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(TAMSVELO_PLATFORM windows)
  # No web view can be built here for Windows, so neither the Qt shell nor the front end it
  # embeds (the program is the host without a window); the Windows tests are the
  # platform-neutral ones, listed in tests/windows.
  set(TAMSVELO_SKIPPED_FOLDERS src/platform/linux src/programs/desktop)
  set(TAMSVELO_WEB_VIEW OFF)
  set(TAMSVELO_TOOL_FOLDERS)
  set(TAMSVELO_TEST_FOLDER tests/windows)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/dependencies.cmake)
  # Every test program runs in one Wine session of this build tree, ended by the tests' cleanup.
  set(TAMSVELO_WINE_SESSION ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/windows/wine-run ${TAMSVELO_WINE_SESSION})
else()
  set(TAMSVELO_PLATFORM linux)
  # The Windows host's entry and the Windows test list are for the Windows configuration only.
  set(TAMSVELO_SKIPPED_FOLDERS tests/windows src/programs/windows-host)
  set(TAMSVELO_WEB_VIEW ON)
  set(TAMSVELO_TOOL_FOLDERS fuzz bench)
  set(TAMSVELO_TEST_FOLDER tests)
  include(${CMAKE_CURRENT_LIST_DIR}/dependencies.cmake)
endif()
