#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/c_ludoraaccount.h"

class CTextFile;

// The application core: runs the launcher objects' share of every frame.
class CAppCore {
public:
    // Builds the application core in static storage the first time; later calls return it.
    static CAppCore& CreateInstance();
    static CAppCore* GetInstance();

    CAppCore(const CAppCore&) = delete;
    CAppCore& operator=(const CAppCore&) = delete;

    // The launcher's part of a frame: the account object's frame, then the updater's.
    void Frame();

private:
    CAppCore() = default;
};

// ---- The run ------------------------------------------------------------------------------

// The whole run of the program on its arguments (without the program path); the exit code.
int32_t RunApplication(const std::vector<std::string>& arguments);
// Opens the analytics session, takes the first-run marker off the arguments (more than two
// arguments, the last exactly "first_run") and posts "run".
std::vector<std::string> DetectFirstRun(const std::vector<std::string>& arguments);
// Creates the launcher objects, registers their console elements and XML processors, and
// waits (six tries, 500 ms apart) for other running copies of this program to end. False,
// after the box, when another copy still runs.
bool WaitForSingleInstance();
// Reads the updater's options for the channel and starts the version check.
void StartUpdater(const std::vector<std::string>& arguments);
// The options of the channel "cn_prod_vantu".
void ParseCommandLine(const std::vector<std::string>& arguments);
// The start for every other channel: the game client as the launch list, then the check.
void StartDefaultChannel(const std::vector<std::string>& arguments);
// Runs frames until the quit flag is set; the exit code the system layer then holds.
int32_t RunFrameLoop();
// Starts the launch list; 0 when the program was started, 1 otherwise.
int32_t StartProgram(const std::vector<std::string>& launchList);
// Starts the game with the ids of the user who ran the updater: under sudo, the ids of
// the invoking user; otherwise a plain start.
bool CreateProcessMediumIntegrity(const std::vector<std::string>& launchList);

// ---- Pieces of the run, exposed for the checks of the test suite -----------------------

// True (and the first-run marker removed) when arguments mark a first run.
bool TakeFirstRunMarker(std::vector<std::string>& arguments);
// The default channel's launch list: the game client, then "updater=1" with
// "&first_run=1" when any argument is exactly "first_start".
std::vector<std::string> BuildDefaultLaunchList(const std::string& gameClientPath,
                                                const std::vector<std::string>& arguments);
// After a first run the restarted program (anything but the game client) is told so by a
// last argument "first_run".
void AddFirstRunMarker(std::vector<std::string>& launchList, bool firstRun);
// The argument vector that starts launchList with lower rights when this process runs with
// the effective user id euid: under root with the sudo caller's ids (sudoUid, sudoGid as
// the environment holds them, empty when not set), the start goes through the id-changing
// tool at toolPath. False when the start must not happen (the tool is missing).
bool BuildMediumIntegrityArguments(const std::vector<std::string>& launchList, uint32_t euid,
                                   const std::string& sudoUid, const std::string& sudoGid,
                                   const std::string& toolPath, std::vector<std::string>& out);
// Byte-wise, case-sensitive; false when suffix is longer than text.
bool EndsWith(const std::string& text, const std::string& suffix);
// The account options: those the command line gave, or the result of a login since.
const SAccountOptions& GetAccountOptions();

// ---- First run and events ------------------------------------------------------------

bool IsFirstRun();
void SetFirstRun(bool firstRun);
// Posts src with an empty desc: under a first run with the eid "updater/first_run" first,
// then always with "updater".
void PostRunEvent(const std::string& src);
// Posts src once: with "updater/first_run" under a first run, else with "updater".
void PostUpdaterEvent(const std::string& src);

// ---- Update error box and check log ----------------------------------------------------

// The exit code of a run that ends on a failed update: nothing is started.
constexpr int32_t kUpdateFailedExitCode = 1;

// The check log's text for an update error code: "request mainifest fail" for 0-2,
// "download file fail" for 3-5, empty for any other code.
std::string GetUpdateErrorText(int32_t code);
// The box's text for an update error code.
std::string GetUpdateErrorBoxText(int32_t code);
// Posts the error, writes it to the check log, shows the error box and ends the run with
// kUpdateFailedExitCode (nothing is started).
void ShowUpdateError(int32_t code);
// The check log "../check.log", opened on the first call and kept open.
CTextFile& GetCheckLog();
// Writes text and a line feed to the check log and flushes it.
void WriteCheckLogLine(const std::string& text);
