// Result lines written back into an archived INP file, so that the ERP can
// read the receipt number of its invoice from its own file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/config.h"
#include "device/records.h"

namespace tesmora {

// The five "J,1,______,_,__;<key>;<value>" lines (LastReceiptNumber,
// VerificationURL, InvoiceNumber, SdcDateTime, Tin), each ended by lineEnd.
// Always exactly five lines: every C0 control character of a value (CR, LF,
// NUL, ...) is written as a blank.
std::string buildResultMetadata(const InvoiceResponse& answer, std::string_view lineEnd);

// The archived form of an input file: its bytes, unchanged, followed by the
// result lines as writeArchiveWithMetadata writes them.
std::string archivedContent(std::string input, const InvoiceResponse& answer, const Config& config);

// Moves the source file (in the processing folder) to destination with the
// result lines after its bytes, unchanged. The line end follows the file (CRLF
// when it holds one anywhere, else LF); a last line without a line end gets
// one first. With FileEncoding Windows-1250 the lines are encoded to it (UTF-8
// when a character has no Windows-1250 form, or when the file starts with a
// UTF-8 byte order mark). Never replaces a destination that exists.
//
// Crash-safe: the destination appears complete or not at all, and the source
// goes only with it. Where the file system keeps extended attributes, the
// lines are appended to the source itself, which is flushed and renamed into
// place: no second copy is written and no file is deleted (in a burst, new and
// freshly deleted files are what the file system pays most for). The input's
// own length is noted on the file first ("user.tesmora.input-size"), so that a
// run after a crash in between cuts the lines off again (restoreInput) and the
// file reads as the ERP wrote it: the same idempotency key, no second receipt.
// Elsewhere (no attributes, the archive on another file system, a source with
// a second name) a new copy is written in the destination's folder, flushed
// and renamed, and the source is removed after it.
//
// Two steps, so that the writing and flushing (prepare) may run outside the
// caller's lock and only the move (commit) inside it. Until commit succeeds
// the source is as it was once the object is gone. The caller flushes the
// destination's folder (syncFolder).
class ArchiveMove {
 public:
  // inPlace false: always a new copy (a writer may still hold the source's
  // inode: lines appended to it could be overwritten by its next write).
  // input: the source's bytes as the caller read them, to spare a second
  // read; taken only while the source still has their length, else the
  // source is read again.
  static Result<ArchiveMove> prepare(const std::string& source, const std::string& destination,
                                     const InvoiceResponse& answer, const Config& config, bool inPlace = true,
                                     std::optional<std::string> input = std::nullopt);
  ArchiveMove(ArchiveMove&& other) noexcept;
  ArchiveMove& operator=(ArchiveMove&&) = delete;
  ~ArchiveMove();

  // What the destination will hold.
  const std::string& content() const { return content_; }
  // The move; fails with ErrorKind::Exists when the destination exists.
  VoidResult commit();
  // The source itself is renamed by commit (its inode, with its attributes,
  // becomes the destination); else a new copy replaces it.
  bool inPlace() const { return fd_ >= 0; }

 private:
  ArchiveMove() = default;
  void undo();

  std::string source_;
  std::string destination_;
  std::string content_;
  int fd_ = -1;           // the source, lines appended (in place)
  off_t inputSize_ = 0;
  std::string temp_;      // the copy, when not in place
  bool committed_ = false;
};

// prepare and commit in one step.
VoidResult writeArchiveWithMetadata(const std::string& source, const std::string& destination,
                                    const InvoiceResponse& answer, const Config& config);

// Undoes an archive move cut short by a crash: a file carrying the input-size
// note is cut back to that length, flushed, and loses the note. True when it
// carried the note; false for every other file (and where the file system has
// no attributes).
Result<bool> restoreInput(const std::string& path);

// The block of result lines this program appends, found at the end of a file
// (a copy of an archived file dropped into the inbox again): where the input
// before it ends, and the invoice number it names. The input before it may
// have lacked a line end that the archive move added (inputLengthIfAdded).
struct ResultBlock {
  std::size_t inputLength = 0;         // the bytes before the block
  std::size_t inputLengthIfAdded = 0;  // the same without the line end before the block
  std::string invoiceNumber;
};
std::optional<ResultBlock> findResultBlock(std::string_view content);

}  // namespace tesmora
