// Program entry. Start-up proper lives in the frontend.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  std::fprintf(stdout, "korvalith: runtime without translated code; nothing to run yet\n");
  return 0;
}
