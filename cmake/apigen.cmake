# vdk_apigen(OUT_VAR NAMESPACE <ns> DIR <dir> FILES <yaml>...
#            [SERVICE_BASES <SERVICE=HEADER:CLASS>...])
#
# Runs tools/apigen on the description files at build time. Each F.yaml
# becomes <dir>/apiclient/gen/F.h and F.cpp in the build tree; the list of
# generated .cpp files is returned in OUT_VAR. The service types of the
# operations go to <dir>/apiclient/gen/services_<ns>.h. The generator is Python 3 with
# Debian's PyYAML, so it runs with the system interpreter, not whatever
# python3 comes first on PATH.
set(VDK_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with PyYAML, for tools/apigen")
function(vdk_apigen out_var)
  cmake_parse_arguments(A "" "NAMESPACE;DIR" "FILES;SERVICE_BASES" ${ARGN})
  file(GLOB gen_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/apigen/*.py)
  set(outputs ${A_DIR}/apiclient/gen/services_${A_NAMESPACE}.h)
  set(sources)
  set(base_args)
  foreach(b IN LISTS A_SERVICE_BASES)
    list(APPEND base_args --service-base ${b})
  endforeach()
  foreach(f IN LISTS A_FILES)
    get_filename_component(stem ${f} NAME_WE)
    list(APPEND outputs ${A_DIR}/apiclient/gen/${stem}.h ${A_DIR}/apiclient/gen/${stem}.cpp)
    list(APPEND sources ${A_DIR}/apiclient/gen/${stem}.cpp)
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${VDK_PYTHON} ${PROJECT_SOURCE_DIR}/tools/apigen/apigen.py
            --out ${A_DIR} --namespace ${A_NAMESPACE} --root ${PROJECT_SOURCE_DIR}
            ${base_args} ${A_FILES}
    DEPENDS ${A_FILES} ${gen_sources}
    COMMENT "Generating API records (${A_NAMESPACE})"
    VERBATIM)
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()
