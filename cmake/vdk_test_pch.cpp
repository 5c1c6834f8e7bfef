// The unit the shared test header is precompiled for (cmake/vdk_test_program.cmake).
