#include "collector/startup.h"

int main(int argc, char** argv) { return collector::Main(argc, argv); }
