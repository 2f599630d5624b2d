// pingstub: a console program that only announces that it ran. Arguments are ignored.
#include <cstdio>

int main() {
  std::printf("\npingstub.Main.Entry!");
  std::printf("\npingstub is executed!");
  return 0;
}
