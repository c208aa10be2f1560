#include "console/archive_commands.h"

#include "console/c_consolecommand.h"
#include "console/c_consolecontext.h"
#include "foundation/archives/c_zipreader.h"
#include "foundation/files/c_path.h"

namespace {

// VerifyArchive <system path>: checks every entry of the archive; what it finds shows
// only in the verifier's log lines.
void VerifyArchiveHandler(CConsoleContext& context) {
    CZipReader::VerifyArchive(CPath(context.GetArg(0), CPath::kSystem));
}

CConsoleCommand g_verifyArchive("VerifyArchive", VerifyArchiveHandler, 1);

}  // namespace

void RegisterArchiveCommands() {
    g_verifyArchive.Register();
}
