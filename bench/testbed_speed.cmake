# The speed benchmark runs the translated test images.
korvalith_bench_link_testbed(bench_testbed_speed)
