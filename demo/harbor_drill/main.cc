// harbor_drill [phase]: exercises the engine through fixed scenarios. Only the
// first argument is looked at; the exit status is 0 whatever the phases saw,
// since their verdicts are the lines they print.
#include "dispatch.h"

int main(int argc, char** argv) {
  harbor::drill::RunSteps(harbor::drill::ChooseSteps(argc > 1 ? argv[1] : nullptr));
  return 0;
}
