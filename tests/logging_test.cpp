/*
 * Pins down the text that logging produces, from single code points up to whole lines. Quoting,
 * the printable ranges, line layout, level words, joining of pieces and state names are each
 * checked by calling the function directly, often over a table of inputs and expected results.
 * Filtering by level is checked through a real Logger, which runs on a manual clock and writes to
 * a sink that copies each line into a vector held by the test. The tests share no state, so they
 * can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/core_state.h"
#include "core/logging/log_line.h"
#include "core/logging/logger.h"
#include "core/logging/printable.h"
#include "core/logging/quote.h"
#include "tests/support/manual_clock.h"

namespace zorvane {
namespace {

struct QuoteCase {
  std::string in;
  // Includes the surrounding quotes, so an empty input expects two characters, not none.
  std::string out;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, EscapesWhatCannotBePrinted) {
  EXPECT_EQ(Quoted(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteTest,
    ::testing::Values(
        QuoteCase{"", "\"\""}, QuoteCase{"plain text", "\"plain text\""},
        QuoteCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
        QuoteCase{"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        QuoteCase{std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
        QuoteCase{"epoch 1 \xe2\x86\x92 2", "\"epoch 1 \xe2\x86\x92 2\""},
        QuoteCase{"\xc2\x85", "\"\\u0085\""},              // C1 control
        QuoteCase{"\xc2\xa0", "\"\\u00a0\""},              // no-break space
        QuoteCase{"\xe2\x80\xa8", "\"\\u2028\""},          // line separator
        QuoteCase{"\xef\xbb\xbf", "\"\\ufeff\""},          // byte order mark
        QuoteCase{"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag
        QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        QuoteCase{"bad\xff\xfe", "\"bad\\xff\\xfe\""},
        QuoteCase{"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
        QuoteCase{"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
        QuoteCase{"\xe2\x86", "\"\\xe2\\x86\""},           // truncated
        QuoteCase{"\xcd\xb8", "\"\\u0378\""},              // unassigned
        QuoteCase{"\xee\x80\x80", "\"\\ue000\""},          // private use
        QuoteCase{"\xe2\x80\x8d", "\"\\u200d\""},          // joiner
        QuoteCase{"\xf0\xaf\xbf\xbd", "\"\\U0002fffd\""},  // unassigned
        QuoteCase{"e\xcc\x81", "\"e\xcc\x81\""},           // combining accent
        QuoteCase{"\xf0\x9f\x9b\x9c", "\"\xf0\x9f\x9b\x9c\""}));  // 15.0

// The version check is fatal and comes first: with a table made from other Unicode data, cases
// such as U+1C89 would fail for a reason that has nothing to do with the lookup.
TEST(PrintableTest, FollowsTheGeneralCategoriesOfUnicode15) {
  // The cases name code points by what Unicode 15.0 makes of them.
  ASSERT_STREQ(printable_internal::kUnicodeVersion, "15.0.0");
  struct Case {
    char32_t code_point;
    bool printable;
    const char* what;
  };
  // Many cases sit on either side of a boundary, where an off-by-one in the range search would
  // show: U+D7A3 is printable and U+D7A4 is not, and likewise U+323AF and U+323B0. The last case
  // lies past U+10FFFF, so the lookup must also refuse values that are no code point at all.
  const Case cases[] = {
      {0x20, true, "ASCII blank"},
      {0x41, true, "Latin capital letter A"},
      {0x7E, true, "tilde"},
      {0x1F, false, "unit separator (Cc)"},
      {0x7F, false, "delete (Cc)"},
      {0x85, false, "next line (Cc)"},
      {0xA0, false, "no-break space (Zs)"},
      {0xA1, true, "inverted exclamation mark (Po)"},
      {0xAD, false, "soft hyphen (Cf)"},
      {0xE9, true, "e with acute (Ll)"},
      {0x301, true, "combining acute accent (Mn)"},
      {0x378, false, "unassigned, among Greek"},
      {0x488, true, "combining Cyrillic hundred thousands sign (Me)"},
      {0x5D0, true, "Hebrew alef (Lo)"},
      {0x600, false, "Arabic number sign (Cf)"},
      {0xE3F, true, "Thai baht sign (Sc)"},
      {0x1680, false, "Ogham space mark (Zs)"},
      {0x1C89, false, "unassigned in 15.0, assigned later"},
      {0x200B, false, "zero width space (Cf)"},
      {0x200D, false, "zero width joiner (Cf)"},
      {0x2028, false, "line separator (Zl)"},
      {0x2029, false, "paragraph separator (Zp)"},
      {0x2065, false, "unassigned, among format characters"},
      {0x2192, true, "rightwards arrow (Sm)"},
      {0x3000, false, "ideographic space (Zs)"},
      {0x4E00, true, "first CJK unified ideograph"},
      {0x9FFF, true, "last CJK unified ideograph"},
      {0xD7A3, true, "last Hangul syllable"},
      {0xD7A4, false, "unassigned, after the Hangul syllables"},
      {0xD800, false, "high surrogate (Cs)"},
      {0xDFFF, false, "low surrogate (Cs)"},
      {0xE000, false, "first private use (Co)"},
      {0xF8FF, false, "last private use (Co)"},
      {0xFDD0, false, "noncharacter"},
      {0xFEFF, false, "byte order mark (Cf)"},
      {0xFFFD, true, "replacement character (So)"},
      {0xFFFE, false, "noncharacter"},
      {0xFFFF, false, "noncharacter"},
      {0x10000, true, "Linear B syllable (Lo)"},
      {0x110BD, false, "Kaithi number sign (Cf)"},
      {0x11F00, true, "Kawi sign, new in 15.0 (Mn)"},
      {0x1D173, false, "musical symbol begin beam (Cf)"},
      {0x1F600, true, "grinning face (So)"},
      {0x1F6DC, true, "wireless, new in 15.0 (So)"},
      {0x2FFFD, false, "unassigned, plane 2"},
      {0x31350, true, "first CJK ideograph of extension H"},
      {0x323AF, true, "last CJK ideograph of extension H"},
      {0x323B0, false, "unassigned, after extension H"},
      {0xE0001, false, "language tag (Cf)"},
      {0xE0100, true, "variation selector 17 (Mn)"},
      {0xF0000, false, "supplementary private use (Co)"},
      {0x10FFFF, false, "last code point, noncharacter"},
      {0x110000, false, "beyond Unicode"},
  };
  for (const Case& c : cases) {
    // The cast makes the failure message show a number; C++20 deletes the narrow stream's operator
    // for char32_t.
    EXPECT_EQ(IsPrintable(c.code_point), c.printable)
        << std::hex << "U+" << static_cast<uint32_t>(c.code_point) << " "
        << c.what;
  }
}

// The lookup relies on ranges in order and apart; a hand edit or a changed
// generator that broke that would misjudge code points far from the cases.
TEST(PrintableTest, TableRangesAreOrderedAndApart) {
  // Generic, so that one check serves both tables. The fatal assertion on an empty table leaves
  // only this lambda, and the other table is still checked.
  auto check = [](auto ranges, uint32_t lowest, uint32_t highest) {
    ASSERT_FALSE(ranges.empty());
    uint32_t previous_last = 0;
    bool first = true;
    for (const auto& r : ranges) {
      EXPECT_LE(r.first, r.last);
      EXPECT_GE(r.first, lowest);
      EXPECT_LE(r.last, highest);
      // Ranges that touched would have been one range.
      if (!first) {
        // After a range ending at 0x7E, the next may start at 0x80 but not at 0x7F. The sum is
        // taken in 32 bits, so a range ending at 0xFFFF does not wrap round to 0.
        EXPECT_GT(r.first, previous_last + 1) << std::hex << r.first;
      }
      previous_last = r.last;
      first = false;
    }
  };
  // The two tables divide the code points at 0x10000, and neither may hold an entry from the
  // other's side. The lower bound of 0x20 keeps the C0 controls out.
  check(printable_internal::kPrintable16, 0x20, 0xFFFF);
  check(printable_internal::kPrintable32, 0x10000, 0x10FFFF);
}

// A message stays bare if it consists of letters, digits and the few signs in the kError case; a
// blank, an equals sign, a quote or a newline brings quotes and escapes. An empty message drops
// the msg field altogether. The single-digit month, day and times show the padding to two digits.
TEST(LogLineTest, LaysOutTimeLevelAndMessage) {
  CalendarTime t{2026, 3, 7, 9, 5, 1};
  struct Case {
    LogLevel level;
    std::string msg;
    std::string line;
  } cases[] = {
      {LogLevel::kInfo, "[CORE] Service starting",
       "time=\"2026-03-07 09:05:01\" level=info msg=\"[CORE] Service "
       "starting\"\n"},
      {LogLevel::kWarning, "x",
       "time=\"2026-03-07 09:05:01\" level=warning msg=x\n"},
      {LogLevel::kError, "a-b.c/d@e^f_g+h9",
       "time=\"2026-03-07 09:05:01\" level=error msg=a-b.c/d@e^f_g+h9\n"},
      {LogLevel::kDebug, "two\nlines \"q\"",
       "time=\"2026-03-07 09:05:01\" level=debug msg=\"two\\nlines "
       "\\\"q\\\"\"\n"},
      {LogLevel::kTrace, "", "time=\"2026-03-07 09:05:01\" level=trace\n"},
      {LogLevel::kPanic, "a=b",
       "time=\"2026-03-07 09:05:01\" level=panic msg=\"a=b\"\n"},
      {LogLevel::kFatal, "[CORE] 1 \xe2\x86\x92 2",
       "time=\"2026-03-07 09:05:01\" level=fatal msg=\"[CORE] 1 \xe2\x86\x92 "
       "2\"\n"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, because AppendLogLine adds to what the string already holds.
    std::string out;
    AppendLogLine(out, t, c.level, c.msg);
    EXPECT_EQ(out, c.line);
  }
}

// The whole word has to match, so "warnings" is not taken for a warning. An unknown or empty word
// falls back to info.
TEST(LogLevelTest, ParsesWordsWithoutRegardToCase) {
  struct Case {
    std::string word;
    LogLevel level;
  } cases[] = {
      {"Warning", LogLevel::kWarning}, {"WARN", LogLevel::kWarning},
      {"warn", LogLevel::kWarning},    {"DEBUG", LogLevel::kDebug},
      {"error", LogLevel::kError},     {"PANIC", LogLevel::kPanic},
      {"Fatal", LogLevel::kFatal},     {"trace", LogLevel::kTrace},
      {"info", LogLevel::kInfo},       {"VERBOSE", LogLevel::kInfo},
      {"", LogLevel::kInfo},           {"warnings", LogLevel::kInfo},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLevel(c.word), c.level) << c.word;
  }
}

// The Logger owns the sink, so the lines go to a vector outside it that the test can still read.
// That vector is not owned here and must outlive the sink.
class CapturingSink : public LogSink {
 public:
  explicit CapturingSink(std::vector<std::string>* lines) : lines_(lines) {}
  Error Write(std::string_view line) override {
    // Copies the text, since the view need not stay valid after the call.
    lines_->emplace_back(line);
    return {};
  }

 private:
  std::vector<std::string>* lines_;
};

// Counts how often it is turned into text.
struct Expensive {
  // A pointer, so that copies of the object all count into the same integer.
  int* formatted;
};
// Declared after the logger's header, so its templates find this overload through the argument's
// namespace.
std::string_view ToString(const Expensive& e) {
  ++*e.formatted;
  return "expensive";
}

TEST(LoggerTest, FiltersByLevelWithoutFormattingDroppedMessages) {
  ManualClock clock;
  // Declared before the logger and so destroyed after it, which keeps the sink's pointer valid
  // throughout.
  std::vector<std::string> lines;
  Logger logger(LogLevel::kWarning, std::make_unique<CapturingSink>(&lines),
                clock);
  int formatted = 0;
  logger.LogInfo("[CORE] dropped ", Expensive{&formatted});
  logger.LogDebug("[CORE] dropped ", Expensive{&formatted});
  // Zero here proves that the level is tested before the pieces are joined; the kept warning below
  // then raises the count to exactly one.
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(lines.empty());
  logger.LogWarning("[CORE] kept ", Expensive{&formatted});
  logger.LogError("[CORE] kept too");
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(lines.size(), 2u);
  // Matches from the level onwards, leaving the clock's time out of the expectation.
  EXPECT_THAT(lines[0], ::testing::HasSubstr(
                            " level=warning msg=\"[CORE] kept expensive\"\n"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(" level=error "));
}

// Text pieces are joined as they stand, so callers put their own blanks inside the literals.
TEST(LoggerTest, JoinsPiecesByTheirKind) {
  using log_internal::Concat;
  EXPECT_EQ(Concat("[CORE] Killed ", 2, " pre-existing process(es)"),
            "[CORE] Killed 2 pre-existing process(es)");
  EXPECT_EQ(Concat("[CORE] flags ", true, " ", false),
            "[CORE] flags true false");
  EXPECT_EQ(Concat("[CORE] State → ", CoreState::kGraceWindow),
            "[CORE] State → GRACE_WINDOW");
  EXPECT_EQ(Concat("e: ", Error::Msg("open x: denied")), "e: open x: denied");
  EXPECT_EQ(Concat("d=", 12.5, "s ", 1.2e6, " ", 0.0351),
            "d=12.5s 1.2e+06 0.0351");
  // Written as a subtraction because 9223372036854775808 does not fit in int64_t before the minus
  // sign is applied.
  EXPECT_EQ(Concat("n=", int64_t{-9223372036854775807 - 1}),
            "n=-9223372036854775808");
  // Two pieces that are not text get a blank between them.
  EXPECT_EQ(Concat(1, 2, "x", 3, true), "1 2x3 true");
  // Both string classes count as text just as literals do, so no blank is added.
  EXPECT_EQ(Concat(std::string("s"), std::string_view("v")), "sv");
}

TEST(CoreStateTest, NamesEveryStateAndUnknownValues) {
  EXPECT_EQ(ToString(CoreState::kIdle), "IDLE");
  EXPECT_EQ(ToString(CoreState::kSwapping), "SWAPPING");
  EXPECT_EQ(ToString(CoreState::kGraceWindow), "GRACE_WINDOW");
  EXPECT_EQ(ToString(CoreState::kRollingBack), "ROLLING_BACK");
  EXPECT_EQ(ToString(CoreState::kEnforcing), "ENFORCING");
  EXPECT_EQ(ToString(CoreState::kHandoff), "HANDOFF");
  // A value that matches no named state, negative or not, still has to give a fixed word.
  EXPECT_EQ(ToString(static_cast<CoreState>(7)), "UNKNOWN");
  EXPECT_EQ(ToString(static_cast<CoreState>(-1)), "UNKNOWN");
}

}  // namespace
}  // namespace zorvane

namespace zorvane {
namespace {

// Uses as many digits as the value needs to read back the same: a third takes sixteen, and
// 999999.5 would turn into 1e+06 if cut to six. The table also fixes where the exponent form
// begins: 100000 and 0.0001 are written out, while 1e6 and 0.00005 are not.
TEST(LoggerTest, WritesRunTimesInShortestForm) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {12.5, "12.5"},     {0.0351, "0.0351"},
      {1.2e6, "1.2e+06"}, {999999.5, "999999.5"},
      {0.0001, "0.0001"}, {0.00005, "5e-05"},
      {10, "10"},         {9.99, "9.99"},
      {0, "0"},           {100000, "100000"},
      {1e6, "1e+06"},     {1.0 / 3, "0.3333333333333333"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_internal::Concat(c.value), c.text);
  }
}

}  // namespace
}  // namespace zorvane
