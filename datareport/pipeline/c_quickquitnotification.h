#pragma once

#include "datareport/threads/c_notification.h"

namespace datareport {

// Tells a connection thread to send what it can at once and end.
class CQuickQuitNotification : public CNotification {};

}  // namespace datareport
