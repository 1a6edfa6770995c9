// The day folders read back: which names are inputs, the error file's layout
// and its Sent line, and what each send failure says about the device.
#include <string>

#include <gtest/gtest.h>

#include "agent/day_folders.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

using testing::TempDir;

// A stamp after .inp, with or without a counter such as -2, still marks an input, but the same
// stamp followed by .response.json or .error.txt does not: the whole tail of the name decides, not
// how it begins.
TEST(DayFolders, InputsAreInpFilesAndTheirKeptEarlierCopiesNotSideFiles) {
  const struct {
    const char* name;
    bool input;
  } cases[] = {
      {"1.inp", true},
      {"RACUN.INP", true},
      {"1.inp.20250307-140509.123", true},
      {"1.inp.20250307-140509.123-2", true},
      {"1.inp.response.json", false},
      {"1.inp.receipt.txt", false},
      {"1.inp.error.txt", false},
      {"1.inp.error.txt.retried-20250307-140509", false},
      {"1.inp.20250307-140509.123.response.json", false},
      {"1.inp.20250307-140509.123.error.txt", false},
      {"1.inp.png", false},
      {"notes.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDayInputName(c.name), c.input) << c.name;
  // Back in the inbox, a kept copy has the name the ERP gave it.
  EXPECT_EQ(inboxNameOf("1.inp.20250307-140509.123-2"), "1.inp");
  // A name without a stamp comes back unchanged, its upper-case suffix included.
  EXPECT_EQ(inboxNameOf("R.INP"), "R.INP");
}

TEST(DayFolders, TheErrorFileReadsBackAsWritten) {
  const TimePoint at = systemNow();
  for (SentState sent : {SentState::No, SentState::OutcomeUnknown, SentState::Rejected}) {
    // The reason spans two lines, so the parser must keep what follows the first line break
    // instead of stopping at the end of the Reason line.
    const std::string text = formatErrorFile(at, "A.inp", sent, "API error: bad\nsecond line");
    EXPECT_NE(text.find("\nSent: " + std::string(sentWord(sent)) + "\nReason: "), std::string::npos) << text;
    auto r = parseErrorFile(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "A.inp");
    EXPECT_EQ(r->sent, sent);
    EXPECT_EQ(r->reason, "API error: bad\nsecond line");
    // The first ten characters of the time are its date, as 2025-03-07 in
    // 2025-03-07T14:05:09+01:00. It must equal the day folder's name, so both have to be formed in
    // the same time zone or they would differ around midnight.
    EXPECT_EQ(r->time.substr(0, 10), dayFolderName(at));
  }
  // Written before the Sent line existed: the device may have it or not.
  auto old = parseErrorFile("Timestamp: 2025-03-07T14:05:09+01:00\nFile: B.inp\nReason: Outcome unknown: x\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->sent, SentState::NotRecorded);
  EXPECT_FALSE(parseErrorFile("Reason: no header\n"));
}

// Six failures fold into three states: only NothingSent gives No, and Stopped counts as an unknown
// outcome, like OutcomeUnknown itself. NotRecorded is not among them, as it comes from reading the
// folders back.
TEST(DayFolders, WhatASendFailureSaysAboutTheDevice) {
  const struct {
    SendFailure failure;
    SentState sent;
  } cases[] = {
      {SendFailure::NothingSent, SentState::No},         {SendFailure::OutcomeUnknown, SentState::OutcomeUnknown},
      {SendFailure::Stopped, SentState::OutcomeUnknown}, {SendFailure::ServerError, SentState::Rejected},
      {SendFailure::Rejected, SentState::Rejected},      {SendFailure::PinRequired, SentState::Rejected},
  };
  for (const auto& c : cases) EXPECT_EQ(sentStateOf(c.failure), c.sent) << sentWord(c.sent);
}

TEST(DayFolders, CountsAndFailuresOfADay) {
  TempDir dir;
  dir.writeFile("Archive/2025-03-07/1.inp", "x");
  dir.writeFile("Archive/2025-03-07/1.inp.response.json", "{}");
  dir.writeFile("Archive/2025-03-07/1.inp.20250307-140509.123", "x");
  dir.writeFile("Archive/2025-03-06/2.inp", "x");
  dir.writeFile("Error/2025-03-07/E.inp", "x");
  dir.writeFile("Error/2025-03-07/E.inp.error.txt",
                "Timestamp: 2025-03-07T14:05:09+01:00\nFile: E.inp\nSent: no\nReason: Parse error: x\n");
  dir.writeFile("Error/2025-03-07/R.inp", "x");
  // A retried error file carries a longer name than R.inp.error.txt, so R.inp stands here as an
  // input without an error file.
  dir.writeFile("Error/2025-03-07/R.inp.error.txt.retried-20250307-150000", "old");
  const DayCounts c = countDay(dir.file("Archive"), dir.file("Error"), "2025-03-07");
  // 1.inp and its stamped copy make two; the response file is no input, and 2.inp belongs to the
  // day before.
  EXPECT_EQ(c.fiscalised, 2);
  // E.inp and R.inp are counted, not the error files beside them, which would make four.
  EXPECT_EQ(c.failed, 2);
  // A day that has no folder counts as zero rather than as a failure.
  EXPECT_EQ(countDay(dir.file("Archive"), dir.file("Error"), "2025-03-08").fiscalised, 0);

  auto failures = readFailures(dir.file("Error"), "2025-03-07");
  // The checks below index the list, so a wrong size must end the test here; they also expect
  // E.inp before R.inp.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].name, "E.inp");
  EXPECT_EQ(failures[0].reason, "Parse error: x");
  // An input without its error file: listed, nothing known of what was sent.
  EXPECT_EQ(failures[1].name, "R.inp");
  EXPECT_EQ(failures[1].sent, SentState::NotRecorded);
  EXPECT_TRUE(isDayName("2025-03-07"));
  // The right pattern of digits and dashes is not enough: there is no month 13.
  EXPECT_FALSE(isDayName("2025-13-07"));
  EXPECT_FALSE(isDayName("../etc/xx"));
}

}  // namespace
}  // namespace tesmora
