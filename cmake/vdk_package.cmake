# vdk_package(NAME <target> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
#
# One static library per package folder. The target is named after the folder
# path with "_" for "/" (src/local/sshclient -> local_sshclient). Tests listed
# under TESTS build into one GoogleTest binary <target>_test, registered with
# CTest. DEPS are the package's public link dependencies; naming them
# explicitly keeps the dependency graph visible and acyclic. Test binaries
# are set up by vdk_test_program() (cmake/vdk_test_program.cmake).
function(vdk_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "vdk_package: NAME is required")
  endif()
  add_library(${P_NAME} STATIC ${P_SOURCES})
  target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
  if(VDK_BUILD_TESTS AND P_TESTS)
    add_executable(${P_NAME}_test ${P_TESTS})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    vdk_test_program(${P_NAME}_test)
    gtest_discover_tests(${P_NAME}_test
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VDK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
