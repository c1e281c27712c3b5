# Generation of the API records from their declarations (tools/gen_records.py).
#
#   quav_records(<out_var> FILES a.thrift ... [DEPENDS more.thrift ...] [INDEX dir/stem])
#
# Sets <out_var> to the generated sources of the named files, under ${CMAKE_BINARY_DIR}/gen: a
# file server/api/idl/X.thrift gives server/api/model/X.h and X.cc, any other D/X.thrift gives
# D/X.h and D/X.cc. DEPENDS names files that the named ones include. The generator rewrites only
# outputs whose text changes, and Ninja then leaves their dependents alone. INDEX adds the
# source dir/stem.cc that lists every record and enumeration of the named files
# (server/api/model/registry.h).
#
# Every generated file is a family with a number of its own among all the calls of a build, so
# that a program may link the families of several calls (model::kFamilies).

# The system's Python first: the generator needs only the standard library, and wrappers found
# earlier on the PATH (version managers' shims) cost a second at each run.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QUAV_GEN_RECORDS ${CMAKE_SOURCE_DIR}/tools/gen_records.py)

function(quav_records out_var)
  cmake_parse_arguments(R "" "INDEX" "FILES;DEPENDS" ${ARGN})
  set(headers)
  set(sources)
  set(index_args)
  get_property(family GLOBAL PROPERTY QUAV_RECORD_FAMILIES)
  if(NOT family)
    set(family 0)
  endif()
  list(LENGTH R_FILES count)
  math(EXPR next "${family} + ${count}")
  set_property(GLOBAL PROPERTY QUAV_RECORD_FAMILIES ${next})
  if(R_INDEX)
    list(APPEND sources ${CMAKE_BINARY_DIR}/gen/${R_INDEX}.cc)
    set(index_args --index ${R_INDEX})
  endif()
  foreach(idl ${R_FILES})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${idl})
    get_filename_component(dir ${rel} DIRECTORY)
    get_filename_component(stem ${rel} NAME_WE)
    if(dir STREQUAL "server/api/idl")
      set(dir server/api/model)
    endif()
    list(APPEND headers ${CMAKE_BINARY_DIR}/gen/${dir}/${stem}.h)
    list(APPEND sources ${CMAKE_BINARY_DIR}/gen/${dir}/${stem}.cc)
  endforeach()
  add_custom_command(
    OUTPUT ${headers} ${sources}
    COMMAND Python3::Interpreter ${QUAV_GEN_RECORDS} --source-root ${CMAKE_SOURCE_DIR}
            --out ${CMAKE_BINARY_DIR}/gen --family ${family} ${index_args} ${R_FILES}
    DEPENDS ${R_FILES} ${R_DEPENDS} ${QUAV_GEN_RECORDS} ${CMAKE_SOURCE_DIR}/tools/genfile.py
    COMMENT "Generating API records"
    VERBATIM)
  # The generated sources are tables and one small function per member type: instrumenting
  # them finds nothing and multiplies the build time of a full model, so sanitized builds
  # compile them plain, with line tables, and without the shared precompiled header (which is
  # built with the sanitizers). The runtime that works on them stays instrumented.
  if(QUAV_SANITIZE)
    set_source_files_properties(${sources} PROPERTIES
        SKIP_PRECOMPILE_HEADERS ON COMPILE_OPTIONS "-fno-sanitize=all;-g1")
  endif()
  set(${out_var} ${headers} ${sources} PARENT_SCOPE)
endfunction()
