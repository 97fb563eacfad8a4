# Each subsystem folder is an object library of the .cpp/.c files directly in
# it. Object libraries (not archives) so that a weak placeholder for a
# service another subsystem has not built yet is always overridden by the
# real definition once it exists.
set(KORVALITH_RUNTIME_TARGETS "" CACHE INTERNAL "")

function(korvalith_subsystem name)
  file(GLOB _srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${name}/*.cpp ${CMAKE_SOURCE_DIR}/${name}/*.c)
  list(FILTER _srcs EXCLUDE REGEX "/program_main\\.cpp$")
  if(NOT _srcs)
    return()
  endif()
  add_library(korvalith_${name} OBJECT ${_srcs})
  target_link_libraries(korvalith_${name} PUBLIC korvalith_deps)
  set(KORVALITH_RUNTIME_TARGETS ${KORVALITH_RUNTIME_TARGETS} korvalith_${name}
      CACHE INTERNAL "")
endfunction()

function(korvalith_generated dir)
  if(NOT dir)
    return()
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(NOT _srcs)
    message(FATAL_ERROR "KORVALITH_GENERATED_DIR=${dir} holds no sources")
  endif()
  add_library(korvalith_generated OBJECT ${_srcs})
  target_link_libraries(korvalith_generated PUBLIC korvalith_deps)
  target_compile_definitions(korvalith_generated PUBLIC KORVALITH_HAS_GENERATED=1)
  set(KORVALITH_RUNTIME_TARGETS ${KORVALITH_RUNTIME_TARGETS} korvalith_generated
      CACHE INTERNAL "")
endfunction()

# Object libraries reach only their direct consumers, so every executable
# links all runtime objects itself.
function(korvalith_link_runtime target)
  target_link_libraries(${target} PRIVATE ${KORVALITH_RUNTIME_TARGETS} korvalith_deps)
endfunction()
