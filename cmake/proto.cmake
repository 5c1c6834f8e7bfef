# vdk_proto_library(NAME <target> PROTOS <file.proto>... [GRPC])
#
# Compiles .proto files from proto/ into C++ in the build tree (never into
# git) and makes a static library of them. With GRPC the service stubs are
# generated too. Include the headers as "<name>.pb.h" / "<name>.grpc.pb.h".
find_package(Protobuf REQUIRED)
find_program(VDK_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

function(vdk_proto_library)
  cmake_parse_arguments(P "GRPC" "NAME" "PROTOS" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/proto_gen)
  file(MAKE_DIRECTORY ${out_dir})
  set(sources)
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR}/proto)
    get_filename_component(stem ${proto} NAME_WE)
    set(outs ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h)
    set(args --cpp_out=${out_dir})
    if(P_GRPC)
      list(APPEND outs ${out_dir}/${stem}.grpc.pb.cc ${out_dir}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${out_dir} --plugin=protoc-gen-grpc=${VDK_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc ${args} -I ${PROJECT_SOURCE_DIR}/proto ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "Compiling ${proto}"
      VERBATIM)
    list(APPEND sources ${outs})
  endforeach()
  add_library(${P_NAME} STATIC ${sources})
  target_include_directories(${P_NAME} SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${P_NAME} PUBLIC protobuf::libprotobuf)
  if(P_GRPC)
    find_package(gRPC CONFIG REQUIRED)
    target_link_libraries(${P_NAME} PUBLIC gRPC::grpc++)
  endif()
  # Generated code is not ours to fix; keep its warnings out of -Werror.
  target_compile_options(${P_NAME} PRIVATE -w)
endfunction()
