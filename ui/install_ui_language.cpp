// The main window's languages: the start language, the combo, the texts of the language files,
// the licence shown and the height of its panel, and the three texts that are formats.
#include <cstdio>

#include "ui/install_ui_mainwnd.h"
#include "log/Log.h"
#include "report/SingleUserLog.h"
#include "toolkit/Combo.h"
#include "toolkit/Containers.h"
#include "toolkit/DialogBuilder.h"
#include "util/Helpers.h"
#include "util/SystemFacts.h"

namespace {

// Language files are read on the UI thread only; one builder keeps their trees.
toolkit::CDialogBuilder& LanguageFiles() {
  // A function-local static, built on the first call and kept for the whole process.
  // ForgetLanguageFiles empties its trees, so the next Load reads the files again.
  static toolkit::CDialogBuilder builder("");
  return builder;
}

// The path is relative, and "language/" is put before the language's fileName. A fileName of
// "de.xml" gives "language/de.xml".
std::string LanguageFile(int language) { return std::string("language/") + GetLanguageInfo(language).fileName; }

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

// Literal characters are copied, and "%%" becomes one percent sign. The one conversion is rebuilt
// as a narrow printf spec and printed with snprintf. Example: L"Free %.1f GB" with 12.345 gives
// spec "%.1f" and L"Free 12.3 GB".
std::wstring FormatOneDouble(const std::wstring& format, double value) {
  std::wstring out;
  bool converted = false;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != L'%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == L'%') {
      out += L'%';
      ++i;
      continue;
    }
    // %[flags][width][.precision]conversion, each number at most two digits.
    std::string spec = "%";
    size_t j = i + 1;
    // The flag loop stops once spec has six characters, so at most five flag characters are taken.
    // Width and precision then take two digits each.
    while (j < format.size() && std::wstring(L"-+ #0").find(format[j]) != std::wstring::npos && spec.size() < 6)
      spec += static_cast<char>(format[j++]);
    for (int n = 0; n < 2 && j < format.size() && IsDigit(format[j]); ++n) spec += static_cast<char>(format[j++]);
    if (j < format.size() && format[j] == L'.') {
      spec += '.';
      ++j;
      for (int n = 0; n < 2 && j < format.size() && IsDigit(format[j]); ++n) spec += static_cast<char>(format[j++]);
    }
    // The whole result becomes empty, never a partial text, for a second conversion, a "%" at the
    // end, or a letter other than f, F, e, E, g or G. So "%d" and "%s" give an empty result.
    if (converted || j >= format.size() || std::wstring(L"fFeEgG").find(format[j]) == std::wstring::npos)
      return std::wstring();
    spec += static_cast<char>(format[j]);
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
    out += Utf8ToWide(buffer);
    converted = true;
    // Setting i to j lets the loop's ++i go on after the conversion letter.
    i = j;
  }
  return out;
}

void InstallUIMainWnd::ForgetLanguageFiles() { LanguageFiles().Clear(); }

std::wstring InstallUIMainWnd::GetLanguageText(const std::wstring& section, const std::wstring& key, int language) {
  std::wstring text;
  // A missing file, section or key all give the same empty answer.
  if (!LanguageFiles().FindText(LanguageFile(language), section, key, text)) return std::wstring();
  return text;
}

// Only Chinese depends on siteId: the six listed sites get 2070 and all others 1265. Languages
// that are not listed get 1935.
int InstallUIMainWnd::LicenseHeight(int language, int siteId) {
  switch (language) {
    case LANG_ENGLISH: case LANG_INDONESIAN: case LANG_TURKISH: case LANG_HINDI: return 1540;
    case LANG_JAPANESE: return 1490;
    case LANG_CHINESE:
      for (int site : {54, 93, 118, 127, 133, 290})
        if (siteId == site) return 2070;
      return 1265;
    case LANG_CHINESETRAD: return 1265;
    case LANG_SPANISH: return 1610;
    case LANG_GERMAN: case LANG_NEDERLANDS: return 1655;
    case LANG_FRENCH: case LANG_MALAY: case LANG_SWEDISH: case LANG_CZECH: return 1580;
    case LANG_RUSSIAN: return 1615;
    case LANG_PORTUGUESE: return 1465;
    case LANG_ARABIC: return 1365;
    case LANG_ITALIANO: return 1515;
    case LANG_KOREAN: case LANG_THAI: return 1345;
    default: return 1935;
  }
}

