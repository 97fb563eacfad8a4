// User-facing error and information boxes.
#pragma once

namespace platform {

enum class MessageKind { kError, kWarning, kInfo };

// True when a graphical session is reachable ($DISPLAY or $WAYLAND_DISPLAY).
bool message_box_has_display();

// Always writes "title: text" to stderr; with a display it also shows a
// modal SDL box (which works before SDL_Init). Blocks until dismissed.
void show_message_box(MessageKind kind, const char* title, const char* text);

// The box alone, for callers that have already written their own line;
// nothing happens without a display.
void show_message_window(MessageKind kind, const char* title, const char* text);

}  // namespace platform
