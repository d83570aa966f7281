#pragma once
// Trees of layout files kept by path: the language files, whose texts are found by section and
// key (a section container by name, in it the label by key).
#include <map>
#include <memory>
#include <string>

#include "Control.h"

namespace toolkit {

class CDialogBuilder {
 public:
  explicit CDialogBuilder(std::string skinFolder = "");

  // The tree of a file of the archive (relative to the skin folder), built on first use and
  // kept; nullptr when it cannot be built.
  CControl* Load(const std::string& path);
  // Section container `section` of the file, then in it the control `key`: its text. False when
  // the file, the section or the key is missing.
  bool FindText(const std::string& path, const std::wstring& section, const std::wstring& key,
                std::wstring& text);
  // A control of the file by name (depth first).
  CControl* FindControl(const std::string& path, const std::wstring& name);
  void Clear();

 private:
  std::string skinFolder_;
  std::map<std::string, std::unique_ptr<CControl>> trees_;
};

}  // namespace toolkit
