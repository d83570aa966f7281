#pragma once
// Unattended installs: `setup --quiet [--dir PATH]`. The same flow as a person's run, without a
// window: the licence is accepted by the switch, Install is done for the person, every question
// takes its default answer (logged), the product is not started at the end, and the exit code
// tells how the run ended.
#include <string>
#include <vector>

#include "flow/MessageTypes.h"

// Exit codes of an unattended install. Stable: deployment scripts test them.
enum EnumQuietExit : int {
  QUIET_EXIT_SUCCESS = 0,
  QUIET_EXIT_OTHER_FAILURE = 1,
  QUIET_EXIT_BAD_COMMAND_LINE = 2,
  QUIET_EXIT_NO_NETWORK = 3,
  QUIET_EXIT_DOWNLOAD_FAILED = 4,
  QUIET_EXIT_VERIFY_FAILED = 5,
  QUIET_EXIT_INSTALLER_TIMEOUT = 6,
  QUIET_EXIT_NO_SPACE = 7,
  QUIET_EXIT_FOLDER_NOT_WRITABLE = 8,
  QUIET_EXIT_PRODUCT_RUNNING = 9,
  QUIET_EXIT_ALREADY_RUNNING = 10,
  QUIET_EXIT_NO_TRUST_STORE = 11,
  QUIET_EXIT_SIGNAL = 130,
};

// The one table of the codes: what each means and the failure boxes that end a run with it
// (MSG_TYPE_COUNT fills the unused places). --help prints it; the README repeats it.
struct QuietExitRow {
  EnumQuietExit code;
  const char* meaning;
  EnumMsgType boxes[3];
};
inline constexpr QuietExitRow kQuietExitTable[] = {
    {QUIET_EXIT_SUCCESS, "installed", {MSG_TYPE_COUNT, MSG_TYPE_COUNT, MSG_TYPE_COUNT}},
    {QUIET_EXIT_OTHER_FAILURE, "other failure", {MSG_TYPE_COUNT, MSG_TYPE_COUNT, MSG_TYPE_COUNT}},
    {QUIET_EXIT_BAD_COMMAND_LINE, "bad command line", {MSG_TYPE_COUNT, MSG_TYPE_COUNT, MSG_TYPE_COUNT}},
    {QUIET_EXIT_NO_NETWORK, "no network", {MSG_INTERNETFAIL, MSG_TYPE_COUNT, MSG_TYPE_COUNT}},
    {QUIET_EXIT_DOWNLOAD_FAILED, "download failed (no address answered, the download stalled, CDN failure)",
     {MSG_URLFAIL, MSG_INTERNETTIMEOUT, MSG_TYPE_COUNT}},
    {QUIET_EXIT_VERIFY_FAILED, "the package failed its check (checksum or signature)",
     {MSG_MD5FAIL, MSG_TYPE_COUNT, MSG_TYPE_COUNT}},
    {QUIET_EXIT_INSTALLER_TIMEOUT, "the product's installer outran its time limit",
     {MSG_INSTALLTIMEOUT, MSG_TYPE_COUNT, MSG_TYPE_COUNT}},
    {QUIET_EXIT_NO_SPACE, "not enough disk space", {MSG_NOENOUGHSPACE, MSG_TYPE_COUNT, MSG_TYPE_COUNT}},
    {QUIET_EXIT_FOLDER_NOT_WRITABLE, "the install folder cannot be created or written",
     {MSG_PATHERROR, MSG_TYPE_COUNT, MSG_TYPE_COUNT}},
    {QUIET_EXIT_PRODUCT_RUNNING, "the product is running", {MSG_APPEXIST, MSG_TYPE_COUNT, MSG_TYPE_COUNT}},
    {QUIET_EXIT_ALREADY_RUNNING, "another installer of this product is running",
     {MSG_TYPE_COUNT, MSG_TYPE_COUNT, MSG_TYPE_COUNT}},
    {QUIET_EXIT_NO_TRUST_STORE, "no trusted CA certificates on this machine",
     {MSG_NOTRUSTSTORE, MSG_TYPE_COUNT, MSG_TYPE_COUNT}},
    {QUIET_EXIT_SIGNAL, "ended by SIGTERM, SIGINT or SIGHUP", {MSG_TYPE_COUNT, MSG_TYPE_COUNT, MSG_TYPE_COUNT}},
};

// The exit code of a run whose download failed with this EnumErrorCode.
int QuietExitCodeForDownload(int code);
// The exit code of a run that ended on the failure box of this kind (-1: none was shown).
int QuietExitCodeForBox(int kind);
const char* QuietExitMeaning(int code);
// The answer nobody's click gives a question: "no" to cancelling and to the SSD offer, "agree" to
// the licence, the one button of an error report.
int QuietDefaultAnswer(EnumMsgType kind);

struct QuietOptions {
  std::string installFolder;  // absolute; empty: the default folder
};

enum class QuietParse { Run, Help, Bad };
// The arguments after "--quiet": `--dir PATH`, `--dir=PATH`, `--help`. A relative folder is
// made absolute against `workingDir`. Bad: `error` says why.
QuietParse ParseQuietArguments(const std::vector<std::string>& args, const std::string& workingDir,
                               QuietOptions& options, std::string& error);
std::string QuietUsage();

// The whole unattended run for the arguments after "--quiet"; its exit code.
int QuietMain(const std::vector<std::string>& args);
