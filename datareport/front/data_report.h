#pragma once

#include "datareport/front/basic_data_report.h"
#include "datareport/pipeline/report_thread_impl.h"

namespace qxdata_report_telvo {

// The report front object of the library.
using DataReport = BasicDataReport<ReportThreadImpl>;

// The one front object of the process, made on first use and never destroyed (threads
// that an Exit gave up on may still use it). Null only when it could not be made; a later
// call tries again.
DataReport* GetDataReport();

}  // namespace qxdata_report_telvo
