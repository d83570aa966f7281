/*
 * Start runs one thread that builds its own Pango font map, context and layout. The thread sets
 * the table's default families, or "Sans", at 12 px, measures a fixed sample text so that fonts
 * get loaded, and frees everything again. Join waits for the thread, and the destructor calls
 * Join. A second Start is ignored while the thread is still joinable.
 */
#include "FontPreload.h"

#include <pango/pangocairo.h>

#include "TextLayout.h"
#include "platform/CrashSignals.h"

namespace toolkit {

void CFontPreload::Start() {
  if (thread_.joinable()) return;
  // The default font's families, read here: the table is not touched from the thread.
  const std::string families = CFontTable::Instance().Get(CFontTable::Instance().DefaultId()).families;
  // The lambda captures the families string by value, so the thread works on its own copy.
  thread_ = std::thread([families] {
    platform::CThreadSignalStack signalStack;
    PangoFontMap* map = pango_cairo_font_map_new();
    PangoContext* context = pango_font_map_create_context(map);
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_from_string(families.empty() ? "Sans" : families.c_str());
    pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, "Molvix Markaway", -1);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    pango_font_description_free(font);
    g_object_unref(layout);
    g_object_unref(context);
    g_object_unref(map);
  });
}

void CFontPreload::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace toolkit
