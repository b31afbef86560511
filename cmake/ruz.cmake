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

# The platform components, in dependency order. The platform directory builds each one that is
# there, the library links every one built, and the ABI check allows exactly their objects (and
# libc's) as NEEDED entries.
set(RUZ_PLATFORM_COMPONENTS ulkcsock ulkipc daemonctl hwwatchdog)

# ruz_component(NAME <target> SOURCES_DIR <dir> MAP <version script> SONAME <soname>
#               [OUTPUT <file name>] [INCLUDE <dirs>] [LINK <static targets>] [SHARED_LINK <targets>])
# Compiles the sources once (<target>_objects, position-independent, hidden symbols) into both
# <target>_static, a PIC archive the tests link (internals visible to them), and <target>, the
# shared object with exactly the symbols of its version script. The C++ runtime pieces are linked
# statically so the object needs only libc and our own components; the shared object alone also
# gets the aborting definitions of the runtime's throwing helpers (platform/runtime/nothrow.cpp),
# so none of the runtime's exception machinery is linked in, and unused sections are dropped.
function(ruz_component)
  cmake_parse_arguments(C "" "NAME;SOURCES_DIR;MAP;SONAME;OUTPUT" "INCLUDE;LINK;SHARED_LINK" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${C_SOURCES_DIR}/*.cpp ${C_SOURCES_DIR}/*.c)
  add_library(${C_NAME}_objects OBJECT ${srcs})
  target_include_directories(${C_NAME}_objects PUBLIC ${C_INCLUDE} PRIVATE ${C_SOURCES_DIR})
  target_compile_options(${C_NAME}_objects PRIVATE ${RUZ_LIB_FLAGS})
  target_link_libraries(${C_NAME}_objects PUBLIC ${C_LINK})
  add_library(${C_NAME}_static STATIC $<TARGET_OBJECTS:${C_NAME}_objects>)
  target_include_directories(${C_NAME}_static PUBLIC ${C_INCLUDE})
  target_link_libraries(${C_NAME}_static PUBLIC ${C_LINK} pthread)
  if(NOT RUZ_FUZZ)
    add_library(${C_NAME} SHARED $<TARGET_OBJECTS:${C_NAME}_objects>
                ${PROJECT_SOURCE_DIR}/platform/runtime/nothrow.cpp)
    target_include_directories(${C_NAME} PUBLIC ${C_INCLUDE})
    target_compile_options(${C_NAME} PRIVATE ${RUZ_LIB_FLAGS})
    target_link_libraries(${C_NAME} PRIVATE ${C_SHARED_LINK} pthread)
    set_target_properties(${C_NAME} PROPERTIES NO_SONAME ON PREFIX "" SUFFIX ""
        OUTPUT_NAME ${C_OUTPUT} LINK_DEPENDS ${C_MAP})
    target_link_options(${C_NAME} PRIVATE -Wl,-soname,${C_SONAME} -Wl,--version-script=${C_MAP}
        -Wl,--no-undefined -Wl,-z,defs -Wl,-z,now -Wl,--gc-sections -static-libstdc++ -static-libgcc)
    set_property(GLOBAL APPEND PROPERTY RUZ_SHARED_OBJECTS
        "$<TARGET_FILE:${C_NAME}>|${C_MAP}|${C_SONAME}|${C_SOURCES_DIR}")
  endif()
endfunction()
