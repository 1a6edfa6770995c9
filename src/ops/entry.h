// The program's entry: reads the first argument and runs one console command
// or the service (summary, failed and retry also get the arguments after
// it). Returns the exit status.
#pragma once

namespace tesmora {

int runMain(int argc, char** argv);

}  // namespace tesmora
