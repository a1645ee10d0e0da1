/*
 * Hands the command line to ctl::Main and returns its result.
 */
#include "ctl/ctl.h"

int main(int argc, char** argv) { return ctl::Main(argc, argv); }
