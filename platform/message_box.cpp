/*
 * Reports a message on stderr and, when a display variable is set and not empty, in an SDL box.
 * show_message_box writes its line first and then hands over to show_message_window.
 */
#include "platform/message_box.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

bool message_box_has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

void show_message_box(MessageKind kind, const char* title, const char* text) {
  std::fprintf(stderr, "%s: %s\n", title ? title : "", text ? text : "");
  // Flushed first because the box blocks until it is dismissed.
  std::fflush(stderr);
  show_message_window(kind, title, text);
}

void show_message_window(MessageKind kind, const char* title, const char* text) {
  if (!title) title = "";
  if (!text) text = "";
  if (!message_box_has_display()) return;
  Uint32 flags = kind == MessageKind::kError     ? SDL_MESSAGEBOX_ERROR
                 : kind == MessageKind::kWarning ? SDL_MESSAGEBOX_WARNING
                                                 : SDL_MESSAGEBOX_INFORMATION;
  SDL_ShowSimpleMessageBox(flags, title, text, nullptr);
}

}  // namespace platform
