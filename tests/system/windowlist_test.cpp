/*
 * Checks the window list through fake windows that write into one journal: the name for a frame,
 * "~" plus the name for destruction. Comparing that one vector shows both the order of frames and
 * the moment a window is released. The fixture owns journal and list, while each test keeps or
 * drops its own shared pointers to decide whether the list is the last owner.
 */
#include "system/c_windowlist.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// A window that records its frames in a shared journal and closes when told to.
class FakeWindow : public IWindow {
public:
    FakeWindow(std::string name, std::vector<std::string>& journal)
        : name_(std::move(name)), journal_(journal) {}
    ~FakeWindow() override { journal_.push_back("~" + name_); }

    bool Frame() override {
        journal_.push_back(name_);
        if (onFrame) {
            onFrame();
        }
        return open;
    }

    bool open = true;
    // Runs after the name is journalled and before open is read, so a callback can change the list
    // in mid-pass.
    std::function<void()> onFrame;

private:
    std::string name_;
    std::vector<std::string>& journal_;
};

class WindowListTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeWindow> Make(const std::string& name) {
        return std::make_shared<FakeWindow>(name, journal);
    }

    // Declared before the list so that it is destroyed after it: windows still owned by the list
    // write to the journal from their destructors.
    std::vector<std::string> journal;
    CWindowList list;
};

TEST_F(WindowListTest, FramesWindowsInOrderAndDropsThoseThatClosed) {
    auto a = Make("a");
    auto b = Make("b");
    auto c = Make("c");
    list.Add(a);
    list.Add(b);
    list.Add(c);
    b->open = false;
    // With b dropped the list is its last owner, so "~b" before "c" shows the release happens
    // during the pass.
    std::weak_ptr<FakeWindow> watchB = b;
    b.reset();

    list.Frame();
    EXPECT_EQ(journal, (std::vector<std::string>{"a", "b", "~b", "c"}));
    EXPECT_TRUE(watchB.expired()) << "the list let go of the closed window";
    EXPECT_EQ(list.GetCount(), 2u);

    journal.clear();
    list.Frame();
    EXPECT_EQ(journal, (std::vector<std::string>{"a", "c"}));
}

TEST_F(WindowListTest, ClosedWindowStaysAliveWhileSomeoneElseHoldsIt) {
    auto a = Make("a");
    a->open = false;
    list.Add(a);
    list.Frame();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(journal, (std::vector<std::string>{"a"}));
    EXPECT_EQ(a.use_count(), 1);
}

TEST_F(WindowListTest, ClearReleasesEveryWindow) {
    list.Add(Make("a"));
    list.Add(Make("b"));
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(journal, (std::vector<std::string>{"~a", "~b"}));
    list.Frame();
    EXPECT_EQ(journal.size(), 2u);
}

TEST_F(WindowListTest, NullWindowIsIgnored) {
    list.Add(nullptr);
    EXPECT_TRUE(list.IsEmpty());
    list.Frame();
}

TEST_F(WindowListTest, WindowAddedDuringAFrameRunsFromTheNextFrame) {
    auto opener = Make("opener");
    opener->onFrame = [&] {
        // True in the first frame only; otherwise the second frame would add another window.
        if (list.GetCount() == 1) {
            list.Add(Make("new"));
        }
    };
    list.Add(opener);
    list.Frame();
    EXPECT_EQ(journal, (std::vector<std::string>{"opener"}));
    EXPECT_EQ(list.GetCount(), 2u);
    journal.clear();
    list.Frame();
    EXPECT_EQ(journal, (std::vector<std::string>{"opener", "new"}));
}

TEST_F(WindowListTest, ClearDuringAFrameFinishesThePassSafely) {
    auto first = Make("first");
    auto second = Make("second");
    first->onFrame = [&] { list.Clear(); };
    list.Add(first);
    list.Add(second);
    // Without these resets the test would keep both windows alive and no "~" entry would appear.
    first.reset();
    second.reset();

    list.Frame();
    // Both still get their frame (the pass holds them), then both are gone.
    EXPECT_EQ(journal, (std::vector<std::string>{"first", "second", "~first", "~second"}));
    EXPECT_TRUE(list.IsEmpty());
}

TEST_F(WindowListTest, FrameInsideAFrameDoesNothing) {
    auto a = Make("a");
    // An inner pass that framed windows would call this again without end.
    a->onFrame = [&] { list.Frame(); };
    list.Add(a);
    list.Frame();
    EXPECT_EQ(journal, (std::vector<std::string>{"a"}));
}

}  // namespace
