// The line logger: one message, one line, whatever the message holds.
#include "common/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/files.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

// What one call writes, without the prefix and the time.
template <class Write>
std::string written(Write write) {
  // open_memstream sets these on a flush or close, so the inner block ends the logger's life
  // before they are read. The buffer comes from malloc and is freed here once copied.
  char* buf = nullptr;
  std::size_t size = 0;
  {
    Logger log("[P] ", false, false, open_memstream(&buf, &size));
    write(log);
  }
  std::string text(buf, size);
  std::free(buf);
  EXPECT_EQ(text.rfind("[P] ", 0), 0u) << text;
  // The cut is 4 bytes of prefix, 19 of date and time, and 1 space. A shorter text is returned
  // whole, because substr past the end would throw.
  return text.size() > 24 ? text.substr(24) : text;  // "[P] YYYY/MM/DD hh:mm:ss "
}

// A final line feed in the message is not doubled, but one inside it is escaped, so text from
// outside cannot start a line of its own. Other control bytes are escaped too, while UTF-8 letters
// stay.
TEST(Logger, AMessageIsAlwaysOneLine) {
  struct Case {
    std::string message;
    std::string line;
  } cases[] = {
      {"plain", "plain\n"},
      {"ends with its own break\n", "ends with its own break\n"},
      {"a\nForged line\r\n", "a\\nForged line\\r\n"},
      {std::string("nul\0tab\tesc\x1b", 12), "nul\\x00tab\\tesc\\x1b\n"},
      {"Šljivovica €", "Šljivovica €\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](Logger& log) { log.log(c.message); }), c.line) << c.message;
  }
  const std::string big = written([](Logger& log) { log.log(std::string(100'000, 'z')); });
  // At most 2000 bytes of text plus the line feed. The note on what was dropped must close the
  // line.
  EXPECT_LE(big.size(), 2001u);
  EXPECT_NE(big.find(" bytes left out]\n"), std::string::npos);
}

TEST(Logger, ABlockKeepsItsLineFeedsOnly) {
  EXPECT_EQ(written([](Logger& log) { log.logBlock("Sending request: {\n  \"a\": \"b\r\"\n}\n"); }),
            "Sending request: {\n  \"a\": \"b\\r\"\n}\n");
  // A block is not shortened: all 5000 bytes come out, where a single message would have been cut.
  const std::string big(5000, 'q');
  EXPECT_EQ(written([&](Logger& log) { log.logBlock(big); }), big + "\n");
}

using testing::onStdout;

// The number in angle brackets is the syslog priority that journald reads at the start of a line:
// 3 error, 4 warning, 6 info. Every line of a block needs its own, whereas a "<6>" inside a
// message stays plain text.
TEST(Logger, TheJournalGetsEachLinesPriorityAndNoSecondTimestamp) {
  struct Case {
    std::function<void(Logger&)> write;
    std::string journalLine;
  } cases[] = {
      {[](Logger& l) { l.errorf("Moved to error: {} - {}", "a.inp", "bad"); }, "<3>[P] Moved to error: a.inp - bad\n"},
      {[](Logger& l) { l.warningf("Retry {}/{}", 1, 3); }, "<4>[P] Retry 1/3\n"},
      {[](Logger& l) { l.log("Agent is running"); }, "<6>[P] Agent is running\n"},
      {[](Logger& l) { l.log(Priority::Error, "forged\n<6>line"); }, "<3>[P] forged\\n<6>line\n"},
      {[](Logger& l) { l.logBlock("Sending request: {\n}"); }, "<6>[P] Sending request: {\n<6>[P] }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journalLine);
    std::string file;
    EXPECT_EQ(onStdout(true, c.write, &file), c.journalLine);
    // The log file keeps its own form: the time, no priority.
    EXPECT_EQ(file.rfind("[P] 2", 0), 0u) << file;
    // A stream the journal does not read gets the line as it always was.
    const std::string plain = onStdout(false, c.write);
    EXPECT_EQ(plain.rfind("[P] 2", 0), 0u) << plain;
    // The two texts come from separate runs whose clocks may differ by a second, so only what
    // follows the time is compared.
    EXPECT_EQ(plain.substr(24), file.substr(24));
  }
}

}  // namespace
}  // namespace tesmora
