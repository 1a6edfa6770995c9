// File intake: the ways an INP file gets from the inbox into a pipeline run —
// the inbox notifier, the start-up scan, the periodic backup scan, the scan
// after lost notifier events, and the recovery of files an earlier run left
// in the processing folder. None of them decides alone that a file is
// processed once: the pipeline's in-flight set and its move into the
// processing folder do, so a file may be handed over more than once.
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "agent/agent.h"
#include "agent/notifier.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace tesmora {

namespace {

// ------------------------------------------------------------ upper-casing

// Bytes that are not valid UTF-8 become lone surrogates U+DC80..U+DCFF: no
// valid text decodes to them, so they only ever match themselves.
std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = utf8SequenceAt(s, i, &cp);
    if (len == 0) {
      out.push_back(0xDC00 + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (l == locale_t{}) l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t{});
    return l;
  }();
  return loc;
}

// Simple (one code point to one) Unicode upper-casing, no global locale change.
std::u32string upperText(std::string_view s) {
  std::u32string text = decodeUtf8(s);
  locale_t loc = utf8Locale();
  for (char32_t& c : text) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (loc != locale_t{}) {
      c = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), loc));
    } else if (c >= U'a' && c <= U'z') {
      c -= U'a' - U'A';
    }
  }
  return text;
}

// ------------------------------------------------------- shell patterns

// One character inside a class, with "\" escapes; false when malformed.
bool classChar(const std::u32string& pat, size_t& p, char32_t& c) {
  if (p >= pat.size() || pat[p] == U'-' || pat[p] == U']') return false;
  if (pat[p] == U'\\' && ++p >= pat.size()) return false;
  c = pat[p++];
  return p < pat.size();  // a class must still be closed
}

// Matches the pattern element at p (anything but "*") against c and moves p
// past it; nullopt when the element is malformed.
std::optional<bool> matchElement(const std::u32string& pat, size_t& p, char32_t c) {
  char32_t ch = pat[p++];
  if (ch == U'?') return c != U'/';
  if (ch == U'\\') {
    if (p >= pat.size()) return std::nullopt;
    return pat[p++] == c;
  }
  if (ch != U'[') return ch == c;
  bool negated = p < pat.size() && (pat[p] == U'^' || pat[p] == U'!');
  if (negated) ++p;
  bool match = false;
  for (int ranges = 0;; ++ranges) {
    if (p < pat.size() && pat[p] == U']' && ranges > 0) {
      ++p;
      break;
    }
    char32_t lo = 0, hi = 0;
    if (!classChar(pat, p, lo)) return std::nullopt;
    hi = lo;
    if (pat[p] == U'-' && !classChar(pat, ++p, hi)) return std::nullopt;
    if (lo <= c && c <= hi) match = true;
  }
  return match != negated;
}

bool wellFormed(const std::u32string& pat) {
  for (size_t p = 0; p < pat.size();) {
    if (pat[p] == U'*') {
      ++p;
    } else if (!matchElement(pat, p, 0)) {
      return false;
    }
  }
  return true;
}

// "*" runs over anything but "/", "?" is one such character, "[...]" a class
// with ranges and a leading "^" or "!" negation, "\" quotes the next one.
bool shellMatch(const std::u32string& pat, const std::u32string& name) {
  if (!wellFormed(pat)) return false;
  size_t p = 0, s = 0;
  size_t starP = std::u32string::npos, starS = 0;
  while (s < name.size()) {
    if (p < pat.size() && pat[p] == U'*') {
      starP = ++p;
      starS = s;
      continue;
    }
    if (p < pat.size()) {
      size_t q = p;
      if (matchElement(pat, q, name[s]).value_or(false)) {
        p = q;
        ++s;
        continue;
      }
    }
    if (starP == std::u32string::npos || name[starS] == U'/') return false;
    p = starP;
    s = ++starS;
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  return p == pat.size();
}

// --------------------------------------------------------------- helpers

// WatchDir/*.inp then WatchDir/*.INP (exact case), each sorted by name, as
// full paths in the one spelling the in-flight set knows. A folder that
// cannot be read gives an empty list.
std::vector<std::string> listInpFiles(const std::string& dir) {
  std::vector<std::string> lower, upper;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.ends_with(".inp")) lower.emplace_back(name);
    if (name.ends_with(".INP")) upper.emplace_back(name);
  }
  ::closedir(d);
  std::sort(lower.begin(), lower.end());
  std::sort(upper.begin(), upper.end());
  std::vector<std::string> paths;
  for (const auto* list : {&lower, &upper}) {
    for (const std::string& name : *list) paths.push_back(joinPath(dir, name));
  }
  return paths;
}

