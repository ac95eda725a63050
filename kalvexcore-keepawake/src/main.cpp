#include "kalvexcore-keepawake/cli.hpp"

int main(int argc, char** argv) { return kalvex::keepawake::run_main(argc, argv); }
