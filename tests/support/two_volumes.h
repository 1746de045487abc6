// The fixture of tests that move between two volumes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

// A test's two fresh folders, named for the test: work in the scratch folder
// and other on another volume (a tmpfs here, another drive under Wine),
// both removed after it.
class TwoVolumes : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Whether work and other are on different volumes, by their ids.
    bool OtherVolume();

    std::filesystem::path work;
    std::filesystem::path other;
};

// A skip must come from the test's own body to end it.
#define REQUIRE_OTHER_VOLUME()                                                                                         \
    if (!OtherVolume()) {                                                                                              \
        GTEST_SKIP() << REPATH_OTHER_VOLUME_DIR << " is on the same volume as " << REPATH_SCRATCH_DIR;                 \
    }
