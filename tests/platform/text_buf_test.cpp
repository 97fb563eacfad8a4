/*
 * Fills small fixed buffers piece by piece to compare two ways of handling text that does not fit:
 * add refuses the whole piece, add_cut keeps the part that fits and closes the text.
 */
#include "platform/text_buf.h"

#include <gtest/gtest.h>

#include <string>

using platform::TextBuf;

TEST(TextBuf, WholePiecesOrNothing) {
  char buf[8];
  TextBuf t(buf, sizeof buf);
  EXPECT_TRUE(t.add("%s", "abcd"));
  EXPECT_FALSE(t.add("%s", "efgh"));  // 4 more would need 9 bytes
  EXPECT_EQ(std::string(buf), "abcd");
  // The refused piece used no room: 4 + 3 characters and the terminator fill the 8 bytes exactly.
  EXPECT_TRUE(t.add("%s", "efg"));
  EXPECT_EQ(std::string(buf), "abcdefg");
}

TEST(TextBuf, CutPiecesKeepWhatFitsAndEndTheText) {
  struct Row {
    size_t cap;
    const char* want;
    int first, second;
  };
  // With capacity 7, "abcd" fits and "efgh" is cut to "ef", which returns 0. With capacity 3 the
  // first piece is already cut to "ab", and the second adds nothing.
  const Row rows[] = {
      {16, "abcdefgh", 1, 1},
      {7, "abcdef", 1, 0},
      {3, "ab", 0, 0},
      {1, "", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cap);
    char buf[16];
    TextBuf t(buf, r.cap);
    EXPECT_EQ(t.add_cut("%s", "abcd"), r.first);
    EXPECT_EQ(t.add_cut("%s", "efgh"), r.second);
    EXPECT_EQ(std::string(buf), r.want);
    EXPECT_EQ(t.size(), std::string(r.want).size());
  }
}
