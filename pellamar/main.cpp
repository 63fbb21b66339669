// Pellamar, the core service.
#include "PellamarStartup.h"

int main(int argc, char** argv) { return run_pellamar(argc, argv); }
