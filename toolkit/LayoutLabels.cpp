/*
 * Reads layout XML with tinyxml2 for two lookups. CLayoutLabels gathers the text of every named
 * element, at any depth, into a map that FindLabelText queries. ReadConfigEntries reads a
 * configuration fragment by position rather than by attribute names.
 */
#include "LayoutLabels.h"

#include <tinyxml2.h>

#include "ResourceArchive.h"
#include "platform/Encoding.h"

namespace toolkit {

namespace {
// Walks each sibling and, depth first, its children. emplace keeps the first text found for a
// duplicate name in document order, and a named element without text maps to an empty string.
void Collect(const tinyxml2::XMLElement* e, std::map<std::wstring, std::wstring>& texts) {
  for (; e; e = e->NextSiblingElement()) {
    const char* name = e->Attribute("name");
    if (name) {
      const char* text = e->Attribute("text");
      texts.emplace(platform::FromUtf8(name), platform::FromUtf8(text ? text : ""));
    }
    Collect(e->FirstChildElement(), texts);
  }
}
}  // namespace

bool CLayoutLabels::Parse(const std::string& xml) {
  // Cleared first, so a failed parse leaves no names behind.
  texts_.clear();
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return false;
  Collect(doc.FirstChildElement(), texts_);
  return true;
}

bool CLayoutLabels::LoadFromArchive(const std::string& path) {
  std::string xml;
  if (!CResourceArchive::Instance().ReadFile(path, xml)) {
    texts_.clear();
    return false;
  }
  return Parse(xml);
}

bool CLayoutLabels::FindLabelText(const std::wstring& name, std::wstring& text) const {
  auto it = texts_.find(name);
  if (it == texts_.end()) {
    text.clear();
    return false;
  }
  text = it->second;
  return true;
}

bool ReadConfigEntries(const std::string& xml, std::vector<std::pair<std::wstring, std::wstring>>& entries) {
  entries.clear();
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* root = doc.FirstChildElement();
  const tinyxml2::XMLElement* group = root ? root->FirstChildElement() : nullptr;
  // Without a group element the result is false with no entries.
  if (!group) return false;
  // Attribute names are ignored: an element without attributes is skipped, and one with a single
  // attribute gets an empty value.
  for (const auto* e = group->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const tinyxml2::XMLAttribute* key = e->FirstAttribute();
    const tinyxml2::XMLAttribute* value = key ? key->Next() : nullptr;
    if (!key) continue;
    entries.emplace_back(platform::FromUtf8(key->Value()), platform::FromUtf8(value ? value->Value() : ""));
  }
  return true;
}

}  // namespace toolkit
