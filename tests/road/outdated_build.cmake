# The outdated build's settings, for the Linux road and the Windows update alike: the program's own
# objects linked with other build settings, so that one device can have another update itself the
# way a release reaches it, without the program gaining a way to be pointed at other updates. It is
# one release behind, reads its update manifest from the loopback test service over HTTPS, trusts a
# release key made in this build tree and, like the loopback build installed as its release, has no
# STUN servers.
set(TAMSVELO_OUTDATED_SETTINGS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/outdated_settings.cmake)

# Sets outdated_version in the caller's scope, the cache entry TAMSVELO_TEST_UPDATE_PORT, and the
# object library tamsvelo_outdated_settings (its settings and key pair written into `dir`).
macro(tamsvelo_outdated_build_settings dir)
  if(PROJECT_VERSION_PATCH GREATER 0)
    math(EXPR lower "${PROJECT_VERSION_PATCH} - 1")
    set(outdated_version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${lower}")
  elseif(PROJECT_VERSION_MINOR GREATER 0)
    math(EXPR lower "${PROJECT_VERSION_MINOR} - 1")
    set(outdated_version "${PROJECT_VERSION_MAJOR}.${lower}.0")
  elseif(PROJECT_VERSION_MAJOR GREATER 0)
    math(EXPR lower "${PROJECT_VERSION_MAJOR} - 1")
    set(outdated_version "${lower}.0.0")
  else()
    message(FATAL_ERROR "version ${PROJECT_VERSION} has no lower release for the outdated build")
  endif()
  # The service's HTTPS port the outdated build looks at: fixed per build tree (one below the
  # ephemeral range, derived from the tree's path so that checkouts side by side differ).
  string(SHA256 tree_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${tree_hash}" 0 4 tree_hash)
  math(EXPR default_update_port "0x${tree_hash} % 10000 + 20000")
  set(TAMSVELO_TEST_UPDATE_PORT ${default_update_port} CACHE STRING
      "Loopback HTTPS port of the test service for the outdated build's updates")

  find_program(MINISIGN_EXECUTABLE minisign REQUIRED)
  add_custom_command(
    OUTPUT ${dir}/build_settings.cpp ${dir}/key.pub ${dir}/key.sec
    COMMAND ${CMAKE_COMMAND} -DKEY_DIR=${dir} -DMINISIGN=${MINISIGN_EXECUTABLE}
            -DTEMPLATE=${PROJECT_SOURCE_DIR}/cmake/build_settings.cpp.in -DOUTPUT=${dir}/build_settings.cpp
            -DTAMSVELO_APP_ID=${TAMSVELO_APP_ID}
            -DTAMSVELO_DEFAULT_SERVER=https://127.0.0.1:${TAMSVELO_TEST_UPDATE_PORT}
            -DTAMSVELO_VERSION=${outdated_version}
            -DTAMSVELO_STUN_1= -DTAMSVELO_STUN_2= -DTAMSVELO_STUN_3=
            -P ${TAMSVELO_OUTDATED_SETTINGS_SCRIPT}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/build_settings.cpp.in ${TAMSVELO_OUTDATED_SETTINGS_SCRIPT}
    COMMENT "Settings and release key of the outdated build"
    VERBATIM)
  # Object files on the link line come before the libraries, so the core's own settings library is
  # never searched for these names.
  add_library(tamsvelo_outdated_settings OBJECT ${dir}/build_settings.cpp)
  target_include_directories(tamsvelo_outdated_settings PRIVATE ${CMAKE_BINARY_DIR}/generated)
endmacro()
