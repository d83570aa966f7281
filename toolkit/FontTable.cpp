// The skin's font table: face names of the skin mapped to fontconfig families, and numbered
// fonts (a face at a pixel size, bold, italic, underlined), one of them the default.
#include <tinyxml2.h>

#include <map>

#include "ResourceArchive.h"
#include "TextLayout.h"
#include "platform/PlatformLog.h"

namespace toolkit {

namespace {
// Pixel size for the built-in font, and for any font whose size is missing or not positive.
constexpr int kDefaultPixelSize = 12;

// The fallback when the table has neither the requested font nor a default. Its id -1 never
// matches a parsed font, since ids below 0 are left out.
FontSpec BuiltinFont() {
  FontSpec f;
  f.id = -1;
  f.families = "Sans";
  f.pixelSize = kDefaultPixelSize;
  return f;
}
}  // namespace

// One table per process, built on the first call.
CFontTable& CFontTable::Instance() {
  static CFontTable table;
  return table;
}

// Resets to an empty table with no default, so Get then returns the built-in font.
void CFontTable::Clear() {
  fonts_.clear();
  faces_.clear();
  default_ = -1;
  builtin_ = BuiltinFont();
}

// Each parse starts from an empty table, so fonts and faces of an earlier parse never mix in; on
// an XML error the table stays empty and false is returned.
bool CFontTable::Parse(const std::string& xml) {
  Clear();
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS || !doc.RootElement()) {
    platform::PlatformLog(" Font table not readable: " + std::string(doc.ErrorStr()));
    return false;
  }
  const tinyxml2::XMLElement* root = doc.RootElement();

  // Faces first: a font may name a face declared after it.
  std::map<std::string, std::string> faces;
  // A face missing either attribute is skipped, and a later face with the same name replaces an
  // earlier one.
  for (const auto* e = root->FirstChildElement("Face"); e; e = e->NextSiblingElement("Face")) {
    const char* name = e->Attribute("name");
    const char* families = e->Attribute("families");
    if (!name || !*name || !families || !*families) {
      platform::PlatformLog(" Font table: a face without name or families is left out");
      continue;
    }
    faces[name] = families;
  }

  for (const auto* e = root->FirstChildElement("Font"); e; e = e->NextSiblingElement("Font")) {
    FontSpec f;
    if (e->QueryIntAttribute("id", &f.id) != tinyxml2::XML_SUCCESS || f.id < 0) {
      platform::PlatformLog(" Font table: a font without a valid id is left out");
      continue;
    }
    const char* face = e->Attribute("face");
    f.face = face ? face : "";
    auto it = faces.find(f.face);
    // A face the table does not map is handed to fontconfig by its own name.
    f.families = it != faces.end() ? it->second : (f.face.empty() ? BuiltinFont().families : f.face);
    if (e->QueryIntAttribute("size", &f.pixelSize) != tinyxml2::XML_SUCCESS || f.pixelSize <= 0) {
      platform::PlatformLog(" Font table: font " + std::to_string(f.id) + " has no valid size, " +
                            std::to_string(kDefaultPixelSize) + " px taken");
      f.pixelSize = kDefaultPixelSize;
    }
    f.bold = e->BoolAttribute("bold", false);
    f.italic = e->BoolAttribute("italic", false);
    f.underline = e->BoolAttribute("underline", false);
    const bool isDefault = e->BoolAttribute("default", false);

    // A repeated id overwrites its entry in place, so its index and the order of the other fonts
    // stay as they were.
    int index = -1;
    for (size_t i = 0; i < fonts_.size(); ++i) {
      if (fonts_[i].id == f.id) index = static_cast<int>(i);
    }
    if (index >= 0) {
      platform::PlatformLog(" Font table: font " + std::to_string(f.id) + " is defined twice, the last one kept");
      fonts_[index] = f;
    } else {
      index = static_cast<int>(fonts_.size());
      fonts_.push_back(f);
    }
    // Only the first font marked default is taken; later marks are ignored.
    if (isDefault && default_ < 0) default_ = index;
  }
  // faces_ is filled only after all fonts are read; Clear emptied it at the start.
  for (const auto& [name, families] : faces) faces_[name] = families;
  return true;
}

bool CFontTable::LoadFromArchive(const std::string& path) {
  std::string xml;
  if (!CResourceArchive::Instance().ReadFile(path, xml)) {
    Clear();
    platform::PlatformLog(" Font table missing from the resources: " + path);
    return false;
  }
  return Parse(xml);
}

// Linear search by id. An unknown id gives the default font, or the built-in one when there is no
// default. The reference stays valid until the next Clear or Parse.
const FontSpec& CFontTable::Get(int id) const {
  for (const FontSpec& f : fonts_) {
    if (f.id == id) return f;
  }
  if (default_ >= 0) return fonts_[default_];
  return builtin_;
}

int CFontTable::DefaultId() const { return default_ >= 0 ? fonts_[default_].id : -1; }

// Same rule as Parse: an empty face gives the built-in families, and an unmapped face is returned
// as its own family.
std::string CFontTable::FamiliesOf(const std::string& face) const {
  if (face.empty()) return builtin_.families;
  auto it = faces_.find(face);
  return it != faces_.end() ? it->second : face;
}

}  // namespace toolkit
