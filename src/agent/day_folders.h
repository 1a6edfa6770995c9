// What the dated archive and error folders say about a day, read back by the
// console words (summary, failed, retry) and by status.json's "today".
//
// The error file N.error.txt beside a failed N:
//   Timestamp: <RFC 3339, local time>
//   File: <N>
//   Sent: no | outcome unknown | rejected by the device
//   Reason: <the reason, to the end of the file>
// The Sent line says whether the device may have the invoice. It is decided
// from how the failure was classified (SentState), never from the reason's
// words. Error files written before the line existed read as NotRecorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/timefmt.h"
#include "device/submission.h"

namespace tesmora {

enum class SentState {
  No,              // nothing reached the device, or it was never sent
  OutcomeUnknown,  // it may have reached the device and been issued
  Rejected,        // the device answered with an error
  NotRecorded,     // an error file without a Sent line
};

// "no", "outcome unknown", "rejected by the device", "not recorded".
std::string_view sentWord(SentState s);

// The SentState of a submission that ended with failure f: an answer of the
// device (a refusal, a server error, a PIN request) is Rejected, nothing sent
// is No, a lost answer or a send cut short is OutcomeUnknown. (A server error
// whose lookup then fails is OutcomeUnknown too: the pipeline says so.)
SentState sentStateOf(SendFailure f);

// The text of N.error.txt (the layout above).
std::string formatErrorFile(TimePoint when, std::string_view name, SentState sent, std::string_view reason);

struct FailureRecord {
  std::string time;    // the Timestamp line as written
  std::string name;    // the File line
  SentState sent = SentState::NotRecorded;
  std::string reason;  // the Reason text, without the final line end
};

// An error file read back; nullopt when it has no Timestamp or File line.
std::optional<FailureRecord> parseErrorFile(std::string_view text);

// Counts of one day: inputs in Archive/<date> and in Error/<date>.
struct DayCounts {
  std::string date;  // YYYY-MM-DD
  int64_t fiscalised = 0;
  int64_t failed = 0;
};

// True for the name of an input in a day folder: it ends in ".inp" (any case),
// or it is an earlier input of that name kept under a time stamp
// ("N.inp.20250307-140509.123", "…-2"). Side files are not inputs.
bool isDayInputName(std::string_view name);

// The name an input of a day folder had in the inbox: a kept earlier copy
// loses its time stamp ("N.inp.20250307-140509.123" → "N.inp"), any other
// name is itself.
std::string inboxNameOf(std::string_view name);

// The inputs of Archive/<date> and Error/<date>; a folder that does not exist
// counts 0.
DayCounts countDay(const std::string& archiveDir, const std::string& errorDir, const std::string& date);

// True for "YYYY-MM-DD" (digits and dashes in place, a month 01-12 and a day
// 01-31).
bool isDayName(std::string_view text);

// Error/<date> read: one record per failed input, oldest first (by the
// Timestamp line, then the name). An input without a readable error file
// gives a record with its name, the folder entry's time and NotRecorded.
// Error files are opened without following links and read up to a bound.
std::vector<FailureRecord> readFailures(const std::string& errorDir, const std::string& date);

// The newest failures across the day folders of errorDir, newest first, at
// most max of them.
std::vector<FailureRecord> lastFailures(const std::string& errorDir, std::size_t max);

}  // namespace tesmora
