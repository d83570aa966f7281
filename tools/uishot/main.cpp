// uishot [--archive ZIP] --messagebox KIND --language N [--extra TEXT] --out FILE.png
// uishot [--archive ZIP] --layout skin/NAME.xml [--language N] [--page PAGE]
//        [--select NAME=INDEX]... [--show NAME]... [--hide NAME]... [--height H] --out FILE.png
// uishot [--archive ZIP] --all-messageboxes DIR
// uishot [--archive ZIP] --all-mainwnd DIR
// uishot [--archive ZIP] --all-overlay DIR
// uishot [--archive ZIP] --all DIR
//
// Renders windows of the installer without a display, as the user would see them when they
// open. A language is its number (0 English ... 19 Czech) or its file's name ("arabic",
// "language_arabic"). With --layout and a language, the texts of every section of the language
// file go to the controls of the same name. --select shows a tab of a tab layout or chooses an
// item of a combo, --show and --hide set a control's visibility, --height sets the window's
// height. --page puts the main window (skin/InstallMainWnd.xml) in the state of one of its
// pages: setting, license, settings, running, finished, failed; it fills the text formats with
// sample values and shows the language's licence. --all-messageboxes writes
// DIR/<language file>/<kind>.png for every language and kind, --all-mainwnd
// DIR/<language file>/<page>.png for every language and page of the main window,
// --all-overlay the launch overlay (it shows no language's text, only the product's name):
// DIR/overlay.png as a composited desktop shows it, DIR/overlay-opaque.png without a compositor,
// DIR/overlay-longname.png with a long product name and DIR/frames/bgNN.png at each frame of its
// animation; --all all three, into DIR/messagebox, DIR/mainwnd and DIR/overlay. The archive
// defaults to the one the build embeds. Exit status 0 when every picture was written, 1 when one
// was not, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "language/Languages.h"
#include "log/Log.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "toolkit/Controls.h"
#include "toolkit/DialogBuilder.h"
#include "toolkit/HeadlessHost.h"
#include "toolkit/ImageCache.h"
#include "toolkit/ResourceArchive.h"
#include "toolkit/TextLayout.h"
#include "toolkit/Window.h"
#include "ui/AlientWnd.h"
#include "ui/Anima.h"
#include "ui/MessageBoxWnd.h"

