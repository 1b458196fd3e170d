// main() of a program built for the simulated module.
#include "runtime.h"

int main(int argc, char** argv) { return sim::os::program_main(argc, argv); }
