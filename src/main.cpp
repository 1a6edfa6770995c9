/*
 * Hands the command line to runMain and exits with its result.
 */
#include "ops/entry.h"

int main(int argc, char** argv) { return tesmora::runMain(argc, argv); }
