// uishot [--archive ZIP] --messagebox KIND --language N [--extra TEXT] --out FILE.png
// uishot [--archive ZIP] --layout skin/NAME.xml [--language N] --out FILE.png
// uishot [--archive ZIP] --all-messageboxes DIR
//
// Renders windows of the installer without a display, as the user would see them when they
// open. A language is its number (0 English ... 19 Czech) or its file's name ("arabic",
// "language_arabic"). With --layout and a language, the texts of every section of the language
// file go to the controls of the same name. --all-messageboxes writes
// DIR/<language file>/<kind>.png for every language and kind. The archive defaults to the one
// the build embeds. Exit status 0 when every picture was written, 1 when one was not, 2 for bad
// arguments.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "language/Languages.h"
#include "log/Log.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "toolkit/Control.h"
#include "toolkit/DialogBuilder.h"
#include "toolkit/HeadlessHost.h"
#include "toolkit/ResourceArchive.h"
#include "toolkit/TextLayout.h"
#include "toolkit/Window.h"
#include "ui/MessageBoxWnd.h"

namespace {

// The SSD suggestion's folder when the caller gives none.
const wchar_t kSampleFolder[] = L"/media/user/Data";

int Usage() {
  std::fprintf(stderr,
               "usage: uishot [--archive ZIP] --messagebox KIND --language N [--extra TEXT] --out FILE.png\n"
               "       uishot [--archive ZIP] --layout skin/NAME.xml [--language N] --out FILE.png\n"
               "       uishot [--archive ZIP] --all-messageboxes DIR\n");
  return 2;
}

std::string FileStem(const char* fileName) {
  std::string stem = fileName;
  const size_t dot = stem.rfind('.');
  return dot == std::string::npos ? stem : stem.substr(0, dot);
}

// A language by number or by (the end of) its file's name; false when there is none.
bool ParseLanguage(const std::string& value, EnumLanguage& out) {
  char* end = nullptr;
  const long number = std::strtol(value.c_str(), &end, 10);
  if (!value.empty() && *end == '\0') {
    if (number < 0 || number >= LANG_COUNT) return false;
    out = static_cast<EnumLanguage>(number);
    return true;
  }
  for (int i = 0; i < LANG_COUNT; ++i) {
    const std::string stem = FileStem(GetLanguageInfo(i).fileName);
    if (value == stem || "language_" + value == stem) {
      out = static_cast<EnumLanguage>(i);
      return true;
    }
  }
  return false;
}

bool ParseKind(const std::string& value, EnumMsgType& out) {
  char* end = nullptr;
  const long number = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || number < 0 || number >= MSG_TYPE_COUNT) return false;
  out = static_cast<EnumMsgType>(number);
  return true;
}

bool Save(toolkit::CHeadlessHostFactory& factory, const toolkit::CWindowBase& window, const std::string& out) {
  toolkit::CHeadlessHost* host = factory.HostOf(window);
  if (!host || !host->SavePng(out)) {
    std::fprintf(stderr, "uishot: could not write %s\n", out.c_str());
    return false;
  }
  return true;
}

bool RenderMessageBox(toolkit::CHeadlessHostFactory& factory, EnumMsgType kind, EnumLanguage language,
                      const std::wstring& extra, const std::string& out) {
  MessageBoxWnd box(kind, language, extra);
  if (!box.CreateBox(nullptr)) {
    std::fprintf(stderr, "uishot: the message box of kind %d could not be built\n", static_cast<int>(kind));
    return false;
  }
  box.ShowWindow();
  return Save(factory, box, out);
}

