#include "modes/trial_run.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tests/support/power_loss.h"
#include "tests/support/rule_builders.h"
#include "tests/support/run_context.h"

namespace tarvino {
namespace {

const std::string kBuffer = "C:\\XP\\PUFFER.ZER";
const std::string kList = "C:\\XP\\LISTE.TXT";

// Once the run has said the decision list is written, a power loss leaves the list whole where
// it took the place of an earlier one. A new list's name may still be lost (nothing makes it
// durable), but never does a list show cut short.
TEST(TrialRunPowerLoss, TheListIsWholeOnceWritten) {
  for (bool earlier : {false, true}) {
    for (DurabilityRules rules :
         {DurabilityRules::posix, DurabilityRules::win32, DurabilityRules::dos}) {
      SCOPED_TRACE(std::string(earlier ? "over an earlier list" : "a new list") + ", rules of " +
                   rulesName(rules));
      FakeRun run;
      run.sys.durability = rules;
      Settings& s = run.ctx.settings;
      s.bufferName = kBuffer;
      s.bufferDir = "C:\\XP\\";
      s.dryRun = true;
      s.dryRunFile = kList;
      RuleSet scoring;
      scoring.scoreGroups = {group({"*"}, {entry(10, {textFilter("BET", equi, "*GRATIS*")})})};
      scoring.actionRules = {{10, INT32_MAX, tkill, ""}};
      run.setFile(kBuffer, "EMP: /A\r\nBET: Alles GRATIS\r\n\r\n");
      if (earlier) {
        runTrial(run.ctx, scoring);
        run.sys.settle();
      }
      const std::string before = earlier ? run.file(kList) : "";
      run.setFile(kBuffer, "EMP: /A\r\nBET: Alles GRATIS\r\n\r\nEMP: /B\r\nBET: zwei\r\n\r\n");
      runTrial(run.ctx, scoring);
      const std::string list = run.file(kList);
      ASSERT_NE(list, before);
      ASSERT_NE(run.sys.console.find("Entscheidungsliste in " + kList + " geschrieben."),
                std::string::npos);
      for (const CrashImage& image : run.sys.crashImages()) {
        std::optional<std::string> kept = fileIn(image.files, kList);
        if (!kept && !earlier) continue;
        EXPECT_EQ(kept, list) << image.how;
      }
    }
  }
}

}  // namespace
}  // namespace tarvino
