/*
 * Passes the process arguments to run_kiv and returns its exit status.
 */
#include "kiv/kiv.hpp"

int main(int argc, char** argv) { return kiv::run_kiv(argc, argv); }