// Any layout of the archive, with the language's texts on the controls they name.
bool RenderLayout(toolkit::CHeadlessHostFactory& factory, const std::string& path, bool withLanguage,
                  EnumLanguage language, const std::string& out) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  toolkit::CWindowBase window("UISHOT_Frame", folder, file);
  if (!window.Create()) {
    std::fprintf(stderr, "uishot: no window from %s\n", path.c_str());
    return false;
  }
  if (withLanguage) {
    const std::string languageFile = std::string("language/") + GetLanguageInfo(language).fileName;
    toolkit::CDialogBuilder texts("");
    toolkit::CControl* tree = texts.Load(languageFile);
    if (!tree) {
      std::fprintf(stderr, "uishot: no language file %s\n", languageFile.c_str());
      return false;
    }
    tree->Visit([&window](toolkit::CControl& label) {
      if (label.GetName().empty() || std::string(label.GetClass()) != "Label") return;
      if (toolkit::CControl* control = window.FindControl(label.GetName())) control->SetText(label.GetText());
    });
  }
  window.ShowWindow();
  return Save(factory, window, out);
}

bool RenderAllMessageBoxes(toolkit::CHeadlessHostFactory& factory, const std::string& dir) {
  bool ok = true;
  int written = 0;
  for (int language = 0; language < LANG_COUNT; ++language) {
    const std::string folder = dir + "/" + FileStem(GetLanguageInfo(language).fileName);
    for (int kind = 0; kind < MSG_TYPE_COUNT; ++kind) {
      const std::string out = folder + "/" + std::to_string(kind) + ".png";
      if (RenderMessageBox(factory, static_cast<EnumMsgType>(kind), static_cast<EnumLanguage>(language),
                           kSampleFolder, out))
        ++written;
      else
        ok = false;
    }
  }
  std::printf("uishot: %d message boxes written to %s\n", written, dir.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // The windows log through the application logger; this tool speaks for itself.
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");

  std::string archive = KV_DEFAULT_ARCHIVE, layout, out, allDir, kindArg, languageArg;
  std::wstring extra;
  bool extraGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--archive") archive = value;
    else if (arg == "--messagebox") kindArg = value;
    else if (arg == "--language") languageArg = value;
    else if (arg == "--extra") {
      extra = platform::FromUtf8(value);
      extraGiven = true;
    }
    else if (arg == "--layout") layout = value;
    else if (arg == "--out") out = value;
    else if (arg == "--all-messageboxes") allDir = value;
    else return Usage();
  }
  const int modes = !kindArg.empty() + !layout.empty() + !allDir.empty();
  if (modes != 1) return Usage();
  if (allDir.empty() && out.empty()) return Usage();
  if (!allDir.empty() && (!out.empty() || !languageArg.empty() || extraGiven)) return Usage();
  EnumLanguage language = LANG_ENGLISH;
  if (!languageArg.empty() && !ParseLanguage(languageArg, language)) {
    std::fprintf(stderr, "uishot: unknown language %s\n", languageArg.c_str());
    return 2;
  }
  EnumMsgType kind = MSG_REPLACE;
  if (!kindArg.empty()) {
    if (!ParseKind(kindArg, kind)) {
      std::fprintf(stderr, "uishot: the kind is a number from 0 to %d\n", MSG_TYPE_COUNT - 1);
      return 2;
    }
    if (languageArg.empty()) return Usage();
  }

  std::string zip;
  if (!platform::ReadWholeFile(platform::FromUtf8(archive), zip) || !toolkit::CResourceArchive::Instance().Mount(zip)) {
    std::fprintf(stderr, "uishot: %s is no resource archive\n", archive.c_str());
    return 1;
  }
  if (!toolkit::CFontTable::Instance().LoadFromArchive())
    std::fprintf(stderr, "uishot: the archive has no font table; texts use the built-in font\n");

  toolkit::CHeadlessHostFactory factory;
  toolkit::SetHostFactory(&factory);
  bool ok;
  if (!allDir.empty()) ok = RenderAllMessageBoxes(factory, allDir);
  else if (!layout.empty()) ok = RenderLayout(factory, layout, !languageArg.empty(), language, out);
  else ok = RenderMessageBox(factory, kind, language, extra, out);
  toolkit::SetHostFactory(nullptr);
  return ok ? 0 : 1;
}
