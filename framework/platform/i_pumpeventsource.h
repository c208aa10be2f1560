#pragma once

// A source of events that a thread's message pump drains besides its posted messages
// (the window layer plugs its display connection in here).
class IPumpEventSource {
public:
    virtual ~IPumpEventSource() = default;

    // The descriptor that becomes readable when events wait; -1 when there is none.
    virtual int GetWaitDescriptor() const = 0;

    // Handles every event that is waiting now; must not block.
    virtual void DispatchEvents() = 0;

    // Events already read from the descriptor and held back (a connection reads ahead
    // while it waits for a reply): a wait must not block on the descriptor while these wait.
    virtual bool HasHeldEvents() const { return false; }

    // Sends whatever the source holds back for its peer (a connection buffers its
    // requests) before the thread blocks, so nothing waits on the thread's next wake-up.
    virtual void FlushBeforeWait() {}
};
