// Keeping a window's configured inner size when GTK draws its title bar itself.
#pragma once

typedef struct _GtkWindow GtkWindow;

namespace shell::detail {

// Grows the window's default size by what its client-side decorations take, so that
// its child gets the default size that was set. Call once, when the window is realized
// and before it is first shown.
void make_room_for_decorations(GtkWindow* window);

// What the window's client-side decorations add to its child's size, each side zero
// when there are none. Meaningful once the window is realized.
struct DecorationExtent {
  int width = 0;
  int height = 0;
};
DecorationExtent decoration_extent(GtkWindow* window);

}  // namespace shell::detail
