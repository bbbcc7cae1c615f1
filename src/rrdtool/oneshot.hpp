// One-shot rrdtool runs through the shell: the command string and its
// quoting, and a run under a deadline that always reaps its child.
// Components take plain option records and read no global configuration.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/body.hpp"
#include "core/error.hpp"
#include "core/loop.hpp"
#include "core/task.hpp"

namespace tarvex::rrdtool {

struct RunOptions {
  std::string RRDToolCommand;           // shell text, for example "exec rrdtool"
  std::chrono::nanoseconds Timeout{0};  // must be positive
  std::string Shell;                    // the shell program, for example "/bin/sh"
};

// The POSIX-shell single-quoted form of one word: "''" for an empty word,
// the word unchanged when made only of ASCII letters, digits and _@%+=:,./-,
// else the word in single quotes with each ' written as '"'"'.
std::string shellQuote(std::string_view word);

// rrdtoolCommand, then for each argument a space and its shellQuote form.
std::string shellCommandString(std::string_view rrdtoolCommand,
                               const std::vector<std::string>& args);

// Runs Shell -c shellCommandString(RRDToolCommand, args) once, with standard
// input the null device, draining standard output (whole) and standard error
// (bounded: first and last 32768 bytes, with "\n... omitting N bytes ...\n"
// between) together, killing the child when Timeout passes, and always
// reaping it. Exit status 0: the output. Otherwise an error: the retained
// standard error text, or when there was none the exit text ("exit status
// 1", "signal: killed"). A start failure names the program. Timeout <= 0
// fails at once with "rrdtool timeout is not positive", starting nothing.
// The coroutine runs on loop and starts the child from a worker. Abandoned
// half-way (its task destroyed), the child is killed and reaped.
Task<Result<Body>> RunOneShot(Loop& loop, RunOptions opts, std::vector<std::string> args);

}  // namespace tarvex::rrdtool
