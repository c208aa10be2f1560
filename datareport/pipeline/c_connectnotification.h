#pragma once

#include "datareport/threads/c_notification.h"

namespace datareport {

// Tells a connection thread that one item was queued for it.
class CConnectNotification : public CNotification {};

}  // namespace datareport
