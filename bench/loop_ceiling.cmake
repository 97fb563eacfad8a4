# The loop ceiling runs the translated test images.
korvalith_bench_link_testbed(bench_loop_ceiling)
