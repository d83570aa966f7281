#pragma once
// Handing things to the desktop: web pages to the user's browser, programs started apart from
// us (the stand-ins for the shell's "open").
#include <string>

namespace platform {

// An http:// or https:// address (scheme in any case) with a host part and no control
// characters. Nothing else is ever handed to the desktop.
bool IsWebUrl(const std::string& url);

// Opens the page with the desktop's default handler (GIO). False, with a reason in `error`,
// for anything that is not a web address or when no handler could be started.
bool OpenWebUrl(const std::string& url, std::string& error);

// Starts the program in a new session, detached from us (it is not our child), with its
// standard streams on /dev/null, in `workDir` (empty: ours). False with an errno-style code in
// `error` when it cannot be started.
bool LaunchDetached(const std::wstring& program, const std::wstring& workDir, int& error);

// Shows a file in the desktop's file manager, selected: the FileManager1 service on the session
// bus (ShowItems with the file's URI); where no file manager offers it, the file's folder is
// opened with the desktop's default handler. False, with a reason in `error`, when neither
// worked or the path is not absolute.
bool ShowFileInFolder(const std::wstring& file, std::string& error);

}  // namespace platform
