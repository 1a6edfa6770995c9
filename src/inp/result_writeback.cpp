#include "inp/result_writeback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "common/codepage.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace tesmora {

namespace {

constexpr std::string_view kRecordHead = "J,1,______,_,__;";

// The input's length, noted on a processing file while its result lines are
// appended (decimal bytes).
constexpr const char* kInputSizeNote = "user.tesmora.input-size";

bool writeAllAt(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return true;
}

// Back to the input's own bytes, flushed, then without the note.
bool cutBack(int fd, off_t inputSize) {
  if (::ftruncate(fd, inputSize) != 0 || ::fsync(fd) != 0) return false;
  (void)::fremovexattr(fd, kInputSizeNote);
  return true;
}

std::string lastReceiptNumber(const InvoiceResponse& answer) {
  size_t dash = answer.InvoiceNumber.rfind('-');
  if (dash != std::string::npos && dash + 1 < answer.InvoiceNumber.size()) {
    return answer.InvoiceNumber.substr(dash + 1);
  }
  if (answer.TotalCounter > 0) return std::to_string(answer.TotalCounter);
  return {};
}

// The device's text as one line of the ERP's file: a line break inside an
// answer field must never add a line the ERP would read as its own.
std::string oneLine(std::string value) {
  for (char& c : value) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return value;
}

}  // namespace

std::string buildResultMetadata(const InvoiceResponse& answer, std::string_view lineEnd) {
  const std::pair<std::string_view, std::string> lines[] = {
      {"LastReceiptNumber", lastReceiptNumber(answer)},
      {"VerificationURL", answer.VerificationURL},
      {"InvoiceNumber", answer.InvoiceNumber},
      {"SdcDateTime", answer.SDCDateTime},
      {"Tin", answer.TIN},
  };
  std::string out;
  for (const auto& [key, value] : lines) {
    out.append(kRecordHead).append(key).append(";").append(oneLine(value)).append(lineEnd);
  }
  return out;
}

std::optional<ResultBlock> findResultBlock(std::string_view content) {
  static constexpr std::string_view kKeys[] = {"LastReceiptNumber", "VerificationURL", "InvoiceNumber", "SdcDateTime",
                                               "Tin"};
  // The last five lines, each "<head><key>;<value>" with its line end.
  if (content.empty() || content.back() != '\n') return std::nullopt;
  std::string_view lines[5];
  std::size_t pos = content.size();  // the end of the line looked at, its line end included
  for (int i = 4; i >= 0; --i) {
    if (pos == 0) return std::nullopt;
    const std::size_t nl = pos >= 2 ? content.rfind('\n', pos - 2) : std::string_view::npos;
    const std::size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    lines[i] = content.substr(from, pos - from);
    pos = from;
  }
  const std::size_t start = pos;
  ResultBlock block;
  for (int i = 0; i < 5; ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const std::string prefix = std::string(kRecordHead) + std::string(kKeys[i]) + ";";
    if (!line.starts_with(prefix)) return std::nullopt;
    if (kKeys[i] == "InvoiceNumber") block.invoiceNumber = std::string(line.substr(prefix.size()));
  }
  block.inputLength = start;
  block.inputLengthIfAdded = start;
  if (start >= 2 && content.substr(start - 2, 2) == "\r\n") {
    block.inputLengthIfAdded = start - 2;
  } else if (start >= 1 && content[start - 1] == '\n') {
    block.inputLengthIfAdded = start - 1;
  }
  return block;
}

std::string archivedContent(std::string data, const InvoiceResponse& answer, const Config& config) {
  std::string_view lineEnd = data.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string lines = buildResultMetadata(answer, lineEnd);
  // A file that starts with a byte order mark is UTF-8 whatever FileEncoding
  // says (the reader reads it so): its lines are UTF-8 too.
  if (config.usesWindows1250() && !data.starts_with(kUtf8ByteOrderMark)) {
    // A character without a Windows-1250 form keeps the block in UTF-8.
    if (auto encoded = utf8ToWindows1250(lines)) lines = std::move(*encoded);
  }
  if (!data.empty() && data.back() != '\n') data.append(lineEnd);
  data.append(lines);
  return data;
}

