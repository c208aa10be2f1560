#pragma once

// A fixture tree that stands for a machine's "/": the /sys, /etc and /dev entries the
// identity queries read, made piece by piece by each test, and a processor of its choice.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "datareport/identity/c_machineroot.h"
#include "support/stand_in_server.h"

namespace machine_test {

class MachineTree {
public:
    MachineTree() { std::filesystem::create_directories(Root() + "sys/class/net"); }

    std::string Root() const { return folder_.Path(); }

    // A root that reads this tree and a processor with the given leaf-1 values (none at
    // all when hasCpuid is false).
    datareport::CMachineRoot Machine(bool hasCpuid = true, uint32_t leaf1Eax = 0x000906EA,
                                     uint32_t leaf1Edx = 0xBFEBFBFF, uint32_t maxLeaf = 0x16) const {
        return datareport::CMachineRoot(Root(), [=](uint32_t leaf, datareport::SCpuidRegisters& out) {
            if (!hasCpuid) {
                return false;
            }
            out = datareport::SCpuidRegisters{};
            if (leaf == 0) {
                out.eax = maxLeaf;
            } else if (leaf == 1) {
                out.eax = leaf1Eax;
                out.edx = leaf1Edx;
            }
            return true;
        });
    }

    void Write(const std::string& relative, const std::string& content) const {
        const std::filesystem::path path = Root() + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    // A link at relative to the tree's own devicePath ("sys/devices/...").
    void Link(const std::string& relative, const std::string& devicePath) const {
        const std::filesystem::path link = Root() + relative;
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_directories(Root() + devicePath);
        std::filesystem::create_symlink(std::filesystem::path(Root() + devicePath), link);
    }

    // A network adapter: its index, address and address kind (0: built in), on the device.
    void Adapter(const std::string& name, int index, const std::string& address, const std::string& devicePath,
                 const std::string& assignType = "0") const {
        const std::string folder = "sys/class/net/" + name + "/";
        Write(folder + "ifindex", std::to_string(index) + "\n");
        Write(folder + "address", address + "\n");
        Write(folder + "addr_assign_type", assignType + "\n");
        if (!devicePath.empty()) {
            Link(folder + "device", devicePath);
        }
    }

    // A disk: its model and serial (as the files hold them), on the device.
    void Disk(const std::string& name, const std::string& model, const std::string& serial,
              const std::string& devicePath, bool removable = false) const {
        const std::string folder = "sys/block/" + name + "/";
        Write(folder + "removable", removable ? "1\n" : "0\n");
        if (!devicePath.empty()) {
            Link(folder + "device", devicePath);
            Write(devicePath + "/model", model + "\n");
            if (!serial.empty()) {
                Write(devicePath + "/serial", serial + "\n");
            }
        }
    }

    // The firmware tree, so that the management information counts as present.
    void Firmware(const std::string& biosVendor = "", const std::string& boardVendor = "",
                  const std::string& boardName = "") const {
        std::filesystem::create_directories(Root() + "sys/class/dmi/id");
        if (!biosVendor.empty()) Write("sys/class/dmi/id/bios_vendor", biosVendor + "\n");
        if (!boardVendor.empty()) Write("sys/class/dmi/id/board_vendor", boardVendor + "\n");
        if (!boardName.empty()) Write("sys/class/dmi/id/board_name", boardName + "\n");
    }

private:
    test_support::TempDirectory folder_;
};

}  // namespace machine_test
