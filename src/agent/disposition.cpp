// Where a file ends: the dated archive (with the result lines, the device's
// answer and the receipt files) or the dated error folder (with the reason).
#include <sys/stat.h>

#include <fmt/format.h>

#include "agent/agent.h"
#include "common/digest.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text_bounds.h"
#include "device/records.h"
#include "inp/result_writeback.h"

namespace tesmora {

namespace {

// The ERP may reuse a file name on the same day. The earlier file and its side
// files are kept under a distinct name ("N.20250307-140509.123"), so the newest
// ends under the plain name N, where the ERP reads its result lines.
void setAsideEarlier(const std::string& dir, const std::string& name, TimePoint now,
                     std::initializer_list<const char*> suffixes) {
  const std::string plain = joinPath(dir, name);
  if (!pathExists(plain)) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::string stamp = formatLocal(now, "%Y%m%d-%H%M%S") + fmt::format(".{:03d}", ms);
  std::string kept = name + "." + stamp;
  for (int n = 2; pathExists(joinPath(dir, kept)); ++n) kept = name + "." + stamp + "-" + std::to_string(n);
  (void)renameNoReplace(plain, joinPath(dir, kept));
  for (const char* suffix : suffixes) {
    const std::string side = plain + suffix;
    if (pathExists(side)) (void)renameNoReplace(side, joinPath(dir, kept + suffix));
  }
}

}  // namespace

void Agent::archiveFile(const std::string& path, const InvoiceResponse& answer) {
  ConfigPtr cfg = config();
  const std::string name = baseName(path);
  const TimePoint when = now();
  const std::string dayDir = joinPath(cfg->ArchiveDir, dayFolderName(when));
  (void)makeDirs(dayDir, 0755);
  const std::string target = joinPath(dayDir, name);

  {
    // Only the set-aside and the move need to be one step; no other lock is
    // taken while this one is held.
    std::lock_guard lock(dispositionMutex_);
    setAsideEarlier(dayDir, name, when, {".response.json", ".receipt.txt", ".png", ".pdf", ".html"});
    bool moved = false;
    if (cfg->WriteResultMetadata) {
      if (auto r = writeArchiveWithMetadata(path, target, answer, *cfg); !r) {
        logger().logf("Could not append result metadata ({}), archiving without it", r.error().text);
      } else {
        moved = true;
      }
    }
    if (!moved) {
      if (auto r = renamePath(path, target); !r) {
        logger().logf("Failed to archive file: {}", r.error().text);
        return;
      }
    }
  }

  if (auto json = toJson(answer, JsonLayout::Indented)) (void)writeFile(target + ".response.json", *json, 0644);
  if (cfg->SaveReceiptText && !answer.Journal.empty()) (void)writeFile(target + ".receipt.txt", answer.Journal, 0644);

  if (cfg->SaveReceiptImage) {
    std::string imageDir = dayDir;
    if (!cfg->ReceiptImageDir.empty()) {
      imageDir = cfg->ReceiptImageDir;
      (void)makeDirs(imageDir, 0755);
    }
    const std::string imageBase = joinPath(imageDir, name);
    auto saveDecoded = [&](const std::string& field, const char* ext) {
      if (field.empty()) return;
      auto bytes = base64DecodeStrict(field);
      if (!bytes) return;  // a field that does not decode is skipped without a message
      if (writeFile(imageBase + ext, *bytes, 0644)) logger().logf("Saved receipt image: {}{}", name, ext);
    };
    saveDecoded(answer.InvoiceImagePngBase64, ".png");
    saveDecoded(answer.InvoiceImagePdfBase64, ".pdf");
    if (!answer.InvoiceImageHtml.empty() && writeFile(imageBase + ".html", answer.InvoiceImageHtml, 0644)) {
      logger().logf("Saved receipt image: {}.html", name);
    }
  }

  filesProcessed.fetch_add(1);
  updateStatus("running", name);
  if (cfg->DryRun) {
    logger().logf("DRY RUN - Successfully processed and archived: {}", name);
  } else {
    logger().logf("Successfully processed and archived: {}", name);
  }
}

void Agent::moveToError(const std::string& path, const std::string& fullReason) {
  const std::string reason = boundText(fullReason);  // a device may answer with megabytes
  ConfigPtr cfg = config();
  const std::string name = baseName(path);
  const TimePoint when = now();
  const std::string dayDir = joinPath(cfg->ErrorDir, dayFolderName(when));
  (void)makeDirs(dayDir, 0755);
  const std::string target = joinPath(dayDir, name);

  {
    std::lock_guard lock(dispositionMutex_);
    setAsideEarlier(dayDir, name, when, {".error.txt"});
    if (auto r = renamePath(path, target); !r) {
      logger().logf("Failed to move file to error directory: {}", r.error().text);
      return;
    }
    std::string stamp = rfc3339Local(std::chrono::time_point_cast<std::chrono::seconds>(when));
    (void)writeFile(target + ".error.txt", fmt::format("Timestamp: {}\nFile: {}\nReason: {}\n", stamp, name, reason),
                    0644);
  }

  filesError.fetch_add(1);
  setLastError(reason);
  logger().logf("Moved to error: {} - {}", name, reason);
}

}  // namespace tesmora
