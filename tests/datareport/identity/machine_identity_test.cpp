// The hardware id and the machine id on fixture machines: the truth table of the stored
// value against what the machine shows, the process-wide cache, and the device-table
// worker.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "datareport/crypto/c_md5.h"
#include "datareport/identity/c_devicetextworker.h"
#include "datareport/identity/c_hardwareidcache.h"
#include "datareport/identity/c_hardwareidcollector.h"
#include "datareport/identity/c_registrystore.h"
#include "machine_fixture.h"

namespace {

using datareport::CHardwareIdCollector;
using datareport::CRegistryStore;
using datareport::Md5Hex;
using machine_test::MachineTree;

// Checks how the hardware id and the machine id are made from a fixture machine and a value kept
// in a CRegistryStore. With a firmware folder, the hardware id is the MD5 of five texts joined by
// bars, whatever is stored. Without one, a valid stored id is returned, and failing that a hash of
// plainly joined texts gets a trailing dash. CHardwareIdCache keeps the result for later callers.
// The machine id joins its own texts and adds a device table that CDeviceTextWorker reads on
// another thread, so its value depends on whether that read has finished.
const std::string kProcessor = "06eabfebfbff";  // the fixture processor's text
const std::string kPciNic = "sys/devices/pci0000:00/0000:00:03.0";
const std::string kSataDisk = "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
const std::string kValid = "0123456789abcdef0123456789abcdef";

enum class Tree { Bare, FirmwareOnly, Full };

struct StoredValue {
    CRegistryStore::EType type;
    std::string data;  // as stored, NUL included for strings
};

// Built with a count of one, because appending the literal "\0" would add no character.
StoredValue Text(const std::string& text) { return {CRegistryStore::EType::String, text + std::string(1, '\0')}; }

// A row with an empty expectedText must set stored, since the test then takes the expected id from
// the stored data.
struct IdCase {
    const char* name;
    Tree tree;
    std::optional<StoredValue> stored;
    std::string expectedText;     // the hashed text; empty: the stored value comes back
    bool expectDash;
    bool expectWrite;
};

// GoogleTest finds this by argument type and prints the case name instead of the bytes of the
// struct.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

// What the full fixture's sources give.
const std::string kFullWmiText = kProcessor + "|" + "525400123456" + "|" + "WDCWD10S1" + "|" + "AMI" + "|" + "ASUSB450";
// The fallback joins its parts without separators, so with no adapters, drives or firmware the
// processor text stands alone.
const std::string kBareFallbackText = kProcessor;

void Build(const MachineTree& tree, Tree kind) {
    if (kind == Tree::Bare) {
        return;
    }
    if (kind == Tree::FirmwareOnly) {
        // Creates the folder with no entries in it. That is enough to take the computed path, with
        // four empty texts after the processor.
        tree.Firmware();
        return;
    }
    tree.Firmware("AMI", "ASUS", "B450");
    // The date takes no part in kFullWmiText; it is the last text of the machine id.
    tree.Write("sys/class/dmi/id/bios_date", "03/14/2023\n");
    tree.Adapter("eth0", 2, "52:54:00:12:34:56", kPciNic);
    tree.Disk("sda", "WDC WD10", "S1", kSataDisk);
}

class HardwareIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(HardwareIdTest, TruthTable) {
    const IdCase& c = GetParam();
    MachineTree tree;
    Build(tree, c.tree);
    test_support::TempDirectory config;
    const CRegistryStore registry(config.Path());
    // Spelled out in the store's lower-case folder form, because the test needs the file itself
    // for its modification time.
    const std::string valueFile = config.Path() + "software/ferrow/datareportsdk/mid_2.value";
    if (c.stored) {
        ASSERT_TRUE(registry.WriteValue(datareport::kHardwareIdKey, "mid_2", {c.stored->type, c.stored->data}));
        // Dates the file far in the past, so any rewrite shows as a different time. In rows with
        // nothing stored the file is new and passes the same check as written.
        utimbuf old{1000000000, 1000000000};
        ASSERT_EQ(::utime(valueFile.c_str(), &old), 0);
    }