namespace {

// The SSD suggestion's folder when the caller gives none.
const wchar_t kSampleFolder[] = L"/media/user/Data";

// The main window's layout and the states --page and --all-mainwnd put it in.
const char kMainLayout[] = "skin/InstallMainWnd.xml";
const char* const kMainPages[] = {"setting", "license", "settings", "running", "finished", "failed"};
// Sample values of the texts the main window fills in itself.
const double kSamplePercent = 42;
const wchar_t kSampleFreeGb[] = L"118.4";
const wchar_t kSampleProductSize[] = L"356 MB";
const wchar_t kSampleInstallPath[] = L"/home/user/.local/opt/Molvix";

int Usage() {
  std::fprintf(stderr,
               "usage: uishot [--archive ZIP] --messagebox KIND --language N [--extra TEXT] --out FILE.png\n"
               "       uishot [--archive ZIP] --layout skin/NAME.xml [--language N] [--page PAGE]\n"
               "              [--select NAME=INDEX]... [--show NAME]... [--hide NAME]... [--height H] --out FILE.png\n"
               "       uishot [--archive ZIP] --all-messageboxes DIR\n"
               "       uishot [--archive ZIP] --all-mainwnd DIR\n"
               "       uishot [--archive ZIP] --all-overlay DIR\n"
               "       uishot [--archive ZIP] --all DIR\n");
  return 2;
}

// What --layout changes in the window before it is rendered.
struct LayoutChanges {
  std::string page;  // a state of the main window, or empty
  std::vector<std::pair<std::string, int>> selects;
  std::vector<std::pair<std::string, bool>> visibility;
  int height = 0;  // 0: the layout's
};

bool ParseSelect(const std::string& value, std::pair<std::string, int>& out) {
  const size_t equals = value.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  char* end = nullptr;
  const std::string index = value.substr(equals + 1);
  const long number = std::strtol(index.c_str(), &end, 10);
  if (index.empty() || *end != '\0' || number < 0) return false;
  out = {value.substr(0, equals), static_cast<int>(number)};
  return true;
}

bool IsMainPage(const std::string& page) {
  for (const char* known : kMainPages)
    if (page == known) return true;
  return false;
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

// Replaces every `token` in the text by `value` (the window fills its formats the same way).
std::wstring Fill(std::wstring text, const std::wstring& token, const std::wstring& value) {
  for (size_t at = 0; (at = text.find(token, at)) != std::wstring::npos; at += value.size())
    text.replace(at, token.size(), value);
  return text;
}

void SetText(toolkit::CWindowBase& window, const wchar_t* name, const std::wstring& text) {
  if (toolkit::CControl* control = window.FindControl(name)) control->SetText(text);
}

void SetVisible(toolkit::CWindowBase& window, const wchar_t* name, bool visible) {
  if (toolkit::CControl* control = window.FindControl(name)) control->SetVisible(visible);
}

void Select(toolkit::CWindowBase& window, const wchar_t* name, int index) {
  if (auto* tabs = window.FindControl<toolkit::CTabLayout>(name)) tabs->SelectItem(index);
}

// The main window as the user sees it on one of its pages, with the texts of the language file
// already on its controls: the formats filled with sample values, the language's licence in the
// licence panel (as tall as the text), and what the window shows and hides on that page.
void ApplyMainPage(toolkit::CWindowBase& window, const std::string& page, EnumLanguage language) {
  const LanguageInfo& info = GetLanguageInfo(language);
  const std::string file = std::string("language/") + info.fileName;
  toolkit::CDialogBuilder texts("");
  auto text = [&](const wchar_t* key) {
    std::wstring value;
    texts.FindText(file, L"install_page", key, value);
    return value;
  };

  wchar_t percent[16];
  std::swprintf(percent, 16, L"%.0f", kSamplePercent);
  SetText(window, L"install_label", Fill(Fill(text(L"install_label"), L"%0.f", percent), L"%%", L"%"));
  SetText(window, L"space_free", Fill(text(L"space_free"), L"%.1f", kSampleFreeGb));
  SetText(window, L"space_need", Fill(text(L"space_need"), L"%s", kSampleProductSize));
  if (auto* progress = window.FindControl<toolkit::CProgress>(L"install_progress"))
    progress->SetValue(static_cast<int>(kSamplePercent));
  if (auto* edit = window.FindControl<toolkit::CEdit>(L"install_file_path_edit")) edit->SetText(kSampleInstallPath);
  if (auto* combo = window.FindControl<toolkit::CCombo>(L"language_combox")) combo->SelectItem(language);
  if (auto* box = window.FindControl<toolkit::CCheckBox>(L"license_checkbox")) box->SetCheck(true);

  toolkit::CControl* licence = window.FindControl(platform::FromUtf8(info.licenseControl));
  toolkit::CControl* shown = window.FindControl(L"license_text");
  toolkit::CControl* holder = window.FindControl(L"license_text_layout");
  if (licence && shown && holder) {
    shown->SetText(licence->GetText());
    toolkit::TextStyle style;
    style.fontId = shown->GetFont();
    style.wrap = true;
    const int width = shown->GetPos().width > 0 ? shown->GetPos().width : holder->GetPos().width;
    if (width > 0) holder->SetFixedHeight(toolkit::CTextLayout(licence->GetText(), style, width).Height());
  }

  const bool finished = page == "finished", failed = page == "failed";
  const bool open = page == "license" || page == "settings";
  window.Resize(toolkit::Size{window.GetAttributes().size.width, open ? 560 : 360});
  Select(window, L"main_tablayout", page == "running" ? 1 : 0);
  Select(window, L"page_layout", finished || failed ? 1 : 0);
  Select(window, L"set_layout", page == "settings" ? 1 : 0);
  if (auto* top = window.FindControl(L"backgroudlayout")) top->SetBkImage(finished ? "backgroud_complete.png" : "backgroud.png");
  SetVisible(window, L"text_fail_retry", failed);
  SetVisible(window, L"text_fail_advice", failed);
  SetVisible(window, L"img_warning", failed);
  SetVisible(window, L"text_startshortcut", !failed);
  SetText(window, L"start_app", text(failed ? L"retry_btn" : L"start_app"));

  // The running page's carousel on its first frame, captioned as the window draws it.
  if (page == "running") {
    static std::unique_ptr<CAnima> anima;
    int frames = 0;
    while (toolkit::CImageCache::Instance().Get("anima/" + std::to_string(frames + 1) + ".png")) ++frames;
    toolkit::CControl* area = window.FindControl(L"image_play");
    anima = std::make_unique<CAnima>(frames, area ? area->GetPos() : toolkit::Rect());
    anima->SetCaptionStyle(0xFF4A4A4A, toolkit::CFontTable::Instance().FamiliesOf(info.captionFont));
    std::vector<std::wstring> captions;
    for (int n = 1; toolkit::CControl* label = window.FindControl(L"anima_text_" + std::to_wstring(n)); ++n)
      captions.push_back(label->GetText());
    anima->SetCaptions(captions, {});
    toolkit::CImageCache::Instance().RemoveRuntimeImages();
    anima->HorizontalMoveAnimaInit();
    if (area) area->SetBkImage("FirstFrame");
  }
}

// Any layout of the archive, with the language's texts on the controls they name.
bool RenderLayout(toolkit::CHeadlessHostFactory& factory, const std::string& path, bool withLanguage,
                  EnumLanguage language, const LayoutChanges& changes, const std::string& out) {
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
  // Rendered once, so that the sizes the page depends on are known.
  window.ShowWindow();
  if (toolkit::CHeadlessHost* host = factory.HostOf(window)) host->Render();
  if (!changes.page.empty()) ApplyMainPage(window, changes.page, language);
  for (const auto& select : changes.selects) {
    toolkit::CControl* control = window.FindControl(platform::FromUtf8(select.first));
    auto* tabs = dynamic_cast<toolkit::CTabLayout*>(control);
    auto* combo = dynamic_cast<toolkit::CCombo*>(control);
    if ((!tabs || !tabs->SelectItem(select.second)) && (!combo || !combo->SelectItem(select.second))) {
      std::fprintf(stderr, "uishot: %s is no tab layout or combo with an item %d\n", select.first.c_str(),
                   select.second);
      return false;
    }
  }
  for (const auto& visibility : changes.visibility) {
    toolkit::CControl* control = window.FindControl(platform::FromUtf8(visibility.first));
    if (!control) {
      std::fprintf(stderr, "uishot: no control %s\n", visibility.first.c_str());
      return false;
    }
    control->SetVisible(visibility.second);
  }
  if (changes.height > 0) window.Resize(toolkit::Size{window.GetClientSize().width, changes.height});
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
    // The cancel question when the installation goes on in the background.
    if (RenderMessageBox(factory, MSG_CANCEL, static_cast<EnumLanguage>(language), MessageBoxWnd::kCancelInBackground,
                         folder + "/" + std::to_string(MSG_CANCEL) + "-background.png"))
      ++written;
    else
      ok = false;
  }
  std::printf("uishot: %d message boxes written to %s\n", written, dir.c_str());
  return ok;
}

bool RenderAllMainPages(toolkit::CHeadlessHostFactory& factory, const std::string& dir) {
  bool ok = true;
  int written = 0;
  for (int language = 0; language < LANG_COUNT; ++language) {
    const std::string folder = dir + "/" + FileStem(GetLanguageInfo(language).fileName);
    for (const char* page : kMainPages) {
      LayoutChanges changes;
      changes.page = page;
      if (RenderLayout(factory, kMainLayout, true, static_cast<EnumLanguage>(language), changes,
                       folder + "/" + page + ".png"))
        ++written;
      else
        ok = false;
    }
  }
  std::printf("uishot: %d pages of the main window written to %s\n", written, dir.c_str());
  return ok;
}

// The launch overlay with a stand-in start: nothing is started, the card stays until rendered.
std::unique_ptr<CAlientWnd> OpenOverlay(const std::wstring& title) {
  auto overlay = std::make_unique<CAlientWnd>(1, L"\"\"", title, 3, LANG_ENGLISH);
  overlay->m_startProduct = [](const std::wstring&, int) { return 0; };
  overlay->m_nStayMs = 3600 * 1000;
  if (!overlay->Create()) {
    std::fprintf(stderr, "uishot: the launch overlay could not be built\n");
    return nullptr;
  }
  overlay->ShowWindow();
  return overlay;
}

bool RenderOverlay(toolkit::CHeadlessHostFactory& factory, const std::string& dir) {
  int written = 0;
  bool ok = true;
  auto note = [&](bool saved) {
    if (saved) ++written;
    else ok = false;
  };
  {
    auto overlay = OpenOverlay(std::wstring());
    if (!overlay) return false;
    note(Save(factory, *overlay, dir + "/overlay.png"));
    for (unsigned int frame = 0; frame < CAlientWnd::kGifFrames; ++frame) {
      // A tick shows the frame the process's counter names; the counter starts at 0 here.
      overlay->OnTimer(TIMER_GIFFRAME_ID);
      char name[32];
      std::snprintf(name, sizeof name, "/frames/bg%02u.png", (CAlientWnd::FrameCounter() - 1) % CAlientWnd::kGifFrames);
      note(Save(factory, *overlay, dir + name));
    }
  }
  {
    auto overlay = OpenOverlay(L"Molvix Markaway Professional Edition 2026");
    note(overlay && Save(factory, *overlay, dir + "/overlay-longname.png"));
  }
  factory.SetComposited(false);
  {
    auto overlay = OpenOverlay(std::wstring());
    note(overlay && Save(factory, *overlay, dir + "/overlay-opaque.png"));
  }
  factory.SetComposited(true);
  std::printf("uishot: %d pictures of the launch overlay written to %s\n", written, dir.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // The windows log through the application logger; this tool speaks for itself.
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");

  std::string archive = KV_DEFAULT_ARCHIVE, layout, out, allDir, allMainDir, allOverlayDir, allBothDir, kindArg,
              languageArg;
  std::wstring extra;
  bool extraGiven = false;
  LayoutChanges changes;
  bool changesGiven = false;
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
    else if (arg == "--all-mainwnd") allMainDir = value;
    else if (arg == "--all-overlay") allOverlayDir = value;
    else if (arg == "--all") allBothDir = value;
    else if (arg == "--page") {
      if (!IsMainPage(value)) {
        std::fprintf(stderr, "uishot: unknown page %s\n", value.c_str());
        return 2;
      }
      changes.page = value;
    } else if (arg == "--select") {
      std::pair<std::string, int> select;
      if (!ParseSelect(value, select)) return Usage();
      changes.selects.push_back(select);
    } else if (arg == "--show" || arg == "--hide") {
      changes.visibility.emplace_back(value, arg == "--show");
    } else if (arg == "--height") {
      changes.height = std::atoi(value.c_str());
      if (changes.height <= 0) return Usage();
    } else {
      return Usage();
    }
    changesGiven = changesGiven || arg == "--page" || arg == "--select" || arg == "--show" || arg == "--hide" ||
                   arg == "--height";
  }
  const int modes = !kindArg.empty() + !layout.empty() + !allDir.empty() + !allMainDir.empty() +
                    !allOverlayDir.empty() + !allBothDir.empty();
  if (modes != 1) return Usage();
  if (!allBothDir.empty()) {
    allDir = allBothDir + "/messagebox";
    allMainDir = allBothDir + "/mainwnd";
    allOverlayDir = allBothDir + "/overlay";
  }
  const bool all = !allDir.empty() || !allMainDir.empty() || !allOverlayDir.empty();
  if (!all && out.empty()) return Usage();
  if (all && (!out.empty() || !languageArg.empty() || extraGiven)) return Usage();
  if (changesGiven && layout.empty()) return Usage();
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
  if (all) {
    ok = true;
    if (!allDir.empty()) ok = RenderAllMessageBoxes(factory, allDir) && ok;
    if (!allMainDir.empty()) ok = RenderAllMainPages(factory, allMainDir) && ok;
    if (!allOverlayDir.empty()) ok = RenderOverlay(factory, allOverlayDir) && ok;
  } else if (!layout.empty()) ok = RenderLayout(factory, layout, !languageArg.empty(), language, changes, out);
  else ok = RenderMessageBox(factory, kind, language, extra, out);
  toolkit::SetHostFactory(nullptr);
  return ok ? 0 : 1;
}
