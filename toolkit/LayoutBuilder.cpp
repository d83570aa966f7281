/*
 * Turns layout XML, parsed with tinyxml2, into a tree of controls. BuildFromXml reads a root
 * Window element's attributes into WindowAttributes and builds each child. A Context builds
 * elements recursively: it makes each control through the window's factory or CreateControl, adds
 * it to its parent, applies attributes and descends into children. Include elements are replaced
 * by the root of another archive file, whose document the Context keeps until the build ends, with
 * nesting capped at kMaxIncludeDepth.
 */
#include "LayoutBuilder.h"

#include <tinyxml2.h>

#include "AttributeValues.h"
#include "Controls.h"
#include "ResourceArchive.h"
#include "platform/Encoding.h"
#include "platform/PlatformLog.h"

namespace toolkit {

namespace {
// Included files may include others; a cycle stops here.
constexpr int kMaxIncludeDepth = 8;

// A path of the archive named by a layout: from the archive's root when it starts with "/",
// else from the skin folder.
std::string ArchivePath(const std::string& skinFolder, const std::string& path) {
  // "/common/bar.xml" gives "common/bar.xml", while "bar.xml" with "skin/" gives "skin/bar.xml".
  return !path.empty() && path[0] == '/' ? path.substr(1) : skinFolder + path;
}

// The text a `textfile` attribute names (a path from the archive's root); empty, logged, when the
// archive has no such file.
std::wstring ReadTextFile(const std::string& path) {
  // Unlike ArchivePath, a path without a leading slash is also taken from the archive's root,
  // never from the skin folder.
  const std::string inArchive = !path.empty() && path[0] == '/' ? path.substr(1) : path;
  std::string content;
  if (!CResourceArchive::Instance().ReadFile(inArchive, content)) {
    platform::PlatformLog(" Layout: text file missing: " + inArchive);
    return std::wstring();
  }
  return PlainTextToMarkup(content);
}
}  // namespace

std::wstring PlainTextToMarkup(const std::string& utf8) {
  std::string text = utf8;
  // Drops a leading UTF-8 byte order mark, then trailing line breaks, before converting to wide
  // text.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::wstring markup;
  // Room for the three-character {n} and the joiner each brace adds.
  markup.reserve(text.size() + text.size() / 16);
  const std::wstring plain = platform::FromUtf8(text);
  for (size_t i = 0; i < plain.size(); ++i) {
    const wchar_t c = plain[i];
    if (c == L'\r' || c == L'\n') {
      // A CR LF pair becomes one {n}, and a lone CR or LF one each: "a", CR, LF, "b{" gives
      // "a{n}b{" plus U+2060.
      if (c == L'\r' && i + 1 < plain.size() && plain[i + 1] == L'\n') ++i;
      markup += L"{n}";
    } else if (c == L'{') {
      markup += L"{\u2060";
    } else {
      markup += c;
    }
  }
  return markup;
}

struct CLayoutBuilder::Context {
  // The builder whose factory and skin folder are used.
  const CLayoutBuilder& builder;
  // Kept alive while their elements are being built.
  std::vector<std::unique_ptr<tinyxml2::XMLDocument>> documents;

