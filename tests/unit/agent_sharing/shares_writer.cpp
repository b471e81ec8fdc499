// Saves the shares store at FILE over and over until it is killed: the crash test kills it in
// the middle of a write and checks what it left.
#include <cstdio>
#include <string>

#include "agent/sharing/shares.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: shares_writer FILE\n", stderr);
    return 2;
  }
  auto shares = dorv::agent::Shares::load(argv[1]);
  for (unsigned long i = 0;; ++i) shares->set("USB\\MOVING\\" + std::to_string(i % 7), i % 2 == 0);
}
