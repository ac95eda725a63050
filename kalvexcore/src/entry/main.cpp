#include "kalvexcore/cli.hpp"
#include "kalvexcore/entry.hpp"

int main(int argc, char** argv) {
  const kalvex::app::cli::Cli cli = kalvex::app::cli::Cli::parse(argc, argv);
  return kalvex::app::run_process(cli);
}
