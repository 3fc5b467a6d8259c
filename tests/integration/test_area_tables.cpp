// The simulated controller keeps its own area table, apart from the driver's,
// so that each checks the other on the line. Here the two are held against
// each other, area by area, and the editor's range figures against their
// messages.
#include "area_map.h"
#include "ln_sim.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// In the same order too, so that ln-poll and ln-sim list the areas alike.
TEST(AreaTables, TheControllerAndTheDriverAgreeAreaByArea)
{
    ASSERT_EQ(lnsim::Areas().size(), static_cast<size_t>(AREA_COUNT));
    for (int id = 0; id < AREA_COUNT; ++id) {
        const AreaInfo &driver = AreaById(static_cast<AreaId>(id));
        SCOPED_TRACE(driver.name);
        const lnsim::Area *sim = &lnsim::Areas()[static_cast<size_t>(id)];
        ASSERT_STREQ(sim->name, driver.name);
        EXPECT_EQ(lnsim::FindArea(driver.name), sim);
        EXPECT_EQ(sim->kind == lnsim::AreaKind::Bit, driver.kind == BitArea);
        EXPECT_EQ(sim->base, driver.wireBase);
        EXPECT_EQ(sim->writable, driver.writable);

        // The controller holds what the editor lets a host address; bits in
        // whole bytes, since the host reads them eight at a time.
        const int addressable = driver.editorLargest + 1;
        const int expected = driver.kind == BitArea ? (addressable + 7) / 8 * 8 : addressable;
        EXPECT_EQ(sim->size, expected);
        EXPECT_LE(sim->size, driver.capacity);
    }
}

TEST(AreaTables, EachRangeMessageNamesTheLargestAddressTheEditorTakes)
{
    for (int id = 0; id < AREA_COUNT; ++id) {
        const AreaInfo &area = AreaById(static_cast<AreaId>(id));
        const std::string tail = "0~" + std::to_string(area.editorLargest);
        for (const char *message : area.editorMessage) {
            const std::string text = message;
            ASSERT_GE(text.size(), tail.size()) << area.name;
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << area.name << ": " << text;
        }
    }
}

} // namespace
