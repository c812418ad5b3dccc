// Files dropped on a backend page, handed to the page as a browser hands them: a
// `dragover` and, when the page takes the drop there, a `drop` event whose
// `dataTransfer.files` holds the files.
//
// The engine of the supported platform does not do it itself: it takes dropped files
// only from the desktop's document portal, and a drag's plain list of file addresses,
// which is all a drag offers where no such portal runs (many desktops, every headless
// session), gives the page a drop with no file in it. So the shell takes every file
// drop on the window (window.cpp) and, on a backend page, reads the files the person
// dropped and gives the page copies of them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "state.hpp"

namespace shell::detail {

// Reads `paths` (without blocking the loop) and, if the window still shows the page it
// showed at the drop, hands the files to the element of that page at the window's point
// (`x`, `y`). Files that cannot be read (a folder, a pipe, a file gone) are left out;
// files too large together to copy into the page are refused with a notice; a drop
// with none left, or a page that does not take it, has no effect: the window never
// opens a dropped file in place of the page. Event-loop thread.
void hand_drop_to_page(const std::shared_ptr<WindowCore>& window, std::vector<std::string> paths, double x, double y);

}  // namespace shell::detail
