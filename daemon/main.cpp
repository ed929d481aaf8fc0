/*
 * Entry point: passes the command line unchanged to run_daemon.
 */
#include "lifecycle.h"

int main(int argc, char** argv) { run_daemon(argc, argv); }
