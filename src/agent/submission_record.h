// The durable note that a file's submission is about to go to the device:
// written (and flushed) before every POST, so that after a crash, a kill or a
// stop the next start knows the device may hold an invoice for this file even
// when its lookup does not show it yet (a device may store an invoice only
// when it answers). A file that carries the note is never sent again
// automatically: it is looked up until OutcomeWaitMinutes after the noted time.
//
// The note travels with the file: an extended attribute on it
// ("user.tesmora.submission"); where the file system keeps none, a side file
// "<file>.submission" beside it. Both hold the key and the time.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "common/timefmt.h"

namespace tesmora {

struct SubmissionNote {
  std::string key;  // the idempotency key sent with it
  TimePoint at{};   // when it was about to be sent
};

// Where a note was kept: the attribute travels with the file's inode, the
// side file stays beside its path.
enum class NoteKept { Attribute, SideFile };

// Notes on path that key is about to be sent at `at`, and flushes the note to
// disk. An error means nothing durable was written: the caller must not send.
Result<NoteKept> noteSubmission(const std::string& path, const SubmissionNote& note);

// The note on path, if any (an unreadable note counts as a note with no key:
// the file may have been sent).
std::optional<SubmissionNote> readSubmissionNote(const std::string& path);

// Removes the note (attribute and side file); a missing one is no error.
// The caller that knows what the file can carry skips what cannot be there:
// attribute false when the inode once at path has moved away (its attribute
// went with it), sideFile false when no note of it was ever a side file.
void clearSubmissionNote(const std::string& path, bool attribute = true, bool sideFile = true);

// moveFile with the note: where the file carries one, it is written as a side
// file beside `to` before the file moves (a file system without attributes
// there, or a crash in the middle, never parts the file from its note), and
// the side file beside `from` goes after it.
VoidResult moveNotedFile(const std::string& from, const std::string& to);

}  // namespace tesmora
