#pragma once
// The questions and errors the installer puts to the person, by kind: the install flow asks them
// and a window shows each as its message box.

enum EnumMsgType {
  MSG_REPLACE = 0,         // an older version is installed: replace it?
  MSG_PLAIN,               // texts and icon as the layout gives them
  MSG_CANCEL,              // the user closes the main window: really cancel?
  MSG_APPEXIST,            // the product is running
  MSG_PATHERROR,           // the chosen install folder is unusable
  MSG_DOWNLAYOUT,          // the "download by hand" notice, fixed in its own layout
  MSG_INSTALLTIMEOUT,      // the product's installer outran its time
  MSG_MD5FAIL,             // the downloaded package failed its check
  MSG_URLFAIL,             // no download address answered
  MSG_INTERNETFAIL,        // the network is down
  MSG_INTERNETTIMEOUT,     // the download stopped making progress
  MSG_NOENOUGHSPACE,       // not enough free space for the download
  MSG_CLICKSHORTCUT,       // installed: start the product from its shortcut
  MSG_NOTSUPPORTSYSTEM,    // the system is not 64-bit
  MSG_AGREE,               // the licence was not accepted yet
  MSG_SUGGESTSSD,          // a solid-state drive would be faster: install there?
  MSG_NOTRUSTSTORE,        // the system has no trusted CA certificates: nothing can be verified
  MSG_TYPE_COUNT
};

// A one-button box confirms itself after this timer's first tick when the installer runs
// unattended.
constexpr unsigned int TIMER_AUTOCONFIRM_ID = 777;
constexpr unsigned int TIMER_AUTOCONFIRM_MS = 1000;
