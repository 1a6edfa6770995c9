// Reading an INP file into an invoice request and encoding it as submitted
// (indented JSON), per file, for 50, 500 and 5000 items in UTF-8 and in
// Windows-1250. Goal: under 50 µs for 50 items, growing linearly. The reader
// logs a few lines per item: the "logged" runs write them to /dev/null as the
// agent writes its log file (one write(2) per line); the others build the
// lines but write them nowhere, which is the reader's and encoder's own cost.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "common/codepage.h"
#include "inp/inp_reader.h"
#include "unit/inp_test_support.h"

namespace {

using namespace tesmora;

Config benchConfig(bool windows1250) {
  Config c = testing::inpDefaults();
  if (windows1250) c.FileEncoding = "windows-1250";
  return c;
}

// A wholesale invoice with a buyer, discounts on every third line and a payment.
std::string inpFile(int items) {
  std::string s = "K;______;7;0;4401234567890;Trgovina d.o.o.;;Banja Luka;Kralja Petra I 12\r\n";
  s += "V;BR. RN U PROGRAMU: 1043, Kasa 1\r\n";
  for (int i = 0; i < items; ++i) {
    s += "S;{ljivovica ~ista " + std::to_string(i) + " 0.7l__;18.50;" + std::to_string(1 + i % 5) + ";kom;0;" +
         std::to_string(1 + (i % 2)) + ";0;38712340" + std::to_string(10000 + i) + ";" + (i % 3 ? "" : "10") + "\r\n";
  }
  s += "T;1\r\n";
  return s;
}

void BM_ParseAndEncode(benchmark::State& state, bool windows1250, bool logged) {
  const int items = static_cast<int>(state.range(0));
  std::string file = inpFile(items);
  if (windows1250) file = utf8ToWindows1250(file).value();
  Config cfg = benchConfig(windows1250);
  Logger log("[Kelto-Agent] ", false, false, logged ? std::fopen("/dev/null", "w") : nullptr);
  INPReadContext ctx(cfg, log);
  for (auto _ : state) {
    auto request = parseINPBytes(file, ctx);
    auto json = toJson(request.value(), JsonLayout::Indented);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}

BENCHMARK_CAPTURE(BM_ParseAndEncode, utf8, false, false)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseAndEncode, windows1250, true, false)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseAndEncode, utf8_logged, false, true)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
