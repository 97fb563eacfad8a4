# Each subsystem folder is an object library of the .cpp/.c files directly in
# it. Object libraries (not archives) so that a weak placeholder for a
# service another subsystem has not built yet is always overridden by the
# real definition once it exists.
set(KORVALITH_RUNTIME_TARGETS "" CACHE INTERNAL "")

# korvalith_precompile(<target> <header>...): the C++ objects of <target>
# start from these headers precompiled (with KORVALITH_PCH).
function(korvalith_precompile target)
  if(NOT KORVALITH_PCH)
    return()
  endif()
  foreach(h ${ARGN})
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<${h}$<ANGLE-R>>")
  endforeach()
endfunction()

# Subsystems most of whose objects read TOML.
set(KORVALITH_TOML_SUBSYSTEMS config frontend render_gl mods)
# Subsystems no fuzz target reaches through outside input: the fuzz targets
# link their plain objects.
set(KORVALITH_UNFUZZED_SUBSYSTEMS platform geometry render_gl)
set(KORVALITH_FUZZ_RUNTIME_TARGETS "" CACHE INTERNAL "")

function(korvalith_subsystem_objects target name srcs)
  add_library(${target} OBJECT ${srcs})
  target_link_libraries(${target} PUBLIC korvalith_deps)
  target_compile_options(${target} PRIVATE ${ARGN})
  if(name IN_LIST KORVALITH_TOML_SUBSYSTEMS)
    korvalith_precompile(${target} toml.hpp)
  endif()
endfunction()

function(korvalith_subsystem name)
  file(GLOB _srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${name}/*.cpp ${CMAKE_SOURCE_DIR}/${name}/*.c)
  list(FILTER _srcs EXCLUDE REGEX "/program_main\\.cpp$")
  if(NOT _srcs)
    return()
  endif()
  korvalith_subsystem_objects(korvalith_${name} ${name} "${_srcs}")
  set(KORVALITH_RUNTIME_TARGETS ${KORVALITH_RUNTIME_TARGETS} korvalith_${name}
      CACHE INTERNAL "")
  # Coverage feedback slows every branch and compare (the program under the
  # tests ran four times slower with it), so only the fuzz targets get it,
  # from a second copy of the objects.
  set(_fuzzed korvalith_${name})
  if(KORVALITH_FUZZ_COVERAGE AND NOT name IN_LIST KORVALITH_UNFUZZED_SUBSYSTEMS)
    set(_fuzzed korvalith_${name}_cov)
    korvalith_subsystem_objects(${_fuzzed} ${name} "${_srcs}" ${KORVALITH_FUZZ_COVERAGE})
  endif()
  set(KORVALITH_FUZZ_RUNTIME_TARGETS ${KORVALITH_FUZZ_RUNTIME_TARGETS} ${_fuzzed}
      CACHE INTERNAL "")
endfunction()

# The test bed's own generated folder of this build: its sources are written
# at build time, so they are named by the test bed instead of found by a
# glob at configure time.
function(korvalith_is_testbed_output dir out)
  get_filename_component(_dir "${dir}" ABSOLUTE)
  set(${out} OFF PARENT_SCOPE)
  if(_dir STREQUAL "${CMAKE_BINARY_DIR}/testbed/generated")
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

function(korvalith_generated dir)
  set(KORVALITH_TESTBED_IN_RUNTIME OFF CACHE INTERNAL "")
  if(NOT dir)
    return()
  endif()
  korvalith_is_testbed_output("${dir}" _testbed)
  if(_testbed)
    if(NOT KORVALITH_TESTBED_READY)
      message(FATAL_ERROR "KORVALITH_GENERATED_DIR=${dir} is the test bed's output, but the test "
              "bed is off (KORVALITH_TESTBED=OFF or no MIPS cross compiler)")
    endif()
    set(_srcs ${KORVALITH_TESTBED_TRANSLATED_SOURCES})
  else()
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  endif()
  if(NOT _srcs)
    message(FATAL_ERROR "KORVALITH_GENERATED_DIR=${dir} holds no sources")
  endif()
  add_library(korvalith_generated OBJECT ${_srcs})
  target_link_libraries(korvalith_generated PUBLIC korvalith_deps)
  target_compile_definitions(korvalith_generated PUBLIC KORVALITH_HAS_GENERATED=1)
  if(_testbed)
    add_dependencies(korvalith_generated korvalith_testbed_images)
  endif()
  set(KORVALITH_TESTBED_IN_RUNTIME ${_testbed} CACHE INTERNAL "")
  set(KORVALITH_RUNTIME_TARGETS ${KORVALITH_RUNTIME_TARGETS} korvalith_generated
      CACHE INTERNAL "")
endfunction()

# A program: program_main.cpp's target linked with every runtime object.
# Its files beside it: the window icon, and, for a build of the test bed's
# images, that BIOS as the bundled image it ships.
function(korvalith_program target)
  korvalith_link_runtime(${target})
  if(KORVALITH_SANITIZE)
    # Leak reports name the system library behind an allocation (see
    # tests/lsan.supp); the tests run the programs too.
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/keep_libraries_mapped.cpp)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/assets
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/assets/korvalith.png
            $<TARGET_FILE_DIR:${target}>/assets/korvalith.png
    VERBATIM)
  if(ARGN)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/bios
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ARGN}
              $<TARGET_FILE_DIR:${target}>/bios/openbios.bin
      VERBATIM)
  endif()
endfunction()

# Object libraries reach only their direct consumers, so every executable
# links all runtime objects itself.
function(korvalith_link_runtime target)
  target_link_libraries(${target} PRIVATE ${KORVALITH_RUNTIME_TARGETS} korvalith_deps)
endfunction()

# The runtime without any translated code: unit tests and fuzz targets bring
# their own stand-ins (a BIOS registry, dispatch tables), so they link the
# same objects whichever generated folder the program was configured with.
# korvalith_link_runtime_only(<target> FUZZ) links the objects built with
# coverage feedback.
function(korvalith_link_runtime_only target)
  if(ARGV1 STREQUAL "FUZZ")
    set(_targets ${KORVALITH_FUZZ_RUNTIME_TARGETS})
  else()
    set(_targets ${KORVALITH_RUNTIME_TARGETS})
    list(REMOVE_ITEM _targets korvalith_generated)
  endif()
  target_link_libraries(${target} PRIVATE ${_targets} korvalith_deps)
  if(TARGET korvalith_generated)
    # What the program beside them was built with (the setup-host test reads it).
    target_compile_definitions(${target} PRIVATE KORVALITH_HAS_GENERATED=1)
  endif()
endfunction()