// Sleeps unless the stop comes first; false when stopped.
bool sleepUnlessStopped(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

bool hasInpSuffix(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".inp";
}

void watchEvents(Agent& agent, Notifier& notifier, std::stop_token stop) {
  while (auto items = notifier.next(stop)) {
    for (const NotifyItem& item : *items) {
      if (const auto* err = std::get_if<NotifyError>(&item)) {
        agent.logger().logf("Watcher error: {}", err->error.text);
        if (err->overflow) agent.handleWatcherOverflow();
        continue;
      }
      const auto& ev = std::get<NotifyEvent>(item);
      if (!ev.has(kNotifyCreate | kNotifyWrite) || !hasInpSuffix(ev.path)) continue;
      const std::string name = baseName(ev.path);
      if (agent.shouldIgnoreFile(name)) continue;
      agent.logger().logf("Detected new file: {}", name);
      agent.startRun(ev.path);
    }
  }
}

TimePoint modificationTime(const struct stat& st) {
  return TimePoint{std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

}  // namespace

// ----------------------------------------------------------------- Agent

VoidResult Agent::startFileMonitoring() {
  auto created = Notifier::create();
  if (!created) return fail(created.error());
  std::shared_ptr<Notifier> notifier = std::move(*created);
  // The inbox watch stays on the folder of the start; the scans follow reloads.
  const std::string dir = config()->WatchDir;
  if (auto added = notifier->addFolder(dir); !added) return added;
  startTask([this, notifier](std::stop_token stop) { watchEvents(*this, *notifier, stop); });
  logger().logf("Monitoring directory: {}", dir);
  startTask([this](std::stop_token stop) { periodicScan(stop); });
  return {};
}

void Agent::handleWatcherOverflow() {
  // Lost events may have been new files: look at the inbox now rather than
  // leaving them to the next periodic scan.
  startTask([this](std::stop_token stop) { processExistingFiles(stop); });
}

bool Agent::shouldIgnoreFile(const std::string& name) {
  ConfigPtr cfg = config();
  const std::u32string upperName = upperText(name);
  for (const std::string& pattern : cfg->IgnoreFiles) {
    if (!pattern.empty() && shellMatch(upperText(pattern), upperName)) return true;
  }
  return false;
}

bool Agent::waitForFileReady(const std::string& path) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  std::optional<off_t> previous;
  while (steady_clock::now() < deadline) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (previous && *previous == st.st_size && st.st_size > 0) {
        // Opening for writing fails while another program holds the file
        // exclusively (e.g. a writer on a network share).
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
          return true;
        }
      }
      previous = st.st_size;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

void Agent::processExistingFiles(std::stop_token stop) {
  const std::vector<std::string> files = listInpFiles(config()->WatchDir);
  if (files.empty()) return;
  logger().logf("Found {} existing files to process", files.size());
  for (const std::string& path : files) {
    // A stopping agent leaves the rest in the inbox for the next start.
    if (stop.stop_requested()) return;
    if (shouldIgnoreFile(baseName(path))) continue;
    startRun(path);
    if (!sleepUnlessStopped(stop, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) return;
  }
}

// A recovered file keeps its name: its idempotency key is derived from the
// name, and the key is what stops a file the device already accepted before
// the interruption from being sent twice. When the inbox already holds a file
// of that name, that file — never sent, since files are only sent from the
// processing folder — is set aside as "<stem>.renamed-<YYYYMMDD-HHMMSS>[-n]<ext>"
// (still ending in .inp/.INP, so the scans pick it up) and the recovered file
// then takes the name. Neither is replaced.
void Agent::recoverProcessingFiles() {
  ConfigPtr cfg = config();
  const std::vector<std::string> files = listInpFiles(cfg->ProcessingDir);
  if (files.empty()) return;
  logger().logf("Recovering {} files from processing directory", files.size());
  for (const std::string& from : files) {
    const std::string name = baseName(from);
    const std::string to = joinPath(cfg->WatchDir, name);
    auto moved = renameNoReplace(from, to);
    if (!moved && moved.error().kind == ErrorKind::Exists) {
      const std::string ext = extensionOf(name);
      const std::string stem = name.substr(0, name.size() - ext.size());
      const std::string stamp = formatLocal(now(), "%Y%m%d-%H%M%S");
      VoidResult aside = moved;
      for (int n = 1; !aside && aside.error().kind == ErrorKind::Exists && n < 1000; ++n) {
        std::string asideName = stem + ".renamed-" + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ext;
        aside = renameNoReplace(to, joinPath(cfg->WatchDir, asideName));
        if (aside) logger().logf("Renamed {} to {}: a recovered file has the same name", name, asideName);
      }
      moved = aside ? renameNoReplace(from, to) : aside;
    }
    if (!moved) logger().logf("Failed to recover file {}: {}", name, moved.error().text);
  }
}

void Agent::periodicScan(std::stop_token stop) {
  const int64_t interval = config()->PollInterval;
  if (interval <= 0) {
    logger().log("Periodic backup scan disabled (PollInterval <= 0)");
    return;
  }
  const auto period = std::chrono::seconds(interval);
  // Last modification time seen per path. Entries of files that have left the
  // folder are dropped, so the table does not grow for the life of the service.
  std::map<std::string, TimePoint> seen;
  auto next = std::chrono::steady_clock::now() + period;
  while (sleepUnlessStopped(stop, next)) {
    next += period;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + period;

    const std::string dir = config()->WatchDir;
    std::map<std::string, TimePoint> current;
    for (const std::string& path : listInpFiles(dir)) {
      const std::string name = baseName(path);
      struct stat st {};
      if (shouldIgnoreFile(name) || upperText(name) == U"FDIS.INP" || ::stat(path.c_str(), &st) != 0) continue;
      const TimePoint mtime = modificationTime(st);
      auto it = seen.find(path);
      if (it != seen.end() && mtime <= it->second) {
        current[path] = it->second;
        continue;
      }
      current[path] = mtime;
      // Younger files are probably still being written (and the notifier has
      // them); they are remembered and handed over only after a later change.
      if (mtime < now() - std::chrono::seconds(2)) {
        logger().logf("Periodic scan found file: {}", name);
        startRun(path);
      }
    }
    seen = std::move(current);
  }
}

void Agent::startRun(const std::string& path) {
  processing.add(1);
  auto* job = new std::function<void()>([this, path] {
    if (!runHandler_) {
      processFile(path);  // takes itself off the processing counter
      return;
    }
    struct Done {
      WaitGroup& wg;
      ~Done() { wg.done(); }
    } done{processing};
    runHandler_(path);
  });

  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, 256 * 1024);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        (*run)();
        return nullptr;
      },
      job);
  ::pthread_attr_destroy(&attr);
  if (err != 0) {
    delete job;
    processing.done();
    // The file stays in the inbox; the periodic scan hands it over again.
    logger().logf("Failed to start processing of {}: {}", baseName(path), std::strerror(err));
  }
}

}  // namespace tesmora
