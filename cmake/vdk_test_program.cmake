# vdk_test_program(<target>): what every test program's own units share.
# vdk_package() calls it for <target>_test; test programs declared by hand
# call it themselves.
#
# - Coverage hooks for the fuzz targets are left out of test units: nothing
#   fuzzes them, and the hooks cost a sixth of their compile.
# - A precompiled header. Most of a test unit's compile is spent reading
#   GoogleTest, GoogleMock, nlohmann::json and the standard library before
#   its own first line; each test program takes them from one header
#   compiled once (target vdk_test_pch). Its compile options must match the
#   header's (the options are the tree's own); definitions of its own beside
#   them are fine. Units must still include what they use: GCC's pass
#   (scripts/gcc-check.py) and a build with -DVDK_PCH=OFF compile them
#   without the header.
#
# Precompiled headers are clang's only (the dev build's): GCC's own are
# several times larger and slower to load.
option(VDK_PCH "Precompile the headers every test unit includes (clang)" ON)

if(VDK_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # ccache can only reuse a precompiled header without time stamps in it.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

if(VDK_PCH AND VDK_BUILD_TESTS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_library(vdk_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/vdk_test_pch.cpp)
  # A precompiled header serves only units of the same language options,
  # threads among them: every test program is built for threads.
  target_link_libraries(vdk_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
  # ccache serves the header's users in every clone of the tree, wherever
  # it lies (cmake/pch_launcher.py).
  set(VDK_PCH_LAUNCHER "${VDK_PYTHON};${PROJECT_SOURCE_DIR}/cmake/pch_launcher.py;${CMAKE_CXX_COMPILER_LAUNCHER}")
  set_target_properties(vdk_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${VDK_PCH_LAUNCHER}")
  target_compile_options(vdk_test_pch PRIVATE -pthread $<$<BOOL:${VDK_BUILD_FUZZ}>:-fno-sanitize=fuzzer-no-link>)
  target_precompile_headers(vdk_test_pch PRIVATE
    <gmock/gmock.h>
    <gtest/gtest.h>
    <nlohmann/json.hpp>
    <algorithm>
    <array>
    <atomic>
    <chrono>
    <cstdint>
    <cstring>
    <expected>
    <filesystem>
    <fstream>
    <functional>
    <map>
    <memory>
    <optional>
    <set>
    <span>
    <sstream>
    <string>
    <string_view>
    <thread>
    <unordered_map>
    <utility>
    <variant>
    <vector>)
endif()

function(vdk_test_program target)
  if(VDK_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  if(TARGET vdk_test_pch)
    target_precompile_headers(${target} REUSE_FROM vdk_test_pch)
    target_compile_options(${target} PRIVATE -pthread)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${VDK_PCH_LAUNCHER}")
  endif()
endfunction()
