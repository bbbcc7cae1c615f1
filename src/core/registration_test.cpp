/*
 * Takes UniqueRegistration through destruction, reset, move, assignment and take, and checks what
 * is released and when. The Note policy writes the name of each released value to a log, and some
 * steps write "end" as their last act. A name before "end" was thus released during the steps, one
 * after it by a destructor at the end of the scope.
 */
#include "core/registration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvex {
namespace {

// Each release is noted in the log the value names.
struct Noted {
  // Not owned: the log must outlive each Handle whose value points to it.
  std::vector<std::string>* log;
  std::string name;
};
struct Note {
  void operator()(const Noted& v) const { v.log->push_back(v.name); }
};
using Handle = UniqueRegistration<Noted, Note>;

TEST(UniqueRegistration, ReleasesEachRegistrationExactlyOnce) {
  struct Case {
    const char* name;
    void (*steps)(std::vector<std::string>& log);
    std::vector<std::string> released;
  };
  const Case cases[] = {
      {"destroyed",
       [](auto& log) {
         Handle h(Noted{&log, "a"});
       },
       {"a"}},
      {"empty destroyed", [](auto&) { Handle h; }, {}},
      {"reset twice",
       [](auto& log) {
         Handle h(Noted{&log, "a"});
         h.reset();
         EXPECT_FALSE(h.held());
         h.reset();
         log.push_back("end");
       },
       {"a", "end"}},
      {"moved: only the new owner releases",
       [](auto& log) {
         Handle h(Noted{&log, "a"});
         Handle moved(std::move(h));
         EXPECT_FALSE(h.held());
         EXPECT_TRUE(moved.held());
         log.push_back("end");
       },
       {"end", "a"}},
      {"assigned over: the old one goes at once",
       [](auto& log) {
         Handle h(Noted{&log, "a"});
         // The move empties the temporary, so its destructor logs nothing; "a" is released inside
         // the assignment.
         h = Handle(Noted{&log, "b"});
         log.push_back("end");
       },
       {"a", "end", "b"}},
      {"assigned to itself: kept",
       [](auto& log) {
         Handle h(Noted{&log, "a"});
         Handle& same = h;
         // Without the self-check in operator=, reset() would release "a" here, ahead of "end".
         h = std::move(same);
         EXPECT_TRUE(h.held());
         log.push_back("end");
       },
       {"end", "a"}},
      {"taken: the taker undoes it, the owner does not",
       [](auto& log) {
         Handle h(Noted{&log, "a"});
         // The optional has no release policy, so nothing is logged.
         auto v = h.take();
         ASSERT_TRUE(v.has_value());
         EXPECT_EQ(v->name, "a");
         EXPECT_FALSE(h.take().has_value());
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    c.steps(log);
    EXPECT_EQ(log, c.released);
  }
}

}  // namespace
}  // namespace tarvex
