#include "close_question.hpp"

#include <utility>

#include "dispatch.hpp"
#include "run_events.hpp"

namespace shell::detail {
namespace {

constexpr const char* STATE_KEY = "shell-close-question";

// Where a close of the window stands. Open: nothing asked. AskingPage: the page runs its
// "beforeunload" handler, under the deadline. UserDeciding: the engine's question is on
// screen, with no deadline. Agreed: the next close request goes through.
enum class Stage { Open, AskingPage, UserDeciding, Agreed };

// Lives with the toplevel window, whose data it is.
struct CloseQuestion {
  std::weak_ptr<WindowCore> window;
  Stage stage = Stage::Open;
  guint deadline = 0;

  explicit CloseQuestion(std::weak_ptr<WindowCore> owner) : window(std::move(owner)) {}
  CloseQuestion(const CloseQuestion&) = delete;
  CloseQuestion& operator=(const CloseQuestion&) = delete;
  ~CloseQuestion() { disarm(); }

  void disarm() {
    if (deadline != 0) g_source_remove(deadline);
    deadline = 0;
  }
};

CloseQuestion* question_of(GtkWindow* window) {
  return window != nullptr ? static_cast<CloseQuestion*>(g_object_get_data(G_OBJECT(window), STATE_KEY)) : nullptr;
}

CloseQuestion* question_of(const WindowCore& window) { return question_of(window.window.get()); }

void page_agreed(const std::shared_ptr<WindowCore>& window);

gboolean on_deadline_cb(gpointer data) {
  auto window = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
  CloseQuestion* question = window ? question_of(*window) : nullptr;
  if (question == nullptr) return G_SOURCE_REMOVE;
  question->deadline = 0;
  // The page never answered: its script is stuck, or its process is too busy to take
  // the question. The window closes as it did before pages were asked.
  if (question->stage == Stage::AskingPage) {
    if (auto app = window->app.lock()) at_toolkit_boundary(*app, [&] { page_agreed(window); });
  }
  return G_SOURCE_REMOVE;
}

void arm_deadline(CloseQuestion& question, const std::shared_ptr<WindowCore>& window) {
  question.disarm();
  question.deadline = g_timeout_add_full(G_PRIORITY_DEFAULT, PAGE_CLOSE_ANSWER_MS, on_deadline_cb,
                                         new std::weak_ptr<WindowCore>(window),
                                         [](gpointer data) { delete static_cast<std::weak_ptr<WindowCore>*>(data); });
}

// The page lets the window go: the window is closed again, this time for good.
void page_agreed(const std::shared_ptr<WindowCore>& window) {
  CloseQuestion* question = question_of(*window);
  if (question == nullptr || (question->stage != Stage::AskingPage && question->stage != Stage::UserDeciding)) return;
  question->disarm();
  question->stage = Stage::Agreed;
  // Not from inside the engine's signal that brought the answer.
  post_later([weak = std::weak_ptr<WindowCore>(window)] {
    if (auto window = weak.lock(); window && window->window) gtk_window_close(window->window.get());
  });
}

// The engine emits "close" when the page, asked by webkit_web_view_try_close, lets the
// window go: it has no "beforeunload" handler, or the user chose to leave.
void on_page_close_cb(WebKitWebView*, gpointer data) {
  LiveWindow live = live_window(data);
  if (!live || live.app->ended) return;
  at_toolkit_boundary(*live.app, [&] { page_agreed(live.window); });
}

// Runs before the handler that shows the question: from here on the user decides, and
// the deadline for a page that does not answer is over.
gboolean on_script_dialog_cb(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  LiveWindow live = live_window(data);
  CloseQuestion* question = live ? question_of(*live.window) : nullptr;
  if (question != nullptr && question->stage == Stage::AskingPage) {
    question->disarm();
    question->stage = Stage::UserDeciding;
  }
  return FALSE;
}

// A page whose process ended can keep nothing any more, and will never answer.
void on_web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  LiveWindow live = live_window(data);
  if (!live || live.app->ended) return;
  at_toolkit_boundary(*live.app, [&] { page_agreed(live.window); });
}

}  // namespace

void watch_close_questions(const std::shared_ptr<WindowCore>& window) {
  g_object_set_data_full(G_OBJECT(window->window.get()), STATE_KEY, new CloseQuestion(window),
                         [](gpointer data) { delete static_cast<CloseQuestion*>(data); });
  connect_to_window(window->view.get(), "close", on_page_close_cb, window);
  connect_to_window(window->view.get(), "script-dialog", on_script_dialog_cb, window);
  connect_to_window(window->view.get(), "web-process-terminated", on_web_process_terminated_cb, window);
}

bool close_may_go_on(const std::shared_ptr<WindowCore>& window) {
  CloseQuestion* question = question_of(*window);
  if (question == nullptr || !window->view) return true;
  switch (question->stage) {
    case Stage::Agreed:
      // Once: should the close still be held back after this (by the window-event
      // hook), the next one asks again.
      question->stage = Stage::Open;
      return true;
    case Stage::AskingPage:
    case Stage::UserDeciding:
      return false;
    case Stage::Open:
      break;
  }
  question->stage = Stage::AskingPage;
  arm_deadline(*question, window);
  // Answers with "close", within this call when the page's process has ended already.
  webkit_web_view_try_close(window->view.get());
  return false;
}

void leave_question_answered(GtkWindow* window, bool leave) {
  CloseQuestion* question = question_of(window);
  if (question == nullptr || question->stage != Stage::UserDeciding) return;
  if (!leave) {
    question->stage = Stage::Open;
    return;
  }
  // The engine's "close" follows once the page has been told; should it not, the
  // deadline closes the window all the same.
  question->stage = Stage::AskingPage;
  if (auto owner = question->window.lock()) arm_deadline(*question, owner);
}

}  // namespace shell::detail
