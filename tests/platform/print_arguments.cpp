// Prints each argument it was given between brackets, one per line, and exits with their number:
// the far side of the process tests, which check that arguments arrive as they were passed.
#include <cstdio>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("[%s]\n", argv[i]);
  return argc - 1;
}
