/* Loaded by the dynamic-library tests. */
int korvalith_test_plugin_answer(int x) { return x * 2 + 1; }
