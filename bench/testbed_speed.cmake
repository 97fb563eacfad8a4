# The speed benchmark runs the translated test images: link them in (the
# test bed builds them only when the MIPS cross compiler is there).
if(TARGET korvalith_testbed_code AND TARGET korvalith_testbed_dispatch)
  target_sources(bench_testbed_speed PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/testbed/e2e/testbed_boot.cpp
    $<TARGET_OBJECTS:korvalith_testbed_code> $<TARGET_OBJECTS:korvalith_testbed_dispatch>)
  target_compile_definitions(bench_testbed_speed PRIVATE
    KORVALITH_TESTBED_ROM="${KORVALITH_TESTBED_ROM}" KORVALITH_TESTBED_DISC="${KORVALITH_TESTBED_DISC}"
    KORVALITH_TESTBED_HAS_DISPATCH=1)
  add_dependencies(bench_testbed_speed korvalith_testbed_images)
else()
  target_compile_definitions(bench_testbed_speed PRIVATE KORVALITH_TESTBED_NO_IMAGES=1)
endif()
