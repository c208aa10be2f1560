#pragma once

namespace datareport {

// Something one library thread tells another through a notification queue; the kinds
// derive from it and are told apart by their type.
class CNotification {
public:
    virtual ~CNotification() = default;
};

}  // namespace datareport
