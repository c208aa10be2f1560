#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "system/i_window.h"

// The live windows of the program, in the order they were added; runs their frames
// and lets go of each one once it has closed.
class CWindowList {
public:
    // The program's one list, built in static storage on the first call and never
    // destroyed (windows still held at exit are not torn down behind the core's back).
    static CWindowList& Instance();

    CWindowList() = default;
    CWindowList(const CWindowList&) = delete;
    CWindowList& operator=(const CWindowList&) = delete;

    // Appends a window at the end; a null pointer is ignored.
    void Add(std::shared_ptr<IWindow> window);

    // Calls each window's frame in list order and removes every window whose frame
    // answered false. Windows added during the pass get their first frame next time;
    // a frame that runs the list's frame again does nothing.
    void Frame();

    // Lets go of every window and empties the list.
    void Clear();

    size_t GetCount() const { return windows_.size(); }
    bool IsEmpty() const { return windows_.empty(); }
    const std::vector<std::shared_ptr<IWindow>>& GetWindows() const { return windows_; }

private:
    std::vector<std::shared_ptr<IWindow>> windows_;
    bool inFrame_ = false;
};
