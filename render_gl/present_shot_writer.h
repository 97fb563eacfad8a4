// Screenshots of the OpenGL presenter: the presenting thread reads the
// picture back (the GL context is its own) and a helper thread encodes the
// PNG and writes the file, some 150 ms that the frame no longer waits for.
// One screenshot is written at a time.
#pragma once
#include <memory>

#include "platform/types.h"

// True while a screenshot is being written: the presenter takes the next
// request only once it is done.
bool present_shot_writer_busy();
// Hands over the drawable as read back (rows bottom-up, RGB): the helper
// turns it top row first, writes the PNG to path through the replacing
// file writer and answers present_shot_done. Answers present_shot_done(0)
// itself when it cannot.
void present_shot_writer_start(const char* path, std::unique_ptr<u8[]> rgb, int width, int height);
// Waits until the screenshot being written, if any, is answered.
void present_shot_writer_wait();

// Test tooling: the encoder the helper calls instead of the PNG file writer
// (null: the PNG file writer); true when the whole file was written.
using PresentShotEncoder = bool (*)(const char* path, const u8* rgb, int width, int height);
void present_shot_writer_set_encoder_for_tests(PresentShotEncoder encoder);
// Test tooling: threads now waiting in present_shot_writer_wait for a
// screenshot being written.
int present_shot_writer_waiting_for_tests();
