// vorsel-agent: the program's entry point.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("vorsel-agent\n");
  return 0;
}
