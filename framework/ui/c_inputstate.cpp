/*
 * Collects pointer positions, key changes and characters into one queue, oldest first, and chooses
 * the mouse cursor from prioritised layers. A pointer position is compared with the stored one,
 * and only a difference queues an axis event; a key goes through PushKey, which compares it with
 * the held keys before storing it. The cursor layers work apart from the queue: their setters only
 * mark the cursor dirty, and Frame or ApplyCursorIfDirty passes it to the window once that is in
 * front.
 */
#include "ui/c_inputstate.h"

#include "platform/desktop_services.h"
#include "system/c_system.h"
#include "ui/c_window.h"

CInputState::CInputState() {
    // The last layer is the floor under every other: cursor shown, arrow.
    SCursorLayer& floor = layers_[kLayerCount - 1];
    // For hide, 1 hides, 0 shows and -1 leaves the choice to the next layer, so the searches
    // through the layers end here at the latest.
    floor.hide = 0;
    floor.states[0] = floor.states[1] = floor.states[2] = 0;
    floor.shape = 0;
}

CInputState::~CInputState() = default;

// Later deltas are measured from this position, so the first SetPointer after it reports only real
// movement, not a jump from (0, 0).
void CInputState::ReadPointer() {
    int32_t x = 0;
    int32_t y = 0;
    ReadCursorPosition(x, y);
    int32_t originX = 0;
    int32_t originY = 0;
    if (window_ != nullptr) {
        window_->GetClientOrigin(originX, originY);
    }
    pointerX_ = static_cast<float>(x - originX);
    pointerY_ = static_cast<float>(y - originY);
}

void CInputState::Frame() {
    if (const CSystem* system = CSystem::GetInstance()) {
        const CSystem::SPoint& point = system->GetStoredCursorPosition();
        int32_t originX = 0;
        int32_t originY = 0;
        if (window_ != nullptr) {
            window_->GetClientOrigin(originX, originY);
        }
        // Client coordinates also change when the window moves under a resting pointer: at screen
        // x 500, an origin going from 100 to 110 queues value 390 with delta -10.
        SetPointer(static_cast<float>(point.x - originX), static_cast<float>(point.y - originY));
    }
    if (IsWindowInFront() && cursorDirty_) {
        ApplyCursor();
        cursorDirty_ = false;
    }
}

void CInputState::QueueAxis(int32_t axis, float value, float delta) {
    CInputEvent event;
    event.x = pointerX_;
    event.y = pointerY_;
    event.kind = CInputEvent::kKindAxis;
    event.code = axis;
    event.value = value;
    event.delta = delta;
    events_.push_back(event);
}

// Each axis is stored just before its event is queued: from (10, 20) to (15, 30) the x event
// carries (15, 20) and the y event (15, 30).
void CInputState::SetPointer(float x, float y) {
    if (x != pointerX_) {
        const float delta = x - pointerX_;
        pointerX_ = x;
        QueueAxis(0, x, delta);
    }
    if (y != pointerY_) {
        const float delta = y - pointerY_;
        pointerY_ = y;
        QueueAxis(1, y, delta);
    }
}

void CInputState::SetAxis(int32_t axis, float value) {
    if (axis == 0) {
        SetPointer(value, pointerY_);
    } else if (axis == 1) {
        SetPointer(pointerX_, value);
    }
}

int32_t CInputState::GetModifiers() const {
    int32_t modifiers = 0;
    if (keys_[kKeyCtrl]) {
        modifiers |= CInputEvent::kModifierCtrl;
    }
    if (keys_[kKeyAlt]) {
        modifiers |= CInputEvent::kModifierAlt;
    }
    if (keys_[kKeyShift]) {
        modifiers |= CInputEvent::kModifierShift;
    }
    if (const CSystem* system = CSystem::GetInstance(); system != nullptr && system->GetInputFlag()) {
        modifiers |= CInputEvent::kModifierInput;
    }
    return modifiers;
}

// The modifiers are read before PushKey stores the key, so pressing Ctrl does not yet carry the
// Ctrl bit, but releasing it here does.
void CInputState::KeyEvent(int32_t code, bool down, const float point[2]) {
    PushKey(code, down, point, GetModifiers());
}

