/*
 * Runs the tool, then exits with its status through exit_without_teardown.
 */
#include "tool/driver.hpp"
#include "tool/startup/exit.hpp"

int main(int argc, char** argv) {
  kavlo::cli::exit_without_teardown(kavlo::cli::main(argc, argv));
}
