// main.cpp -- the tarnwick daemon's entry point.
#include "gateway.h"

int main(int argc, char** argv) { return tarnwick::run(argc, argv); }
