# The identity benchmark starts from the test bed's boot disc (when the
# test bed is built) and keeps its 700 MiB discs in the build folder.
if(TARGET korvalith_testbed_images)
  target_compile_definitions(bench_disc_identity PRIVATE
    KORVALITH_TESTBED_IDLE_DISC="${KORVALITH_TESTBED_IDLE_DISC}"
    KORVALITH_BENCH_DISC_DIR="${CMAKE_BINARY_DIR}/bench_discs")
  add_dependencies(bench_disc_identity korvalith_testbed_images)
endif()
