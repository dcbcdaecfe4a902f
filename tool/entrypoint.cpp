#include "driver.hpp"

int main(int argc, char** argv) {
  return kavlo::cli::main(argc, argv);
}
