# Third-party libraries of the Windows build: the static prefix from scripts/windows/build-deps
# (found through its pkg-config files), plus header-only Boost and nlohmann/json taken from the
# build machine's packages. Targets carry the names the Linux build uses, so src/ links the same.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(NOT TAMSVELO_WIN_PREFIX OR NOT EXISTS ${TAMSVELO_WIN_PREFIX}/lib/pkgconfig)
  message(FATAL_ERROR "TAMSVELO_WIN_PREFIX must name the prefix scripts/windows/build-deps prints")
endif()

# Only the two header trees, never /usr/include itself: the rest of it describes Linux.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(tree boost nlohmann)
  file(CREATE_LINK /usr/include/${tree} ${host_headers}/${tree} SYMBOLIC)
endforeach()
add_library(Boost::boost INTERFACE IMPORTED)
target_include_directories(Boost::boost SYSTEM INTERFACE ${host_headers})
# Asio on Windows: Winsock, and the Windows version whose socket calls it may use.
# BOOST_ASIO_HAS_PTHREADS: left to itself, Asio runs its internal threads (thread_pool's, the timer
# service's) on pthreads in a source that included <pthread.h> (any standard threading header does)
# before Asio and on Windows threads in one that did not. The two layouts then share inline
# functions, so a pool could be joined as the other kind of thread: waiting on whatever handle its
# bytes happened to name, which hung a runtime's shutdown now and then. One choice for every source.
target_compile_definitions(Boost::boost INTERFACE _WIN32_WINNT=0x0A00 NOMINMAX BOOST_ASIO_HAS_PTHREADS)
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_headers})

# tamsvelo_static_package(<target> <pkg-config modules...>): an imported target with what
# `pkg-config --static` gives (static libraries need their private dependencies on the link line).
function(tamsvelo_static_package target)
  # pkg_check_modules keeps its results in the cache under the prefix: one prefix per target.
  string(MAKE_C_IDENTIFIER "WIN_${target}" p)
  pkg_check_modules(${p} REQUIRED ${ARGN})
  add_library(${target} INTERFACE IMPORTED)
  target_include_directories(${target} SYSTEM INTERFACE ${${p}_STATIC_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${${p}_STATIC_CFLAGS_OTHER})
  target_link_libraries(${target} INTERFACE ${${p}_STATIC_LDFLAGS})
endfunction()

tamsvelo_static_package(OpenSSL::Crypto libcrypto)
tamsvelo_static_package(OpenSSL::SSL libssl)
tamsvelo_static_package(PkgConfig::SODIUM libsodium)
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
tamsvelo_static_package(PkgConfig::OPENH264 openh264)
tamsvelo_static_package(PkgConfig::GST
  gstreamer-1.0 gstreamer-app-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0 gstreamer-rtp-1.0)
tamsvelo_static_package(PkgConfig::NICE nice)