  // Builds the element and its children and adds it to `parent` (before its attributes are
  // applied, so a selected option sees the rest of its group); the root goes to `root`.
  void Build(const tinyxml2::XMLElement* element, CContainer* parent, std::unique_ptr<CControl>& root, int depth);
  // Item children of a combo become its entries, and children of a container are built into it;
  // other children are logged and skipped.
  void BuildChildren(const tinyxml2::XMLElement* element, CControl& control, int depth);
  // The element to build in place of an Include. It is nullptr, logged, when the Include has no
  // source, nests too deeply, or names a file that is missing or does not parse.
  const tinyxml2::XMLElement* LoadInclude(const tinyxml2::XMLElement* include, int depth);
};

void CLayoutBuilder::Context::Build(const tinyxml2::XMLElement* element, CContainer* parent,
                                    std::unique_ptr<CControl>& root, int depth) {
  // An Include makes no control of its own; its root is built into the same parent one level
  // deeper, so an include cycle ends after kMaxIncludeDepth levels.
  const std::string name = element->Name();
  if (name == "Include") {
    const tinyxml2::XMLElement* included = LoadInclude(element, depth);
    if (included) Build(included, parent, root, depth + 1);
    return;
  }
  // The window's factory is asked first, so it can also supply its own control for a name the
  // toolkit knows.
  std::unique_ptr<CControl> made = builder.factory_ ? builder.factory_(name) : nullptr;
  if (!made) made = CreateControl(name);
  if (!made) {
    LogSkippedOnce("element " + name);
    return;
  }
  CControl* control = made.get();
  // `control` stays usable after the move because the parent or the root now holds the object.
  if (parent) parent->Add(std::move(made));
  else if (!root) root = std::move(made);
  else return;  // a second root has no place
  for (const auto* attribute = element->FirstAttribute(); attribute; attribute = attribute->Next()) {
    // A textfile attribute sets the text to a file's contents shown literally, rather than going
    // through SetAttribute.
    if (std::string(attribute->Name()) == "textfile") {
      control->SetText(ReadTextFile(attribute->Value()));
      continue;
    }
    if (!control->SetAttribute(attribute->Name(), attribute->Value()))
      LogSkippedOnce("attribute " + name + "." + attribute->Name());
  }
  // Children share this depth; only includes add to it.
  BuildChildren(element, *control, depth);
}

void CLayoutBuilder::Context::BuildChildren(const tinyxml2::XMLElement* element, CControl& control, int depth) {
  auto* container = dynamic_cast<CContainer*>(&control);
  auto* combo = dynamic_cast<CCombo*>(&control);
  for (const auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
    const std::string childName = child->Name();
    if (combo && childName == "Item") {
      const char* text = child->Attribute("text");
      const char* visible = child->Attribute("visible");
      // An item is visible unless it has a visible attribute that ParseBool reads as false; a
      // missing text gives an empty entry.
      combo->AddItem(platform::FromUtf8(text ? text : ""), !visible || ParseBool(visible));
    } else if (container) {
      std::unique_ptr<CControl> unused;
      // The root slot stays unused because a parent is always given here.
      Build(child, container, unused, depth);
    } else {
      LogSkippedOnce("element " + childName + " inside " + control.GetClass());
    }
  }
}

const tinyxml2::XMLElement* CLayoutBuilder::Context::LoadInclude(const tinyxml2::XMLElement* include, int depth) {
  const char* source = include->Attribute("source");
  if (!source || !*source) {
    platform::PlatformLog(" Layout: Include without source");
    return nullptr;
  }
  if (depth >= kMaxIncludeDepth) {
    platform::PlatformLog(std::string(" Layout: includes nested too deeply at ") + source);
    return nullptr;
  }
  std::string xml;
  const std::string path = ArchivePath(builder.skinFolder_, source);
  if (!CResourceArchive::Instance().ReadFile(path, xml)) {
    platform::PlatformLog(" Layout: included file missing: " + path);
    return nullptr;
  }
  auto document = std::make_unique<tinyxml2::XMLDocument>();
  if (document->Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS || !document->RootElement()) {
    platform::PlatformLog(std::string(" Layout: included file is no XML: ") + source);
    return nullptr;
  }
  const tinyxml2::XMLElement* root = document->RootElement();
  // An included window contributes its content.
  if (std::string(root->Name()) == "Window") root = root->FirstChildElement();
  // Kept in the Context because the returned element belongs to this document and must outlive the
  // Build that uses it.
  documents.push_back(std::move(document));
  return root;
}

CLayoutBuilder::CLayoutBuilder(std::string skinFolder) : skinFolder_(std::move(skinFolder)) {}

std::unique_ptr<CControl> CLayoutBuilder::BuildFromArchive(const std::string& file, WindowAttributes* window) {
  std::string xml;
  if (!CResourceArchive::Instance().ReadFile(skinFolder_ + file, xml)) {
    platform::PlatformLog(" Layout missing: " + skinFolder_ + file);
    return nullptr;
  }
  auto root = BuildFromXml(xml, window);
  if (!root) platform::PlatformLog(" Layout not built: " + skinFolder_ + file);
  return root;
}

// Included documents are freed when this call returns.
std::unique_ptr<CControl> CLayoutBuilder::BuildFromXml(const std::string& xml, WindowAttributes* window) {
  tinyxml2::XMLDocument document;
  if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS || !document.RootElement()) {
    platform::PlatformLog(std::string(" Layout is no XML: ") + document.ErrorStr());
    return nullptr;
  }
  Context context{*this, {}};
  std::unique_ptr<CControl> root;
  const tinyxml2::XMLElement* element = document.RootElement();
  // A root other than Window becomes the single root control, and `window` is left untouched.
  if (std::string(element->Name()) != "Window") {
    context.Build(element, nullptr, root, 0);
    return root;
  }

  WindowAttributes attributes;
  for (const auto* a = element->FirstAttribute(); a; a = a->Next()) {
    const std::string name = a->Name(), value = a->Value();
    if (name == "size") attributes.size = ParseSize(value);
    else if (name == "caption") attributes.caption = ParseInt(value);
    else if (name == "roundcorner") attributes.roundCorner = ParseInt(value);
    else if (name == "bkimage") attributes.bkImage = value;
    else if (name == "bkcolor") attributes.bkColor = ParseColor(value);
    // "bktrans" is the older skins' name for the same.
    else if (name == "transparent" || name == "bktrans") attributes.transparent = ParseBool(value);
    else if (name == "title") attributes.title = value;
    else LogSkippedOnce("attribute Window." + name);
  }
  // Written only for a Window root; unrecognised attributes leave their defaults.
  if (window) *window = attributes;
  // The window's content: one control, or several stacked in a container.
  auto stack = std::make_unique<CContainer>();
  for (const auto* child = element->FirstChildElement(); child; child = child->NextSiblingElement()) {
    std::unique_ptr<CControl> unused;
    context.Build(child, stack.get(), unused, 0);
  }
  // A single child is taken out of the stack and returned on its own; zero or several children
  // return the container, empty when there were none.
  if (stack->GetCount() == 1) return stack->Remove(stack->GetItemAt(0));
  return stack;
}

// Names are matched exactly and case-sensitively.
std::unique_ptr<CControl> CLayoutBuilder::CreateControl(const std::string& element) {
  if (element == "Control") return std::make_unique<CControl>();
  if (element == "Container") return std::make_unique<CContainer>();
  if (element == "VerticalLayout") return std::make_unique<CVerticalLayout>();
  if (element == "HorizontalLayout") return std::make_unique<CHorizontalLayout>();
  if (element == "TabLayout") return std::make_unique<CTabLayout>();
  if (element == "Label") return std::make_unique<CLabel>();
  if (element == "Text") return std::make_unique<CText>();
  if (element == "Button") return std::make_unique<CButton>();
  if (element == "Option") return std::make_unique<COption>();
  if (element == "CheckBox") return std::make_unique<CCheckBox>();
  if (element == "Combo") return std::make_unique<CCombo>();
  if (element == "Progress") return std::make_unique<CProgress>();
  if (element == "Edit") return std::make_unique<CEdit>();
  return nullptr;
}

}  // namespace toolkit
