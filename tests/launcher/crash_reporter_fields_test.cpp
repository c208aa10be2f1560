/*
 * Checks the crash context block from inside the process. The layout test works on the type alone,
 * while the other two go through the one reporter that GetInstance hands out. Setters are called
 * on that reporter and their effect is read back through a reference to its block. As the instance
 * is shared, the check for an all-zero block holds only if no test in the same process has filled
 * a field before it.
 */
#include "launcher/c_crashreporter.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <string>

namespace {

bool IsAllZero(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// The block's layout is what the reporter reads; the stand-in reporter of the crash tests
// checks it from outside, this from inside.
TEST(CrashReporterFieldsTest, BlockFieldsStandAtTheirOffsets) {
    struct Field {
        size_t offset;
        size_t expected;
    };
    // Neighbouring offsets bound a field's size: product has at most 264 - 4 = 260 bytes, which is
    // 259 of text and a terminator. The last row is the total size, so growth behind logPath is
    // noticed too.
    const Field fields[] = {
        {offsetof(SCrashContextBlock, signatureCrc), 0},
        {offsetof(SCrashContextBlock, product), 4},
        {offsetof(SCrashContextBlock, version), 264},
        {offsetof(SCrashContextBlock, displayName), 784},
        {offsetof(SCrashContextBlock, processId), 1304},
        {offsetof(SCrashContextBlock, threadId), 1308},
        {offsetof(SCrashContextBlock, valueTextAddress), 1312},
        {offsetof(SCrashContextBlock, valueTextSize), 1320},
        {offsetof(SCrashContextBlock, modulePath), 1340},
        {offsetof(SCrashContextBlock, filled), 1600},
        {offsetof(SCrashContextBlock, crashPointersAddress), 1604},
        {offsetof(SCrashContextBlock, eventDescriptor), 1612},
        {offsetof(SCrashContextBlock, logPath), 2136},
        {sizeof(SCrashContextBlock), 2432},
    };
    for (const Field& field : fields) {
        EXPECT_EQ(field.offset, field.expected);
    }
}

TEST(CrashReporterFieldsTest, BlockStartsZeroAndTextsAreCutTo259Bytes) {
    CCrashReporter& reporter = CCrashReporter::GetInstance();
    const SCrashContextBlock& block = reporter.GetContextBlock();
    ASSERT_TRUE(IsAllZero(&block, sizeof(block)));

    reporter.SetProduct(std::string(300, 'p'));
    EXPECT_EQ(std::string(block.product), std::string(259, 'p'));
    EXPECT_EQ(block.product[259], '\0');
    // A shorter text leaves nothing of the longer one behind.
    reporter.SetProduct("rathen");
    EXPECT_STREQ(block.product, "rathen");
    // The string compare above stops at the zero after the sixth byte and would miss old
    // characters behind it, so the rest is checked byte by byte.
    EXPECT_TRUE(IsAllZero(block.product + 6, sizeof(block.product) - 6));

    reporter.SetVersion("0.2.0.0");
    reporter.SetDisplayName("Glimmerhold");
    reporter.SetLogPath("/games/vellmark/vellmark_update.log");
    EXPECT_STREQ(block.version, "0.2.0.0");
    EXPECT_STREQ(block.displayName, "Glimmerhold");
    EXPECT_STREQ(block.logPath, "/games/vellmark/vellmark_update.log");
    // Crash facts stay empty until a crash.
    EXPECT_EQ(block.filled, 0u);
    EXPECT_EQ(block.signatureCrc, 0u);
    EXPECT_EQ(block.valueTextAddress, 0u);
}

TEST(CrashReporterFieldsTest, EmptyKeyIsRefused) {
    CCrashReporter& reporter = CCrashReporter::GetInstance();
    EXPECT_FALSE(reporter.SetValue("", "updater"));
    // An empty value is accepted, and so is a second value for a key already set.
    EXPECT_TRUE(reporter.SetValue("type", ""));
    EXPECT_TRUE(reporter.SetValue("type", "updater"));
}

}  // namespace
