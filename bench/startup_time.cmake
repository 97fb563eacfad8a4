# The start-up benchmark starts the real program built with the test bed's
# images (when the test bed is built), and a floor: a program that only loads
# the same shared libraries.
add_executable(bench_startup_floor ${CMAKE_CURRENT_SOURCE_DIR}/startup_floor.c)
target_link_options(bench_startup_floor PRIVATE -Wl,--no-as-needed)
target_link_libraries(bench_startup_floor PRIVATE korvalith_deps)
target_compile_definitions(bench_startup_time PRIVATE
  KORVALITH_STARTUP_FLOOR="$<TARGET_FILE:bench_startup_floor>")
add_dependencies(bench_startup_time bench_startup_floor)
if(KORVALITH_TESTBED_PROGRAM_TARGET)
  target_compile_definitions(bench_startup_time PRIVATE
    KORVALITH_TESTBED_PROGRAM="${KORVALITH_TESTBED_PROGRAM}"
    KORVALITH_TESTBED_IDLE_DISC="${KORVALITH_TESTBED_IDLE_DISC}"
    KORVALITH_BENCH_DISC_DIR="${CMAKE_BINARY_DIR}/bench_discs")
  add_dependencies(bench_startup_time ${KORVALITH_TESTBED_PROGRAM_TARGET} korvalith_testbed_images)
endif()
