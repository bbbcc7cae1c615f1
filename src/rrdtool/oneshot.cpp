// One-shot rrdtool runs through the shell, as one child's run on the loop
// of the request (process::ChildRun): both streams read as they come, the
// exit awaited through the pidfd, the one time limit killing the child.
#include "rrdtool/oneshot.hpp"

#include <algorithm>
#include <chrono>

#include "process/child_run.hpp"

namespace tarvex::rrdtool {

namespace {

bool isPlainShellByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
}

// The capacity asked for the standard output pipe: large enough for most
// images, so that rrdtool writes its whole image and exits without waiting
// for the loop to drain the default 64 KiB first.
constexpr int kOutputPipeSize = 256 * 1024;

}  // namespace

std::string shellQuote(std::string_view word) {
  if (word.empty()) return "''";
  if (std::all_of(word.begin(), word.end(),
                  [](char c) { return isPlainShellByte(static_cast<unsigned char>(c)); })) {
    return std::string(word);
  }
  std::string q = "'";
  for (char c : word) {
    if (c == '\'') {
      q += "'\"'\"'";
    } else {
      q += c;
    }
  }
  q += '\'';
  return q;
}

std::string shellCommandString(std::string_view rrdtoolCommand,
                               const std::vector<std::string>& args) {
  std::string s(rrdtoolCommand);
  for (const std::string& a : args) {
    s += ' ';
    s += shellQuote(a);
  }
  return s;
}

Task<Result<Body>> RunOneShot(Loop& loop, RunOptions opts, std::vector<std::string> args) {
  if (opts.Timeout <= std::chrono::nanoseconds::zero()) {
    co_return fail("rrdtool timeout is not positive");
  }
  process::ChildRun run(loop,
                        {.Argv = {opts.Shell, "-c", shellCommandString(opts.RRDToolCommand, args)},
                         .ReadOutput = true,
                         .KeepErrors = true,
                         .OutputPipeSize = kOutputPipeSize});
  // At the limit the child is killed; its streams are still read to their
  // end, and it is reaped after that.
  run.killAfter(opts.Timeout);
  if (auto o = run.open(); !o) co_return std::unexpected(o.error());
  if (auto s = co_await run.start(); !s) co_return std::unexpected(s.error());

  // Standard output whole, standard error drained beside it by the run. A
  // read failure kills the child, as the end of its output would not come
  // otherwise; finish() reports it.
  Body out;
  if (!co_await run.readAll(out)) run.kill();
  auto st = co_await run.finish();
  if (!st) co_return std::unexpected(st.error());
  if (st->success()) co_return out;
  if (run.wroteErrors()) co_return fail(run.errorText());
  co_return fail(st->text());
}

}  // namespace tarvex::rrdtool
