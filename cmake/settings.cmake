# Build-time settings of the product: declared in build_settings.hpp, defined in the small library
# tamsvelo_build_settings (src/CMakeLists.txt) that the core links; a test build of the program
# links settings of its own in their place (tests/road).
set(TAMSVELO_APP_ID "com.tamsvelo.tamsvelo" CACHE STRING "Application identifier (names the per-user data folder)")
set(TAMSVELO_DEFAULT_SERVER "https://tamsvelo.com" CACHE STRING "Default service base URL")
set(TAMSVELO_STUN_1 "stun:tamsvelo.com:3478" CACHE STRING "First STUN server (the service's own)")
set(TAMSVELO_STUN_2 "stun:stun.l.google.com:19302" CACHE STRING "Second STUN server")
set(TAMSVELO_STUN_3 "stun:stun.cloudflare.com:3478" CACHE STRING "Third STUN server")
# Public half of the release-signing key (Base64 of the minisign public-key file). Whoever signs
# releases sets their own; updates are accepted only when their signature verifies against it.
set(TAMSVELO_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTVGRkE4QTEwQ0I1RUZDMgpSV1RDNzdVTW9hai9wV3ZQR0c5OWRmS3RCYUV1MlZhaW9rZ09BV2RVQUl6OUJGQzNFSXlUMGVKawo="
    CACHE STRING "Updater public key (Base64 of a minisign public-key file)")
set(TAMSVELO_VERSION "${PROJECT_VERSION}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.cpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.cpp @ONLY)

# tamsvelo_loopback_settings(<target>): an object of build settings for the builds of the program that
# the end-to-end tests run, so that they never leave this machine: a service address on loopback where
# nothing answers (the page's update check at start fails at once, as it does offline; the tests sign
# in at their own service through config.json) and no STUN servers, for the host and the embedded
# viewer alike. Linked before the libraries, it stands in for tamsvelo_build_settings.
set(TAMSVELO_LOOPBACK_SERVER "https://127.0.0.1:9")
function(tamsvelo_loopback_settings target)
  set(TAMSVELO_DEFAULT_SERVER ${TAMSVELO_LOOPBACK_SERVER})
  set(TAMSVELO_STUN_1 "")
  set(TAMSVELO_STUN_2 "")
  set(TAMSVELO_STUN_3 "")
  set(out ${CMAKE_BINARY_DIR}/generated/loopback/build_settings.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.cpp.in ${out} @ONLY)
  add_library(${target} OBJECT ${out})
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endfunction()
