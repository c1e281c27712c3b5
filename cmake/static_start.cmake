# Release builds put into the program what every start of it would otherwise load and relocate:
# the outside libraries it runs on (ICU and its data, sqlite, re2, libsodium, libyaml, zlib,
# zstd, libarchive, libstdc++ and libgcc; fmt and toml++, whose Debian packages ship no static
# archive, in their header-only forms), so that the loader does not map and relocate a dozen
# libraries before the first line of `main`. libcurl stays a shared library loaded on the first
# request. The program stays position independent: the resident host runs from it, and its code
# keeps a random address, at the cost of relocating its tables at each start: every page of
# static data that holds a pointer is written then (a page fault each), so the large tables hold
# offsets and indices instead of pointers.
#
# Debug and sanitizer builds link the shared libraries. The choice is QUAV_STATIC_START
# (on by default in Release without sanitizers); what it costs: Debian's security updates of
# those libraries reach the program only when it is built again.
#
# deps.cmake includes this before it finds the packages (the header-only targets must exist
# before the packages' own files would define the shared ones) and calls
# quav_static_start_libraries() after.

set(quav_static_start_default OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT QUAV_SANITIZE AND NOT QUAV_FUZZ)
  set(quav_static_start_default ON)
endif()
option(QUAV_STATIC_START
       "Link the start-time libraries into the executables (Release)"
       ${quav_static_start_default})

if(QUAV_STATIC_START)
  if(QUAV_SANITIZE)
    message(FATAL_ERROR "QUAV_STATIC_START is for Release builds, not sanitizer builds")
  endif()
  # fmt's package file defines nothing when both of its targets exist already.
  foreach(t fmt::fmt fmt::fmt-header-only)
    add_library(${t} INTERFACE IMPORTED)
    set_target_properties(${t} PROPERTIES INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
  endforeach()
  # Neither does toml++'s when its target exists.
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
  set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
      INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1")
endif()

# The program itself also takes libstdc++ and libgcc from their archives. Only the program: a test or benchmark executable links shared libraries of C++ (GoogleTest,
# Google Benchmark) that bring libstdc++'s shared copy, and two copies must not share a process.
#
# Its relative relocations are packed (DT_RELR: a bitmap instead of 24 bytes each), so that the
# loader reads a few pages of them instead of some 1.5 MiB at each start. mold writes the table
# but not the version dependency on GLIBC_ABI_DT_RELR that glibc's loader asks for, so the
# program is linked with GNU ld when that one can (binutils 2.38 and glibc 2.36 on).
if(QUAV_STATIC_START)
  check_linker_flag(CXX "-fuse-ld=bfd;-Wl,-z,pack-relative-relocs" QUAV_HAVE_PACKED_RELOCS)
endif()

# The code and constant data that a start of the command line touches are placed together, in
# the order of cmake/start_order.txt (made by scripts/start-order): a page fault maps the 64 KiB
# around it, and the start's work would otherwise touch a window in every part of the program.
# Each function and each constant gets a section of its own for that, and a script given to GNU
# ld puts the listed code in front of the rest of the code and the listed constants after the
# rest of the constants, in the segment that is not executable. The code the resident host runs
# (cmake/host_order.txt, made by scripts/host-order) follows the start's, so that an idle host
# maps a few windows of code too; QUAV_HOST_ORDER=OFF links without it, as scripts/host-order
# needs (valgrind names no function of a program linked with it).
option(QUAV_HOST_ORDER "Place the resident host's code after the start's (Release)" ON)
if(QUAV_STATIC_START AND QUAV_HAVE_PACKED_RELOCS)
  add_compile_options(-ffunction-sections -fdata-sections)
  set(quav_start_order ${CMAKE_CURRENT_LIST_DIR}/start_order.txt)
  set(quav_host_order ${CMAKE_CURRENT_LIST_DIR}/host_order.txt)
  set(quav_start_order_ld ${CMAKE_BINARY_DIR}/start_order.ld)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${quav_start_order} ${quav_host_order})
  file(STRINGS ${quav_start_order} quav_start_lines REGEX "^[^#]")
  if(QUAV_HOST_ORDER)
    file(STRINGS ${quav_host_order} quav_host_lines REGEX "^[^#]")
    # A section placed for the start keeps its place there.
    list(APPEND quav_start_lines ${quav_host_lines})
    list(REMOVE_DUPLICATES quav_start_lines)
  endif()
  set(text "")
  set(rodata "")
  foreach(line IN LISTS quav_start_lines)
    # "FILE-PATTERN SECTION"; one statement each, since the linker keeps the statements' order
    # but not that of the names within one.
    string(REPLACE " " "(" statement "${line}")
    if(line MATCHES " \\.text")
      string(APPEND text "    ${statement})\n")
    else()
      string(APPEND rodata "    ${statement})\n")
    endif()
  endforeach()
  file(WRITE ${quav_start_order_ld}.new
       "SECTIONS\n{\n  .text.start :\n  {\n${text}  }\n}\nINSERT BEFORE .text;\n"
       "SECTIONS\n{\n  .rodata.start :\n  {\n${rodata}  }\n}\nINSERT AFTER .rodata;\n")
  # Written only when it changed, so that a configure run alone links nothing again.
  file(COPY_FILE ${quav_start_order_ld}.new ${quav_start_order_ld} ONLY_IF_DIFFERENT)
