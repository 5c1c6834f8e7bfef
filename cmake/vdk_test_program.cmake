# vdk_test_program(<target>): what every test program's own units share.
# vdk_package() calls it for <target>_test; test programs declared by hand
# call it themselves.
#
# - Coverage hooks for the fuzz targets are left out of test units: nothing
#   fuzzes them, and the hooks cost a sixth of their compile.
function(vdk_test_program target)
  if(VDK_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()
