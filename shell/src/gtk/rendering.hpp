// The choice of rendering paths for GTK and WebKit, made from what the machine offers.
#pragma once

#include <string>
#include <vector>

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

// The variables that shell::prepare_process wrote into the environment for this process
// and its web processes; programs the shell starts for the user must not get them.
const std::vector<std::string>& variables_set_for_rendering();

}  // namespace shell::detail
