// On-screen layer: transient messages, a status line and a volume
// indicator drawn over the game picture, the save-state menu panel and the
// rewind strip; and the host output volume. Producers call it freely;
// presenters ask for the images (ARGB8888, top row first) and draw them.
// Main thread only.
#pragma once
#include "platform/types.h"

struct SDL_Renderer;

constexpr int kOsdWidth = 640;
constexpr int kOsdHeight = 480;

// Shows text for duration_ms (a newer message replaces it); '\n' starts
// another line of the same message.
void host_osd_push(const char* text, int duration_ms);
// The persistent status line; null or "" clears it.
void host_osd_set_status(const char* text);
// Shows the volume for a moment.
void host_osd_show_volume();
// Messages and status line as one 640x480 picture, transparent where empty;
// 0 with cleared outputs when nothing is shown.
int host_osd_image(const u32** pixels, int* width, int* height);
// The volume indicator (a bar with the percentage); 0 when not shown.
int host_osd_volume_image(const u32** pixels, int* width, int* height);
void host_osd_present_done();
// 1 while anything is drawn over the picture or a message just ended:
// presenters then present even when the picture did not change.
int host_osd_needs_present();

int host_volume_get();
// Clamped to 0..100; returns 0.
int host_volume_set(int volume);
void host_volume_adjust(int delta);

// Draws the rewind strip, the save-state menu and the message layer with an
// SDL renderer over what it holds.
void host_osd_draw_sdl(SDL_Renderer* renderer);

// The millisecond clock messages expire on (tests); null: SDL's.
void host_osd_set_clock_for_tests(u64 (*now_ms)());
// The message on screen now ("" when none).
const char* host_osd_message_for_tests();
void host_osd_reset_for_tests();
