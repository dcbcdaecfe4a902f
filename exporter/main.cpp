/*
 * Program entry point: passes argc and argv to the exporter's main and returns its result as the
 * process exit status.
 */
#include "exporter/app.hpp"

int main(int argc, char** argv) {
  return kavlo::exporter::main(argc, argv);
}
