// The real program on a CHD with a damaged hunk: it starts at once (the
// image is not read whole first), and the guest's read of a sector in that
// hunk fails as on a scratched disc, named once on stderr.
#include <gmock/gmock.h>

#include "tests/testbed/e2e/damaged_disc.h"
#include "tests/testbed/e2e/program_fixture.h"

using namespace program_fixture;
using testing::HasSubstr;
using testing::Not;

namespace {

class DamagedDisc : public ProgramTest {};

}  // namespace

TEST_F(DamagedDisc, StartsAtOnceAndTheGuestGetsAReadErrorForTheDamagedSector) {
  const fs::path chd = damaged_disc::make(dir, KORVALITH_TESTBED_IDLE_DISC);
  ASSERT_FALSE(chd.empty()) << "no damaged CHD could be made (chdman?)";
  run({"--headless", "--disc", chd.string(), "--memcard-dir", cards()});
  // Not refused, not unmounted: the guest runs and its read of sector 16
  // gets the error (the BIOS then stops, as the test bed's boot test shows).
  EXPECT_THAT(out, HasSubstr("korvalith runtime: executing from PC=0xBFC00000\n")) << err;
  EXPECT_THAT(err, Not(HasSubstr("Disc Image Not Found"))) << err;
  EXPECT_THAT(err, Not(HasSubstr("Could Not Be Mounted"))) << err;
  const std::string named = "cdrom: " + chd.string() +
                            ": sector 16 cannot be read (damaged image); the game gets a read error\n";
  const size_t at = err.find(named);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(named, at + 1), std::string::npos) << err;
}
