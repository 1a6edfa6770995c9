// Time formats shared by logs, folders, status.json and JSON records.
// A default-constructed TimePoint is the "zero time" (never).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tesmora {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline TimePoint systemNow() { return std::chrono::system_clock::now(); }
inline bool isZeroTime(TimePoint t) { return t == TimePoint{}; }

// RFC 3339 in local time with the zone offset ("Z" when the offset is zero)
// and the fraction to nanoseconds with trailing zeros dropped.
// The zero time gives "0001-01-01T00:00:00Z".
std::string rfc3339Local(TimePoint t);

// strftime over the local time of t (e.g. "%Y/%m/%d %H:%M:%S").
std::string formatLocal(TimePoint t, const char* pattern);

// "2006-01-02" in local time: the name of a day folder.
std::string dayFolderName(TimePoint t);

// Local calendar day as a comparable number (year*10000 + month*100 + day).
int localDayNumber(TimePoint t);

// A duration the way operators read it: "1s", "1m30s", "500ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace tesmora
