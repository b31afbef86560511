# Build helpers shared by every component.

# Flags of the shipped code: no exceptions, no RTTI, hidden symbols, a section per function and
# object (the link drops the unused ones), warnings that matter on a 32-bit big-endian target
# (conversions) as errors. A Release build optimises it like RelWithDebInfo (-O2, the level the
# benchmarks measure) rather than -O3, whose inlining and unrolling make the objects a tenth
# larger for the flash of the target.
set(RUZ_LIB_FLAGS -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden
    -ffunction-sections -fdata-sections $<$<CONFIG:Release>:-O2>
    -Wall -Wextra -Wconversion -Wshadow -Wcast-align -Wno-missing-field-initializers)
# clang's -Wconversion also reports sign changes, which GCC's (for C++) leaves out; keep both
# compilers to the same set.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND RUZ_LIB_FLAGS -Wno-sign-conversion)
endif()
if(RUZ_WERROR)
  list(APPEND RUZ_LIB_FLAGS -Werror)
endif()
# Source paths in the objects (allocator tags, crash reports, debug info) are relative to the tree,
# "sharedlibs/duzuveroz/netlink/ctx.cpp", whether the compiler was given them absolute or, from a
# build directory inside the tree, relative to it.
file(RELATIVE_PATH ruz_build_to_src ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" ruz_build_to_src "${ruz_build_to_src}")
list(APPEND RUZ_LIB_FLAGS -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(ruz_build_to_src)
  list(APPEND RUZ_LIB_FLAGS -ffile-prefix-map=${ruz_build_to_src}/=)
endif()

# The platform components, in dependency order. The platform directory builds each one that is
# there, the library links every one built, and the ABI check allows exactly their objects (and
# libc's) as NEEDED entries.
set(RUZ_PLATFORM_COMPONENTS ulkcsock ulkipc daemonctl hwwatchdog)

# Installed programs find the shared objects, and the objects each other, wherever the tree is
# unpacked (a staging prefix, a firmware root); the pkg-config files name their prefix relative to
# where they lie (pkg-config's pcfiledir).
file(RELATIVE_PATH ruz_bin_to_lib /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
set(CMAKE_INSTALL_RPATH "$ORIGIN/${ruz_bin_to_lib}")
file(RELATIVE_PATH ruz_pc_to_prefix /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" ruz_pc_to_prefix "${ruz_pc_to_prefix}")

# ruz_component(NAME <target> SOURCES_DIR <dir> MAP <version script> SONAME <soname>
#               DESCRIPTION <text> [INCLUDE <dirs>] [LINK <static targets>]
#               [SHARED_LINK <targets>] [REQUIRES <targets>] [SIZE_SOURCES <globs>])
# Compiles the sources once (<target>_objects, position-independent, hidden symbols) into both
# <target>_static, a PIC archive the tests link (internals visible to them), and <target>, the
# shared object with exactly the symbols of its version script. The C++ runtime pieces are linked
# statically so the object needs only libc and our own components; the shared object alone also
# gets the aborting definitions of the runtime's throwing helpers (platform/runtime/nothrow.cpp),
# so none of the runtime's exception machinery is linked in, and unused sections are dropped.
# REQUIRES names the components whose headers the public headers include: users of <target> get
# them too. SIZE_SOURCES (globs relative to SOURCES_DIR) are the cold code: set-up, requests,
# diagnostics, run a few times a day, not once a message; a Release build optimises them for size
# (-Os) and the rest, the paths every message or look-up takes, for speed.
# Installed (GNUInstallDirs): the real file <soname>.<minor>.<patch> (the project's minor and
# patch), the SONAME link and the development link lib<name>.so that -l<name> finds, also where
# the SONAME does not begin with "lib" (ruzovivirevo.so.2); the headers of INCLUDE, all components
# into one include tree; <target>.pc; the imported target ruzovivirevo::<target> (package.cmake).
# What a user must define to share the library's C ABI: on 32-bit glibc, 64-bit time_t and off_t,
# which the target's build defines (musl and 64-bit systems have them anyway). The .pc files and
# the CMake package pass them on.
set(RUZ_USER_DEFINITIONS "")
if(CMAKE_C_FLAGS MATCHES "_TIME_BITS=64")
  set(RUZ_USER_DEFINITIONS _TIME_BITS=64 _FILE_OFFSET_BITS=64)
endif()
set(ruz_pc_cflags "")
foreach(d ${RUZ_USER_DEFINITIONS})
  string(APPEND ruz_pc_cflags " -D${d}")
endforeach()

function(ruz_component)
  cmake_parse_arguments(C "" "NAME;SOURCES_DIR;MAP;SONAME;DESCRIPTION"
      "INCLUDE;LINK;SHARED_LINK;REQUIRES;SIZE_SOURCES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${C_SOURCES_DIR}/*.cpp ${C_SOURCES_DIR}/*.c)
  list(TRANSFORM C_SIZE_SOURCES PREPEND ${C_SOURCES_DIR}/)
  if(C_SIZE_SOURCES)
    file(GLOB cold CONFIGURE_DEPENDS ${C_SIZE_SOURCES})
    set_source_files_properties(${cold} PROPERTIES COMPILE_OPTIONS $<$<CONFIG:Release>:-Os>)
  endif()
  add_library(${C_NAME}_objects OBJECT ${srcs})
  target_include_directories(${C_NAME}_objects PUBLIC ${C_INCLUDE} PRIVATE ${C_SOURCES_DIR})
  target_compile_options(${C_NAME}_objects PRIVATE ${RUZ_LIB_FLAGS})
  target_link_libraries(${C_NAME}_objects PUBLIC ${C_LINK})
  add_library(${C_NAME}_static STATIC $<TARGET_OBJECTS:${C_NAME}_objects>)
  target_include_directories(${C_NAME}_static PUBLIC ${C_INCLUDE})
  target_link_libraries(${C_NAME}_static PUBLIC ${C_LINK} pthread)
  if(RUZ_FUZZ)
    return()
  endif()
  if(NOT C_SONAME MATCHES "^(lib)?([A-Za-z0-9_]+)\\.so\\.([0-9]+)$")
    message(FATAL_ERROR "${C_NAME}: SONAME ${C_SONAME} is not [lib]<name>.so.<major>")
  endif()
  set(prefix "${CMAKE_MATCH_1}")
  set(base "${CMAKE_MATCH_2}")
  set(major "${CMAKE_MATCH_3}")
  add_library(${C_NAME} SHARED $<TARGET_OBJECTS:${C_NAME}_objects>
              ${PROJECT_SOURCE_DIR}/platform/runtime/nothrow.cpp)
  target_include_directories(${C_NAME} PUBLIC "$<BUILD_INTERFACE:${C_INCLUDE}>"
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_options(${C_NAME} PRIVATE ${RUZ_LIB_FLAGS})
  target_link_libraries(${C_NAME} PRIVATE ${C_SHARED_LINK} pthread INTERFACE ${C_REQUIRES})
  target_compile_definitions(${C_NAME} INTERFACE ${RUZ_USER_DEFINITIONS})
  set_target_properties(${C_NAME} PROPERTIES PREFIX "${prefix}" OUTPUT_NAME ${base}
      SOVERSION ${major} VERSION ${major}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
      INSTALL_RPATH "$ORIGIN" LINK_DEPENDS ${C_MAP})
  target_link_options(${C_NAME} PRIVATE -Wl,--version-script=${C_MAP}
      -Wl,--no-undefined -Wl,-z,defs -Wl,-z,now -Wl,--gc-sections -static-libstdc++ -static-libgcc)
  set_property(GLOBAL APPEND PROPERTY RUZ_SHARED_OBJECTS
      "$<TARGET_FILE:${C_NAME}>|${C_MAP}|${C_SONAME}|${C_SOURCES_DIR}")

  install(TARGETS ${C_NAME} EXPORT ruzovivirevoTargets
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
  set(devlink ${CMAKE_CURRENT_BINARY_DIR}/lib${base}.so)
  file(CREATE_LINK ${C_SONAME} ${devlink} SYMBOLIC)
  install(FILES ${devlink} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  foreach(dir ${C_INCLUDE})
    install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
  endforeach()
  set(private ${C_SHARED_LINK})
  if(C_REQUIRES)
    list(REMOVE_ITEM private ${C_REQUIRES})
  endif()
  list(JOIN C_REQUIRES " " pc_requires)
  list(JOIN private " " pc_requires_private)
  set(pc_name ${C_NAME})
  set(pc_description "${C_DESCRIPTION}")
  set(pc_lib ${base})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/component.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${C_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${C_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
