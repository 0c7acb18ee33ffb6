/*
 * Process entry point: the exit status is whatever RunProcess returns.
 */
#include "channel/Process.h"

int main(int argc, char** argv) { return mh::RunProcess(argc, argv); }
