#pragma once

// What every exported function of the library does around its work: nothing thrown
// inside (out of memory, above all) reaches the caller, who gets the failure answer
// instead; and the functions that need the front object find it, or fail when it could
// not be made.

#include <utility>

#include "datareport/front/data_report.h"

namespace datareport {

template <class Result, class Body>
Result Guarded(Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failure;
    }
}

template <class Body>
void Guarded(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        // A procedure without a result has nothing to report.
    }
}

// body(front) with the process's front object; failure when there is none.
template <class Result, class Body>
Result WithFront(Result failure, Body&& body) noexcept {
    return Guarded(failure, [&]() -> Result {
        qxdata_report_telvo::DataReport* front = qxdata_report_telvo::GetDataReport();
        return front != nullptr ? body(*front) : failure;
    });
}

template <class Body>
void WithFront(Body&& body) noexcept {
    Guarded([&] {
        if (qxdata_report_telvo::DataReport* front = qxdata_report_telvo::GetDataReport()) {
            body(*front);
        }
    });
}

}  // namespace datareport
