#pragma once
// Looking controls up by name in a layout. Until the window exists, configuration is read
// from the layout fragment configure.xml through the same lookup the window will offer.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace toolkit {

class ILabelLookup {
 public:
  virtual ~ILabelLookup() = default;
  // The text of the control with that name; false when there is no such control.
  virtual bool FindLabelText(const std::wstring& name, std::wstring& text) const = 0;
};

// Every element of a layout that carries a "name" attribute, with its "text".
class CLayoutLabels : public ILabelLookup {
 public:
  bool Parse(const std::string& xml);
  // Parses a layout file of the mounted resource archive.
  bool LoadFromArchive(const std::string& path);
  bool FindLabelText(const std::wstring& name, std::wstring& text) const override;

 private:
  std::map<std::wstring, std::wstring> texts_;
};

// The positional reading of a configuration fragment: the root element, its first child
// element, and that group's child elements in order; each child's first attribute value is
// the key and its second the value.
bool ReadConfigEntries(const std::string& xml, std::vector<std::pair<std::wstring, std::wstring>>& entries);

}  // namespace toolkit
