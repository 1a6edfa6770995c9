#include "common/logger.h"

#include "common/log_file.h"
#include "common/text_bounds.h"
#include "common/timefmt.h"

namespace tesmora {

Logger::Logger(std::string prefix, bool toStdout, bool toStderr, std::FILE* file)
    : prefix_(std::move(prefix)), toStdout_(toStdout), toStderr_(toStderr), file_(file) {}

Logger::Logger(std::string prefix, bool toStdout, bool toStderr, std::unique_ptr<LogFile> file)
    : prefix_(std::move(prefix)), toStdout_(toStdout), toStderr_(toStderr), file_(nullptr), logFile_(std::move(file)) {}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

void Logger::log(std::string_view message) {
  if (!writesSomewhere()) return;
  if (message.ends_with('\n')) message.remove_suffix(1);
  write(escapeControl(boundText(message)));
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
  write(block);
}

void Logger::write(std::string_view message) {
  std::string line = prefix_ + formatLocal(systemNow(), "%Y/%m/%d %H:%M:%S") + " ";
  line.append(message);
  line += '\n';
  std::lock_guard lock(mu_);
  if (toStdout_) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (toStderr_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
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
