/*
 * A weston module for the Wayland tests: it lets a test see the top-level windows the
 * way the compositor sees them, and close them the way a user's compositor does when
 * its close button is clicked. Headless weston has no input devices, so nothing else
 * could send a window its close event.
 *
 * Both actions are debug streams, so they need weston started with --debug and this
 * module in --modules=<absolute path>, and are driven with weston-debug:
 *
 *   weston-debug tarnwick-toplevels   one line per mapped top-level window:
 *                                     "toplevel\t<app id>\t<title>\t<x> <y> <width> <height>"
 *                                     (the window's own geometry on the output, without
 *                                     the shadow around it), then "end"
 *   weston-debug tarnwick-close       sends every mapped top-level window the
 *                                     xdg_toplevel close event; one "closed\t<title>"
 *                                     line for each, then "end"
 */

#include <libweston-desktop/libweston-desktop.h>
#include <libweston/libweston.h>
#include <libweston/weston-log.h>
#include <stdlib.h>
#include <string.h>

/* What the module does for each top-level window it finds. */
typedef void (*toplevel_action)(struct weston_log_subscription *sub, struct weston_view *view,
                                struct weston_desktop_surface *window);

static const char *text_or_empty(const char *text) { return text ? text : ""; }

static void for_each_toplevel(struct weston_compositor *compositor, struct weston_log_subscription *sub,
                              toplevel_action action) {
  struct weston_view *view;
  wl_list_for_each(view, &compositor->view_list, link) {
    struct weston_surface *surface = view->surface;
    /* The shell's own panel and background are views too, but no desktop windows. */
    if (!weston_surface_is_desktop_surface(surface)) continue;
    if (surface->role_name == NULL || strcmp(surface->role_name, "xdg_toplevel") != 0) continue;
    action(sub, view, weston_surface_get_desktop_surface(surface));
  }
  weston_log_subscription_printf(sub, "end\n");
  weston_log_subscription_complete(sub);
}

static void describe(struct weston_log_subscription *sub, struct weston_view *view,
                     struct weston_desktop_surface *window) {
  struct weston_geometry geometry = weston_desktop_surface_get_geometry(window);
  weston_log_subscription_printf(sub, "toplevel\t%s\t%s\t%d %d %d %d\n",
                                 text_or_empty(weston_desktop_surface_get_app_id(window)),
                                 text_or_empty(weston_desktop_surface_get_title(window)),
                                 (int)view->geometry.x + geometry.x, (int)view->geometry.y + geometry.y,
                                 geometry.width, geometry.height);
}

static void close_window(struct weston_log_subscription *sub, struct weston_view *view,
                         struct weston_desktop_surface *window) {
  (void)view;
  weston_log_subscription_printf(sub, "closed\t%s\n", text_or_empty(weston_desktop_surface_get_title(window)));
  weston_desktop_surface_close(window);
}

static void list_toplevels_cb(struct weston_log_subscription *sub, void *data) {
  for_each_toplevel(data, sub, describe);
}

static void close_toplevels_cb(struct weston_log_subscription *sub, void *data) {
  for_each_toplevel(data, sub, close_window);
}

/* The module's state: its two streams, destroyed with the compositor. */
struct window_control {
  struct weston_log_scope *list_scope, *close_scope;
  struct wl_listener compositor_destroy;
};

static void compositor_destroy_cb(struct wl_listener *listener, void *data) {
  (void)data;
  struct window_control *control = wl_container_of(listener, control, compositor_destroy);
  wl_list_remove(&control->compositor_destroy.link);
  weston_log_scope_destroy(control->list_scope);
  weston_log_scope_destroy(control->close_scope);
  free(control);
}

WL_EXPORT int wet_module_init(struct weston_compositor *compositor, int *argc, char *argv[]) {
  (void)argc;
  (void)argv;
  struct window_control *control = calloc(1, sizeof *control);
  if (control == NULL) return -1;
  control->list_scope = weston_compositor_add_log_scope(
      compositor, "tarnwick-toplevels", "Top-level windows, one line each\n", list_toplevels_cb, NULL, compositor);
  control->close_scope = weston_compositor_add_log_scope(
      compositor, "tarnwick-close", "Send every top-level window a close event\n", close_toplevels_cb, NULL, compositor);
  if (control->list_scope == NULL || control->close_scope == NULL) {
    weston_log_scope_destroy(control->list_scope);
    weston_log_scope_destroy(control->close_scope);
    free(control);
    return -1;
  }
  control->compositor_destroy.notify = compositor_destroy_cb;
  wl_signal_add(&compositor->destroy_signal, &control->compositor_destroy);
  return 0;
}