    const datareport::CMachineRoot machine = tree.Machine();
    const std::string id = CHardwareIdCollector(machine, registry).Collect();
    // The stored data is cut at its NUL, since the id comes back without it.
    const std::string expected =
        c.expectedText.empty() ? c.stored->data.substr(0, c.stored->data.find('\0'))
                               : Md5Hex(c.expectedText) + (c.expectDash ? "-" : "");
    EXPECT_EQ(id, expected);

    std::string written;
    ASSERT_TRUE(registry.ReadString(datareport::kHardwareIdKey, "mid_2", written));
    EXPECT_EQ(written, id) << "the stored value is the result";
    struct stat info {};
    ASSERT_EQ(::stat(valueFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime != 1000000000, c.expectWrite) << "written only when it changed";
}

// The Full rows show that a stored value never wins over a computed one and is left untouched when
// equal. The Bare rows vary the stored value: 32 lower-case hex digits stand with or without a
// dash, while upper case, 31 or 34 characters lead to the fallback. The binary row holds valid
// digits, so its type alone rules it out.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareIdTest,
    ::testing::Values(
        IdCase{"all_sources_empty_keep_their_separators", Tree::FirmwareOnly, std::nullopt, kProcessor + "||||",
               false, true},
        IdCase{"full_machine", Tree::Full, std::nullopt, kFullWmiText, false, true},
        IdCase{"full_machine_same_value_stored", Tree::Full, Text(Md5Hex(kFullWmiText)), kFullWmiText, false, false},
        IdCase{"computed_value_replaces_another_stored_one", Tree::Full, Text(kValid), kFullWmiText, false, true},
        IdCase{"computed_value_replaces_a_stored_fallback", Tree::Full, Text(kValid + "-"), kFullWmiText, false,
               true},
        IdCase{"without_firmware_the_stored_value_stands", Tree::Bare, Text(kValid + "-"), "", false, false},
        IdCase{"without_firmware_a_stored_value_without_dash_stands", Tree::Bare, Text(kValid), "", false, false},
        IdCase{"without_firmware_nothing_stored", Tree::Bare, std::nullopt, kBareFallbackText, true, true},
        IdCase{"upper_case_stored_value_counts_as_absent", Tree::Bare, Text("0123456789ABCDEF0123456789ABCDEF-"),
               kBareFallbackText, true, true},
        IdCase{"stored_value_of_34_characters_ignored", Tree::Bare, Text(kValid + "--"), kBareFallbackText, true,
               true},
        IdCase{"stored_value_of_31_characters_ignored", Tree::Bare, Text(kValid.substr(1)), kBareFallbackText, true,
               true},
        IdCase{"binary_stored_value_ignored", Tree::Bare, StoredValue{CRegistryStore::EType::Binary, kValid},
               kBareFallbackText, true, true}),
    [](const ::testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

// The parts are the numbered adapter "02" plus its address, and the drive buffer "S1WDC WD10" read
// backwards without its first byte, 01DWCDW1.
TEST(HardwareIdFallbackTest, FallbackTextJoinsProcessorAdaptersDrivesAndFirmware) {
    MachineTree tree;
    Build(tree, Tree::Full);
    // Without the firmware tree there is neither management information nor a firmware text.
    std::filesystem::remove_all(tree.Root() + "sys/class/dmi");
    test_support::TempDirectory config;
    const CRegistryStore registry(config.Path());
    const datareport::CMachineRoot machine = tree.Machine();
    EXPECT_EQ(CHardwareIdCollector(machine, registry).Collect(),
              Md5Hex(kProcessor + "02525400123456" + "01DWCDW1") + "-")
        << "processor, adapters and drives, with the mark of a machine without management information";
}

TEST(HardwareIdTest, ValidateStoredId) {
    struct Case {
        std::string text;
        bool kept;
    };
    // The text is emptied in place unless it has 32 or 33 characters and starts with hex digits.
    // The 33rd character may be an x as well as a dash; the "g" row has the right length but a
    // wrong digit.
    const Case cases[] = {
        {kValid, true}, {kValid + "-", true}, {kValid + "x", true}, {kValid.substr(1), false},
        {kValid + "--", false}, {"g" + kValid.substr(1), false}, {"", false},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        CHardwareIdCollector::ValidateStoredId(text);
        EXPECT_EQ(text, c.kept ? c.text : std::string()) << c.text;
    }
}

TEST(HardwareIdCacheTest, ComputedOnceForConcurrentCallers) {
    MachineTree tree;
    Build(tree, Tree::Full);
    test_support::TempDirectory config;
    datareport::CHardwareIdCache cache(tree.Machine(), CRegistryStore(config.Path()));
    std::string first;
    std::string second;
    std::thread a([&] { cache.Get(first); });
    std::thread b([&] { cache.Get(second); });
    a.join();
    b.join();
    EXPECT_EQ(first, Md5Hex(kFullWmiText));
    EXPECT_EQ(second, first);

    // The machine changes; the process keeps its id.
    std::filesystem::remove_all(tree.Root() + "sys/class/dmi");
    std::string third;
    cache.Get(third);
    EXPECT_EQ(third, first);
}

// ---- The machine id ----------------------------------------------------------------------------

// Holds the worker thread before it reads until the test lets it go.
struct WorkerGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // The predicate makes an Open() that came earlier count and ignores stray wake-ups. After 30
    // seconds the worker goes on anyway, so a failed test cannot hang here for good.
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [this] { return open; });
    }
    void Open() {
        // The flag changes under the mutex; otherwise the notice could fall between the worker's
        // check and its sleep and be lost.
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(MachineIdTest, JoinsItsFiveTextsAndTakesTheDeviceTableOnceItIsRead) {
    MachineTree tree;
    Build(tree, Tree::Full);
    tree.Write("etc/machine-id", "feedface\n");
    const datareport::CMachineRoot machine = tree.Machine();
    // Shared with the callback, which holds its own reference, so the gate lives as long as the
    // callback does.
    auto gate = std::make_shared<WorkerGate>();
    // The closed gate keeps the table from being ready within the short wait of 50, so the first
    // id is made without it.
    datareport::CDeviceTextWorker worker(tree.Machine(), 50, [gate] { gate->Wait(); });

    const std::string withoutTable = kProcessor + "02525400123456" + "01DWCDW1" + "03/14/2023";
    EXPECT_EQ(datareport::ComposeMachineId(machine, worker), Md5Hex(withoutTable))
        << "the worker has not read yet: no device table";
    EXPECT_EQ(worker.State(), 1);

    gate->Open();
    ASSERT_TRUE([&] {
        // Polls because the worker finishes on its own thread after the gate opens. State 2 means
        // the table is there, state 1 that the read is still under way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (worker.State() != 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return worker.State() == 2;
    }());
    const std::string table = "feedface" + kSataDisk.substr(12);
    EXPECT_EQ(worker.Get(), table);
    // The table goes between the adapters and the drives, so this id differs from the one made
    // before the gate opened.
    EXPECT_EQ(datareport::ComposeMachineId(machine, worker),
              Md5Hex(kProcessor + "02525400123456" + table + "01DWCDW1" + "03/14/2023"));
}

TEST(MachineIdTest, WorkerThatFinishesInTimeServesTheFirstCall) {
    MachineTree tree;
    tree.Write("etc/machine-id", "abc\n");
    // The limit of 30000 gives the read ample time, so the first Get() already returns the table.
    datareport::CDeviceTextWorker worker(tree.Machine(), 30000);
    EXPECT_EQ(worker.Get(), "abc");
    EXPECT_EQ(worker.State(), 2);
}

}  // namespace
