#pragma once
// STAND-IN until the real window exists: plays the main window's side of the install flow
// without a display. It drains the window's message queue on the calling (main) thread, logs
// every message, moves the progress as the window would, gives the "ProgressFinish100" signal
// once the installer has ended, handles the Start click, and returns when the install thread
// has ended and nothing is left to handle. The UI toolkit's message loop replaces it.
class InstallUIMainWnd;

void RunHeadlessStandInLoop(InstallUIMainWnd& window);
