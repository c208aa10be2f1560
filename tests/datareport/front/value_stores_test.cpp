// The three named-value stores that modules share through the library.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "datareport/front/c_valuestores.h"
#include "datareport/qxdata_report_telvo.h"

namespace {

using datareport::CValueStores;

// Stores dwords, narrow texts and wide texts by name and checks what reading them gives back. A
// missing dword is told by a false return, a missing text by an empty one. Two tests work on a
// CValueStores object of their own; the last goes through the static calls of qxdata_report_telvo,
// which reach stores shared by its threads.
TEST(ValueStoresTest, AnUnsetNameIsFoundNowhere) {
    CValueStores stores;
    uint32_t out = 77;
    EXPECT_FALSE(stores.GetDword("n", out));
    EXPECT_EQ(out, 77u) << "out is left alone";
    EXPECT_EQ(stores.GetText("n"), "");
    EXPECT_EQ(stores.GetWideText("n"), u"");
}

TEST(ValueStoresTest, TheThreeStoresAreSeparateAndNamesAreExact) {
    CValueStores stores;
    stores.SetWideText("name", u"wide");
    EXPECT_EQ(stores.GetText("name"), "") << "set only in the wide store";
    stores.SetText("Name", "upper");
    stores.SetText("name", "lower");
    stores.SetText("name", "lower again");
    stores.SetText("", "empty name");
    stores.SetDword("name", 0xFFFFFFFFu);
    EXPECT_EQ(stores.GetText("Name"), "upper");
    EXPECT_EQ(stores.GetText("name"), "lower again");
    EXPECT_EQ(stores.GetText(""), "empty name");
    EXPECT_EQ(stores.GetWideText("name"), u"wide");
    uint32_t out = 0;
    ASSERT_TRUE(stores.GetDword("name", out));
    EXPECT_EQ(out, 0xFFFFFFFFu);
}

TEST(ValueStoresTest, TheExportsShareTheProcessStoresAcrossThreads) {
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([i] {
            for (uint32_t n = 0; n < 500; ++n) {
                qxdata_report_telvo::SetDWORD("w" + std::to_string(i), n);
                qxdata_report_telvo::SetValue("t" + std::to_string(i), std::to_string(n));
                uint32_t out = 0;
                // Thread 3 reads w0, since (3 + 1) % 4 is 0. The result goes unchecked because the
                // neighbour may not have written yet.
                qxdata_report_telvo::GetDWORD("w" + std::to_string((i + 1) % 4), out);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    uint32_t out = 0;
    // Each name has one writer and the joins are past, so the last value of that writer's loop
    // must stand, 499.
    ASSERT_TRUE(qxdata_report_telvo::GetDWORD("w2", out));
    EXPECT_EQ(out, 499u);
    EXPECT_EQ(qxdata_report_telvo::GetValue("t3"), "499");
    qxdata_report_telvo::SetWideValue("t3", u"\u4e00");
    EXPECT_EQ(qxdata_report_telvo::GetWideValue("t3"), u"\u4e00");
    EXPECT_EQ(qxdata_report_telvo::GetValue("t3"), "499");
}

}  // namespace
