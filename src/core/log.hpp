// The process log on standard error. Each line is "YYYY/MM/DD HH:MM:SS msg"
// in local time, written whole with a single write(2); safe from any thread.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tarvex {

// Writes one line; a line break is added unless the message ends with one.
void logLine(std::string_view message);

// Writes one line, then ends the process with exit status 1.
[[noreturn]] void fatalLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tarvex
