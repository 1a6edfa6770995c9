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
#include "agent/submission_record.h"
#include "inp/result_writeback.h"

namespace tesmora {

namespace {

// The name of N's side file with the given suffix ("N.response.json"); logs
// the name used when N is too long to carry the suffix whole.
std::string sideFileName(Logger& log, const std::string& name, std::string_view suffix) {
  std::string fitted = fitFileName(name, suffix);
  if (fitted.size() != name.size() + suffix.size()) {
    log.warningf("Name too long for {}{}: written as {}", name, suffix, fitted);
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

namespace {

// A side file written under a temporary name, to be renamed into place.
struct PendingSide {
  std::string temp;
  std::string path;
};

}  // namespace

bool Disposition::stuck(const std::string& name, const std::string& line, std::string_view where) {
  log_.errorf("{} - {} stays in the {} and is tried again", line, name, where);
  outcomes_.fileStuck(name, line);
  return false;
}

bool Disposition::archiveFile(const Config& cfg, const std::string& path, const InvoiceResponse& answer, bool inPlace,
                              ArchiveHints hints) {
  const std::string name = baseName(path);
  const TimePoint when = clock_();
  const std::string dayDir = joinPath(cfg.ArchiveDir, dayFolderName(when));
  const std::string target = joinPath(dayDir, name);
  const std::initializer_list<const char*> sideSuffixes = {".response.json", ".receipt.txt", ".png", ".pdf", ".html"};
  auto failed = [&](const std::string& cause) {
    return stuck(name, "Failed to archive file: " + cause, "processing folder");
  };
  if (auto made = makeDirs(dayDir, 0755); !made) return failed(made.error().text);

  // The slow part (writing, flushing) before the lock: runs of other files
  // flush at the same time. Everything the archive holds for N is written
  // (and flushed) under temporary names before N moves: a disk that is full,
  // read-only or failing leaves N in the processing folder, fiscalised, its
  // submission note on it, rather than archived without its receipt.
  std::optional<ArchiveMove> prepared;
  if (cfg.WriteResultMetadata) {
    if (auto move = ArchiveMove::prepare(path, target, answer, cfg, inPlace, std::move(hints.input)); !move) {
      if (move.error().kind == ErrorKind::Storage) {
        return failed("could not write the result lines: " + move.error().text);
      }
      log_.warningf("Could not append result metadata ({}), archiving without it", move.error().text);
      // Never archive lines written in part: cut off, or the file waits for the next start.
      if (auto restored = restoreInput(path); !restored) return failed(restored.error().text);
    } else {
      prepared.emplace(std::move(*move));
    }
  }

  std::vector<PendingSide> sides;
  auto dropSides = [&] {
    for (const PendingSide& side : sides) ::unlink(side.temp.c_str());
  };
  auto sideFile = [&](const std::string& dir, std::string_view suffix, std::string_view data) -> VoidResult {
    auto temp = writeTempFile(dir, data, 0644);
    if (!temp) return fail(temp.error());
    sides.push_back({*temp, joinPath(dir, sideFileName(log_, name, suffix))});
    return {};
  };
  std::vector<std::string> savedImages;
  std::string imageDir = dayDir;
  VoidResult written = {};
  if (auto json = toJson(answer, JsonLayout::Indented)) written = sideFile(dayDir, ".response.json", *json);
  if (written && cfg.SaveReceiptText && !answer.Journal.empty()) {
    written = sideFile(dayDir, ".receipt.txt", answer.Journal);
  }
  if (written && cfg.SaveReceiptImage) {
    if (!cfg.ReceiptImageDir.empty()) {
      imageDir = cfg.ReceiptImageDir;
      (void)makeDirs(imageDir, 0755);
    }
    auto saveImage = [&](std::string_view data, const char* ext) {
      if (!written) return;
      if (auto r = sideFile(imageDir, ext, data); r) {
        savedImages.push_back(ext);
      } else if (r.error().kind == ErrorKind::Storage) {
        written = r;  // a receipt file lost to a full disk is a receipt file lost
      }
    };
    auto saveDecoded = [&](const std::string& field, const char* ext) {
      if (field.empty()) return;
      auto bytes = base64DecodeStrict(field);
      if (!bytes) return;  // a field that does not decode is skipped without a message
      saveImage(*bytes, ext);
    };
    saveDecoded(answer.InvoiceImagePngBase64, ".png");
    saveDecoded(answer.InvoiceImagePdfBase64, ".pdf");
    if (!answer.InvoiceImageHtml.empty()) saveImage(answer.InvoiceImageHtml, ".html");
  }
  if (!written) {
    dropSides();
    return failed("could not write the saved answer: " + written.error().text);
  }

  bool inodeMoved = false;  // renamed in place: the file took its attribute along to the target
  {
    // Only the set-aside and the moves need to be one step; no other lock is
    // taken while this one is held.
    std::lock_guard lock(mu_);
    // A crash between writing N and removing the processing copy leaves both;
    // the run after the restart finds the receipt again and would write the
    // very same bytes. Then N stays as it is: one receipt, one archived copy.
    // The input is read and its lines built only when N exists: the usual
    // road pays one failed open, not a second read of the file.
    bool alreadyThere = false;
    bool targetAbsent = false;
    if (auto existing = readFile(target)) {
      if (prepared) {
        alreadyThere = *existing == prepared->content();
      } else if (auto input = readFile(path)) {
        alreadyThere = *existing == (cfg.WriteResultMetadata ? archivedContent(*input, answer, cfg) : *input);
      }
    } else {
      targetAbsent = existing.error().kind == ErrorKind::NotFound;
    }
    // N is not there and nothing of an earlier filing of it can be: the side
    // files go in without the looks of the set-aside, never over a file.
    const bool unlooked = hints.firstFiling && targetAbsent;
    auto setAside = [&]() -> VoidResult {
      if (auto r = setAsideEarlier(log_, dayDir, name, when, sideSuffixes); !r) {
        return fail("could not keep the earlier " + name + ": " + r.error().text, r.error().kind);
      }
      return {};
    };
    if (alreadyThere) {
      ::unlink(path.c_str());
      log_.logf("{} is in the archive already with these result lines: kept as it is", name);
    } else if (!unlooked) {
      if (auto r = setAside(); !r) {
        dropSides();
        return failed(r.error().text);
      }
    }
    // The side files go into place before N: a crash in between leaves N in
    // the processing folder, and its next archive sets them aside.
    size_t placed = 0;
    VoidResult put = {};
    auto placeSides = [&](bool noReplace) {
      for (; placed < sides.size(); ++placed) {
        const PendingSide& side = sides[placed];
        put = noReplace ? renameNoReplace(side.temp, side.path) : renamePath(side.temp, side.path);
        if (!put) return;
      }
    };
    placeSides(unlooked);
    if (!put && unlooked && put.error().kind == ErrorKind::Exists) {
      // An earlier N's side file without its N: the new ones go back under
      // their temporary names, every earlier one is set aside, and then
      // they go into place.
      while (placed > 0 && renamePath(sides[placed - 1].path, sides[placed - 1].temp)) --placed;
      if (placed == 0) {
        put = setAside();
        if (put) placeSides(false);
      }
    }
    if (!put) {
      // New side files of an N that does not move are taken back; beside
      // an N already archived they replaced the same answer: they stay.
      for (size_t j = 0; j < placed && !alreadyThere; ++j) ::unlink(sides[j].path.c_str());
      dropSides();
      return failed(put.error().text);
    }
    if (!alreadyThere) {
      auto moved = prepared ? prepared->commit() : moveFile(path, target);
      if (!moved) {
        for (const PendingSide& side : sides) ::unlink(side.path.c_str());
        return failed(moved.error().text);
      }
      inodeMoved = prepared && prepared->inPlace();
    }
  }
  // Filed: the note of its submission has done its work.
  clearSubmissionNote(path, !inodeMoved, !hints.noSideNote);
  clearSubmissionNote(target, true, !hints.noSideNote);

  (void)folderSync_.sync(dayDir);
  if (imageDir != dayDir) (void)folderSync_.sync(imageDir);
  for (const std::string& ext : savedImages) log_.logf("Saved receipt image: {}{}", name, ext);

  outcomes_.fileProcessed(name);
  if (cfg.DryRun) {
    log_.logf("DRY RUN - Successfully processed and archived: {}", name);
  } else {
    log_.logf("Successfully processed and archived: {}", name);
  }
  return true;
}

bool Disposition::moveToError(const Config& cfg, const std::string& path, const std::string& fullReason,
                              SentState sent) {
  const std::string reason = boundText(fullReason);  // a device may answer with megabytes
  const std::string name = baseName(path);
  const TimePoint when = clock_();
  const std::string dayDir = joinPath(cfg.ErrorDir, dayFolderName(when));
  const std::string target = joinPath(dayDir, name);
  const std::string_view where = dirName(path) == cleanPath(cfg.WatchDir) ? "inbox" : "processing folder";
  auto failed = [&](const std::string& cause) {
    // The reason the file was to go for, so that it is not lost with it.
    log_.errorf("{} was to go to the error folder: {}", name, reason);
    return stuck(name, "Failed to move file to error directory: " + cause, where);
  };
  if (auto made = makeDirs(dayDir, 0755); !made) return failed(made.error().text);
  // The reason is written first, under a temporary name: a full disk keeps
  // the file where it is rather than file it without its reason.
  auto reasonTemp = writeTempFile(dayDir, formatErrorFile(when, name, sent, reason));
  if (!reasonTemp) return failed("could not write the reason: " + reasonTemp.error().text);

  {
    std::lock_guard lock(mu_);
    if (auto r = setAsideEarlier(log_, dayDir, name, when, {".error.txt"}); !r) {
      ::unlink(reasonTemp->c_str());
      return failed("could not keep the earlier " + name + ": " + r.error().text);
    }
    // The reason is in place before N: a crash in between leaves N in the
    // processing folder (taken up again at the next start), never N in the
    // error folder without its reason.
    const std::string reasonPath = joinPath(dayDir, sideFileName(log_, name, ".error.txt"));
    if (auto r = renamePath(*reasonTemp, reasonPath); !r) {
      ::unlink(reasonTemp->c_str());
      return failed("could not write the reason: " + r.error().text);
    }
    if (auto r = moveFile(path, target); !r) {
      ::unlink(reasonPath.c_str());
      return failed(r.error().text);
    }
    (void)syncFolder(dayDir);
  }
  clearSubmissionNote(path);
  clearSubmissionNote(target);

  outcomes_.fileFailed(name, reason);
  log_.errorf("Moved to error: {} - {}", name, reason);
  return true;
}

}  // namespace tesmora
