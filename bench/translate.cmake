# The translation benchmark runs the test translator on the test images the
# guest test bed builds.
if(KORVALITH_TESTBED_READY)
  target_compile_definitions(bench_translate PRIVATE
    KORVALITH_PYTHON_EXE="${KORVALITH_PYTHON}"
    KORVALITH_TRANSLATOR="${KORVALITH_TEST_TRANSLATOR}"
    KORVALITH_TESTBED_ROM="${KORVALITH_TESTBED_ROM}"
    KORVALITH_TESTBED_BIOS_ELF="${KORVALITH_TESTBED_DIR}/bios/testbios.elf"
    KORVALITH_TESTBED_PROG_ELF="${KORVALITH_TESTBED_PROG_ELF}"
    KORVALITH_BENCH_TMP="${CMAKE_CURRENT_BINARY_DIR}/tmp_translate")
  add_dependencies(bench_translate korvalith_testbed_images)
else()
  target_compile_definitions(bench_translate PRIVATE KORVALITH_TESTBED_NO_IMAGES=1)
endif()
