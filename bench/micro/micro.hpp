// The micro-benchmarks of one executable, each a subcommand of `micro`:
// each takes its own arguments (argv[0] is the subcommand's name) and
// returns the process's exit status.
#pragma once

int rrdtoolMain(int argc, char** argv);
int urlcodeMain(int argc, char** argv);
int wakeMain(int argc, char** argv);
int spawnMain(int argc, char** argv);
