/*
 * Flushes the C++ streams before stdio, which may hold their output.
 */
#include "base/process_exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace dorv {

void exitNow(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace dorv
