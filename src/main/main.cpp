// vorsel-agent: the program's entry point.
#include <string>
#include <vector>

#include "main/startup.h"

int main(int argc, char** argv) {
  using namespace vorsel;
  // Before any thread exists, so that every thread inherits the mask and only
  // the signal thread sees these signals.
  agentmain::BlockSignals();
  std::vector<std::string> args(argv, argv + argc);
  return agentmain::Run(std::move(args), agentmain::ProductionServices());
}
