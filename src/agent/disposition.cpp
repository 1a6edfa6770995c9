// Where a file ends: the dated archive (with the result lines, the device's
// answer and the receipt files) or the dated error folder (with the reason).
//
// Names: the folders hold names of up to 255 bytes, and the inbox may hand
// over a name of that length. A side file or a set-aside name that would pass
// the limit gets a shortened stem (fitFileName) and keeps its suffix; the name
// used is logged. The result lines always go into N itself.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "agent/disposition.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text_bounds.h"
#include "device/records.h"
#include "inp/result_writeback.h"

namespace tesmora {

namespace {

// The name of N's side file with the given suffix ("N.response.json"); logs
// the name used when N is too long to carry the suffix whole.
std::string sideFileName(Logger& log, const std::string& name, std::string_view suffix) {
  std::string fitted = fitFileName(name, suffix);
  if (fitted.size() != name.size() + suffix.size()) {
    log.logf("Name too long for {}{}: written as {}", name, suffix, fitted);
  }
  return fitted;
}

// The ERP may reuse a file name on the same day. The earlier file and its side
// files are kept under a distinct name ("N.20250307-140509.123"), so the newest
// ends under the plain name N, where the ERP reads its result lines. A failure
// is returned, never ignored: the caller must then not write over N. Side files
// left without their N (an earlier set-aside cut short) are set aside too.
VoidResult setAsideEarlier(Logger& log, const std::string& dir, const std::string& name, TimePoint now,
                           std::initializer_list<const char*> suffixes) {
  const std::string plain = joinPath(dir, name);
  std::vector<std::string> sides;
  for (const char* suffix : suffixes) {
    if (pathExists(joinPath(dir, fitFileName(name, suffix)))) sides.push_back(suffix);
  }
  const bool main = pathExists(plain);
  if (!main && sides.empty()) return {};

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::string stamp = "." + formatLocal(now, "%Y%m%d-%H%M%S") + fmt::format(".{:03d}", ms);
  std::string kept = fitFileName(name, stamp);
  for (int n = 2; pathExists(joinPath(dir, kept)); ++n) kept = fitFileName(name, stamp + "-" + std::to_string(n));
  if (main) {
    if (auto r = renameNoReplace(plain, joinPath(dir, kept)); !r) return r;
    log.logf("Kept the earlier {} as {}", name, kept);
  }
  for (const std::string& suffix : sides) {
    auto r = renameNoReplace(joinPath(dir, fitFileName(name, suffix)), joinPath(dir, fitFileName(kept, suffix)));
    if (!r) return r;
  }
  return {};
}

}  // namespace

void Disposition::archiveFile(const Config& cfg, const std::string& path, const InvoiceResponse& answer) {
  const std::string name = baseName(path);
  const TimePoint when = clock_();
  const std::string dayDir = joinPath(cfg.ArchiveDir, dayFolderName(when));
  (void)makeDirs(dayDir, 0755);
  const std::string target = joinPath(dayDir, name);
  const std::initializer_list<const char*> sideSuffixes = {".response.json", ".receipt.txt", ".png", ".pdf", ".html"};

  // The slow part (writing, flushing) before the lock: runs of other files
  // flush at the same time.
  std::optional<ArchiveMove> prepared;
  if (cfg.WriteResultMetadata) {
    if (auto move = ArchiveMove::prepare(path, target, answer, cfg); !move) {
      log_.logf("Could not append result metadata ({}), archiving without it", move.error().text);
      // Never archive lines written in part: cut off, or the file waits for the next start.
      if (auto restored = restoreInput(path); !restored) {
        log_.logf("Failed to archive file: {}", restored.error().text);
        return;
      }
    } else {
      prepared.emplace(std::move(*move));
    }
  }

  {
    // Only the set-aside and the move need to be one step; no other lock is
    // taken while this one is held.
    std::lock_guard lock(mu_);
    // A crash between writing N and removing the processing copy leaves both;
    // the run after the restart finds the receipt again and would write the
    // very same bytes. Then N stays as it is: one receipt, one archived copy.
    // The input is read and its lines built only when N exists: the usual
    // road pays one failed open, not a second read of the file.
    bool alreadyThere = false;
    if (auto existing = readFile(target)) {
      if (prepared) {
        alreadyThere = *existing == prepared->content();
      } else if (auto input = readFile(path)) {
        alreadyThere = *existing == (cfg.WriteResultMetadata ? archivedContent(*input, answer, cfg) : *input);
      }
    }
    if (alreadyThere) {
      ::unlink(path.c_str());
      log_.logf("{} is in the archive already with these result lines: kept as it is", name);
    } else {
      if (auto r = setAsideEarlier(log_, dayDir, name, when, sideSuffixes); !r) {
        log_.logf("Failed to archive file: could not keep the earlier {}: {}", name, r.error().text);
        return;
      }
      auto moved = prepared ? prepared->commit() : renameNoReplace(path, target);
      if (!moved) {
        log_.logf("Failed to archive file: {}", moved.error().text);
        return;
      }
    }
  }

  // Side files are written as crash-safely as N (a power loss must not leave
  // an empty answer beside a whole file); the folders are flushed once.
  auto sideFile = [&](const std::string& dir, std::string_view suffix, std::string_view data) {
    return writeFileAtomic(joinPath(dir, sideFileName(log_, name, suffix)), data, 0644, FolderSync::Later);
  };
  if (auto json = toJson(answer, JsonLayout::Indented)) (void)sideFile(dayDir, ".response.json", *json);
  if (cfg.SaveReceiptText && !answer.Journal.empty()) (void)sideFile(dayDir, ".receipt.txt", answer.Journal);

  std::string imageDir = dayDir;
  if (cfg.SaveReceiptImage) {
    if (!cfg.ReceiptImageDir.empty()) {
      imageDir = cfg.ReceiptImageDir;
      (void)makeDirs(imageDir, 0755);
    }
    auto saveDecoded = [&](const std::string& field, const char* ext) {
      if (field.empty()) return;
      auto bytes = base64DecodeStrict(field);
      if (!bytes) return;  // a field that does not decode is skipped without a message
      if (sideFile(imageDir, ext, *bytes)) log_.logf("Saved receipt image: {}{}", name, ext);
    };
    saveDecoded(answer.InvoiceImagePngBase64, ".png");
    saveDecoded(answer.InvoiceImagePdfBase64, ".pdf");
    if (!answer.InvoiceImageHtml.empty() && sideFile(imageDir, ".html", answer.InvoiceImageHtml)) {
      log_.logf("Saved receipt image: {}.html", name);
    }
  }
  (void)folderSync_.sync(dayDir);
  if (imageDir != dayDir) (void)folderSync_.sync(imageDir);

  outcomes_.fileProcessed(name);
  if (cfg.DryRun) {
    log_.logf("DRY RUN - Successfully processed and archived: {}", name);
  } else {
    log_.logf("Successfully processed and archived: {}", name);
  }
}

void Disposition::moveToError(const Config& cfg, const std::string& path, const std::string& fullReason,
                              SentState sent) {
  const std::string reason = boundText(fullReason);  // a device may answer with megabytes
  const std::string name = baseName(path);
  const TimePoint when = clock_();
  const std::string dayDir = joinPath(cfg.ErrorDir, dayFolderName(when));
  (void)makeDirs(dayDir, 0755);
  const std::string target = joinPath(dayDir, name);

  {
    std::lock_guard lock(mu_);
    if (auto r = setAsideEarlier(log_, dayDir, name, when, {".error.txt"}); !r) {
      log_.logf("Failed to move file to error directory: could not keep the earlier {}: {}", name,
                    r.error().text);
      return;
    }
    if (auto r = renameNoReplace(path, target); !r) {
      log_.logf("Failed to move file to error directory: {}", r.error().text);
      return;
    }
    (void)writeFileAtomic(joinPath(dayDir, sideFileName(log_, name, ".error.txt")),
                          formatErrorFile(when, name, sent, reason), 0644);
  }

  outcomes_.fileFailed(name, reason);
  log_.logf("Moved to error: {} - {}", name, reason);
}

}  // namespace tesmora
