// The exported functions of the qxdata_report_telvo namespace.

#include "datareport/qxdata_report_telvo.h"

namespace qxdata_report_telvo {

std::string GetSDKVersion() {
    try {
        return "zr-cpp-2.2.5";
    } catch (...) {
        return std::string();
    }
}

std::string GetOsPlatformVersion() { return qxdata_report_telvo_internal::GetOsPlatformVersion(); }

}  // namespace qxdata_report_telvo
