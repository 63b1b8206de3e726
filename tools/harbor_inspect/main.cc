/*
 * Runs the command line on the standard streams and returns its status.
 */
#include <iostream>

#include "commands.h"

int main(int argc, char** argv) {
  const int status = harbor::inspect::Run(argc, argv, std::cout, std::cerr);
  // Flushed before the test below, since buffered output may fail only now, for instance on a full
  // disk.
  std::cout.flush();
  return std::cout ? status : harbor::inspect::kExitFailed;
}
