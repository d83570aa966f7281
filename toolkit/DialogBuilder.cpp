/*
 * Keeps one built control tree per layout path. Load builds a tree through CLayoutBuilder on first
 * request and returns the stored root after that, and FindText and FindControl both go through
 * Load, so each file is built once. A failed build is not stored and is tried again on the next
 * request. Clear destroys every tree, so pointers handed out earlier must not be used after it.
 */
#include "DialogBuilder.h"

#include "LayoutBuilder.h"

namespace toolkit {

CDialogBuilder::CDialogBuilder(std::string skinFolder) : skinFolder_(std::move(skinFolder)) {}

CControl* CDialogBuilder::Load(const std::string& path) {
  auto it = trees_.find(path);
  if (it != trees_.end()) return it->second.get();
  std::unique_ptr<CControl> tree = CLayoutBuilder(skinFolder_).BuildFromArchive(path);
  if (!tree) return nullptr;
  CControl* root = tree.get();
  trees_[path] = std::move(tree);
  return root;
}

bool CDialogBuilder::FindText(const std::string& path, const std::wstring& section, const std::wstring& key,
                              std::wstring& text) {
  // Cleared first, so a false return always leaves the text empty.
  text.clear();
  CControl* root = Load(path);
  CControl* container = root ? root->FindControl(section) : nullptr;
  CControl* label = container ? container->FindControl(key) : nullptr;
  if (!label) return false;
  text = label->GetText();
  return true;
}

CControl* CDialogBuilder::FindControl(const std::string& path, const std::wstring& name) {
  CControl* root = Load(path);
  return root ? root->FindControl(name) : nullptr;
}

void CDialogBuilder::Clear() { trees_.clear(); }

}  // namespace toolkit
