#pragma once
// A drop-down list. Closed, it shows the selected item; pressed, it opens its list, which the
// window draws above every other control. The list closes when an item is chosen (reporting
// "itemselect" with the item's text), on Escape, or on a press anywhere else. Hidden items stay
// in the combo but are not offered.
#include <string>
#include <vector>

#include "Buttons.h"

namespace toolkit {

class CCombo : public CButton {
 public:
  CCombo();
  const char* GetClass() const override { return "Combo"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;
  void SetEnabled(bool enabled) override;
  void Activate() override;  // opens the list
  bool OnKey(Key key, unsigned modifiers) override;

  // ---- items
  int AddItem(const std::wstring& text, bool visible = true);
  void RemoveAll();
  int GetCount() const { return static_cast<int>(items_.size()); }
  const std::wstring& GetItemText(int index) const;
  void SetItemText(int index, const std::wstring& text);
  bool IsItemVisible(int index) const;
  void SetItemVisible(int index, bool visible);
  // -1 when nothing (or nothing that exists) is selected.
  int GetCurSel() const;
  // Selects a visible item; "itemselect" is sent when `notify` and the selection changed.
  bool SelectItem(int index, bool notify = false);

  // ---- the open list (window coordinates)
  bool IsOpen() const { return open_; }
  void Open();
  void Close();
  // Where the list is drawn: below the combo, or above it when there is more room there.
  Rect ListRect() const;
  // The indices of the items offered in the list, in order.
  std::vector<int> OfferedItems() const;
  // The item under a point of the list; -1 when none.
  int ListItemAt(int x, int y) const;
  int GetListHot() const { return listHot_; }
  void SetListHot(int index);
  // The user chose an item of the list: selects it, closes the list, reports "itemselect".
  void Choose(int index);
  void ScrollList(int notches);
  void PaintList(cairo_t* cr);
  // Height of one line of the list.
  int ItemHeight() const;

 protected:
  void PaintText(cairo_t* cr) override;
  void PaintStatusImage(cairo_t* cr) override;

 private:
  struct Item {
    std::wstring text;
    bool visible = true;
  };
  int VisibleLines() const;
  void KeepHotInView();
  std::vector<Item> items_;
  int curSel_ = -1;
  bool open_ = false;
  int listHot_ = -1;
  int listTop_ = 0;  // first offered item shown (the list scrolls when it does not fit)
  int itemHeight_ = 0;
  uint32_t listBkColor_ = 0xFFFFFFFF;
  uint32_t itemHotBkColor_ = 0xFFE5F1FB;
  uint32_t listBorderColor_ = 0xFFA0A0A0;
};

}  // namespace toolkit