Result<ArchiveMove> ArchiveMove::prepare(const std::string& source, const std::string& destination,
                                         const InvoiceResponse& answer, const Config& config, bool inPlace,
                                         std::optional<std::string> input) {
  const std::string folder = dirName(destination);
  int fd = inPlace ? ::open(source.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  struct stat st {}, there {};
  const bool statted = fd >= 0 ? ::fstat(fd, &st) == 0 : input && ::stat(source.c_str(), &st) == 0;
  // The caller's bytes stand for the file only while it has their length
  // (a file cut back or written to since reads again).
  if (!input || !statted || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(input->size())) {
    auto read = readFile(source);
    if (!read) {
      if (fd >= 0) ::close(fd);
      return fail(read.error());
    }
    input = std::move(*read);
  }
  ArchiveMove move;
  move.source_ = source;
  move.destination_ = destination;
  move.inputSize_ = static_cast<off_t>(input->size());
  move.content_ = archivedContent(std::move(*input), answer, config);

  // In place only for a file of one name (the ERP may have linked its own
  // file into the inbox: that one must stay as the ERP wrote it), still of
  // the length read, on the destination's file system.
  const std::string note = std::to_string(move.inputSize_);
  if (fd >= 0 && statted && st.st_nlink == 1 && st.st_size == move.inputSize_ &&
      ::stat(folder.c_str(), &there) == 0 && there.st_dev == st.st_dev &&
      ::fsetxattr(fd, kInputSizeNote, note.data(), note.size(), 0) == 0) {
    move.fd_ = fd;
    const std::string_view lines = std::string_view(move.content_).substr(static_cast<size_t>(move.inputSize_));
    if (writeAllAt(fd, lines, move.inputSize_) && ::fsync(fd) == 0) return move;
    const int err = errno;
    move.fd_ = -1;
    if (!cutBack(fd, move.inputSize_)) {
      ::close(fd);
      // The lines stay with their note: the next run cuts them off.
      return fail(osError("write", source, err));
    }
  }
  if (fd >= 0) ::close(fd);
  auto temp = writeTempFile(folder, move.content_, 0644);
  if (!temp) return fail(temp.error());
  move.temp_ = std::move(*temp);
  return move;
}

ArchiveMove::ArchiveMove(ArchiveMove&& other) noexcept
    : source_(std::move(other.source_)),
      destination_(std::move(other.destination_)),
      content_(std::move(other.content_)),
      fd_(std::exchange(other.fd_, -1)),
      inputSize_(other.inputSize_),
      temp_(std::move(other.temp_)),
      committed_(std::exchange(other.committed_, true)) {}

ArchiveMove::~ArchiveMove() {
  if (!committed_) undo();
  if (fd_ >= 0) ::close(fd_);
}

void ArchiveMove::undo() {
  if (fd_ >= 0) (void)cutBack(fd_, inputSize_);  // failing that, the next run cuts the lines off
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

VoidResult ArchiveMove::commit() {
  if (fd_ >= 0) {
    if (auto moved = renameNoReplace(source_, destination_); !moved) return moved;
    (void)::fremovexattr(fd_, kInputSizeNote);
  } else {
    if (auto moved = renameNoReplace(temp_, destination_); !moved) return moved;
    ::unlink(source_.c_str());
  }
  committed_ = true;
  return {};
}

VoidResult writeArchiveWithMetadata(const std::string& source, const std::string& destination,
                                    const InvoiceResponse& answer, const Config& config) {
  auto move = ArchiveMove::prepare(source, destination, answer, config);
  if (!move) return fail(move.error());
  return move->commit();
}

Result<bool> restoreInput(const std::string& path) {
  char note[32];
  const ssize_t n = ::lgetxattr(path.c_str(), kInputSizeNote, note, sizeof note);
  if (n < 0) return false;  // no note (or no attributes here)
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  off_t inputSize = -1;
  struct stat st {};
  const auto parsed = std::from_chars(note, note + n, inputSize);
  if (parsed.ec != std::errc() || parsed.ptr != note + n || inputSize < 0 || ::fstat(fd, &st) != 0 ||
      inputSize > st.st_size) {
    // Not a note of ours: the content is left as it is.
    (void)::fremovexattr(fd, kInputSizeNote);
    return false;
  }
  if (!cutBack(fd, inputSize)) return fail(osError("truncate", path, errno));
  return true;
}

}  // namespace tesmora