endif()

function(quav_static_start_executable target)
  if(QUAV_STATIC_START)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    if(QUAV_HAVE_PACKED_RELOCS)
      # The map names each input section's place, for scripts/start-order. The sections that
      # nothing reaches are left out (the code and data of the archives' members that the
      # program uses in part): what they hold of vtables and tables of pointers would
      # otherwise be relocated at each start.
      target_link_options(${target} PRIVATE -fuse-ld=bfd -Wl,-z,pack-relative-relocs
                          -Wl,--gc-sections -Wl,-T,${quav_start_order_ld}
                          -Wl,-Map=$<TARGET_FILE:${target}>.map)
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${quav_start_order_ld})
    endif()
  endif()
endfunction()

# The static archive of a library, for the targets below.
function(quav_static_archive out name)
  # find_library keeps a variable that is set already: each search starts from none.
  unset(${out})
  find_library(${out} NAMES lib${name}.a NO_CACHE)
  if(NOT ${out})
    message(FATAL_ERROR "QUAV_STATIC_START: lib${name}.a is not installed")
  endif()
  set(${out} ${${out}} PARENT_SCOPE)
endfunction()

# Points the found libraries' targets at their static archives, with what each archive needs.
function(quav_static_start_libraries)
  if(NOT QUAV_STATIC_START)
    return()
  endif()
  # Targets of find modules: one file each.
  foreach(pair "ICU::uc=icuuc" "ICU::data=icudata" "ZLIB::ZLIB=z")
    string(REPLACE "=" ";" pair ${pair})
    list(GET pair 0 target)
    list(GET pair 1 name)
    quav_static_archive(archive ${name})
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${archive}
                          IMPORTED_LOCATION_RELEASE ${archive} IMPORTED_LOCATION_DEBUG ${archive})
  endforeach()
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data m Threads::Threads)
  # Targets of pkg-config: the archive and the libraries it needs.
  quav_static_archive(sqlite sqlite3)
  set_target_properties(PkgConfig::SQLITE3 PROPERTIES
      INTERFACE_LINK_LIBRARIES "${sqlite};ZLIB::ZLIB;m;${CMAKE_DL_LIBS};Threads::Threads")
  quav_static_archive(re2 re2)
  set_target_properties(PkgConfig::RE2 PROPERTIES
      INTERFACE_LINK_LIBRARIES "${re2};Threads::Threads")
  quav_static_archive(sodium sodium)
  set_target_properties(PkgConfig::SODIUM PROPERTIES
      INTERFACE_LINK_LIBRARIES "${sodium};Threads::Threads")
  quav_static_archive(yaml yaml)
  set_target_properties(PkgConfig::YAML PROPERTIES INTERFACE_LINK_LIBRARIES "${yaml}")
  # libarchive, with what the members the program calls need: its zip reader takes deflate,
  # bzip2, xz and zstd entries and decrypts with nettle. An archive's members that nothing calls
  # are not linked, and with them what pkg-config names for the rest (lz4, libacl for the disk),
  # which need not be installed as archives. libxml2 is named only for the writers that tests
  # call (any writer brings in the table of every format, xar's among them); the program
  # writes no archive and links none of it.
  quav_static_archive(libarchive archive)
  quav_static_archive(xml2 xml2)
  quav_static_archive(nettle nettle)
  quav_static_archive(lzma lzma)
  quav_static_archive(bz2 bz2)
  set(needs ${libarchive} ${xml2} ${nettle} ${lzma} ${bz2} PkgConfig::ZSTD ICU::uc ZLIB::ZLIB m
      Threads::Threads)
  set_target_properties(PkgConfig::LIBARCHIVE PROPERTIES INTERFACE_LINK_LIBRARIES "${needs}")
endfunction()
