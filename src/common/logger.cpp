#include "common/logger.h"

#include <sys/stat.h>

#include <cstdlib>

#include "common/log_file.h"
#include "common/text_bounds.h"
#include "common/timefmt.h"

namespace tesmora {

bool isJournalStream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (!named || !*named) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  return mine == named;
}

Logger::Logger(std::string prefix, bool toStdout, bool toStderr, std::FILE* file)
    : prefix_(std::move(prefix)),
      toStdout_(toStdout),
      toStderr_(toStderr),
      stdoutJournal_(toStdout && isJournalStream(1)),
      stderrJournal_(toStderr && isJournalStream(2)),
      file_(file) {}

Logger::Logger(std::string prefix, bool toStdout, bool toStderr, std::unique_ptr<LogFile> file)
    : prefix_(std::move(prefix)),
      toStdout_(toStdout),
      toStderr_(toStderr),
      stdoutJournal_(toStdout && isJournalStream(1)),
      stderrJournal_(toStderr && isJournalStream(2)),
      file_(nullptr),
      logFile_(std::move(file)) {}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

void Logger::log(Priority priority, std::string_view message) {
  if (!writesSomewhere()) return;
  if (message.ends_with('\n')) message.remove_suffix(1);
  write(priority, escapeControl(boundText(message)));
}

void Logger::logBlock(std::string_view text) {
  if (!writesSomewhere()) return;
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string block;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    block += escapeControl(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    block += '\n';
    start = end + 1;
  }
  write(Priority::Info, block);
}

namespace {

// The journal's form: every line of the message (a block has several) starts
// with "<N>" and the prefix; the journal adds the time itself.
std::string journalLines(Priority priority, const std::string& prefix, std::string_view message) {
  const std::string head = "<" + std::to_string(static_cast<int>(priority)) + ">" + prefix;
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t end = message.find('\n', start);
    out += head;
    out.append(message.substr(start, end == std::string_view::npos ? end : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

void writeStream(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void Logger::write(Priority priority, std::string_view message) {
  std::string line = prefix_ + formatLocal(systemNow(), "%Y/%m/%d %H:%M:%S") + " ";
  line.append(message);
  line += '\n';
  std::string journal;
  if (stdoutJournal_ || stderrJournal_) journal = journalLines(priority, prefix_, message);
  std::lock_guard lock(mu_);
  if (toStdout_) writeStream(stdout, stdoutJournal_ ? journal : line);
  if (toStderr_) writeStream(stderr, stderrJournal_ ? journal : line);
  if (file_) {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
  if (logFile_) logFile_->write(line);
}

Logger& startupLogger() {
  static Logger logger("", false, true, nullptr);
  return logger;
}

}  // namespace tesmora
