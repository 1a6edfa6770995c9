#include "common/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace tesmora {

namespace {
struct LocalParts {
  std::tm tm{};
  long nanos = 0;
};

LocalParts localParts(TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long nanos = static_cast<long>(ns % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  LocalParts p;
  localtime_r(&tt, &p.tm);
  p.nanos = nanos;
  return p;
}
}  // namespace

std::string formatLocal(TimePoint t, const char* pattern) {
  LocalParts p = localParts(t);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, pattern, &p.tm);
  return std::string(buf, n);
}

std::string rfc3339Local(TimePoint t) {
  if (isZeroTime(t)) return "0001-01-01T00:00:00Z";
  LocalParts p = localParts(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &p.tm);
  std::string out = buf;
  if (p.nanos != 0) {
    std::string frac = fmt::format("{:09d}", p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = p.tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string dayFolderName(TimePoint t) { return formatLocal(t, "%Y-%m-%d"); }

int localDayNumber(TimePoint t) {
  LocalParts p = localParts(t);
  return (p.tm.tm_year + 1900) * 10000 + (p.tm.tm_mon + 1) * 100 + p.tm.tm_mday;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  auto trimFrac = [](long long whole, long long frac, int digits) {
    std::string s = std::to_string(whole);
    if (frac) {
      std::string f = fmt::format("{:0{}d}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + trimFrac(ns / 1000, ns % 1000, 3) + "µs";
  if (ns < 1000000000) return sign + trimFrac(ns / 1000000, ns % 1000000, 6) + "ms";
  long long secs = ns / 1000000000, frac = ns % 1000000000;
  long long h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += trimFrac(s, frac, 9) + "s";
  return out;
}

}  // namespace tesmora
