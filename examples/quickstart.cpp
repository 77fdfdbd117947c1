// A first look at tesslet from an application's side. It uses only the
// installed headers and the shared library.
#include <tesslet/tesslet.h>

#include <iostream>

int main() {
  tesslet::Time epoch(0);
  std::cout << tesslet::to_string(epoch) << '\n';
  return tesslet::to_string(epoch) == "Time(0)" ? 0 : 1;
}
