#include "system/c_windowlist.h"

#include <algorithm>
#include <new>

CWindowList& CWindowList::Instance() {
    alignas(CWindowList) static unsigned char storage[sizeof(CWindowList)];
    static CWindowList* const instance = ::new (storage) CWindowList();
    return *instance;
}

void CWindowList::Add(std::shared_ptr<IWindow> window) {
    if (window) {
        windows_.push_back(std::move(window));
    }
}

void CWindowList::Frame() {
    if (inFrame_) {
        return;
    }
    inFrame_ = true;
    // A window's frame may add windows or clear the list; the pass works on a copy so
    // that neither disturbs it, and every window stays alive until its frame returns.
    std::vector<std::shared_ptr<IWindow>> pass = windows_;
    for (std::shared_ptr<IWindow>& window : pass) {
        if (window->Frame()) {
            continue;
        }
        const auto held = std::find(windows_.begin(), windows_.end(), window);
        if (held != windows_.end()) {
            windows_.erase(held);
        }
        // Let go now, before the next window's frame, as if the pass held nothing.
        window.reset();
    }
    inFrame_ = false;
}

void CWindowList::Clear() {
    // Moved out first: a window's destructor that looks at the list sees it empty.
    std::vector<std::shared_ptr<IWindow>> released;
    released.swap(windows_);
    released.clear();
}