// The combo item is chosen in this order: the system UI language's item if it is inside the count
// and visible, else item 0 if visible, else the first visible item. If the combo is absent or
// nothing is visible, 0 is kept. Example: wanted 5 with three items falls back to 0.
void InstallUIMainWnd::InitLanguage() {
  const unsigned short id = GetUserDefaultUILanguage();
  KVLOG << " GetLanguageByLocalSystem: " << id;
  const int wanted = LanguageFromLanguageId(id);
  int chosen = 0;
  if (m_pLanguageCombo) {
    const int count = m_pLanguageCombo->GetCount();
    if (wanted < count && m_pLanguageCombo->IsItemVisible(wanted)) {
      chosen = wanted;
    } else if (count > 0 && m_pLanguageCombo->IsItemVisible(0)) {
      chosen = 0;
    } else {
      for (int i = 0; i < count; ++i)
        if (m_pLanguageCombo->IsItemVisible(i)) {
          chosen = i;
          break;
        }
    }
    m_pLanguageCombo->SelectItem(chosen, false);
  }
  // The controller and the report learn the language before ApplyLanguage reads m_CurrentLanguage.
  m_CurrentLanguage = chosen;
  if (m_pController) m_pController->SetLanguage(chosen);
  CSingleUserLog::GetInstance().UpdateLanguageAndVersion(static_cast<EnumLanguage>(chosen),
                                                         WideToAnsi(m_pConfigure->Software_version));
  ApplyLanguage();
  SetHeight(kClosedHeight);
}

void InstallUIMainWnd::OnItemSelect(toolkit::CControl* sender) {
  // Only the language combo's selections are handled, and other senders are ignored.
  if (!sender || sender != m_pLanguageCombo) return;
  const int selected = m_pLanguageCombo->GetCurSel();
  // No selection (a negative index) leaves the language as it was.
  if (selected < 0) return;
  m_CurrentLanguage = selected;
  if (m_pController) m_pController->SetLanguage(selected);
  std::wstring version;
  {
    // The lock is held only for the copy, so the conversion and the report call run outside it.
    std::lock_guard<std::recursive_mutex> lock(m_pConfigure->lock);
    version = m_pConfigure->Software_version;
  }
  CSingleUserLog::GetInstance().UpdateLanguageAndVersion(static_cast<EnumLanguage>(selected), WideToAnsi(version));
  KVLOG << " ChangeLanguageTo: " << GetLanguageInfo(selected).fileName;
  ApplyLanguage();
}

void InstallUIMainWnd::ApplyLanguage() {
  // The language is read once, so every step below uses the same language.
  const int language = m_CurrentLanguage.load();
  // 1. The licence of the language, in a panel tall enough for all of it.
  if (toolkit::CControl* license = FindControl(Utf8ToWide(GetLanguageInfo(language).licenseControl))) {
    SetControlText(m_pLicenseText, license->GetText());
    if (m_pLicenseTextLayout) m_pLicenseTextLayout->SetFixedHeight(LicenseHeight(language, Site_id));
  }

  // 2. and 3. The texts of the page, by control name; three of them are formats.
  toolkit::CControl* tree = LanguageFiles().Load(LanguageFile(language));
  // Only the "install_page" container of the language tree is used. Its children's names are the
  // window's control names.
  auto* section = tree ? dynamic_cast<toolkit::CContainer*>(tree->FindControl(L"install_page")) : nullptr;
  if (!section) KVLOG << " ApplyLanguage: no install_page in " << LanguageFile(language);
  // The children are walked from last to first. When two children share a name, the earlier child
  // is applied last and its text wins.
  for (int i = section ? section->GetCount() - 1 : -1; i >= 0; --i) {
    toolkit::CControl* label = section->GetItemAt(i);
    const std::wstring& key = label->GetName();
    const std::wstring& text = label->GetText();
    // These three texts contain conversions, so they are stored as formats and never set on a
    // control directly.
    if (key == L"install_label") m_strInstallLabelFormat = text;
    else if (key == L"space_need") m_strSpaceNeedFormat = text;
    else if (key == L"space_free") m_strSpaceFreeFormat = text;
    else if (toolkit::CControl* control = key.empty() ? nullptr : FindControl(key)) control->SetText(text);
  }

  // 4. The formats, filled.
  SetControlText(m_pInstallLabel, FormatOneDouble(m_strInstallLabelFormat, static_cast<double>(GetProgress())));
  FillSpaceTexts();

  // 5.
  ShowControl(m_pInstallSetting, true);
  ShowControl(m_pLicenseLink, true);
}

void InstallUIMainWnd::FillSpaceTexts() {
  // space_free goes through FormatOneDouble. space_need instead has each "%s" replaced by the
  // "ProductSize" label, which is empty when that label is missing.
  SetControlText(m_pSpaceFree, FormatOneDouble(m_strSpaceFreeFormat, m_fFreeSpaceGB));
  std::wstring productSize, need = m_strSpaceNeedFormat;
  FindLabelText(L"ProductSize", productSize);
  ReplaceAll(need, L"%s", productSize);
  SetControlText(m_pSpaceNeed, need);
}
