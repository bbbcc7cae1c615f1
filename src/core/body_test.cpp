#include "core/body.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tarvex {
namespace {

constexpr size_t kBig = Body::kMappedFrom;

// The pieces, as a string and as a body built alike.
struct Built {
  std::string want;
  Body got;
};

// Sizes around the move to mapped pages and its growth.
const size_t kSizes[] = {0, 1, 15, 4096, kBig - 1, kBig, kBig + 1, 3 * kBig + 7, 9u << 20};

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Appends of every size, in one piece and in pieces written in place, give
// the same bytes as a string; only bodies past kMappedFrom are mapped.
TEST(Body, AppendsGiveTheBytesOfAString) {
  for (size_t n : kSizes) {
    std::string want = pattern(n, 'a');
    Body whole;
    whole.append(want);
    EXPECT_EQ(whole, want) << n;
    EXPECT_EQ(whole.mapped(), n > kBig) << n;

    Body pieces;
    for (size_t at = 0; at < n;) {
      size_t step = std::min<size_t>(n - at, 1000 + at % 5000);
      pieces.appendInPlace(step, [&](char* d, size_t room) {
        EXPECT_GE(room, step);
        std::memcpy(d, want.data() + at, step);
        return step;
      });
      at += step;
    }
    EXPECT_EQ(pieces, want) << n;
    EXPECT_EQ(pieces.size(), n);

    Body small = "x";
    small += std::string_view(want);
    small += '!';
    EXPECT_EQ(small, "x" + want + "!") << n;
  }
}

// clear() gives the mapped pages back and keeps a string's room; a string
// assigned is taken over; copies and moves carry the bytes.
TEST(Body, ClearAssignCopyAndMove) {
  Body b;
  b.append(pattern(kBig * 2, 'q'));
  ASSERT_TRUE(b.mapped());
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(b.mapped());
  EXPECT_LE(b.capacity(), kBig);

  std::string s = pattern(5000, 's');
  const char* bytes = s.data();
  b = std::move(s);
  EXPECT_EQ(b.data(), bytes) << "taken over, not copied";

  for (size_t n : kSizes) {
    Body src;
    src.append(pattern(n, 'c'));
    Body copy = src;
    EXPECT_EQ(copy, src) << n;
    Body assigned = "old";
    assigned = copy;
    EXPECT_EQ(assigned, src) << n;
    Body moved = std::move(copy);
    EXPECT_EQ(moved, src) << n;
    EXPECT_TRUE(copy.empty());  // NOLINT: the moved-from state is empty
    moved = std::move(assigned);
    EXPECT_EQ(moved, src) << n;
    moved = "short";
    EXPECT_EQ(moved, "short");
    EXPECT_FALSE(moved.mapped());
  }
}

// Bytes of the body itself, appended or assigned, whether it is mapped or
// not; replace, insert and erase edit like a string's.
TEST(Body, EditsAsAString) {
  for (size_t n : {size_t{40}, kBig - 10, kBig + 100}) {
    std::string want = pattern(n, 'e');
    Body b;
    b.append(want);
    b.append(b.view().substr(0, 30));
    want += want.substr(0, 30);
    EXPECT_EQ(b, want) << n;

    struct Edit {
      size_t pos, count;
      std::string with;
    } edits[] = {
        {0, 0, "head"},
        {5, 3, ""},
        {10, 1, std::string(20, 'R')},
        {n / 2, 7, "mid"},
        {want.size() + 50, 4, "tail"},  // past the end: appended
        {3, std::string::npos, "cut"},
    };
    for (const auto& e : edits) {
      std::string w = want;
      w.replace(std::min(e.pos, w.size()), e.count, e.with);
      Body edited;
      edited.append(want);
      edited.replace(e.pos, e.count, e.with);
      EXPECT_EQ(edited, w) << n << " at " << e.pos;
    }
    Body ins = want;
    ins.insert(2, "++");
    ins.erase(0, 1);
    EXPECT_EQ(ins, want.substr(0, 2).substr(1) + "++" + want.substr(2)) << n;

    EXPECT_TRUE(b.starts_with(want.substr(0, 9)));
    EXPECT_EQ(b.find(want.substr(7, 5)), want.find(want.substr(7, 5)));
    EXPECT_EQ(b.substr(3, 4), want.substr(3, 4));
    b.assign(b.view().substr(5, 10));
    EXPECT_EQ(b, want.substr(5, 10)) << n;
  }
}

}  // namespace
}  // namespace tarvex
