/*
 * Hands run_main every argument except the program name and returns its exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "sim/app.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kavlo::sim::run_main(args, std::cout, std::cerr);
}