void CInputState::KeyEventAtPointer(int32_t code, bool down) {
    const float point[2] = {pointerX_, pointerY_};
    KeyEvent(code, down, point);
}

void CInputState::PushKey(int32_t code, bool down, const float point[2], int32_t modifiers) {
    // Unsigned, so -1 (a key without a code) is out of range too.
    if (static_cast<uint32_t>(code) >= static_cast<uint32_t>(kKeyCount)) {
        return;
    }
    CInputEvent event;
    event.x = point[0];
    event.y = point[1];
    event.kind = CInputEvent::kKindKey;
    event.modifiers = modifiers;
    event.code = code;
    event.key.down = down ? 1 : 0;
    // Must be compared before keys_ is updated below. A repeated press is still queued, with
    // changed 0.
    event.key.changed = keys_[static_cast<size_t>(code)] != down ? 1 : 0;
    keys_[static_cast<size_t>(code)] = down;
    events_.push_back(event);
}

void CInputState::CharEvent(int32_t unit) {
    CInputEvent event;
    event.x = pointerX_;
    event.y = pointerY_;
    event.kind = CInputEvent::kKindChar;
    event.modifiers = GetModifiers();
    event.code = unit;
    events_.push_back(event);
}

void CInputState::ReleaseKey(int32_t code) {
    // Keys that are up or out of range get no event, which lets ReleaseAllKeys sweep every code.
    if (!IsKeyDown(code)) {
        return;
    }
    keys_[static_cast<size_t>(code)] = false;
    const float point[2] = {pointerX_, pointerY_};
    PushKey(code, false, point, GetModifiers());
}

void CInputState::ReleaseAllKeys() {
    for (int32_t code = 0; code < kKeyCount; ++code) {
        ReleaseKey(code);
    }
}

bool CInputState::IsKeyDown(int32_t code) const {
    return static_cast<uint32_t>(code) < static_cast<uint32_t>(kKeyCount) && keys_[static_cast<size_t>(code)];
}

CInputEvent CInputState::PopEvent() {
    // The default event looks like key 0 being up, so callers need HasEvents to recognise an empty
    // queue.
    if (events_.empty()) {
        return CInputEvent();
    }
    const CInputEvent event = events_.front();
    events_.pop_front();
    return event;
}

int32_t CInputState::GetEffectiveShape() const {
    for (const SCursorLayer& layer : layers_) {
        if (layer.shape != -1) {
            return layer.shape;
        }
    }
    return 0;
}

bool CInputState::IsCursorHidden() const {
    for (const SCursorLayer& layer : layers_) {
        if (layer.hide != -1) {
            return layer.hide == 1;
        }
    }
    return false;
}

void CInputState::SetCursorShape(int32_t layer, int32_t shape) {
    if (layer < 0 || layer >= kLayerCount) {
        return;
    }
    const int32_t before = GetEffectiveShape();
    layers_[layer].shape = shape;
    // A change masked by an earlier layer leaves the visible cursor alone and needs no update.
    if (GetEffectiveShape() != before) {
        cursorDirty_ = true;
    }
}

void CInputState::SetHideCursor(int32_t layer, int32_t state) {
    if (layer < 0 || layer >= kLayerCount) {
        return;
    }
    const bool before = IsCursorHidden();
    layers_[layer].hide = state;
    if (IsCursorHidden() != before) {
        cursorDirty_ = true;
    }
}

bool CInputState::IsWindowInFront() const {
    return window_ != nullptr && window_->IsInFront();
}

void CInputState::ApplyCursor() {
    if (!IsWindowInFront()) {
        return;
    }
    if (IsCursorHidden()) {
        window_->ShowCursorShape(-2);
        return;
    }
    const int32_t shape = GetEffectiveShape();
    // Other shape values leave the window's cursor as it is.
    if (shape >= 0 && shape <= 3) {
        window_->ShowCursorShape(shape);
    }
}

void CInputState::ApplyCursorIfDirty() {
    if (IsWindowInFront() && cursorDirty_) {
        ApplyCursor();
        cursorDirty_ = false;
    }
}
