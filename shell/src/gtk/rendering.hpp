// The choice of rendering paths for GTK and WebKit, made from what the machine offers.
#pragma once

typedef struct _WebKitWebView WebKitWebView;

namespace shell::detail {

// Decides once per process, before the first window exists (shell::prepare_process
// decides earlier, at process entry). Where only software GL is to be had, GTK draws
// with cairo and WebKit paints without its compositor: on such machines the GL paths
// cost start-up time, memory and CPU, and give nothing back. A user's own settings of
// those paths are left alone. Writes nothing to the environment.
void choose_rendering_paths();

// Applies the decision to a new web view's settings.
void apply_rendering_paths(WebKitWebView* view);

}  // namespace shell::detail
