// The one door from other threads into the UI thread.
//
// ImGui, GLFW and OpenGL belong to the main thread. Background tasks change
// models under the models' own locks and call Wake(); anything that needs the
// toolkit itself (clipboard, style, textures) is posted with PostToUi and runs
// at the top of the next frame. All functions here are thread-safe.
#pragma once

#include <cstddef>
#include <functional>

namespace ostrel::ui {

// Makes the UI loop draw a new frame soon. Does nothing until a loop has
// installed its waker.
void Wake();

// Queues fn to run on the UI thread at the start of the next frame, then wakes
// the loop. Work posted after the loop has ended never runs.
void PostToUi(std::function<void()> fn);

// UI thread only: runs everything queued so far (not what those calls post)
// and returns how many ran.
size_t RunPostedTasks();

// Installs the waker (the UI loop's own) and marks the calling thread as the
// UI thread; an empty function uninstalls it.
void InstallWaker(std::function<void()> waker);

// Whether the caller is the thread that installed the waker.
bool OnUiThread();

}  // namespace ostrel::ui
