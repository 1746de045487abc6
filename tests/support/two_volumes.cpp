/*
 * Gives each test two fresh folders named for its suite and case, one under the scratch folder and
 * one under the other volume's folder, and removes both after the test.
 */
#include "two_volumes.h"

#include "support.h"

namespace fs = std::filesystem;

void TwoVolumes::SetUp()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "_" + test->name();
    // Turns a name such as Suite/0_Case/1 into the single component Suite_0_Case_1 rather than
    // nested folders.
    for (char& c : name) {
        if (c == '/') {
            c = '_'; // a parameterised suite or case
        }
    }
    work = FreshFolder(HostPath(REPATH_SCRATCH_DIR), name);
    other = FreshSharedFolder(HostPath(REPATH_OTHER_VOLUME_DIR), "repath-" + name);
}

void TwoVolumes::TearDown()
{
    // The error_code overload keeps TearDown from throwing when removal fails.
    std::error_code ignored;
    fs::remove_all(work, ignored);
    fs::remove_all(other, ignored);
}

bool TwoVolumes::OtherVolume()
{
    return OnOtherFileSystems(work, other);
}
