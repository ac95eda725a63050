#include <cstdio>
#include <cstdlib>

#include "kalvexcore/cli.hpp"
#include "kalvexcore/entry.hpp"
#include "kalvexcore/environment.hpp"

int main(int argc, char** argv) {
  const kalvex::app::cli::Cli cli = kalvex::app::with_absolute_dirs(kalvex::app::cli::Cli::parse(argc, argv));
  const int status = kalvex::app::run_process(cli);
  // Everything that matters is flushed and closed by now. Ending here skips
  // the static destructors, which would wait for blocking work still running
  // on the shared pool (a download, a lock wait) and keep the process alive.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
