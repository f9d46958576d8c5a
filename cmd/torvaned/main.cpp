#include <cstdio>

int main(int, char**) {
  std::puts("torvaned: start-up is not built yet");
  return 0;
}
